// Program-wide settings and state shared by the stretch engine and the app.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/system/threads.h"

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

// Settings: the demo's values unless the command line gives others, and
// fixed before the first job exists.
extern float WindowLength;   // 4096.0, a power of two
extern float StretchFactor;  // 4.0
// Set for a bit-reproducible run: every job draws its phases from its own
// stream, derived from this and the job's number, and the jobs add their
// frames into the output in job order.
extern std::optional<uint64_t> StretchSeed;
// The pause each job takes after its work (ms); it keeps the window's frame
// loop responsive and serves nothing when no window is shown.
extern int JobPauseMs;

// How each job transforms its window. The exact engine is the defined,
// bit-for-bit transform and the demo's; the FFT engine computes the same
// spectra up to single-precision rounding through FFTW, in a fraction of the
// time, and its jobs skip the pause after each window. The user's own sound
// (a file named, dropped or opened) takes the FFT engine unless --exact.
enum class TransformEngine { Exact, Fft };
extern TransformEngine StretchEngine;
// The user's sound keeps its level and sounds to its end (TRunSettings::
// keepLevel); the demo's keeps the demo's level, clamp and planner. The
// gain is the user's, in dB, on top of the level kept.
extern bool KeepLevel;
extern float OutputGainDb;

// Settings derived at start-up.
extern int32_t WindowSize;  // trunc(WindowLength)
extern float InputHop;      // (0.5 * WindowLength) / StretchFactor

// Input position of the next job while planning.
extern int32_t PlanReadPos;

extern TAudioSampleRef SourceSample;  // format 2 after loading (the demo's sound)
extern FloatSignalRef InputSignal;
extern FloatSignalRef OutputSignal;
// Every channel of the source and of the output. A mono sound's only channel
// is InputSignal and OutputSignal themselves; with several channels those
// two are the channels' mean, what the window draws.
extern std::vector<FloatSignalRef> InputChannels;
extern std::vector<FloatSignalRef> OutputChannels;
// The source's depth as output depths go: 16 (8 and 16-bit, lossy), 24, or
// 32 (32-bit integers and floats).
extern int SourceBits;
extern std::shared_ptr<TThreadPoolExecutor> WorkerPool;

// The jobs the planner made last, and how many.
class TStretchRun;
extern std::shared_ptr<TStretchRun> CurrentRun;
extern int32_t PlannedJobs;
