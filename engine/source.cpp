#include "engine/source.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/signal.h"
#include "platform/audio/audio.h"
#include "platform/audio/tags.h"
#include "platform/system/memory.h"

bool WindowLengthIsPowerOfTwo(float windowLength) {
  const int32_t n = static_cast<int32_t>(windowLength);
  const int32_t m = static_cast<int32_t>(windowLength - 1.0f);
  return (n & m) == 0;
}

float SampleToSignal(int16_t s) {
  // Nearest float to 1/32767: exactly 2^-15 + 2^-30.
  constexpr float kScale = 0x1.0002p-15f;
  // 32767 - s lies in [0, 65535] for every 16-bit s, so it never wraps.
  const uint16_t u = static_cast<uint16_t>(32767 - s);
  float x = static_cast<float>(u) * kScale;
  x = x - 1.0f;
  return x * 0.8f;
}

int32_t MaxSourceFrames(uint64_t availableBytes, float stretchFactor, int channels, bool holdOutput) {
  if (availableBytes == 0) return kMaxSourceFrames;
  const double count = std::max(1, channels);
  const double shown = channels > 1 ? count + 1.0 : 1.0;
  double perFrame = 8.0 * count + (channels > 1 ? 4.0 : 2.0);
  if (holdOutput) perFrame += 4.0 * std::max(1.0, static_cast<double>(stretchFactor)) * shown;
  const double frames = std::floor(static_cast<double>(availableBytes) / perFrame);
  return frames < static_cast<double>(kMaxSourceFrames) ? static_cast<int32_t>(frames) : kMaxSourceFrames;
}

int32_t MaxLoadFrames(uint64_t availableBytes, int channels) {
  if (availableBytes == 0) return kMaxSourceFrames;
  const double count = std::max(1, channels);
  // While it loads, the decoder holds the 16-bit frames (mono or stereo)
  // and, for a deep or many-channel file, every value as a float, in
  // buffers that grow by doubling: up to three times what has decoded while
  // one of them moves. Then each channel is made from the floats (whose
  // buffer may still be twice their size) beside the 16-bit sample, and the
  // channels' mean.
  const double sixteen = 2.0 * std::min(count, 2.0);
  const double floats = 4.0 * count;
  const double decoding = 3.0 * (sixteen + floats);
  const double converting = sixteen + 2.0 * floats + 4.0 * count + (channels > 1 ? 4.0 : 0.0);
  const double frames = std::floor(static_cast<double>(availableBytes) / std::max(decoding, converting));
  return frames < static_cast<double>(kMaxSourceFrames) ? static_cast<int32_t>(frames) : kMaxSourceFrames;
}

int32_t MaxFramesForOutput(float stretchFactor) {
  // Within one frame of the bound: ReadSource's own test of length * factor
  // + 1 refuses a source just at it.
  const double frames =
      std::floor(static_cast<double>(kMaxOutputSamples) / std::max(1e-9, static_cast<double>(stretchFactor)));
  return frames < static_cast<double>(kMaxSourceFrames) ? static_cast<int32_t>(frames) : kMaxSourceFrames;
}

