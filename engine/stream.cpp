#include "engine/stream.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "engine/bands.h"
#include "engine/plan.h"
#include "engine/task.h"

namespace {

// Frames handed out per step: a writer's piece is taken in steps of this.
constexpr int64_t kStep = 1 << 16;

}  // namespace

TStreamedStretch::TStreamedStretch(const std::vector<FloatSignalRef>& inputs, const TStretchSettings& settings,
                                   std::shared_ptr<TThreadPoolExecutor> pool)
    : TStreamedStretch(SignalFrames(inputs), settings, std::move(pool)) {}

TStreamedStretch::TStreamedStretch(TFrameSourceRef source, const TStretchSettings& settings,
                                   std::shared_ptr<TThreadPoolExecutor> pool, TStreamStart start)
    : pool_(std::move(pool)), firstLane_(start.first) {
  const int64_t length = UserStretchedLength(source->length(), settings);
  // Every job's frame lies within one window of the oldest frame not taken,
  // and the frames asked for within one step: the ring holds both with room
  // for many jobs ahead, so that the workers need not wait for the writer.
  const int64_t n = std::max<int32_t>(settings.window, 2);
  const int64_t capacity = std::bit_ceil(static_cast<uint64_t>(std::max<int64_t>(int64_t{1} << 20, 8 * n + 2 * kStep)));
  // Jobs queued and not yet taken: at most as many as start within the ring,
  // in every band, each with an end mark of its own; for a play, as many as
  // start within what it keeps ahead.
  TStretchSettings user = settings;
  user.kind = StretchKind::User;
  ahead_ = 0;
  int64_t playAhead = 0;
  for (const int32_t window : BandWindows(user)) {
    const int64_t half = std::max<int32_t>(window / 2, 1);
    ahead_ += capacity / half + 16;
    playAhead += start.ahead / half + 4;
  }
  if (start.ahead > 0) ahead_ = std::min(ahead_, playAhead);
  const auto slots = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(ahead_)));
  output_ = std::make_shared<TRingOutput>(source->channels(), length, capacity, slots);
  // Only the user's sound is written as it goes.
  stretch_ = std::make_shared<TStretch>(std::move(source), user, output_);
  // The first job that adds to the start frame: every job before it writes
  // from a whole (largest) window or more before it, so ends before it.
  start_ = std::clamp<int64_t>(start.from, 0, length);
  const TStretchPlan& plan = stretch_->plan();
  const auto firstJob = static_cast<int32_t>(
      std::min<int64_t>(start_ > 0 ? plan.JobsBefore(start_ - plan.window() + 1) : 0, plan.jobs()));
  queued_ = taken_ = firstJob;
  stretch_->StartTurnsAt(firstJob);
  leadIn_ = std::clamp<int64_t>(stretch_->plan().Writepos(firstJob), 0, start_);
}

TStreamedStretch::~TStreamedStretch() { stretch_->Abandon(); }

void TStreamedStretch::QueueAhead(int64_t released) {
  const TStretchPlan& plan = stretch_->plan();
  const int64_t n = plan.window();
  const auto fits = [&](int32_t job) {
    return job < plan.jobs() && job - taken_ < ahead_ && plan.Writepos(job) + n <= released + output_->capacity();
  };
  const int32_t batch = JobsPerRunnable(*stretch_);
  while (fits(queued_)) {
    if (batch == 1) {
      if (firstLane_) {
        pool_->executeFirst(MakeJob(stretch_, queued_));
      } else {
        pool_->execute(MakeJob(stretch_, queued_));
      }
      ++queued_;
      continue;
    }
    // Up to the next multiple of the batch, as QueueJobs cuts them.
    auto run = std::make_shared<TJobBatch>();
    do {
      run->Jobs.push_back(MakeJob(stretch_, queued_));
      ++queued_;
    } while (queued_ % batch != 0 && fits(queued_));
    if (firstLane_) {
      pool_->executeFirst(std::move(run));
    } else {
      pool_->execute(std::move(run));
    }
  }
}

int32_t TStreamedStretch::JobsThrough(int64_t last) const {
  // Those that write from the last frame or before, whichever band.
  return static_cast<int32_t>(std::min<int64_t>(stretch_->plan().jobs(), stretch_->plan().JobsBefore(last + 1)));
}

void TStreamedStretch::DropLeadIn() {
  if (leadIn_ >= start_) return;
  const size_t channels = std::max<size_t>(output_->channels(), 1);
  std::vector<float> dropped(static_cast<size_t>(std::min<int64_t>(start_ - leadIn_, kStep)) * channels);
  while (leadIn_ < start_) {
    const int64_t count = std::min<int64_t>(start_ - leadIn_, kStep);
    const int32_t needed = JobsThrough(leadIn_ + count - 1);
    for (;;) {
      QueueAhead(leadIn_);
      while (taken_ < queued_ && output_->TakeEnd(taken_)) ++taken_;
      if (taken_ >= needed) break;
      output_->WaitForEnd(taken_, 50);
    }
    output_->TakeFrames(leadIn_, count, dropped.data());
    leadIn_ += count;
  }
}

bool TStreamedStretch::TryTake(int64_t first, std::span<float> piece) {
  const size_t channels = std::max<size_t>(output_->channels(), 1);
  const int64_t frames = static_cast<int64_t>(piece.size() / channels);
  QueueAhead(std::min(leadIn_, first));
  if (frames <= 0) return true;
  while (taken_ < queued_ && output_->TakeEnd(taken_)) ++taken_;
  if (taken_ < JobsThrough(first + frames - 1)) return false;
  // Every job those frames need has ended: nothing below waits.
  Take(first, piece);
  return true;
}

void TStreamedStretch::Take(int64_t first, std::span<float> piece) {
  const size_t channels = std::max<size_t>(output_->channels(), 1);
  const int64_t frames = static_cast<int64_t>(piece.size() / channels);
  DropLeadIn();
  for (int64_t done = 0; done < frames;) {
    const int64_t from = first + done;
    const int64_t count = std::min(frames - done, kStep);
    // Every job that adds into [from, from + count).
    const int32_t needed = JobsThrough(from + count - 1);
    for (;;) {
      QueueAhead(from);
      while (taken_ < queued_ && output_->TakeEnd(taken_)) ++taken_;
      if (taken_ >= needed) break;
      output_->WaitForEnd(taken_, 50);
    }
    output_->TakeFrames(from, count, piece.data() + static_cast<size_t>(done) * output_->channels());
    done += count;
  }
}
