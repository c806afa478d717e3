#include "engine/source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/fft_transform.h"
#include "engine/state.h"
#include "engine/task.h"
#include "platform/audio/audio.h"
#include "platform/system/memory.h"
#include "platform/system/system.h"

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

int32_t StretchedLength(int32_t inputLength) {
  const float product = static_cast<float>(inputLength) * StretchFactor;
  return static_cast<int32_t>(product + 1.0f);
}

int32_t MaxSourceFrames(uint64_t availableBytes, float stretchFactor) {
  if (availableBytes == 0) return kMaxSourceFrames;
  const double perFrame = 10.0 + 4.0 * std::max(1.0, static_cast<double>(stretchFactor));
  const double frames = std::floor(static_cast<double>(availableBytes) / perFrame);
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

std::optional<TLoadedSource> ReadSourceOrThrow(const char* fileName, std::string* reason, const TMemoryRoom& room) {
  // The loaders refuse a file whose header gives more frames than this
  // before reading or decoding them, so a huge file costs only its header.
  const int32_t memoryFrames = MaxSourceFrames(room.bytes, StretchFactor);
  const int32_t outputFrames = MaxFramesForOutput(StretchFactor);
  const int32_t maxFrames = std::min(memoryFrames, outputFrames);
  TAudioSampleRef sample = LoadAudioSample(fileName, maxFrames);
  if (!sample) {
    *reason = LastAudioLoadRefusal();
    // A refusal on length names the bound that set it.
    if (maxFrames < kMaxSourceFrames && reason->find(std::to_string(maxFrames)) != std::string::npos) {
      if (outputFrames <= memoryFrames) {
        std::fprintf(stderr, "%s: stretched by %g, a source may have at most %d frames: the output is limited to %d samples\n",
                     fileName, static_cast<double>(StretchFactor), outputFrames, kMaxOutputSamples);
      } else {
        std::fprintf(stderr, "%s: %s leaves this program %llu MiB of memory, enough to stretch %d frames\n", fileName,
                     room.limit, room.bytes >> 20, memoryFrames);
      }
    }
    return std::nullopt;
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
  if (static_cast<double>(length) * StretchFactor + 1.0 > static_cast<double>(kMaxOutputSamples)) {
    char text[160];
    std::snprintf(text, sizeof text, "%d frames stretched by %g is longer than the %d samples this program makes",
                  length, static_cast<double>(StretchFactor), kMaxOutputSamples);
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
  auto output = std::make_shared<FloatSignal>(StretchedLength(length));
  // Jobs mark what they write, so the window reads only that.
  output->TrackChanges();
  return TLoadedSource{std::move(sample), std::move(input), std::move(output)};
}

}  // namespace

std::optional<TLoadedSource> ReadSource(const char* fileName, std::string* reason) {
  std::string ignored;
  if (reason == nullptr) reason = &ignored;
  const TMemoryRoom room = MemoryRoom();
  try {
    return ReadSourceOrThrow(fileName, reason, room);
  } catch (const std::bad_alloc&) {
    // Everything made so far has gone again.
    char text[200];
    std::snprintf(text, sizeof text, "not enough memory to load and stretch it (%s leaves %llu MiB)", room.limit,
                  room.bytes >> 20);
    return Refused(fileName, text, reason);
  }
}

bool LoadSource(const char* fileName) {
  std::optional<TLoadedSource> source = ReadSource(fileName);
  if (!source) {
    SourceSample.reset();
    return false;
  }
  UseSource(std::move(*source));
  return true;
}

void UseSource(TLoadedSource source) {
  SourceSample = std::move(source.sample);
  InputSignal = std::move(source.input);
  OutputSignal = std::move(source.output);
}

void PlanJobs() {
  // FFTW's plans before this run's jobs: its planner is not thread-safe.
  if (StretchEngine == TransformEngine::Fft) PrepareFftTransform(WindowSize);
  auto run = std::make_shared<TStretchRun>(InputSignal, OutputSignal, StretchSeed, JobPauseMs);
  int32_t k = 0;
  const double l = static_cast<double>(InputSignal->size());
  for (;;) {
    const double e = static_cast<double>(PlanReadPos) + static_cast<double>(WindowLength);
    if (!(l > e)) break;
    const int32_t w = k * (WindowSize / 2);
    auto task = std::make_shared<TTask>(PlanReadPos, w);
    task->Job = k;
    task->Run = run;
    ++k;
    WorkerPool->execute(std::move(task));
    // From the job's number, not by steps (see the header).
    PlanReadPos = static_cast<int32_t>(static_cast<double>(k) * static_cast<double>(InputHop));
  }
  CurrentRun = run;
  PlannedJobs = k;
}

void LoadAndPlan() { LoadAndPlan("dhm.wav"); }

void LoadAndPlan(const std::string& fileName) {
  if (!WindowLengthIsPowerOfTwo(WindowLength)) {
    ShowMessage("windowlen must be pow/2", 1);
    EndProcess();
  }
  if (!LoadSource(fileName.c_str())) {
    ShowMessage("Cant load audio", 1);
    EndProcess();
  }
  PlanJobs();
}
