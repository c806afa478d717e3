// Where a stretch's frames go: its output sink. The jobs add each frame into
// it under the job lock; what happens to the frames then is the sink's.
//  - THeldOutput: the whole output held as float signals (the window shows
//    them as they fill in; key 2 and key S read them once done).
//  - TRingOutput: a ring a few windows long that a writer empties as it
//    goes, so an output of any length takes the same memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/signal.h"

// One job's frames: one per channel, each N samples, and their mean where
// the sink shows one.
struct TJobFrames {
  const float* const* channels = nullptr;
  size_t count = 0;
  const float* mean = nullptr;
};

class TOutputSink {
 public:
  virtual ~TOutputSink() = default;
  // Frames in the output, per channel.
  virtual int64_t length() const = 0;
  // True when the sink keeps the channels' mean as a signal of its own.
  virtual bool showsMean() const { return false; }
  // Before the lock: frames [first, first + count) are about to be added to.
  virtual void Prepare(int64_t first, int64_t count) {
    (void)first;
    (void)count;
  }
  // True when Add guards its own memory, so that jobs add without the job
  // lock.
  virtual bool locksItself() const { return false; }
  // Under the job lock (unless locksItself): adds frames[first .. last) of
  // every channel from
  // output position pos + first. With `factor` (the demo's sound), the sum
  // is scaled by factor[i] and clamped to [-1, 1] instead (see AddFrame).
  virtual void Add(int64_t pos, const TJobFrames& frames, int64_t first, int64_t last, const double* factor) = 0;
  // After the lock: frames [first, first + count) were added to.
  virtual void Added(int64_t first, int64_t count) {
    (void)first;
    (void)count;
  }
  // Job `job` returned (added, or abandoned).
  virtual void JobEnded(int32_t job) { (void)job; }
};

// The whole output in memory: one signal per channel and, for a window that
// draws several channels, their mean as a signal of its own.
class THeldOutput : public TOutputSink {
 public:
  // `mean`: the signal the channels' mean goes to; null, or the only
  // channel itself, when there is none of its own.
  THeldOutput(std::vector<FloatSignalRef> channels, FloatSignalRef mean = nullptr);

  const std::vector<FloatSignalRef>& channels() const { return channels_; }
  // What the window draws: the mean, or the only (first) channel.
  const FloatSignalRef& shown() const { return shown_; }

  int64_t length() const override { return channels_.empty() ? 0 : channels_[0]->size(); }
  bool showsMean() const override { return ownMean_; }
  void Prepare(int64_t first, int64_t count) override;
  void Add(int64_t pos, const TJobFrames& frames, int64_t first, int64_t last, const double* factor) override;
  void Added(int64_t first, int64_t count) override;

 private:
  std::vector<FloatSignalRef> channels_;
  FloatSignalRef shown_;
  bool ownMean_ = false;
};

// A ring a writer takes frames out of in order: jobs add into it within
// capacity() of the oldest frame not yet taken, and each marks its end.
// Jobs add without the job lock: each stretch of kStripe frames is guarded
// by a lock of its own (one of kLocks, by position), so only jobs that add
// to the same frames, a job and its neighbours, ever wait for each other.
class TRingOutput : public TOutputSink {
 public:
  // `capacity` frames per channel, a power of two; `jobSlots` end marks, a
  // power of two, at least the number of jobs ever queued and not yet taken.
  TRingOutput(size_t channels, int64_t length, int64_t capacity, int64_t jobSlots);

  size_t channels() const { return rings_.size(); }
  int64_t capacity() const { return mask_ + 1; }

  int64_t length() const override { return length_; }
  bool locksItself() const override { return true; }
  void Add(int64_t pos, const TJobFrames& frames, int64_t first, int64_t last, const double* factor) override;
  void JobEnded(int32_t job) override;

  // For the reader: true, and the mark cleared, when job `job` has ended.
  bool TakeEnd(int32_t job);
  // Waits until job `job` ends (if it has not) or `ms` pass.
  void WaitForEnd(int32_t job, int ms);
  // Frames [first, first + count) of every channel, interleaved into `to`,
  // then cleared in the ring.
  void TakeFrames(int64_t first, int64_t count, float* to);

 private:
  static constexpr int64_t kStripe = 1024;
  static constexpr size_t kLocks = 64;
  struct alignas(64) Lock {
    std::mutex m;
  };

  int64_t length_;
  int64_t mask_;
  std::unique_ptr<Lock[]> locks_ = std::make_unique<Lock[]>(kLocks);
  struct Ring {
    size_t bytes = 0;
    void operator()(float* p) const;
  };
  std::vector<std::unique_ptr<float[], Ring>> rings_;
  int64_t slotMask_;
  std::unique_ptr<std::atomic<uint8_t>[]> ended_;
  std::mutex endLock_;
  std::condition_variable endSignal_;
  int64_t waitingFor_ = -1;  // the job the reader sleeps for, or -1
};
