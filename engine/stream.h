// The user's sound stretched as it is written: jobs are queued only a ring's
// length ahead of the writer and add into that ring, and every frame is
// handed out, and its place in the ring cleared for reuse, as soon as every
// job that adds to it has done so. Memory stays the same whatever the
// output's length, and positions are 64-bit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/signal.h"

struct TRunSettings;
class TStretchRun;

// What the jobs of a streamed run add into, and how they say they ended.
class TStreamOutput {
 public:
  // `capacity` frames per channel, a power of two; `jobSlots` end marks, a
  // power of two, at least the number of jobs ever queued and not yet taken.
  TStreamOutput(size_t channels, int64_t length, int64_t capacity, int64_t jobSlots);

  size_t channels() const { return rings_.size(); }
  int64_t length() const { return length_; }
  int64_t capacity() const { return mask_ + 1; }

  // Adds frame[first .. last) into channel c from position pos + first. Jobs
  // call it under the job lock, within capacity() of the oldest frame not
  // yet taken.
  void Add(size_t c, int64_t pos, const float* frame, int64_t first, int64_t last);
  // Job `job` returned (added, or abandoned).
  void JobEnded(int32_t job);

  // For the reader: true, and the mark cleared, when job `job` has ended.
  bool TakeEnd(int32_t job);
  // Waits until job `job` ends (if it has not) or `ms` pass.
  void WaitForEnd(int32_t job, int ms);
  // Frames [first, first + count) of every channel, interleaved into `to`,
  // then cleared in the ring.
  void TakeFrames(int64_t first, int64_t count, float* to);

 private:
  int64_t length_;
  int64_t mask_;
  std::vector<std::unique_ptr<float[]>> rings_;
  int64_t slotMask_;
  std::unique_ptr<std::atomic<uint8_t>[]> ended_;
  std::mutex endLock_;
  std::condition_variable endSignal_;
  int64_t waitingFor_ = -1;  // the job the reader sleeps for, or -1
};

// Length of the user's stretched sound for a source of `inputLength` frames:
// floor(inputLength * factor) + 1, worked out in double, so exact for any
// length (the single-precision product rounds beyond 2^24 frames).
int64_t UserStretchedLength(int64_t inputLength, float factor);

// One run of the user's sound over the channels in use, its jobs queued as
// the frames are taken. Must be taken in order, from frame 0.
class TStreamedStretch {
 public:
  TStreamedStretch(const std::vector<FloatSignalRef>& inputs, const TRunSettings& settings, int64_t length);
  // Jobs not yet done are abandoned: they add nothing more.
  ~TStreamedStretch();
  TStreamedStretch(const TStreamedStretch&) = delete;
  TStreamedStretch& operator=(const TStreamedStretch&) = delete;

  int64_t length() const { return length_; }
  size_t channels() const { return channels_; }
  int32_t jobs() const { return jobs_; }
  int32_t jobsEnded() const { return taken_; }

  // The next frames: piece holds piece.size() / channels() whole frames
  // from `first` on, which must follow the last frame taken.
  void Take(int64_t first, std::span<float> piece);

 private:
  void QueueAhead(int64_t released);

  const int64_t length_;
  const size_t channels_;
  const int32_t half_;
  int32_t jobs_ = 0;
  int64_t ahead_ = 0;  // the most jobs queued and not yet taken
  int32_t queued_ = 0;
  int32_t taken_ = 0;  // jobs 0 .. taken_ - 1 have ended
  std::shared_ptr<TStreamOutput> output_;
  std::shared_ptr<TStretchRun> run_;
};