namespace {

std::optional<TLoadedSource> Refused(const char* fileName, std::string text, std::string* reason) {
  std::fprintf(stderr, "%s: %s\n", fileName, text.c_str());
  *reason = std::move(text);
  return std::nullopt;
}

// Why a source of `frames` frames is refused for memory.
std::string MemoryReason(const TMemoryRoom& room, int32_t frames, bool streamed) {
  char why[512];
  std::snprintf(why, sizeof why, "%s leaves this program %llu MiB of memory, enough to stretch %d frames%s", room.limit,
                static_cast<unsigned long long>(room.bytes >> 20), frames,
                streamed ? "" : " here (-o writes the stretch to a file as it goes, in less)");
  return why;
}

std::optional<TLoadedSource> ReadSourceOrThrow(const char* fileName, float factor, std::string* reason,
                                               const TMemoryRoom& room, bool keepChannels, bool streamed) {
  // The loaders refuse a file whose header gives more frames than this
  // before reading or decoding them, so a huge file costs only its header.
  // A stretch written as it goes holds no output: only the source counts.
  // The channels as the header gives them, so that the load itself is
  // refused up front where it would not fit (one when it cannot be told).
  const int fileChannels = room.bytes == 0 ? 1 : std::max(1, SoundFileChannels(fileName));
  const int32_t memoryFrames = std::min(MaxSourceFrames(room.bytes, factor, keepChannels ? fileChannels : 1, !streamed),
                                        MaxLoadFrames(room.bytes, fileChannels));
  const int32_t outputFrames = streamed ? kMaxSourceFrames : MaxFramesForOutput(factor);
  const int32_t maxFrames = std::min(memoryFrames, outputFrames);
  TAudioSampleRef sample = LoadAudioSample(fileName, maxFrames);
  if (!sample) {
    *reason = LastAudioLoadRefusal();
    // A refusal on length names the bound that set it.
    if (maxFrames < kMaxSourceFrames && reason->find(std::to_string(maxFrames)) != std::string::npos) {
      // The bound is the reason, also where the loader's own line is kept
      // off standard error and only `reason` is shown.
      std::string why;
      if (outputFrames <= memoryFrames) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "stretched by %g, a source may have at most %d frames here: the window holds at most %d "
                      "samples of output (-o writes any length to a file)",
                      static_cast<double>(factor), outputFrames, kMaxOutputSamples);
        why = text;
      } else {
        why = MemoryReason(room, memoryFrames, streamed);
      }
      std::fprintf(stderr, "%s: %s\n", fileName, why.c_str());
      *reason = why;
    }
    return std::nullopt;
  }
  // Now that the channels are known, each kept one counts.
  const int channelsRead = sample->deep ? sample->deep->channels : ChannelCount(sample->format);
  const int32_t memoryForChannels =
      MaxSourceFrames(room.bytes, factor, keepChannels ? channelsRead : 1, !streamed);
  if (sample->length > memoryForChannels) {
    return Refused(fileName, MemoryReason(room, memoryForChannels, streamed), reason);
  }
  const bool fits = sample->length >= 0 && sample->length <= kMaxSourceFrames &&
                    (streamed || static_cast<double>(sample->length) * factor + 1.0 <=
                                     static_cast<double>(kMaxOutputSamples));
  // Every channel of a deep or many-channel sound, at its precision.
  if (keepChannels && fits && sample->deep && sample->deep->channels >= 1 &&
      sample->deep->frames.size() == static_cast<size_t>(sample->length) * sample->deep->channels) {
    const TDeepFrames& deep = *sample->deep;
    const int32_t length = sample->length;
    const auto count = static_cast<size_t>(deep.channels);
    std::vector<FloatSignalRef> channels;
    for (size_t c = 0; c < count; ++c) channels.push_back(std::make_shared<FloatSignal>(length));
    auto mean = count > 1 ? std::make_shared<FloatSignal>(length) : channels[0];
    for (int32_t i = 0; i < length; ++i) {
      float sum = 0.0f;
      for (size_t c = 0; c < count; ++c) {
        const float v = static_cast<float>(-0.8 * static_cast<double>(deep.frames[i * count + c]));
        channels[c]->Set(i, v);
        sum += v;
      }
      if (count > 1) mean->Set(i, sum / static_cast<float>(count));
    }
    for (const FloatSignalRef& channel : channels) channel->Freeze();
    mean->Freeze();
    const int bits = deep.bits;
    sample->deep.reset();
    if (count == 1) channels.clear();
    return TLoadedSource{std::move(sample), std::move(mean), std::move(channels), bits};
  }
  // Both channels of a stereo sound, each as a mono one would be converted.
  if (keepChannels && ChannelCount(sample->format) == 2 && fits) {
    const int32_t length = sample->length;
    auto left = std::make_shared<FloatSignal>(length);
    auto right = std::make_shared<FloatSignal>(length);
    auto mean = std::make_shared<FloatSignal>(length);
    for (int32_t i = 0; i < length; ++i) {
      const float l = SampleToSignal(ChannelValue16(sample->samples, sample->format, i, 0));
      const float r = SampleToSignal(ChannelValue16(sample->samples, sample->format, i, 1));
      left->Set(i, l);
      right->Set(i, r);
      mean->Set(i, 0.5f * (l + r));
    }
    left->Freeze();
    right->Freeze();
    mean->Freeze();
    return TLoadedSource{std::move(sample), std::move(mean), {std::move(left), std::move(right)}, 16};
  }
  // A long source is copied once more only when it is not mono 16-bit
  // already: the conversion would make a plain copy of that.
  if (sample->format != kFormatMono16) sample = sample->Convert(kFormatMono16);
  if (!sample) return Refused(fileName, "too large to convert", reason);

  const int32_t length = sample->length;
  // The file decides how much we allocate and the planner's positions and
  // the output's indices are 32-bit: refuse sources too long for either
  // instead of overflowing.
  if (length < 0 || length > kMaxSourceFrames) {
    return Refused(fileName,
                   std::to_string(length) + " frames is longer than the " + std::to_string(kMaxSourceFrames) +
                       " this program stretches",
                   reason);
  }
  // A large factor makes the output many times the source.
  if (!streamed && static_cast<double>(length) * factor + 1.0 > static_cast<double>(kMaxOutputSamples)) {
    char text[160];
    std::snprintf(text, sizeof text, "%d frames stretched by %g is longer than the %d samples this program makes",
                  length, static_cast<double>(factor), kMaxOutputSamples);
    return Refused(fileName, text, reason);
  }
  auto input = std::make_shared<FloatSignal>(length);
  const auto* bytes = static_cast<const uint8_t*>(sample->samples);
  for (int32_t i = 0; i < length; ++i) {
    // Little-endian 16-bit frames.
    const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) |
                                           static_cast<uint16_t>(bytes[2 * i + 1]) << 8);
    input->Set(i, SampleToSignal(s));
  }
  // Nothing writes the input from here on: the window draws it once.
  input->Freeze();
  return TLoadedSource{std::move(sample), std::move(input), {}, 16};
}

}  // namespace

