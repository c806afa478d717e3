#include "app/listen.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// A 16-bit sample of `channels` channels holding `count` frames, or null.
TAudioSampleRef NewSample(int64_t count, int32_t hertz, int channels) {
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

TAudioSampleRef LoopPiece(const TAudioSample& whole, int64_t first, int64_t count, int64_t fadeFrames) {
  const int channels = ChannelCount(whole.format);
  if (channels == 0 || whole.samples == nullptr) return nullptr;
  first = std::clamp<int64_t>(first, 0, whole.length);
  count = std::min<int64_t>(count, whole.length - first);
  // The fade takes at most half the loop, and the frames after the loop's
  // end must be there to fade from.
  int64_t fade = std::clamp<int64_t>(fadeFrames, 0, count / 2);
  int64_t length = std::min(count, whole.length - first - fade);
  if (fade < 2 || length < 2 * fade) {
    fade = 0;
    length = count;
  }
  TAudioSampleRef loop = SamplePiece(whole, first, length);
  if (!loop || fade == 0) return loop;
  auto* out = static_cast<int16_t*>(loop->samples);
  for (int64_t i = 0; i < fade; ++i) {
    // From the frames after the end (which follow the loop's last frame in
    // the sound) to the loop's own.
    // Linear: the sum of two weights that add to one never steps further
    // than the sounds it mixes (an equal-power fade would swell a tone).
    const double in = (static_cast<double>(i) + 0.5) / static_cast<double>(fade), after = 1.0 - in;
    for (int c = 0; c < channels; ++c) {
      const double v = in * ChannelValue16(whole.samples, whole.format, first + i, c) +
                       after * ChannelValue16(whole.samples, whole.format, first + length + i, c);
      out[i * channels + c] = static_cast<int16_t>(std::clamp(std::lrint(v), -32768L, 32767L));
    }
  }
  return loop;
}
