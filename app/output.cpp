#include "app/output.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "app/state.h"

namespace {

// The user's sound in stereo: its first two channels, clipped and rounded,
// frames first .. first + length - 1.
void StretchedStereoInto(int32_t first, int32_t length, int16_t* samples) {
  const FloatSignal& left = *OutputChannels[0];
  const FloatSignal& right = *OutputChannels[1];
  for (int32_t i = 0; i < length; ++i) {
    const float l = std::clamp(left.Get(first + i) * 32767.0f, -32768.0f, 32767.0f);
    const float r = std::clamp(right.Get(first + i) * 32767.0f, -32768.0f, 32767.0f);
    samples[2 * static_cast<size_t>(i)] = static_cast<int16_t>(std::lrint(l));
    samples[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(std::lrint(r));
  }
}

std::shared_ptr<TSound> MakeStretchedStereoSound() {
  const int32_t length = OutputChannels[0]->size();
  std::vector<int16_t> samples(2 * static_cast<size_t>(length));
  StretchedStereoInto(0, length, samples.data());
  const TAudioSampleRef sample = TAudioSample::CreateStatic(samples.data(), length, StretchedRate(), kFormatStereo16);
  return LoadSound(*sample, 0);
}

struct TKeptSound {
  std::shared_ptr<TSound> sound;
  std::weak_ptr<FloatSignal> from;
  uint64_t driver = 0;
} keptSound;

}  // namespace

bool StretchedIsUsers() { return CurrentRun && CurrentRun->settings().kind == StretchKind::User; }

void StretchedSamplesInto(int64_t first, std::span<int16_t> out) {
  const FloatSignal& output = *OutputSignal;
  const bool keepLevel = StretchedIsUsers();
  // A few thousand values at a time: taken out of the signal (in one copy
  // once it is frozen), then converted in a loop the compiler vectorises.
  constexpr size_t kStep = 4096;
  float values[kStep];
  for (size_t done = 0; done < out.size(); done += kStep) {
    const size_t n = std::min(kStep, out.size() - done);
    output.CopyOut(static_cast<int32_t>(first + static_cast<int64_t>(done)), static_cast<int32_t>(n), values);
    if (keepLevel) {
      // The user's sound may pass full scale: clipped there, rounded.
      for (size_t k = 0; k < n; ++k) {
        const float v = std::clamp(values[k] * 32767.0f, -32768.0f, 32767.0f);
        out[done + k] = static_cast<int16_t>(std::lrint(v));
      }
      continue;
    }
    for (size_t k = 0; k < n; ++k) {
      const int32_t v = static_cast<int32_t>(values[k] * 32767.0f);
      out[done + k] = static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
    }
  }
}

std::vector<int16_t> StretchedSamples() {
  std::vector<int16_t> samples(static_cast<size_t>(OutputSignal->size()));
  StretchedSamplesInto(0, samples);
  return samples;
}

std::vector<FloatSignalRef> StretchedChannels() {
  if (!OutputChannels.empty()) return OutputChannels;
  return {OutputSignal};
}

int OutputBits(int requested, TSoundFileType type) {
  if (IsLossy(type)) return 16;
  const int bits = requested != 0 ? requested : SourceBits;
  if (type == TSoundFileType::Flac && bits == 32 && requested == 0) return 24;
  return bits;
}

int32_t StretchedRate() {
  // A source always has a rate; should it lack one, the demo's rate stands in.
  return SourceSample && SourceSample->hertz > 0 ? SourceSample->hertz : 44100;
}

std::shared_ptr<TSound> StretchedSound(bool done) {
  if (done && keptSound.sound && keptSound.from.lock() == OutputSignal && keptSound.driver == AudioDriversOpened()) {
    return keptSound.sound;
  }
  std::shared_ptr<TSound> sound;
  try {
    if (StretchedIsUsers() && OutputChannels.size() >= 2) {
      sound = MakeStretchedStereoSound();
    } else {
      std::vector<int16_t> samples = StretchedSamples();
      const TAudioSampleRef sample = TAudioSample::CreateStatic(
          samples.data(), static_cast<int32_t>(samples.size()), StretchedRate(), kFormatMono16);
      // The sound copies the frames, so the buffer may go when this returns.
      sound = LoadSound(*sample, 0);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  keptSound = {};
  if (done) keptSound = {sound, OutputSignal, AudioDriversOpened()};
  return sound;
}

void ForgetStretchedSound() { keptSound = {}; }

TAudioSampleRef StretchedPiece(int64_t first, int64_t count) {
  const int64_t length = OutputSignal->size();
  first = std::clamp<int64_t>(first, 0, length);
  count = std::min(count, length - first);
  if (count <= 0) return nullptr;
  const bool stereo = StretchedIsUsers() && OutputChannels.size() >= 2;
  const TAudioSampleRef piece =
      TAudioSample::Create(static_cast<int32_t>(count), StretchedRate(), stereo ? kFormatStereo16 : kFormatMono16);
  if (!piece) return nullptr;
  auto* samples = static_cast<int16_t*>(piece->samples);
  if (stereo) {
    StretchedStereoInto(static_cast<int32_t>(first), static_cast<int32_t>(count), samples);
  } else {
    StretchedSamplesInto(first, std::span<int16_t>(samples, static_cast<size_t>(count)));
  }
  return piece;
}
