#include "engine/stream.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "engine/fft_transform.h"
#include "engine/source.h"
#include "engine/task.h"

TStreamOutput::TStreamOutput(size_t channels, int64_t length, int64_t capacity, int64_t jobSlots)
    : length_(length), mask_(capacity - 1), slotMask_(jobSlots - 1) {
  for (size_t c = 0; c < channels; ++c) {
    // Zeroed by make_unique.
    rings_.push_back(std::make_unique<float[]>(static_cast<size_t>(capacity)));
  }
  ended_ = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(jobSlots));
  for (int64_t i = 0; i < jobSlots; ++i) ended_[i].store(0, std::memory_order_relaxed);
}

void TStreamOutput::Add(size_t c, int64_t pos, const float* frame, int64_t first, int64_t last) {
  float* ring = rings_[c].get();
  int64_t i = first;
  while (i < last) {
    // Up to the ring's end, then on from its start.
    const int64_t at = (pos + i) & mask_;
    const int64_t run = std::min(last - i, mask_ + 1 - at);
    float* to = ring + at;
    const float* from = frame + i;
    for (int64_t k = 0; k < run; ++k) to[k] += from[k];
    i += run;
  }
}

void TStreamOutput::JobEnded(int32_t job) {
  // Release: whoever sees the mark sees what the job added.
  ended_[job & slotMask_].store(1, std::memory_order_release);
  // Only a reader sleeping for this very job is woken: the others it finds
  // ended when it looks.
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(endLock_);
    wake = waitingFor_ == job;
  }
  if (wake) endSignal_.notify_all();
}

bool TStreamOutput::TakeEnd(int32_t job) {
  std::atomic<uint8_t>& mark = ended_[job & slotMask_];
  if (mark.load(std::memory_order_acquire) == 0) return false;
  mark.store(0, std::memory_order_relaxed);
  return true;
}

void TStreamOutput::WaitForEnd(int32_t job, int ms) {
  std::atomic<uint8_t>& mark = ended_[job & slotMask_];
  std::unique_lock<std::mutex> hold(endLock_);
  waitingFor_ = job;
  // The mark is set before the job looks for a sleeper under the lock: once
  // the lock is held here, either the mark shows or the job will wake us.
  endSignal_.wait_for(hold, std::chrono::milliseconds(ms),
                      [&] { return mark.load(std::memory_order_acquire) != 0; });
  waitingFor_ = -1;
}

void TStreamOutput::TakeFrames(int64_t first, int64_t count, float* to) {
  const size_t channels = rings_.size();
  for (size_t c = 0; c < channels; ++c) {
    float* ring = rings_[c].get();
    int64_t i = 0;
    while (i < count) {
      const int64_t at = (first + i) & mask_;
      const int64_t run = std::min(count - i, mask_ + 1 - at);
      float* from = ring + at;
      float* out = to + static_cast<size_t>(i) * channels + c;
      for (int64_t k = 0; k < run; ++k) out[static_cast<size_t>(k) * channels] = from[k];
      std::fill_n(from, run, 0.0f);
      i += run;
    }
  }
}

int64_t UserStretchedLength(int64_t inputLength, float factor) {
  if (inputLength <= 0) return 1;
  return static_cast<int64_t>(std::floor(static_cast<double>(inputLength) * static_cast<double>(factor))) + 1;
}

namespace {

// Frames handed out per step: a writer's piece is taken in steps of this.
constexpr int64_t kStep = 1 << 16;

}  // namespace

TStreamedStretch::TStreamedStretch(const std::vector<FloatSignalRef>& inputs, const TRunSettings& settings,
                                   int64_t length)
    : length_(std::max<int64_t>(length, 0)), channels_(inputs.size()), half_(WindowSize / 2) {
  // Every job's frame lies within one window of the oldest frame not taken,
  // and the frames asked for within one step: the ring holds both with room
  // for many jobs ahead, so that the workers need not wait for the writer.
  const int64_t n = std::max<int32_t>(WindowSize, 2);
  const int64_t capacity = std::bit_ceil(static_cast<uint64_t>(std::max<int64_t>(int64_t{1} << 20, 8 * n + 2 * kStep)));
  // Jobs queued and not yet taken: at most as many as start within the ring,
  // each with an end mark of its own.
  ahead_ = capacity / std::max<int32_t>(half_, 1) + 16;
  const auto slots = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(ahead_)));
  output_ = std::make_shared<TStreamOutput>(channels_, length_, capacity, slots);
  // Job j adds from (j - 1) * N/2 while that lies inside the output.
  const int64_t half = std::max<int32_t>(half_, 1);
  jobs_ = static_cast<int32_t>((length_ + half - 1) / half + 1);
  if (settings.engine == TransformEngine::Fft) PrepareFftTransform(WindowSize);
  run_ = std::make_shared<TStretchRun>(inputs.front(), nullptr, settings, inputs, std::vector<FloatSignalRef>{},
                                       output_);
}

TStreamedStretch::~TStreamedStretch() { run_->Abandon(); }

void TStreamedStretch::QueueAhead(int64_t released) {
  const int64_t n = WindowSize;
  while (queued_ < jobs_ && queued_ - taken_ < ahead_ &&
         WholeOutputWritepos(queued_) + n <= released + output_->capacity()) {
    auto task = std::make_shared<TTask>(WholeOutputReadpos(queued_), WholeOutputWritepos(queued_));
    task->Job = queued_;
    task->Run = run_;
    WorkerPool->execute(std::move(task));
    ++queued_;
  }
}

void TStreamedStretch::Take(int64_t first, std::span<float> piece) {
  const int64_t frames = static_cast<int64_t>(piece.size() / std::max<size_t>(channels_, 1));
  const int64_t half = std::max<int32_t>(half_, 1);
  for (int64_t done = 0; done < frames;) {
    const int64_t from = first + done;
    const int64_t count = std::min(frames - done, kStep);
    // Every job that adds into [from, from + count): those from (j - 1) * N/2
    // on, up to the last frame.
    const int64_t needed = std::min<int64_t>(jobs_, (from + count - 1) / half + 2);
    for (;;) {
      QueueAhead(from);
      while (taken_ < queued_ && output_->TakeEnd(taken_)) ++taken_;
      if (taken_ >= needed) break;
      output_->WaitForEnd(taken_, 50);
    }
    output_->TakeFrames(from, count, piece.data() + static_cast<size_t>(done) * channels_);
    done += count;
  }
}
