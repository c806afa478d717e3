#include "engine/source.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/fft_transform.h"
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

int32_t MaxSourceFrames(uint64_t availableBytes) {
  if (availableBytes == 0) return kMaxSourceFrames;
  const uint64_t frames = availableBytes / kBytesPerSourceFrame;
  return frames < static_cast<uint64_t>(kMaxSourceFrames) ? static_cast<int32_t>(frames) : kMaxSourceFrames;
}

bool LoadSource(const char* fileName) {
  // The loaders refuse a file whose header gives more frames than this
  // before reading or decoding them, so a huge file costs only its header.
  const uint64_t available = AvailableMemoryBytes();
  const int32_t maxFrames = MaxSourceFrames(available);
  SourceSample = LoadAudioSample(fileName, maxFrames);
  if (!SourceSample) {
    if (maxFrames < kMaxSourceFrames) {
      std::fprintf(stderr, "%s: this machine has %llu MiB of memory free, enough to stretch %d frames\n", fileName,
                   static_cast<unsigned long long>(available >> 20), maxFrames);
    }
    return false;
  }
  // A long source is copied once more only when it is not mono 16-bit
  // already: the conversion would make a plain copy of that.
  if (SourceSample->format != kFormatMono16) SourceSample = SourceSample->Convert(kFormatMono16);
  if (!SourceSample) return false;

  const int32_t length = SourceSample->length;
  // The file decides how much we allocate (five floats per frame) and the
  // planner's positions and the output's indices are 32-bit: refuse sources
  // too long for either instead of overflowing.
  if (length < 0 || length > kMaxSourceFrames) {
    std::fprintf(stderr, "%s: %d frames is longer than the %d this program stretches\n", fileName, length,
                 kMaxSourceFrames);
    SourceSample.reset();
    return false;
  }
  auto input = std::make_shared<FloatSignal>(length);
  const auto* bytes = static_cast<const uint8_t*>(SourceSample->samples);
  for (int32_t i = 0; i < length; ++i) {
    // Little-endian 16-bit frames.
    const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i]) |
                                           static_cast<uint16_t>(bytes[2 * i + 1]) << 8);
    input->Set(i, SampleToSignal(s));
  }
  input->Freeze();
  InputSignal = input;
  auto output = std::make_shared<FloatSignal>(StretchedLength(length));
  output->TrackChanges();
  OutputSignal = output;
  return true;
}

void PlanJobs() {
  int32_t k = 0;
  const double l = static_cast<double>(InputSignal->size());
  for (;;) {
    const double e = static_cast<double>(PlanReadPos) + static_cast<double>(WindowLength);
    if (!(l > e)) break;
    const int32_t w = k * (WindowSize / 2);
    ++k;
    WorkerPool->execute(std::make_shared<TTask>(PlanReadPos, w));
    PlanReadPos = static_cast<int32_t>(static_cast<double>(PlanReadPos) + static_cast<double>(InputHop));
  }
}

void LoadAndPlan() {
  if (!WindowLengthIsPowerOfTwo(WindowLength)) {
    ShowMessage("windowlen must be pow/2", 1);
    EndProcess();
  }
  if (!LoadSource("dhm.wav")) {
    ShowMessage("Cant load audio", 1);
    EndProcess();
  }
  // FFTW plans before any job can run: its planner is not thread-safe.
  if (StretchEngine == TransformEngine::Fft) PrepareFftTransform(WindowSize);
  PlanJobs();
}
