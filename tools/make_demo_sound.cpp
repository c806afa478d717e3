// Writes the demo sound: a short phrase of plucked notes, each a handful of
// harmonics that die away at their own rates, 44100 Hz, 16-bit mono PCM.
// The output depends only on this code, so every build makes the same file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 2.5;

struct Note {
  double start;  // seconds
  double pitch;  // Hz
  double level;
};

void PutLE(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.wav\n", argv[0]);
    return 2;
  }
  // An A-minor arpeggio that climbs and settles, with a low A under it.
  const Note notes[] = {
      {0.00, 220.00, 0.55}, {0.00, 110.00, 0.35}, {0.30, 261.63, 0.50}, {0.60, 329.63, 0.50},
      {0.90, 440.00, 0.45}, {1.20, 392.00, 0.45}, {1.50, 329.63, 0.50}, {1.80, 293.66, 0.45},
      {1.80, 146.83, 0.30}, {2.10, 220.00, 0.50},
  };
  const int frames = static_cast<int>(kSeconds * kRate);
  std::vector<double> mix(frames, 0.0);
  const double twoPi = 6.283185307179586;
  for (const Note& note : notes) {
    const int first = static_cast<int>(note.start * kRate);
    for (int h = 1; h <= 8; ++h) {
      const double freq = note.pitch * h;
      if (freq > kRate / 2.0) break;
      // Upper harmonics are quieter and fade faster, as on a plucked string.
      const double amplitude = note.level / (h * h * 0.6 + 0.4);
      const double decay = 2.5 + 1.8 * h;
      for (int i = first; i < frames; ++i) {
        const double t = static_cast<double>(i - first) / kRate;
        // A 3 ms attack avoids a click at the pluck.
        const double attack = t < 0.003 ? t / 0.003 : 1.0;
        mix[i] += amplitude * attack * std::exp(-decay * t) * std::sin(twoPi * freq * t);
      }
    }
  }
  double peak = 0.0;
  for (double v : mix) peak = std::fmax(peak, std::fabs(v));
  const double gain = peak > 0 ? 0.7 / peak : 0.0;
  // Fade the last 50 ms so the sound ends in silence.
  const int fade = kRate / 20;
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    double v = mix[i] * gain;
    if (i >= frames - fade) v *= static_cast<double>(frames - i) / fade;
    const auto s = static_cast<int16_t>(std::lround(v * 32767.0));
    PutLE(data, static_cast<uint16_t>(s), 2);
  }

  std::vector<uint8_t> file;
  file.insert(file.end(), {'R', 'I', 'F', 'F'});
  PutLE(file, static_cast<uint32_t>(36 + data.size()), 4);
  file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLE(file, 16, 4);
  PutLE(file, 1, 2);  // PCM
  PutLE(file, 1, 2);  // mono
  PutLE(file, kRate, 4);
  PutLE(file, kRate * 2, 4);
  PutLE(file, 2, 2);
  PutLE(file, 16, 2);
  file.insert(file.end(), {'d', 'a', 't', 'a'});
  PutLE(file, static_cast<uint32_t>(data.size()), 4);
  file.insert(file.end(), data.begin(), data.end());

  FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  if (std::fclose(f) != 0 || !ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
