#include "app/output.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "app/state.h"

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

TKeptSound KeptStretchedSound;

void ForgetStretchedSound() { KeptStretchedSound = {}; }
