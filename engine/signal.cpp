#include "engine/signal.h"

#include "platform/system/memory.h"

#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

// Fresh pages the system has zeroed; nothing is written up front.
FloatSignal::FloatSignal(int32_t length)
    : length_(length < 0 ? 0 : length),
      data_(static_cast<float*>(AllocateZeroed(static_cast<size_t>(length_) * sizeof(float))),
            Free{static_cast<size_t>(length_) * sizeof(float)}) {
  if (!data_) throw std::bad_alloc();
}

void FloatSignal::CopyOut(int32_t first, int32_t count, float* to) const {
  if (count <= 0) return;
  if (frozen_) {
    std::memcpy(to, data_.get() + first, static_cast<size_t>(count) * sizeof(float));
    return;
  }
  for (int32_t i = 0; i < count; ++i) to[i] = Get(first + i);
}

void FloatSignal::PrepareForWrite(int32_t first, int32_t count) {
  const int64_t from = std::max<int64_t>(0, first);
  const int64_t to = std::min<int64_t>(length_, static_cast<int64_t>(first) + count);
  if (from >= to) return;
  // One value in each 4 KiB page of the range: the first element, then every
  // element that starts a page.
  constexpr uintptr_t kPage = 4096;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data_.get() + from);
  const int64_t step = static_cast<int64_t>(kPage / sizeof(float));
  const int64_t firstPage = from + static_cast<int64_t>(((kPage - start % kPage) % kPage) / sizeof(float));
  auto touch = [this](int64_t i) {
    // An exchange of 0 for 0 is a write access that changes nothing.
    float zero = 0.0f;
    std::atomic_ref<float>(data_[i]).compare_exchange_strong(zero, 0.0f, std::memory_order_relaxed);
  };
  touch(from);
  for (int64_t i = firstPage; i < to; i += step) touch(i);
}

void FloatSignal::TrackChanges() {
  const int64_t blocks = (static_cast<int64_t>(length_) + kChangeBlock - 1) / kChangeBlock;
  changedWords_ = static_cast<int32_t>((blocks + 63) / 64);
  changed_ = std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>(changedWords_ > 0 ? changedWords_ : 1));
  for (int32_t w = 0; w < changedWords_; ++w) changed_[w].store(0, std::memory_order_relaxed);
}

void FloatSignal::MarkChanged(int32_t first, int32_t count) {
  if (!changed_ || count <= 0) return;
  const int64_t from = std::max<int64_t>(0, first);
  const int64_t to = std::min<int64_t>(length_, static_cast<int64_t>(first) + count);
  // Release: a reader that sees the mark sees the writes before it.
  for (int64_t b = from / kChangeBlock; b * kChangeBlock < to; ++b) {
    changed_[b / 64].fetch_or(uint64_t{1} << (b % 64), std::memory_order_release);
  }
}

void FloatSignal::Free::operator()(float* p) const { FreeZeroed(p, bytes); }
