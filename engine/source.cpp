#include "engine/source.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/state.h"
#include "engine/task.h"
#include "platform/audio.h"
#include "platform/system.h"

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

std::optional<TLoadedSource> ReadSource(const char* fileName, std::string* reason) {
  std::string ignored;
  if (reason == nullptr) reason = &ignored;
  // The loaders refuse a file whose header gives more frames than this
  // before reading or decoding them, so a huge file costs only its header.
  TAudioSampleRef sample = LoadAudioSample(fileName, kMaxSourceFrames);
  if (!sample) {
    *reason = LastAudioLoadRefusal();
    return std::nullopt;
  }
  sample = sample->Convert(kFormatMono16);
  if (!sample) {
    *reason = "too large to convert";
    return std::nullopt;
  }

  const int32_t length = sample->length;
  // The file decides how much we allocate (five floats per frame) and the
  // planner's positions are single-precision floats: refuse sources too long
  // for either instead of overflowing.
  if (length < 0 || length > kMaxSourceFrames) {
    *reason = std::to_string(length) + " frames is longer than the " + std::to_string(kMaxSourceFrames) +
              " this program stretches";
    std::fprintf(stderr, "%s: %s\n", fileName, reason->c_str());
    return std::nullopt;
  }
  // A large factor makes the output many times the source.
  if (static_cast<double>(length) * StretchFactor + 1.0 > static_cast<double>(kMaxOutputSamples)) {
    char text[160];
    std::snprintf(text, sizeof text, "%d frames stretched by %g is longer than the %d samples this program makes",
                  length, static_cast<double>(StretchFactor), kMaxOutputSamples);
    *reason = text;
    std::fprintf(stderr, "%s: %s\n", fileName, text);
    return std::nullopt;
  }
  auto input = std::make_shared<FloatSignal>(length);
  const auto* bytes = static_cast<const uint8_t*>(sample->samples);
  for (int32_t i = 0; i < length; ++i) {
    // Little-endian 16-bit frames.
    const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) |
                                           static_cast<uint16_t>(bytes[2 * i + 1]) << 8);
    input->Set(i, SampleToSignal(s));
  }
  return TLoadedSource{std::move(sample), std::move(input)};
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
  OutputSignal = std::make_shared<FloatSignal>(StretchedLength(InputSignal->size()));
}

void PlanJobs() {
  auto run = std::make_shared<TStretchRun>(InputSignal, OutputSignal, StretchSeed, JobPauseMs);
  int32_t k = 0;
  for (;;) {
    const float l = static_cast<float>(InputSignal->size());
    const float e = static_cast<float>(PlanReadPos) + WindowLength;
    if (!(l > e)) break;
    const int32_t w = k * (WindowSize / 2);
    auto task = std::make_shared<TTask>(PlanReadPos, w);
    task->Job = k;
    task->Run = run;
    ++k;
    WorkerPool->execute(std::move(task));
    if (InputHop == std::trunc(InputHop)) {
      PlanReadPos = static_cast<int32_t>(static_cast<float>(PlanReadPos) + InputHop);
    } else {
      // A hop with a fraction would lose it at every step, and one below 1
      // would never advance: the position comes from the job's number.
      PlanReadPos = static_cast<int32_t>(static_cast<double>(k) * static_cast<double>(InputHop));
    }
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
