// The stretch job: one analysis window of a stretch in, one
// randomised-phase frame added into its output sink.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/stretch.h"
#include "platform/system/threads.h"

class TTask : public TRunnable {
 public:
  int64_t Readpos = 0;   // first frame of the window in the stretch's source
  int64_t Writepos = 0;  // first frame of the output the job adds into
  // The job's number in its stretch, and the stretch; a job without one
  // does nothing.
  int32_t Job = 0;
  std::shared_ptr<TStretch> Stretch;

  // Guards every addition into an output; made once at start-up.
  static std::shared_ptr<TMutex> mutex;

  TTask() = default;
  // Prints "task::new": one line per job made by the planner.
  TTask(int64_t readpos, int64_t writepos);

  // ProcessWindow, then the stretch's pause.
  void run() override;
};

// Consecutive jobs of one stretch, run one after the other by one worker:
// for jobs of a fraction of a millisecond, one wake-up and one turn at the
// pool's queue per batch instead of per job.
class TJobBatch : public TRunnable {
 public:
  std::vector<std::shared_ptr<TTask>> Jobs;
  void run() override;
};

// Jobs per runnable: kJobBatch for the FFT engine, whose batches start at
// multiples of kJobBatch; 1 (a TTask each) for the exact engine.
inline constexpr int32_t kJobBatch = 8;
int32_t JobsPerRunnable(const TStretch& stretch);

// Job `job` of `stretch` as its plan lays it out (prints "task::new").
std::shared_ptr<TTask> MakeJob(const std::shared_ptr<TStretch>& stretch, int32_t job);

// Queues every job of the stretch on the pool, in order, as JobsPerRunnable
// says; returns how many jobs.
int32_t QueueJobs(const std::shared_ptr<TStretch>& stretch, TThreadPoolExecutor& pool);
// The same for jobs first .. end - 1 only (first a multiple of
// JobsPerRunnable); the job after the last one queued.
int32_t QueueJobs(const std::shared_ptr<TStretch>& stretch, TThreadPoolExecutor& pool, int32_t first, int32_t end);

// The job kernel. Prints "HERE  <Readpos> <Writepos>"; windows every channel
// of the source at Readpos (positions outside it read as silence), keeps
// each bin's magnitude with a random phase (one draw per bin for all
// channels, so a sound that is the same in two channels stays the same),
// resynthesises, and under the lock adds the frames into the sink from
// Writepos: the demo's sound with its running factor and clamp, the user's
// times the stretch's gain. A seeded stretch's job `job` draws from its own
// random stream and adds in job order.
void ProcessWindow(TStretch& stretch, int64_t Readpos, int64_t Writepos, TMutex& lock, int32_t job);
