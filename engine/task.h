// The stretch job: one analysis window in, one randomised-phase frame added
// into the output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/signal.h"
#include "platform/system/threads.h"

class TStreamOutput;

// The settings a run takes when it is planned; its jobs read only these, so
// a job of an old run never sees a value changed for a new one.
struct TRunSettings {
  TransformEngine engine = TransformEngine::Exact;
  std::optional<uint64_t> seed;
  int pauseMs = 2;
  // The user's sound: jobs cover the whole output (see PlanJobs), and each
  // frame, times `gain`, is added in without the demo's running factor and
  // clamp. The float output may then go beyond [-1, 1]; only a conversion to
  // integers clips it.
  bool keepLevel = false;
  float gain = 1.0f;
};

// What the jobs of one planned stretch share: the signals they read and add
// into (held, so a new source can replace the globals while they finish),
// its settings, and the order of their overlap-adds in a seeded run.
class TStretchRun {
 public:
  TStretchRun(FloatSignalRef input, FloatSignalRef output, TRunSettings settings,
              std::vector<FloatSignalRef> inputChannels = {}, std::vector<FloatSignalRef> outputChannels = {},
              std::shared_ptr<TStreamOutput> stream = nullptr);

  const FloatSignalRef input;
  const FloatSignalRef output;
  // Every channel of a run that keeps the level (one, the input and output
  // themselves, when none are given). With several, `output` is their mean
  // for the window to draw, or the first channel when nothing draws.
  const std::vector<FloatSignalRef> inputChannels;
  const std::vector<FloatSignalRef> outputChannels;
  // A run written as it goes adds into this instead of output signals, at
  // 64-bit positions, and its jobs mark their ends there.
  const std::shared_ptr<TStreamOutput> stream;
  const TRunSettings settings;
  const std::optional<uint64_t> seed;
  const int pauseMs;

  // Seeded runs add in job order: job k waits until jobs 0 .. k - 1 have
  // added. The pool hands jobs out first in, first out, so those are
  // running or done and the wait is short. False once the run is abandoned.
  bool WaitForTurn(int32_t job);
  void EndTurn(int32_t job);

  // A new source replaced this run: its jobs stop writing.
  void Abandon();
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

  // Jobs whose run has returned.
  int32_t jobsDone() const { return jobsDone_.load(std::memory_order_acquire); }
  void JobDone() { jobsDone_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::mutex turnLock_;
  std::condition_variable turnSignal_;
  int32_t nextTurn_ = 0;
  std::atomic<bool> abandoned_{false};
  std::atomic<int32_t> jobsDone_{0};
};

class TTask : public TRunnable {
 public:
  int32_t Readpos = 0;   // first sample of the window in InputSignal
  int64_t Writepos = 0;  // first sample of OutputSignal the job adds into
  // The job's number in its run and the run; without a run the job works on
  // the global signals with the shared random source.
  int32_t Job = 0;
  std::shared_ptr<TStretchRun> Run;

  // Guards every write into OutputSignal; made once at start-up.
  static std::shared_ptr<TMutex> mutex;

  TTask() = default;
  // Prints "task::new": one line per job made by the planner.
  TTask(int32_t readpos, int64_t writepos);

  // ProcessWindow, then the run's pause (2 ms without a run).
  void run() override;
};

// The gain that keeps a steady sound's level through a stretch with an
// N-sample window whose frames overlap by half: a frame of random phases
// spreads the energy of the windowed input evenly over the window, mean(w^2)
// of it per sample, the window weighs it again and two frames add; the input
// conversion's full scale of 0.8 is undone too. Computed from the same window
// table the jobs use, in double: the same value every time.
double LevelGain(int32_t n);

// Windows the input at Readpos, keeps each bin's magnitude with a random
// phase, resynthesises, and under the lock adds the frame into OutputSignal
// from Writepos and clamps that range to [-1, 1]. With a run, its signals
// take the globals' place; a seeded run's job `job` draws from its own
// random stream and adds in job order.
void ProcessWindow(int32_t Readpos, int64_t Writepos, TMutex& lock, TStretchRun* run = nullptr, int32_t job = 0);
