/*
 * Copies a stretch of frames out of a sound into a newly allocated 16-bit sample, clipping the
 * range to the sound first.
 */
#include "app/listen.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace {

// A 16-bit sample of `channels` channels holding `count` frames, or null.
TAudioSampleRef NewSample(int64_t count, int32_t hertz, int channels) {
  // The upper bound guards the narrowing cast to 32 bits below.
  if (count <= 0 || count > INT32_MAX) return nullptr;
  try {
    return TAudioSample::Create(static_cast<int32_t>(count), hertz, channels == 2 ? kFormatStereo16 : kFormatMono16);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

TAudioSampleRef SamplePiece(const TAudioSample& whole, int64_t first, int64_t count) {
  const int channels = ChannelCount(whole.format);
  if (channels == 0 || whole.samples == nullptr) return nullptr;
  // The start is clamped before the count, so the frames left are never negative: of 100 frames,
  // 50 from 90 become 10, and a start past the end gives 0 and so null.
  first = std::clamp<int64_t>(first, 0, whole.length);
  count = std::min<int64_t>(count, whole.length - first);
  TAudioSampleRef piece = NewSample(count, whole.hertz, channels);
  if (!piece) return nullptr;
  auto* out = static_cast<int16_t*>(piece->samples);
  for (int64_t i = 0; i < count; ++i) {
    for (int c = 0; c < channels; ++c) out[i * channels + c] = ChannelValue16(whole.samples, whole.format, first + i, c);
  }
  return piece;
}
