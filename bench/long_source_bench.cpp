// Timings for long sources: one frame's drawing of both waveforms, and the
// start-up steps that run before the first frame (making the signals,
// converting the samples, planning every job).
//
// The drawing benchmarks report CPU time: that is the drawing's own work,
// since the 10 ms pause at its end costs no CPU. Compare figures as ratios
// within one run; the machine may be shared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "app/session.h"
#include "app/waveform.h"
#include "engine/source.h"
#include "engine/signal.h"
#include "engine/task.h"
#include "platform/display/graphics.h"
#include "platform/system/system.h"
#include "bench/quiet_stdout.h"

namespace {

// Source lengths in frames: the 2.5 s demo sound, 10 s, 60 s, 2^24 frames
// and half an hour at 48 kHz.
constexpr int64_t kDemoFrames = 110250;
constexpr int64_t kTenSeconds = 441000;
constexpr int64_t kSixtySeconds = 2646000;
constexpr int64_t kLongest = int64_t{1} << 24;
constexpr int64_t kHalfHour = 86400000;

// Signals as they look once the stretch has finished: the input within
// +-0.8, the output within +-1.
void MakeSignals(int32_t frames) {
  if (InputSignal && InputSignal->size() == frames && OutputSignal &&
      OutputSignal->size() == StretchedLength(frames)) {
    return;
  }
  InputSignal.reset();
  OutputSignal.reset();
  auto input = std::make_shared<FloatSignal>(frames);
  for (int32_t i = 0; i < frames; ++i) {
    input->Set(i, static_cast<float>(0.5 * std::sin(i * 0.05) + 0.3 * std::sin(i * 0.31)));
  }
  auto output = std::make_shared<FloatSignal>(StretchedLength(frames));
  for (int32_t i = 0; i < output->size(); ++i) {
    output->Set(i, static_cast<float>(0.6 * std::sin(i * 0.013) + 0.4 * std::sin(i * 0.29)));
  }
  InputSignal = input;
  OutputSignal = output;
}

// A whole frame's DrawWaveforms, the pause included in real time only.
void BM_DrawWaveformsLong(benchmark::State& state) {
  MakeSignals(static_cast<int32_t>(state.range(0)));
  ClearFrame();
  for (auto _ : state) {
    DrawWaveforms();
    benchmark::DoNotOptimize(BackBuffer().pixels[400 * kFrameWidth]);
  }
  state.counters["rects"] = static_cast<double>(InputSignal->size() + OutputSignal->size());
}
BENCHMARK(BM_DrawWaveformsLong)
    ->Arg(kDemoFrames)
    ->Arg(kTenSeconds)
    ->Arg(kSixtySeconds)
    ->Arg(kLongest)
    ->Arg(kHalfHour)
    ->Unit(benchmark::kMillisecond);

// The drawing alone, back to back, without the pause.
void BM_DrawWaveformsUnpaused(benchmark::State& state) {
  MakeSignals(static_cast<int32_t>(state.range(0)));
  ClearFrame();
  for (auto _ : state) {
    DrawWaveformsUnpaused();
    benchmark::DoNotOptimize(BackBuffer().pixels[400 * kFrameWidth]);
  }
  state.counters["rects"] = static_cast<double>(InputSignal->size() + OutputSignal->size());
}
BENCHMARK(BM_DrawWaveformsUnpaused)
    ->Arg(kDemoFrames)
    ->Arg(kTenSeconds)
    ->Arg(kSixtySeconds)
    ->Arg(kLongest)
    ->Arg(kHalfHour)
    ->Unit(benchmark::kMillisecond);

// A frame of the program on a loaded source while the stretch runs: the
// input is kept from the first frame, and of the output only what jobs wrote
// since the last frame is read again (here 1.4 M samples a frame, what the
// FFT engine's workers write in a tenth of a second).
void BM_DrawWaveformsKept(benchmark::State& state) {
  MakeSignals(static_cast<int32_t>(state.range(0)));
  auto input = std::make_shared<FloatSignal>(InputSignal->size());
  for (int32_t i = 0; i < input->size(); ++i) input->Set(i, InputSignal->Get(i));
  input->Freeze();
  auto output = std::make_shared<FloatSignal>(OutputSignal->size());
  output->TrackChanges();
  const FloatSignalRef savedInput = InputSignal, savedOutput = OutputSignal;
  InputSignal = input;
  OutputSignal = output;
  ClearFrame();
  DrawWaveformsUnpaused();
  constexpr int32_t kPerFrame = 700 * 2048;
  int32_t at = 0;
  for (auto _ : state) {
    output->MarkChanged(at, kPerFrame);
    at = (at + kPerFrame) % output->size();
    DrawWaveformsUnpaused();
    benchmark::DoNotOptimize(BackBuffer().pixels[400 * kFrameWidth]);
  }
  InputSignal = savedInput;
  OutputSignal = savedOutput;
}
BENCHMARK(BM_DrawWaveformsKept)
    ->Arg(kSixtySeconds)
    ->Arg(kLongest)
    ->Arg(kHalfHour)
    ->Unit(benchmark::kMillisecond);

// Making the zeroed output signal of the longest source (4 * 2^24 + 1 floats).
void BM_MakeLongestOutputSignal(benchmark::State& state) {
  InputSignal.reset();
  OutputSignal.reset();
  for (auto _ : state) {
    auto output = std::make_shared<FloatSignal>(StretchedLength(static_cast<int32_t>(kLongest)));
    benchmark::DoNotOptimize(output.get());
  }
}
BENCHMARK(BM_MakeLongestOutputSignal)->Unit(benchmark::kMillisecond)->UseRealTime();


// Planning the 32,760 jobs of the longest source into a pool without
// workers, so only the planning itself is timed; the lines go to /dev/null.
void BM_PlanLongestSource(benchmark::State& state) {
  InputSignal = std::make_shared<FloatSignal>(static_cast<int32_t>(kLongest));
  OutputSignal = std::make_shared<FloatSignal>(1);
  WindowSize = static_cast<int32_t>(WindowLength);
  InputHop = (0.5f * WindowLength) / StretchFactor;
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    WorkerPool = TThreadPoolExecutor::newFixedThreadPool(0);
    PlanReadPos = 0;
    state.ResumeTiming();
    PlanJobs();
  }
  state.counters["jobs"] = static_cast<double>(WorkerPool->pendingJobs().size());
  WorkerPool.reset();
  InputSignal = std::make_shared<FloatSignal>(0);
}
BENCHMARK(BM_PlanLongestSource)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
