// Timings of the stretch engine's hot paths: the transform pair on the
// reference and the dispatched kernel, one stretch job, the whole stretch of
// one second of sound on the four-worker pool, drawing both waveforms, and
// the writer's dither, phase draws and limiter.
// Compare figures as ratios within one run; the machine may be shared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/session.h"
#include "app/waveform.h"
#include "engine/fft_transform.h"
#include "engine/limiter.h"
#include "engine/sink.h"
#include "engine/task.h"
#include "engine/transform.h"
#include "hwy/targets.h"
#include "platform/system/mix.h"
#include "platform/system/system.h"
#include "bench/quiet_stdout.h"

namespace {

constexpr int32_t kWindow = 4096;
constexpr int32_t kInputLength = 44100;

// Engine settings and signals as the program has them after loading one
// second of sound: a mix of tones within [-1, 1].
void SetUpEngine() {
  WindowSize = static_cast<int32_t>(WindowLength);
  InputHop = (0.5f * WindowLength) / StretchFactor;
  PlanReadPos = 0;
  if (!TTask::mutex) TTask::mutex = TMutex::Create();
  SeedRnd(12345);
  InputSignal = std::make_shared<FloatSignal>(kInputLength);
  for (int32_t i = 0; i < kInputLength; ++i) {
    InputSignal->Set(i, static_cast<float>(0.5 * std::sin(i * 0.05) + 0.3 * std::sin(i * 0.31)));
  }
  OutputSignal = std::make_shared<FloatSignal>(StretchedLength(kInputLength));
}

// The demo's stretch of those signals with the settings in use, for one job.
std::shared_ptr<TStretch> DemoStretch() {
  return std::make_shared<TStretch>(std::vector<FloatSignalRef>{InputSignal}, CurrentSettings(),
                                    std::make_shared<THeldOutput>(std::vector<FloatSignalRef>{OutputSignal}));
}

using Kernel = void (*)(float*, int, float*, float*, int32_t);

// Forward then inverse of one window of noise, N = 4096.
void TransformPair(benchmark::State& state, Kernel kernel) {
  std::vector<float> signal(kWindow), re(kWindow), im(kWindow);
  uint32_t seed = 1;
  for (float& v : signal) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  }
  for (auto _ : state) {
    kernel(signal.data(), -1, re.data(), im.data(), kWindow);
    kernel(signal.data(), 1, re.data(), im.data(), kWindow);
    benchmark::DoNotOptimize(signal.data());
    benchmark::ClobberMemory();
  }
}

void BM_TransformPairReference(benchmark::State& state) {
  TransformPair(state, FourierTransformScalar);
  state.SetLabel("scalar");
}
BENCHMARK(BM_TransformPairReference)->Unit(benchmark::kMillisecond);

void BM_TransformPairDispatched(benchmark::State& state) {
  TransformPair(state, FourierTransform);
  state.SetLabel(FourierTransformTarget());
}
BENCHMARK(BM_TransformPairDispatched)->Unit(benchmark::kMillisecond);

// The same pair pinned to one instruction set, registered in main for every
// one this processor runs.
void TransformPairOnTarget(benchmark::State& state, int64_t target) {
  hwy::SetSupportedTargetsForTest(target);
  TransformPair(state, FourierTransform);
  state.SetLabel(FourierTransformTarget());
  hwy::SetSupportedTargetsForTest(0);
}

void BM_ProcessWindow(benchmark::State& state) {
  SetUpEngine();
  const std::shared_ptr<TStretch> stretch = DemoStretch();
  QuietStdout quiet;
  for (auto _ : state) ProcessWindow(*stretch, 4096, 16384, *TTask::mutex, 0);
  state.SetLabel(FourierTransformTarget());
}
BENCHMARK(BM_ProcessWindow)->Unit(benchmark::kMillisecond);

// The same job with the FFT engine's transforms.
void BM_ProcessWindowFft(benchmark::State& state) {
  SetUpEngine();
  SoundSettings.engine = TransformEngine::Fft;
  const std::shared_ptr<TStretch> stretch = DemoStretch();
  QuietStdout quiet;
  for (auto _ : state) ProcessWindow(*stretch, 4096, 16384, *TTask::mutex, 0);
  SoundSettings.engine = TransformEngine::Exact;
  state.SetLabel("FFTW");
}
BENCHMARK(BM_ProcessWindowFft)->Unit(benchmark::kMicrosecond);

// FFTW's transform pair alone, for scale.
void BM_TransformPairFft(benchmark::State& state) {
  PrepareFftTransform(kWindow);
  TransformPair(state, FftTransform);
}
BENCHMARK(BM_TransformPairFft)->Unit(benchmark::kMicrosecond);

// Planning and running every job of one second of input, until the pool is
// idle again, as the program does after loading.
void BM_WholeStretch(benchmark::State& state) {
  SetUpEngine();
  if (!WorkerPool) WorkerPool = TThreadPoolExecutor::newFixedThreadPool(4);
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    PlanReadPos = 0;
    OutputSignal = std::make_shared<FloatSignal>(StretchedLength(kInputLength));
    state.ResumeTiming();
    PlanJobs();
    while (WorkerPool->threadsWorking() != 0 || !WorkerPool->pendingJobs().empty()) Delay(1);
  }
  state.SetLabel(FourierTransformTarget());
}
BENCHMARK(BM_WholeStretch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Includes the 10 ms pause that ends every drawing pass.
void BM_DrawWaveforms(benchmark::State& state) {
  SetUpEngine();
  for (int32_t i = 0; i < OutputSignal->size(); ++i) OutputSignal->Set(i, InputSignal->Get(i % kInputLength));
  for (auto _ : state) DrawWaveforms();
}
BENCHMARK(BM_DrawWaveforms)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer's dither for one piece of 65536 frames, one counter at a time
// and as the vectorised run.
void BM_DitherScalar(benchmark::State& state) {
  std::vector<double> out(65536);
  for (auto _ : state) {
    for (size_t i = 0; i < out.size(); ++i) {
      const uint64_t z = SplitMixAt(7, i);
      out[i] = static_cast<double>(static_cast<int64_t>(z & 0xFFFFFFFFu) - static_cast<int64_t>(z >> 32)) * 0x1.0p-32;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DitherScalar)->Unit(benchmark::kMicrosecond);

void BM_DitherRun(benchmark::State& state) {
  std::vector<double> out(65536);
  for (auto _ : state) {
    SplitMixTriangular(7, 0, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DitherRun)->Unit(benchmark::kMicrosecond);

// An unseeded FFT job's phase draws (N/2 for N = 4096).
void BM_PhaseDraws(benchmark::State& state) {
  std::vector<double> out(2048);
  for (auto _ : state) {
    RndFillKeyed(-3.141592653589793, 3.141592653589793, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PhaseDraws)->Unit(benchmark::kMicrosecond);

// The writer's limiter over one piece of a sound below its ceiling.
void BM_LimiterQuiet(benchmark::State& state) {
  std::vector<float> in(65536);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i)));
  std::vector<float> out(in.size());
  TLimiter limiter(1, 0.891f, 220, 2205);
  for (auto _ : state) {
    limiter.Process(in.data(), out.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LimiterQuiet)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    const std::string name = std::string("BM_TransformPairOn/") + hwy::TargetName(target);
    benchmark::RegisterBenchmark(name.c_str(), TransformPairOnTarget, target)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
