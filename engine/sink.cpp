#include "engine/sink.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "engine/transform.h"
#include "platform/system/memory.h"

THeldOutput::THeldOutput(std::vector<FloatSignalRef> channels, FloatSignalRef mean) : channels_(std::move(channels)) {
  ownMean_ = channels_.size() > 1 && mean != nullptr && mean != channels_[0];
  shown_ = ownMean_ ? std::move(mean) : (channels_.empty() ? nullptr : channels_[0]);
}

void THeldOutput::Prepare(int64_t first, int64_t count) {
  // Positions in a held output fit 32 bits.
  const auto at = static_cast<int32_t>(first);
  const auto n = static_cast<int32_t>(count);
  for (const FloatSignalRef& channel : channels_) channel->PrepareForWrite(at, n);
  if (ownMean_) shown_->PrepareForWrite(at, n);
}

void THeldOutput::Added(int64_t first, int64_t count) {
  const auto at = static_cast<int32_t>(first);
  const auto n = static_cast<int32_t>(count);
  for (const FloatSignalRef& channel : channels_) channel->MarkChanged(at, n);
  if (ownMean_) shown_->MarkChanged(at, n);
}

void THeldOutput::Add(int64_t pos, const TJobFrames& frames, int64_t first, int64_t last, const double* factor) {
  if (first >= last) return;
  auto add = [&](FloatSignal& output, const float* frame) {
    if (factor == nullptr) {
      for (int64_t i = first; i < last; ++i) {
        const auto k = static_cast<int32_t>(pos + i);
        output.Set(k, output.Get(k) + frame[i]);
      }
      return;
    }
    // The factor scales the running sum, so what earlier jobs left here is
    // scaled again: 0.853 at the window's ends, 2 * 0.853 - 1 at its centre.
    // The sum is taken out of the shared signal, added to and clamped in one
    // vectorised pass, and put back.
    thread_local std::vector<float> sums;
    sums.resize(static_cast<size_t>(last - first));
    float* sum = sums.data();
    for (int64_t i = first; i < last; ++i) sum[i - first] = output.Get(static_cast<int32_t>(pos + i));
    AddFrame(sum, frame + first, factor + first, static_cast<int32_t>(last - first));
    for (int64_t i = first; i < last; ++i) output.Set(static_cast<int32_t>(pos + i), sum[i - first]);
  };
  const size_t count = std::min(frames.count, channels_.size());
  for (size_t c = 0; c < count; ++c) add(*channels_[c], frames.channels[c]);
  if (ownMean_ && frames.mean != nullptr) add(*shown_, frames.mean);
}

TRingOutput::TRingOutput(size_t channels, int64_t length, int64_t capacity, int64_t jobSlots)
    : length_(length), mask_(capacity - 1), slotMask_(jobSlots - 1) {
  const size_t bytes = static_cast<size_t>(capacity) * sizeof(float);
  for (size_t c = 0; c < channels; ++c) {
    // Fresh pages the system zeroes as they are first used, not zeros
    // written over the whole ring up front.
    rings_.emplace_back(static_cast<float*>(AllocateZeroed(bytes)), Ring{bytes});
    if (!rings_.back()) throw std::bad_alloc();
  }
  ended_ = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(jobSlots));
  for (int64_t i = 0; i < jobSlots; ++i) ended_[i].store(0, std::memory_order_relaxed);
}

void TRingOutput::Add(int64_t pos, const TJobFrames& frames, int64_t first, int64_t last, const double* factor) {
  // Only the user's sound is written as it goes: frames add as they are.
  (void)factor;
  const size_t count = std::min(frames.count, rings_.size());
  int64_t i = first;
  while (i < last) {
    // Up to the end of the stripe, which never crosses the ring's end (the
    // capacity is a multiple of the stripe, or less than one).
    const int64_t at = pos + i;
    const int64_t stripe = at >= 0 ? at / kStripe : -1;
    const int64_t run = std::min({last - i, (stripe + 1) * kStripe - at, mask_ + 1 - (at & mask_)});
    std::lock_guard<std::mutex> hold(locks_[static_cast<size_t>(stripe) % kLocks].m);
    for (size_t c = 0; c < count; ++c) {
      float* to = rings_[c].get() + (at & mask_);
      const float* from = frames.channels[c] + i;
      for (int64_t k = 0; k < run; ++k) to[k] += from[k];
    }
    i += run;
  }
}

void TRingOutput::JobEnded(int32_t job) {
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

bool TRingOutput::TakeEnd(int32_t job) {
  std::atomic<uint8_t>& mark = ended_[job & slotMask_];
  if (mark.load(std::memory_order_acquire) == 0) return false;
  mark.store(0, std::memory_order_relaxed);
  return true;
}

void TRingOutput::WaitForEnd(int32_t job, int ms) {
  std::atomic<uint8_t>& mark = ended_[job & slotMask_];
  std::unique_lock<std::mutex> hold(endLock_);
  waitingFor_ = job;
  // The mark is set before the job looks for a sleeper under the lock: once
  // the lock is held here, either the mark shows or the job will wake us.
  endSignal_.wait_for(hold, std::chrono::milliseconds(ms),
                      [&] { return mark.load(std::memory_order_acquire) != 0; });
  waitingFor_ = -1;
}

void TRingOutput::TakeFrames(int64_t first, int64_t count, float* to) {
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

void TRingOutput::Ring::operator()(float* p) const { FreeZeroed(p, bytes); }