std::optional<TLoadedSource> ReadSource(const char* fileName, float factor, std::string* reason, bool keepChannels,
                                        bool streamed) {
  std::string ignored;
  if (reason == nullptr) reason = &ignored;
  const TMemoryRoom room = MemoryRoom();
  try {
    return ReadSourceOrThrow(fileName, factor, reason, room, keepChannels, streamed);
  } catch (const std::bad_alloc&) {
    // Everything made so far has gone again.
    char text[200];
    std::snprintf(text, sizeof text, "not enough memory to load and stretch it (%s leaves %llu MiB)", room.limit,
                  room.bytes >> 20);
    return Refused(fileName, text, reason);
  }
}

std::optional<TOpenedSource> OpenSource(const char* fileName, float factor, int32_t window, std::string* reason,
                                        bool* readable) {
  if (readable != nullptr) *readable = false;
  std::string why;
  std::shared_ptr<TSoundReader> reader;
  try {
    reader = OpenSoundReader(fileName, &why);
  } catch (const std::bad_alloc&) {
    why = "not enough memory to open it";
  }
  if (!reader) {
    if (why.empty()) why = "not a sound file this program reads";
    *reason = why + "; check that it plays, or convert it to WAV or FLAC";
    return std::nullopt;
  }
  // The planner numbers a stretch's windows in 32 bits.
  const double half = std::max(1, window / 2);
  const double windows = std::floor(static_cast<double>(reader->frames) * std::max(0.0, static_cast<double>(factor))) / half;
  if (reader->frames > kMostSourceFrames || windows > static_cast<double>(INT32_MAX) - 4.0) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%lld frames is more than this program stretches at once (at most %lld, and at most %d windows "
                  "of output); cut it into parts and stretch each",
                  static_cast<long long>(reader->frames), static_cast<long long>(kMostSourceFrames), INT32_MAX);
    *reason = text;
    if (readable != nullptr) *readable = true;
    return std::nullopt;
  }
  TOpenedSource source;
  source.hertz = reader->hertz;
  source.bits = reader->bits;
  source.floating = reader->floating;
  source.frames = FileFrames(std::move(reader));
  return source;
}
