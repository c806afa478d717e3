// Program-wide settings and state shared by the stretch engine and the app.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/audio.h"
#include "platform/threads.h"

// An array of 32-bit float samples, zero-filled when made, never resized.
// Elements are atomics so the main thread may read the output while workers
// write it under the job lock; relaxed loads and stores cost nothing extra on
// the processors we build for, and every value read is one whole float.
class FloatSignal {
 public:
  explicit FloatSignal(int32_t length);
  int32_t size() const { return length_; }
  float Get(int32_t i) const { return data_[i].load(std::memory_order_relaxed); }
  void Set(int32_t i, float v) { data_[i].store(v, std::memory_order_relaxed); }
  // The elements, for code that reads many of them in one pass.
  const std::atomic<float>* data() const { return data_.get(); }

 private:
  int32_t length_;
  std::unique_ptr<std::atomic<float>[]> data_;
};
using FloatSignalRef = std::shared_ptr<FloatSignal>;

// Fixed settings.
inline constexpr float WindowLength = 4096.0f;
inline constexpr float StretchFactor = 4.0f;

// Settings derived at start-up.
extern int32_t WindowSize;  // trunc(WindowLength)
extern float InputHop;      // (0.5 * WindowLength) / StretchFactor

// Input position of the next job while planning.
extern int32_t PlanReadPos;

extern TAudioSampleRef SourceSample;  // format 2 after loading
extern FloatSignalRef InputSignal;
extern FloatSignalRef OutputSignal;
extern std::shared_ptr<TThreadPoolExecutor> WorkerPool;
