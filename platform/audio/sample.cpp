// Sample memory and format conversion.
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/audio/audio.h"
#include "platform/system/memory.h"

int BytesPerFrame(int32_t format) {
  switch (format) {
    case kFormatMono8: return 1;
    case kFormatMono16: return 2;
    case kFormatMono16BE: return 2;
    case kFormatStereo8: return 2;
    case kFormatStereo16: return 4;
    case kFormatStereo16BE: return 4;
    default: return 0;
  }
}

int ChannelCount(int32_t format) {
  switch (format) {
    case kFormatMono8:
    case kFormatMono16:
    case kFormatMono16BE: return 1;
    case kFormatStereo8:
    case kFormatStereo16:
    case kFormatStereo16BE: return 2;
    default: return 0;
  }
}

int16_t ChannelValue16(const void* samples, int32_t format, int64_t frame, int channel) {
  const uint8_t* p = static_cast<const uint8_t*>(samples) + frame * BytesPerFrame(format);
  switch (format) {
    case kFormatMono8:
    case kFormatStereo8: return static_cast<int16_t>(p[channel] * 257 - 32768);
    case kFormatMono16:
    case kFormatStereo16: p += 2 * channel; return static_cast<int16_t>(p[0] | p[1] << 8);
    case kFormatMono16BE:
    case kFormatStereo16BE: p += 2 * channel; return static_cast<int16_t>(p[0] << 8 | p[1]);
    default: return 0;
  }
}

TAudioSample::~TAudioSample() {
  if (capacity >= 0) FreeZeroed(samples, static_cast<size_t>(capacity));
}

TAudioSampleRef TAudioSample::Create(int32_t length, int32_t hertz, int32_t format) {
  const int frameBytes = BytesPerFrame(format);
  if (length < 0 || frameBytes == 0) return nullptr;
  // 64-bit: a 2^31-frame stereo sample is 8 GiB, far past int32.
  const int64_t bytes = int64_t{length} * frameBytes;
  if (bytes > kMaxSampleBytes) return nullptr;
  void* memory = AllocateZeroed(static_cast<size_t>(bytes));
  if (!memory) return nullptr;
  auto sample = std::make_shared<TAudioSample>();
  sample->samples = memory;
  sample->length = length;
  sample->hertz = hertz;
  sample->format = format;
  sample->capacity = bytes;
  return sample;
}

TAudioSampleRef TAudioSample::CreateStatic(void* samples, int32_t length, int32_t hertz, int32_t format) {
  if (length < 0 || (samples == nullptr && length > 0)) return nullptr;
  auto sample = std::make_shared<TAudioSample>();
  sample->samples = samples;
  sample->length = length;
  sample->hertz = hertz;
  sample->format = format;
  sample->capacity = -1;
  return sample;
}

TAudioSampleRef TAudioSample::Convert(int32_t target) const {
  if (BytesPerFrame(format) == 0 || BytesPerFrame(target) == 0 || (target != format && target != kFormatMono16)) {
    throw std::runtime_error("Unimplemented sample format conversion");
  }
  TAudioSampleRef out = Create(length, hertz, target);
  if (!out) return nullptr;
  if (target == format) {
    if (out->capacity > 0) std::memcpy(out->samples, samples, static_cast<size_t>(out->capacity));
    return out;
  }
  auto* dst = static_cast<uint8_t*>(out->samples);
  const bool stereo = ChannelCount(format) == 2;
  for (int64_t i = 0; i < length; ++i) {
    int32_t value = ChannelValue16(samples, format, i, 0);
    // The int sum halves with C++ division, which truncates toward zero.
    if (stereo) value = (value + ChannelValue16(samples, format, i, 1)) / 2;
    dst[2 * i] = static_cast<uint8_t>(value & 0xFF);
    dst[2 * i + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
  }
  return out;
}
