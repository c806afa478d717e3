#include "tests/fuzz/audio_load_check.h"

#include <cstdio>
#include <cstdlib>

#include "engine/source.h"
#include "platform/audio/audio.h"

namespace {

[[noreturn]] void Broken(const char* what, long long a, long long b) {
  std::fprintf(stderr, "audio load check: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

// One channel of one frame as mono 16-bit, worked out here from the stored
// bytes: 8-bit u widens to u * 257 - 32768, 16-bit is little-endian.
int32_t Channel(const uint8_t* frame, int32_t format, int c) {
  switch (format) {
    case kFormatMono8:
    case kFormatStereo8: return frame[c] * 257 - 32768;
    case kFormatMono16:
    case kFormatStereo16: return static_cast<int16_t>(frame[2 * c] | frame[2 * c + 1] << 8);
    default: Broken("loader gave an unexpected format", format, 0);
  }
}

}  // namespace

uint64_t CheckAudioBytes(std::span<const uint8_t> bytes) {
  static const bool registered = [] {
    RegisterEveryAudioSampleLoader();
    return true;
  }();
  (void)registered;

  // The program's own limit, which also bounds what one input may allocate.
  const TAudioSampleRef sample = LoadAudioSampleFromMemory(bytes, kMaxSourceFrames);
  if (!sample) return 0;

  // Loaders give mono or stereo, 8- or 16-bit little-endian, in memory they own.
  const int32_t format = sample->format;
  if (format != kFormatMono8 && format != kFormatMono16 && format != kFormatStereo8 && format != kFormatStereo16) {
    Broken("loader gave an unexpected format", format, 0);
  }
  if (sample->length < 0) Broken("negative length", sample->length, 0);
  if (sample->hertz <= 0) Broken("rate not positive", sample->hertz, 0);
  const int64_t frameBytes = BytesPerFrame(format);
  const int64_t sourceBytes = int64_t{sample->length} * frameBytes;
  if (sample->capacity < sourceBytes) Broken("sample owns fewer bytes than its frames need", sample->capacity, sourceBytes);
  if (sourceBytes > 0 && sample->samples == nullptr) Broken("frames without memory", sourceBytes, 0);

  const TAudioSampleRef mono = sample->Convert(kFormatMono16);
  if (!mono) Broken("conversion of a loaded sample failed", sample->length, format);
  if (mono->format != kFormatMono16 || mono->length != sample->length || mono->hertz != sample->hertz) {
    Broken("conversion changed the length or rate", mono->length, mono->hertz);
  }
  if (mono->capacity < int64_t{mono->length} * 2) Broken("converted sample too small", mono->capacity, mono->length);

  // Every byte of both samples is read; each converted frame must be the
  // source frame as mono 16-bit, stereo halved toward zero.
  const auto* src = static_cast<const uint8_t*>(sample->samples);
  const auto* dst = static_cast<const uint8_t*>(mono->samples);
  const bool stereo = ChannelCount(format) == 2;
  uint64_t sum = 0;
  for (int64_t i = 0; i < mono->length; ++i) {
    const uint8_t* frame = src + i * frameBytes;
    int32_t want = Channel(frame, format, 0);
    if (stereo) want = (want + Channel(frame, format, 1)) / 2;
    const int32_t got = static_cast<int16_t>(dst[2 * i] | dst[2 * i + 1] << 8);
    if (got != want) Broken("converted frame differs", i, got);
    sum = sum * 1000003u + static_cast<uint16_t>(got);
  }
  return sum + 1;
}
