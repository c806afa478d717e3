#include "app/output.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "app/listen.h"
#include "app/session.h"
#include "app/state.h"
#include "platform/audio/tags.h"
#include "platform/audio/write.h"

namespace {

// The source's channels hold -0.8 times its values (full scale 1).
constexpr float kSourceScale = -32767.0f / 0.8f;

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

// Frames from .. from + length - 1 of a sound of more than two channels as a
// stereo sample, 16-bit: each channel
// into the left and right with the usual down-mix shares for its speaker
// (the source's where its file says them, else a WAV's default layout),
// each value times `scale` before it is clipped and rounded.
TAudioSampleRef MixedToStereoSample(const std::vector<FloatSignalRef>& channels, float scale, int32_t from,
                                    int32_t length) {
  const size_t count = channels.size();
  std::vector<int> speakers = ReadSoundTags(SourcePath).speakers;
  if (speakers.size() != count) speakers = DefaultSpeakers(static_cast<int>(count));
  const TAudioSampleRef sample = TAudioSample::Create(length, StretchedRate(), kFormatStereo16);
  if (!sample) return nullptr;
  auto* samples = static_cast<int16_t*>(sample->samples);
  constexpr int32_t kStep = 4096;
  std::vector<float> piece(kStep), left(kStep), right(kStep);
  for (int32_t first = 0; first < length; first += kStep) {
    const int32_t n = std::min(kStep, length - first);
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    for (size_t c = 0; c < count; ++c) {
      const auto [toLeft, toRight] = StereoShare(speakers[c]);
      if (toLeft == 0.0f && toRight == 0.0f) continue;
      channels[c]->CopyOut(from + first, n, piece.data());
      for (int32_t i = 0; i < n; ++i) {
        left[static_cast<size_t>(i)] += toLeft * piece[static_cast<size_t>(i)];
        right[static_cast<size_t>(i)] += toRight * piece[static_cast<size_t>(i)];
      }
    }
    for (int32_t i = 0; i < n; ++i) {
      const size_t at = 2 * static_cast<size_t>(first + i);
      const float l = std::clamp(left[static_cast<size_t>(i)] * scale, -32768.0f, 32767.0f);
      const float r = std::clamp(right[static_cast<size_t>(i)] * scale, -32768.0f, 32767.0f);
      samples[at] = static_cast<int16_t>(std::lrint(l));
      samples[at + 1] = static_cast<int16_t>(std::lrint(r));
    }
  }
  return sample;
}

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

int OutputBits(int requested, TSoundFileType type) { return OutputBits(requested, type, SourceBits); }

int OutputBits(int requested, TSoundFileType type, int sourceBits) {
  if (IsLossy(type)) return 16;
  const int bits = requested != 0 ? requested : sourceBits;
  if (type == TSoundFileType::Flac && bits == 32 && requested == 0) return 24;
  return bits;
}

int32_t StretchedRate() {
  // A source always has a rate; should it lack one, the demo's rate stands in.
  return SourceSample && SourceSample->hertz > 0 ? SourceSample->hertz : 44100;
}

TKeptSound KeptStretchedSound;

void ForgetStretchedSound() { KeptStretchedSound = {}; }

TAudioSampleRef StretchedPiece(int64_t first, int64_t count) {
  const int64_t length = OutputSignal->size();
  first = std::clamp<int64_t>(first, 0, length);
  count = std::min(count, length - first);
  if (count <= 0) return nullptr;
  if (StretchedIsUsers() && OutputChannels.size() > 2) {
    return MixedToStereoSample(OutputChannels, 32767.0f, static_cast<int32_t>(first), static_cast<int32_t>(count));
  }
  const bool stereo = StretchedIsUsers() && OutputChannels.size() == 2;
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

namespace {

// The most frames key 1 plays of a sound read from its file: ten minutes
// at 44.1 kHz (100 MB of 16-bit stereo).
constexpr int64_t kMostFilePlayFrames = int64_t{600} * 44100;

// Frames of the source read from its file as key 1 plays them: mono or
// stereo as they are, more channels mixed down to stereo as above.
TAudioSampleRef FilePiece(int64_t first, int64_t count) {
  TFrameSource& source = *SourceFrames;
  const size_t channels = source.channels();
  count = std::min(count, kMostFilePlayFrames);
  const int outChannels = channels >= 2 ? 2 : 1;
  const TAudioSampleRef sample = TAudioSample::Create(static_cast<int32_t>(count), StretchedRate(),
                                                      outChannels == 2 ? kFormatStereo16 : kFormatMono16);
  if (!sample) return nullptr;
  std::vector<std::pair<float, float>> shares;
  if (channels > 2) {
    std::vector<int> speakers = ReadSoundTags(SourcePath).speakers;
    if (speakers.size() != channels) speakers = DefaultSpeakers(static_cast<int>(channels));
    for (size_t c = 0; c < channels; ++c) shares.push_back(StereoShare(speakers[c]));
  }
  auto* samples = static_cast<int16_t*>(sample->samples);
  constexpr int64_t kStep = 4096;
  std::vector<float> piece(static_cast<size_t>(kStep) * channels);
  std::vector<float*> out(channels);
  for (size_t c = 0; c < channels; ++c) out[c] = piece.data() + c * static_cast<size_t>(kStep);
  std::vector<float> mixed(static_cast<size_t>(kStep) * 2);
  const auto put = [](float v) {
    return static_cast<int16_t>(std::lrint(std::clamp(v * kSourceScale, -32768.0f, 32767.0f)));
  };
  for (int64_t at = 0; at < count; at += kStep) {
    const int64_t n = std::min(kStep, count - at);
    ReadFrames(source, first + at, n, out.data());
    int16_t* to = samples + at * outChannels;
    if (channels <= 2) {
      for (int64_t i = 0; i < n; ++i) {
        for (int c = 0; c < outChannels; ++c) to[i * outChannels + c] = put(out[static_cast<size_t>(c)][i]);
      }
      continue;
    }
    std::fill(mixed.begin(), mixed.end(), 0.0f);
    for (size_t c = 0; c < channels; ++c) {
      for (int64_t i = 0; i < n; ++i) {
        mixed[static_cast<size_t>(2 * i)] += shares[c].first * out[c][i];
        mixed[static_cast<size_t>(2 * i + 1)] += shares[c].second * out[c][i];
      }
    }
    for (int64_t i = 0; i < 2 * n; ++i) to[i] = put(mixed[static_cast<size_t>(i)]);
  }
  return sample;
}

}  // namespace

int64_t MostFilePlayFrames() { return kMostFilePlayFrames; }

TAudioSampleRef SourcePiece(int64_t first, int64_t count) {
  if (!SourceSample) return nullptr;
  if (SourceFrames) {
    first = std::clamp<int64_t>(first, 0, SourceFrames->length());
    count = std::min<int64_t>(count, SourceFrames->length() - first);
    return count > 0 ? FilePiece(first, count) : nullptr;
  }
  first = std::clamp<int64_t>(first, 0, SourceSample->length);
  count = std::min<int64_t>(count, SourceSample->length - first);
  if (count <= 0) return nullptr;
  if (StretchedIsUsers() && InputChannels.size() > 2) {
    return MixedToStereoSample(InputChannels, kSourceScale, static_cast<int32_t>(first), static_cast<int32_t>(count));
  }
  return SamplePiece(*SourceSample, first, count);
}
