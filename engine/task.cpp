#include "engine/task.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/fft_transform.h"
#include "engine/phases.h"
#include "engine/transform.h"
#include "platform/system/system.h"

std::shared_ptr<TMutex> TTask::mutex;

TTask::TTask(int64_t readpos, int64_t writepos) : Readpos(readpos), Writepos(writepos) {
  WriteStdout("task::new");
}

void TTask::run() {
  if (!Stretch) return;
  // A job of an abandoned stretch that no worker had started yet does nothing.
  if (!Stretch->abandoned()) {
    ProcessWindow(*Stretch, Readpos, Writepos, *mutex, Job);
    Delay(Stretch->settings().pauseMs);
  }
  Stretch->JobDone();
  Stretch->sink().JobEnded(Job);
}

std::shared_ptr<TTask> MakeJob(const std::shared_ptr<TStretch>& stretch, int32_t job) {
  const TStretchPlan& plan = stretch->plan();
  auto task = std::make_shared<TTask>(plan.Readpos(job), plan.Writepos(job));
  task->Job = job;
  task->Stretch = stretch;
  return task;
}

void TJobBatch::run() {
  for (const std::shared_ptr<TTask>& job : Jobs) job->run();
}

int32_t JobsPerRunnable(const TStretch& stretch) {
  return stretch.settings().engine == TransformEngine::Fft ? kJobBatch : 1;
}

int32_t QueueJobs(const std::shared_ptr<TStretch>& stretch, TThreadPoolExecutor& pool) {
  const int32_t jobs = stretch->plan().jobs();
  const int32_t batch = JobsPerRunnable(*stretch);
  if (batch == 1) {
    for (int32_t j = 0; j < jobs; ++j) pool.execute(MakeJob(stretch, j));
    return jobs;
  }
  for (int32_t j = 0; j < jobs;) {
    auto run = std::make_shared<TJobBatch>();
    const int32_t end = std::min(jobs, j + batch);
    for (; j < end; ++j) run->Jobs.push_back(MakeJob(stretch, j));
    pool.execute(std::move(run));
  }
  return jobs;
}

namespace {

// The window and the overlap-add factor depend only on the position in the
// window, so each worker works them out once per window size: the same
// doubles the formulas give, without three sines per sample in every job.
// The job's own arrays live here too, made once per worker and size.
struct WindowTables {
  int32_t n = -1;
  std::vector<double> window;  // FastSin(i * pi/N)
  std::vector<double> factor;  // 0.853 - 0.147 * FastSin(i * pi/N), constants as in the job
  std::vector<float> re, im, mean, phi;
  std::vector<double> draws;

  void Fit(int32_t size) {
    if (n == size) return;
    const size_t count = size > 0 ? static_cast<size_t>(size) : 0;
    const double piOverN = 3.141592653589793 / size;
    window.resize(count);
    factor.resize(count);
    re.resize(count);
    im.resize(count);
    mean.resize(count);
    phi.resize(count / 2);
    draws.resize(count / 2);
    for (int32_t i = 0; i < size; ++i) {
      window[i] = FastSin(i * piOverN);
      factor[i] = 0.8529999852180481 - 0.1470000147819519 * FastSin(static_cast<double>(i) * piOverN);
    }
    n = size;
  }
};

// Every not-a-number as the one quiet NaN. Adding two NaNs gives the first
// one's bits, so frames that may add in either order carry only this one.
inline float OneNaN(float v) { return v == v ? v : std::numeric_limits<float>::quiet_NaN(); }

// A worker's seeded draws for kPhaseLanes consecutive jobs.
struct SeededLanes {
  bool valid = false;
  uint64_t seed = 0;
  uint64_t first = 0;
  size_t count = 0;
  std::vector<float> phi;
};

thread_local WindowTables tables;
thread_local SeededLanes seededLanes;
thread_local std::vector<float> frames;
thread_local std::vector<const float*> framePointers;
thread_local std::vector<float*> windowPointers;

}  // namespace

