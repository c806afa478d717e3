#include "engine/stream.h"

#include <algorithm>
#include <bit>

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
                                   std::shared_ptr<TThreadPoolExecutor> pool)
    : pool_(std::move(pool)) {
  const int64_t length = UserStretchedLength(source->length(), settings);
  // Every job's frame lies within one window of the oldest frame not taken,
  // and the frames asked for within one step: the ring holds both with room
  // for many jobs ahead, so that the workers need not wait for the writer.
  const int64_t n = std::max<int32_t>(settings.window, 2);
  const int64_t capacity = std::bit_ceil(static_cast<uint64_t>(std::max<int64_t>(int64_t{1} << 20, 8 * n + 2 * kStep)));
  // Jobs queued and not yet taken: at most as many as start within the ring,
  // in every band, each with an end mark of its own.
  TStretchSettings user = settings;
  user.kind = StretchKind::User;
  ahead_ = 0;
  for (const int32_t window : BandWindows(user)) ahead_ += capacity / std::max<int32_t>(window / 2, 1) + 16;
  const auto slots = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(ahead_)));
  output_ = std::make_shared<TRingOutput>(source->channels(), length, capacity, slots);
  // Only the user's sound is written as it goes.
  stretch_ = std::make_shared<TStretch>(std::move(source), user, output_);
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
      pool_->execute(MakeJob(stretch_, queued_));
      ++queued_;
      continue;
    }
    // Up to the next multiple of the batch, as QueueJobs cuts them.
    auto run = std::make_shared<TJobBatch>();
    do {
      run->Jobs.push_back(MakeJob(stretch_, queued_));
      ++queued_;
    } while (queued_ % batch != 0 && fits(queued_));
    pool_->execute(std::move(run));
  }
}

void TStreamedStretch::Take(int64_t first, std::span<float> piece) {
  const size_t channels = std::max<size_t>(output_->channels(), 1);
  const int64_t frames = static_cast<int64_t>(piece.size() / channels);
  for (int64_t done = 0; done < frames;) {
    const int64_t from = first + done;
    const int64_t count = std::min(frames - done, kStep);
    // Every job that adds into [from, from + count): those that write from
    // before its end.
    const int64_t needed = stretch_->plan().JobsBefore(from + count);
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
