// The benchmarks' source sound: two tones as a 16-bit mono WAV file.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// False if the file could not be written.
inline bool WriteToneWav(const std::string& path, int32_t frames, uint32_t rate = 44100) {
  std::vector<uint8_t> out;
  auto u32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  const uint32_t dataBytes = static_cast<uint32_t>(frames) * 2;
  out.reserve(44 + static_cast<size_t>(dataBytes));
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  u32(36 + dataBytes);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16);
  u16(1);         // PCM
  u16(1);         // mono
  u32(rate);      // frames per second
  u32(rate * 2);  // bytes per second
  u16(2);         // bytes per frame
  u16(16);        // bits per sample
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  u32(dataBytes);
  for (int32_t i = 0; i < frames; ++i) {
    const double v = 0.5 * std::sin(i * 0.05) + 0.3 * std::sin(i * 0.31);
    u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32000.0))));
  }
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}
