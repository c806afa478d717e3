// The settings of one stretch, in one value. A stretch takes its own copy
// when it is made and its jobs read only that: a job of an old stretch never
// sees a value changed for a new one. To add a setting that changes the
// sound, add it here and read it in the job kernel (engine/task.cpp).
#pragma once

#include <cstdint>
#include <optional>

// How each job transforms its window. The exact engine is the defined,
// bit-for-bit transform and the demo's; the FFT engine computes the same
// spectra up to single-precision rounding through FFTW, in a fraction of the
// time.
enum class TransformEngine { Exact, Fft };

// Whose sound is stretched, and so by which rules.
//  - Demo: the demo's sound. Its output is trunc(float(length) * factor + 1)
//    frames long; jobs are planned while a whole window fits inside the
//    source, and each frame is added with the running factor (0.853 at the
//    window's ends) and clamped to [-1, 1].
//  - User: a sound the user chose. Its output is floor(length * factor) + 1
//    frames long, every frame of it covered by two jobs; each frame is added
//    as it is, times the level-keeping gain, and may pass full scale (only a
//    conversion to integers clips it).
enum class StretchKind { Demo, User };

struct TStretchSettings {
  StretchKind kind = StretchKind::Demo;
  // How many times longer; 1 to 1000.
  float factor = 4.0f;
  // The user's factor as the decimal typed, an exact fraction (3.333 is
  // 3333/1000) that gives the user's output length; a numerator of 0: none,
  // the length follows `factor`.
  uint64_t factorNumerator = 0;
  uint64_t factorDenominator = 1;
  // The window as given, its size in samples (trunc(windowLength)) and the
  // input hop between jobs, (0.5 * windowLength) / factor in single
  // precision. Kept apart as the demo's planner reads each of them.
  float windowLength = 4096.0f;
  int32_t window = 4096;
  float hop = 512.0f;
  // Set for a bit-reproducible stretch: every job draws its phases from its
  // own stream, derived from this and the job's number, and the jobs add
  // their frames in job order.
  std::optional<uint64_t> seed;
  TransformEngine engine = TransformEngine::Exact;
  // The user's sound only: its gain in dB on top of the level kept.
  float gainDb = 0.0f;
  // The pause each job takes after its work (ms): it keeps a window's frame
  // loop responsive and serves nothing when no window is shown.
  int pauseMs = 2;
  // The user's sound only: the shaping of its spectrum, all off by default.
  // Every partial moves by 2^(pitch/12), then by shiftHz; then only the band
  // from lowHz to highHz is kept (0: no limit on that side), with a
  // cosine-squared slope an octave wide beyond each limit. `rate` is the
  // source's, in hertz, to read the others by.
  float pitch = 0.0f;
  float shiftHz = 0.0f;
  float lowHz = 0.0f;
  float highHz = 0.0f;
  int32_t rate = 44100;
  // The user's sound only: how many bands, each with a window of its own
  // (engine/bands.h); 1 to 9, 1 for one window over the whole spectrum.
  int32_t bands = 1;

  bool shapes() const { return pitch != 0.0f || shiftHz != 0.0f || lowHz > 0.0f || highHz > 0.0f; }

  // A factor and window, with the size and the hop worked out from them.
  void SetShape(float newFactor, float newWindowLength) {
    factor = newFactor;
    windowLength = newWindowLength;
    window = static_cast<int32_t>(newWindowLength);
    hop = (0.5f * newWindowLength) / newFactor;
  }
};
