// One stretch: a source's channels, the settings it was made with, its plan
// and the sink its frames go to. Its jobs (engine/task.h) read only these.
// A stretch that is replaced is abandoned: the jobs it still has write
// nothing, so nobody waits for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/frames.h"
#include "engine/plan.h"
#include "engine/settings.h"
#include "engine/signal.h"
#include "engine/sink.h"

class TStretch {
 public:
  // `inputs`: every channel of the source (at least one). The plan covers
  // the sink's length.
  TStretch(std::vector<FloatSignalRef> inputs, const TStretchSettings& settings, std::shared_ptr<TOutputSink> sink);
  // A source read as the jobs need it (a sound file): inputs() is empty.
  TStretch(TFrameSourceRef source, const TStretchSettings& settings, std::shared_ptr<TOutputSink> sink);

  const std::vector<FloatSignalRef>& inputs() const { return inputs_; }
  size_t channels() const { return source_->channels(); }
  TFrameSource& source() const { return *source_; }
  const TFrameSourceRef& sourceRef() const { return source_; }
  // A job's window: `count` frames of every channel from `first` into
  // out[c], those outside the source as silence.
  void ReadWindow(int64_t first, int64_t count, float* const* out) const { ReadFrames(*source_, first, count, out); }
  const TStretchSettings& settings() const { return settings_; }
  const TStretchPlan& plan() const { return plan_; }
  TOutputSink& sink() const { return *sink_; }
  const std::shared_ptr<TOutputSink>& sinkRef() const { return sink_; }
  // The user's sound's frames are multiplied by this: the gain that keeps a
  // steady sound's level through the stretch (LevelGain), times gainDb.
  float gain() const { return gains_[0]; }
  // The same for band `band`'s window.
  float gain(int32_t band) const { return gains_[static_cast<size_t>(band)]; }
  // Band `band`'s magnitude weights, one per bin of its window below N/2
  // (engine/bands.h); null for a stretch of one band.
  const float* bandWeights(int32_t band) const {
    return bandWeights_.empty() ? nullptr : bandWeights_[static_cast<size_t>(band)].data();
  }

  // True when a seeded stretch's jobs must add in job order. The demo's
  // running factor scales what earlier jobs left, so its sum depends on the
  // order. The user's sound with an even window does not: every output
  // sample is the sum of exactly two frames (jobs start half a window
  // apart), added onto zero, each already times the gain, and
  // (0 + a) + b == (0 + b) + a in IEEE arithmetic (zeros of either sign
  // included); the job kernel gives every not-a-number one bit pattern, so
  // even those add alike. Its jobs add as soon as they are done.
  bool addsInOrder() const;
  // Jobs that add in order: job k waits until jobs 0 .. k - 1 have added.
  // The pool hands jobs out first in, first out, so those are running or
  // done and the wait is short. False once it is abandoned.
  bool WaitForTurn(int32_t job);
  void EndTurn(int32_t job);
  // A stretch made from job `job` on (a play from a later moment): the
  // turns start there, as no earlier job will ever run.
  void StartTurnsAt(int32_t job);

  // With several bands, every output sample is the sum of two frames of
  // each band, and such a sum depends on the order: a seeded stretch's jobs
  // add in order then too.
  // Replaced: its jobs stop writing.
  void Abandon();
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

  // Jobs whose run has returned.
  int32_t jobsDone() const { return jobsDone_.load(std::memory_order_acquire); }
  void JobDone() { jobsDone_.fetch_add(1, std::memory_order_acq_rel); }
  // Every job of the plan has returned.
  bool done() const { return jobsDone() >= plan_.jobs(); }

 private:
  const std::vector<FloatSignalRef> inputs_;
  const TFrameSourceRef source_;
  const TStretchSettings settings_;
  const std::shared_ptr<TOutputSink> sink_;
  const TStretchPlan plan_;
  const std::vector<float> gains_;
  const std::vector<std::vector<float>> bandWeights_;
  std::mutex turnLock_;
  std::condition_variable turnSignal_;
  int32_t nextTurn_ = 0;
  std::atomic<bool> abandoned_{false};
  std::atomic<int32_t> jobsDone_{0};
};

// The gain that keeps a steady sound's level through a stretch with an
// N-sample window whose frames overlap by half: a frame of random phases
// spreads the energy of the windowed input evenly over the window, mean(w^2)
// of it per sample, the window weighs it again and two frames add; the input
// conversion's full scale of 0.8 is undone too. Computed from the same window
// table the jobs use, in double: the same value every time.
double LevelGain(int32_t n);
