// The user's sound stretched as it is written: jobs are queued only a ring's
// length ahead of the writer and add into that ring (TRingOutput), and every
// frame is handed out, and its place in the ring cleared for reuse, as soon
// as every job that adds to it has done so. Memory stays the same whatever
// the output's length, and positions are 64-bit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/settings.h"
#include "engine/signal.h"
#include "engine/sink.h"
#include "engine/stretch.h"
#include "platform/system/threads.h"

// Where a streamed stretch starts and which of the pool's lanes its jobs
// take: from output frame `from` (its jobs from the one before the job that
// starts at or before it, so the first frame taken is whole, and those
// frames equal the same frames of a stretch taken from 0), in the pool's
// first lane when `first`, queued `ahead` frames ahead of the reader.
struct TStreamStart {
  int64_t from = 0;
  bool first = false;
  // Frames ahead of the reader whose jobs are queued at most (0: as many
  // as the ring holds). A play queues only the next moments, so that the
  // jobs of a stretch that replaces it are not queued behind many of its.
  int64_t ahead = 0;
};

// One stretch of the user's sound over the channels in use, its jobs queued
// on `pool` as the frames are taken. Must be taken in order, from the
// start's frame (0 unless the start says otherwise).
class TStreamedStretch {
 public:
  // `settings.kind` must be the user's: its output is
  // UserStretchedLength(frames, factor) long.
  TStreamedStretch(const std::vector<FloatSignalRef>& inputs, const TStretchSettings& settings,
                   std::shared_ptr<TThreadPoolExecutor> pool);
  // The same over frames read as they are needed (a sound file).
  TStreamedStretch(TFrameSourceRef source, const TStretchSettings& settings, std::shared_ptr<TThreadPoolExecutor> pool,
                   TStreamStart start = {});
  // Jobs not yet done are abandoned: they add nothing more.
  ~TStreamedStretch();
  TStreamedStretch(const TStreamedStretch&) = delete;
  TStreamedStretch& operator=(const TStreamedStretch&) = delete;

  int64_t length() const { return output_->length(); }
  size_t channels() const { return output_->channels(); }
  int32_t jobs() const { return stretch_->plan().jobs(); }
  int32_t jobsEnded() const { return taken_; }

  // The next frames: piece holds piece.size() / channels() whole frames
  // from `first` on, which must follow the last frame taken.
  void Take(int64_t first, std::span<float> piece);
  // The same without waiting: false, and nothing taken, while a job that
  // adds to those frames has not ended (the jobs are queued all the same).
  // An empty piece only queues the jobs of the frames from `first` on.
  bool TryTake(int64_t first, std::span<float> piece);

 private:
  void QueueAhead(int64_t released);
  // Before the first frames are taken: the first job's frames before the
  // start (added by it alone) are taken and dropped, clearing their place
  // in the ring. Once only.
  void DropLeadIn();
  // The jobs that add into frames up to `last` (included).
  int32_t JobsThrough(int64_t last) const;

  std::shared_ptr<TThreadPoolExecutor> pool_;
  std::shared_ptr<TRingOutput> output_;
  std::shared_ptr<TStretch> stretch_;
  int64_t ahead_ = 0;  // the most jobs queued and not yet taken
  int32_t queued_ = 0;
  int32_t taken_ = 0;  // jobs up to taken_ - 1 have ended
  bool firstLane_ = false;
  int64_t leadIn_ = 0;  // the next frame of the first job's lead-in to drop
  int64_t start_ = 0;   // the first frame to be taken
};
