// The float signals a stretch reads and writes.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>


// An array of 32-bit float samples, zero-filled when made, never resized.
// Every element is read and written as an atomic (std::atomic_ref, relaxed)
// so the main thread may read the output while workers write it under the job
// lock; that costs nothing extra on the processors we build for, and every
// value read is one whole float. The memory comes zeroed from the system and
// is not touched when the signal is made: the output of a long source
// (256 MiB) costs nothing until it is used.
class FloatSignal {
 public:
  // Throws std::bad_alloc when the memory cannot be had.
  explicit FloatSignal(int32_t length);
  int32_t size() const { return length_; }
  float Get(int32_t i) const { return std::atomic_ref<float>(data_[i]).load(std::memory_order_relaxed); }
  void Set(int32_t i, float v) { std::atomic_ref<float>(data_[i]).store(v, std::memory_order_relaxed); }
  // The elements, for code that reads many of them in one pass; each must be
  // read through std::atomic_ref as Get does.
  const float* data() const { return data_.get(); }
  // count elements from first on into to: as Get would read them, or in one
  // copy once the signal is frozen (nobody writes it any more).
  void CopyOut(int32_t first, int32_t count, float* to) const;

  // For drawing long signals without reading them whole every frame. A
  // signal starts untracked: nothing is known about who writes it.
  // Freeze: no value changes from now on.
  void Freeze() { frozen_ = true; }
  bool frozen() const { return frozen_; }
  // TrackChanges, on a new signal before anyone writes it: every writer then
  // calls MarkChanged after its writes, and one reader takes the changed
  // ranges with TakeChanges, each range once, in blocks of kChangeBlock.
  static constexpr int32_t kChangeBlock = 4096;
  // Before reading and then writing a range whose pages may still be fresh:
  // touches each page with a write first. The system then maps a zeroed page
  // at once, instead of the shared zero page at the read and a copy at the
  // write, and that copy makes every other core running the program flush
  // its TLB (costly in a virtual machine, with the jobs' many pages).
  void PrepareForWrite(int32_t first, int32_t count);
  void TrackChanges();
  bool tracked() const { return changed_ != nullptr; }
  void MarkChanged(int32_t first, int32_t count);
  // Calls visit(first, count) for every block changed since the last call;
  // false if a call before this one already took some (the reader then knows
  // less than the whole history).
  template <typename Visit>
  bool TakeChanges(Visit&& visit);

 private:
  struct Free {
    size_t bytes = 0;
    void operator()(float* p) const;
  };
  int32_t length_;
  std::unique_ptr<float[], Free> data_;
  bool frozen_ = false;
  std::unique_ptr<std::atomic<uint64_t>[]> changed_;
  int32_t changedWords_ = 0;
  bool taken_ = false;
};

template <typename Visit>
bool FloatSignal::TakeChanges(Visit&& visit) {
  const bool whole = !taken_;
  taken_ = true;
  for (int32_t w = 0; w < changedWords_; ++w) {
    // Acquire: the values written before a block was marked are seen.
    uint64_t bits = changed_[w].exchange(0, std::memory_order_acquire);
    while (bits != 0) {
      const int bit = std::countr_zero(bits);
      bits &= bits - 1;
      const int64_t first = (static_cast<int64_t>(w) * 64 + bit) * kChangeBlock;
      const int64_t count = std::min<int64_t>(kChangeBlock, length_ - first);
      visit(static_cast<int32_t>(first), static_cast<int32_t>(count));
    }
  }
  return whole;
}
using FloatSignalRef = std::shared_ptr<FloatSignal>;
