#include "engine/stream.h"

#include <algorithm>
#include <bit>
#include <vector>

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
  // each with an end mark of its own.
  ahead_ = capacity / std::max<int32_t>(settings.window / 2, 1) + 16;
  if (start.ahead > 0) ahead_ = std::min(ahead_, start.ahead / std::max<int32_t>(settings.window / 2, 1) + 4);
  const auto slots = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(ahead_)));
  output_ = std::make_shared<TRingOutput>(source->channels(), length, capacity, slots);
  // Only the user's sound is written as it goes.
  TStretchSettings user = settings;
  user.kind = StretchKind::User;
  stretch_ = std::make_shared<TStretch>(std::move(source), user, output_);
  // Frame f is the sum of jobs f / (N/2) and the one after: the first of
  // these is the first job, and it adds from half a window earlier on.
  const int64_t half = std::max<int32_t>(stretch_->plan().window() / 2, 1);
  start_ = std::clamp<int64_t>(start.from, 0, length);
  const auto firstJob = static_cast<int32_t>(std::min<int64_t>(start_ / half, stretch_->plan().jobs()));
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
  const int64_t half = std::max<int32_t>(stretch_->plan().window() / 2, 1);
  // Those from (j - 1) * N/2 on, up to the last frame.
  return static_cast<int32_t>(std::min<int64_t>(stretch_->plan().jobs(), last / half + 2));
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
  if (frames <= 0) return true;
  QueueAhead(std::min(leadIn_, first));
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