void ProcessWindow(TStretch& stretch, int64_t Readpos, int64_t Writepos, TMutex& lock, int32_t job) {
  WriteStdout("HERE  " + std::to_string(Readpos) + " " + std::to_string(Writepos));

  const TStretchSettings& settings = stretch.settings();
  const int32_t n = settings.window;
  const bool demo = settings.kind == StretchKind::Demo;
  const bool fft = settings.engine == TransformEngine::Fft;
  // The kernel reads bins 0 .. N/2-1 only.
  const auto transform = fft ? FftTransformHalf : FourierTransform;
  WindowTables& t = tables;
  t.Fit(n);
  const size_t size = t.window.size();

  // The phases, one per bin below N/2 and in bin order, bin 0 too: every job
  // draws exactly N/2 values. The demo's exact stretch draws from the shared
  // random source; any other unseeded job from a stream of its own, keyed by
  // one draw from the shared source, whose lock would otherwise hold the
  // workers up for a good part of a fast job.
  const size_t half = size / 2;
  if (n > 1) {
    if (settings.seed && fft) {
      // The FFT engine runs jobs in batches of consecutive ones
      // (QueueJobs): the draws of kPhaseLanes of them are made at once and
      // kept for the batch's next jobs.
      const auto stream = static_cast<uint64_t>(job);
      SeededLanes& lanes = seededLanes;
      if (!lanes.valid || lanes.seed != *settings.seed || lanes.count != half || stream < lanes.first ||
          stream >= lanes.first + kPhaseLanes) {
        lanes.seed = *settings.seed;
        lanes.first = stream - stream % kPhaseLanes;
        lanes.count = half;
        lanes.phi.resize(half * kPhaseLanes);
        SeededPhaseLanes(lanes.seed, lanes.first, lanes.phi.data(), half);
        lanes.valid = true;
      }
      const float* row = lanes.phi.data() + (stream - lanes.first) * half;
      std::copy(row, row + half, t.phi.data());
    } else if (settings.seed) {
      SeededPhases(*settings.seed, static_cast<uint64_t>(job), t.phi.data(), half);
    } else {
      if (demo && !fft) {
        for (double& draw : t.draws) draw = Rnd(-3.141592653589793, 3.141592653589793);
      } else {
        RndFillKeyed(-3.141592653589793, 3.141592653589793, t.draws.data(), t.draws.size());
      }
      for (size_t i = 0; i < half; ++i) t.phi[i] = static_cast<float>(t.draws[i]);
    }
  }

  const size_t channels = stretch.channels();
  frames.resize(channels * size);
  framePointers.resize(channels);
  windowPointers.resize(channels);
  for (size_t c = 0; c < channels; ++c) windowPointers[c] = frames.data() + c * size;
  // Positions outside the source read as silence.
  stretch.ReadWindow(Readpos, static_cast<int64_t>(size), windowPointers.data());
  for (size_t c = 0; c < channels; ++c) {
    float* frame = windowPointers[c];
    framePointers[c] = frame;
    // Sine window; applied again after synthesis, so the frame is weighted by
    // sin^2, and two such weights half a window apart sum to 1.
    WeighFrame(frame, t.window.data(), n);
    transform(frame, -1, t.re.data(), t.im.data(), n);
    // No constant component in the synthesised frame.
    if (n > 0) {
      t.re[0] = 0.0f;
      t.im[0] = 0.0f;
    }
    if (n > 1) PhaseBins(t.re.data(), t.im.data(), t.phi.data(), static_cast<int32_t>(half));
    transform(frame, 1, t.re.data(), t.im.data(), n);
    WeighFrame(frame, t.window.data(), n);
    if (!demo) {
      const float gain = stretch.gain();
      for (int32_t i = 0; i < n; ++i) frame[i] = OneNaN(frame[i] * gain);
    }
  }

  TOutputSink& sink = stretch.sink();
  // The mean for the window, when it is a signal of its own.
  TJobFrames added{framePointers.data(), channels, nullptr};
  if (channels > 1 && sink.showsMean()) {
    float* sum = t.mean.data();
    std::fill(sum, sum + n, 0.0f);
    for (size_t c = 0; c < channels; ++c) {
      const float* frame = framePointers[c];
      for (int32_t i = 0; i < n; ++i) sum[i] += frame[i];
    }
    const float share = 1.0f / static_cast<float>(channels);
    for (int32_t i = 0; i < n; ++i) sum[i] = OneNaN(sum[i] * share);
    added.mean = sum;
  }

  // The planner keeps every range inside the output; should one ever reach
  // outside, only the part inside is written.
  const int64_t first = std::max<int64_t>(0, -Writepos);
  const int64_t last = std::min<int64_t>(n, sink.length() - Writepos);
  if (first < last) sink.Prepare(Writepos + first, last - first);
  // The demo's factor scales the running sum, so its result depends on the
  // order in which overlapping jobs add; the user's two frames at a sample
  // add to the same sum in either order (TStretch::addsInOrder).
  const bool ordered = stretch.addsInOrder();
  if (ordered && !stretch.WaitForTurn(job)) return;
  if (stretch.abandoned()) return;
  if (sink.locksItself()) {
    sink.Add(Writepos, added, first, last, demo ? t.factor.data() : nullptr);
  } else {
    lock.Lock();
    sink.Add(Writepos, added, first, last, demo ? t.factor.data() : nullptr);
    lock.Unlock();
  }
  if (first < last) sink.Added(Writepos + first, last - first);
  if (ordered) stretch.EndTurn(job);
}
