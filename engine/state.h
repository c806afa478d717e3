// Program-wide settings and state shared by the stretch engine and the app.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/audio.h"
#include "platform/threads.h"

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

 private:
  struct Free {
    void operator()(float* p) const;
  };
  int32_t length_;
  std::unique_ptr<float[], Free> data_;
};
using FloatSignalRef = std::shared_ptr<FloatSignal>;

// Fixed settings.
inline constexpr float WindowLength = 4096.0f;
inline constexpr float StretchFactor = 4.0f;

// How each job transforms its window. The exact engine is the defined,
// bit-for-bit transform and the default; the FFT engine computes the same
// spectra up to single-precision rounding through FFTW, in a fraction of the
// time, and its jobs skip the pause after each window.
enum class TransformEngine { Exact, Fft };
extern TransformEngine StretchEngine;

// Settings derived at start-up.
extern int32_t WindowSize;  // trunc(WindowLength)
extern float InputHop;      // (0.5 * WindowLength) / StretchFactor

// Input position of the next job while planning.
extern int32_t PlanReadPos;

extern TAudioSampleRef SourceSample;  // format 2 after loading
extern FloatSignalRef InputSignal;
extern FloatSignalRef OutputSignal;
extern std::shared_ptr<TThreadPoolExecutor> WorkerPool;
