#include "app/listen.h"

#include <memory>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "engine/sink.h"
#include "engine/task.h"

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

TAudioSampleRef FreezeMoment(const TStretch& run, int64_t sourceFrame, int32_t rate, double seconds) {
  TStretchSettings settings = run.settings();
  // The user's level whatever the sound: no running factor to carry over.
  settings.kind = StretchKind::User;
  // At the speed of a key: the fast transform, whatever the stretch used.
  settings.engine = TransformEngine::Fft;
  // Its windows follow each other by hand, one band's: the moment is held
  // with the lowest band's window over the whole spectrum.
  settings.bands = 1;
  const int32_t n = settings.window;
  const int64_t hop = n / 2;
  if (n < 2 || rate <= 0) return nullptr;
  const int64_t windows = std::max<int64_t>(8, static_cast<int64_t>(seconds * rate / static_cast<double>(hop)));
  const size_t channels = std::min<size_t>(run.channels(), 2);
  const int64_t length = (windows + 1) * hop;
  TAudioSampleRef loop;
  try {
    std::vector<FloatSignalRef> outputs;
    for (size_t c = 0; c < channels; ++c) outputs.push_back(std::make_shared<FloatSignal>(static_cast<int32_t>(length)));
    // A sound read from its file is read the same way (its channels past
    // the second are read and left out).
    const auto sink = std::make_shared<THeldOutput>(outputs);
    std::unique_ptr<TStretch> made;
    if (run.inputs().empty()) {
      made = std::make_unique<TStretch>(run.sourceRef(), settings, sink);
    } else {
      const std::vector<FloatSignalRef> inputs(run.inputs().begin(),
                                               run.inputs().begin() + static_cast<ptrdiff_t>(channels));
      made = std::make_unique<TStretch>(inputs, settings, sink);
    }
    TStretch& freeze = *made;
    // Its own output: nobody else adds to it.
    const std::shared_ptr<TMutex> lock = TMutex::Create();
    const auto readpos = static_cast<int32_t>(std::clamp<int64_t>(sourceFrame - hop, -hop, INT32_MAX - n));
    for (int64_t k = 0; k < windows; ++k) {
      ProcessWindow(freeze, readpos, k * hop, *lock, static_cast<int32_t>(k));
    }
    // From the first window's middle on, where two windows always overlap.
    const TAudioSampleRef held = NewSample(length - hop, rate, static_cast<int>(channels));
    if (!held) return nullptr;
    auto* out = static_cast<int16_t*>(held->samples);
    for (size_t c = 0; c < channels; ++c) {
      for (int64_t i = 0; i < held->length; ++i) {
        const float v = std::clamp(outputs[c]->Get(static_cast<int32_t>(hop + i)) * 32767.0f, -32768.0f, 32767.0f);
        out[i * static_cast<int64_t>(channels) + static_cast<int64_t>(c)] = static_cast<int16_t>(std::lrint(v));
      }
    }
    // Looped over the full windows, faded from the frames after them.
    const int64_t fade = std::min<int64_t>(hop, rate / 20);
    loop = LoopPiece(*held, 0, held->length - hop, fade);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return loop;
}
