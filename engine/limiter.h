// A look-ahead peak limiter for a stream of interleaved frames: it keeps
// every sample within a ceiling, turning the whole frame down (every channel
// alike) smoothly before a peak and letting it back up after, and leaves a
// sound that stays within the ceiling exactly as it is, sample for sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class TLimiter {
 public:
  // `ceiling`: the largest magnitude let through (linear); `lookahead`
  // frames (at least 1) of delay, over which the gain falls before a peak;
  // `release` frames, the time constant of its rise after one.
  TLimiter(size_t channels, float ceiling, int32_t lookahead, int32_t release);

  // The frames come out `delay()` frames after they go in: `in` and `out`
  // hold `frames` interleaved frames each (they may be the same array). The
  // first delay() frames out are silence; a stream is finished by feeding
  // delay() frames of silence.
  void Process(const float* in, float* out, size_t frames);
  int32_t delay() const { return lookahead_ - 1; }
  // Frames whose gain was below one so far.
  int64_t limited() const { return limited_; }

 private:
  // While nothing is limited: passes the frames from `in` on that ask for no
  // limiting through the delay, as the frame-by-frame pass would, and
  // returns how many (up to `frames`).
  size_t PassQuiet(const float* in, float* out, size_t frames);

  size_t channels_;
  float ceiling_;
  int32_t lookahead_;
  double rise_;  // how much of the way back to 1 the gain goes each frame
  int64_t time_ = 0;
  // The delayed frames, a ring of lookahead_ - 1 frames.
  std::vector<float> held_;
  // The smallest gain any frame asks for within the next lookahead_ frames,
  // by a monotone queue of (time, gain) in a ring (entries head_ .. tail_ - 1,
  // counted without end, at their count & mask_); and the last lookahead_ of
  // those minima, with their sum, averaged into the gain.
  std::vector<std::pair<int64_t, double>> minima_;
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
  // time_ % lookahead_ and time_ % (lookahead_ - 1), kept as time_ advances.
  size_t windowSlot_ = 0;
  size_t heldSlot_ = 0;
  std::vector<double> window_;
  double sum_ = 0.0;
  int32_t belowOne_ = 0;
  double gain_ = 1.0;
  int64_t limited_ = 0;
};
