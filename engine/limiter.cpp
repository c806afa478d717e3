#include "engine/limiter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

TLimiter::TLimiter(size_t channels, float ceiling, int32_t lookahead, int32_t release)
    : channels_(std::max<size_t>(channels, 1)),
      ceiling_(ceiling),
      lookahead_(std::max<int32_t>(lookahead, 1)),
      rise_(1.0 - std::exp(-1.0 / std::max<int32_t>(release, 1))) {
  held_.assign(static_cast<size_t>(lookahead_ - 1) * channels_, 0.0f);
  window_.assign(static_cast<size_t>(lookahead_), 1.0);
  sum_ = static_cast<double>(lookahead_);
  // The queue of minima never holds more than lookahead_ + 1 entries.
  minima_.resize(std::bit_ceil(static_cast<size_t>(lookahead_) + 1));
  mask_ = minima_.size() - 1;
}

size_t TLimiter::PassQuiet(const float* in, float* out, size_t frames) {
  // The frames up to the first that asks for less than 1: a sample above the
  // ceiling that is a number (not a NaN, not infinite).
  const size_t values = frames * channels_;
  size_t quiet = 0;
  for (; quiet < values; ++quiet) {
    const float v = std::fabs(in[quiet]);
    if (v > ceiling_ && v <= std::numeric_limits<float>::max()) break;
  }
  const size_t count = quiet / channels_;
  if (count == 0) return 0;
  // Every frame comes out as it went in, lookahead_ - 1 frames later.
  const size_t delayed = static_cast<size_t>(lookahead_ - 1);
  if (delayed == 0) {
    if (out != in) std::copy(in, in + count * channels_, out);
  } else {
    size_t slot = heldSlot_;
    for (size_t f = 0; f < count;) {
      const size_t run = std::min(count - f, delayed - slot);
      float* held = held_.data() + slot * channels_;
      const float* from = in + f * channels_;
      float* to = out + f * channels_;
      for (size_t i = 0; i < run * channels_; ++i) {
        const float incoming = from[i];
        to[i] = held[i];
        held[i] = incoming;
      }
      f += run;
      slot = slot + run == delayed ? 0 : slot + run;
    }
    heldSlot_ = slot;
  }
  // What the frame-by-frame pass leaves after frames that all ask for 1:
  // the smallest ask the last frame's, every minimum 1 and their sum the
  // look-ahead's length.
  time_ += static_cast<int64_t>(count);
  windowSlot_ = static_cast<size_t>((static_cast<int64_t>(windowSlot_) + static_cast<int64_t>(count)) % lookahead_);
  head_ = 0;
  tail_ = 1;
  minima_[0] = {time_ - 1, 1.0};
  sum_ = static_cast<double>(lookahead_);
  return count;
}

void TLimiter::Process(const float* in, float* out, size_t frames) {
  const auto length = static_cast<size_t>(lookahead_);
  for (size_t f = 0; f < frames; ++f) {
    // Nothing limited within the look-ahead and the gain back at 1: the
    // frames that ask for nothing pass through the delay in one go.
    if (belowOne_ == 0 && gain_ == 1.0) {
      f += PassQuiet(in + f * channels_, out + f * channels_, frames - f);
      if (f == frames) break;
    }
    const float* frame = in + f * channels_;
    // The gain this frame asks for: the ceiling over its peak. A sample that
    // is not a number asks for nothing (the writer deals with it).
    float peak = 0.0f;
    for (size_t c = 0; c < channels_; ++c) {
      const float v = std::fabs(frame[c]);
      if (v > peak && std::isfinite(v)) peak = v;
    }
    const double want = peak > ceiling_ ? static_cast<double>(ceiling_) / static_cast<double>(peak) : 1.0;
    // The smallest ask within frames [time_ - lookahead_ + 1, time_].
    while (tail_ != head_ && minima_[(tail_ - 1) & mask_].second >= want) --tail_;
    minima_[tail_++ & mask_] = {time_, want};
    while (minima_[head_ & mask_].first <= time_ - lookahead_) ++head_;
    const double least = minima_[head_ & mask_].second;
    // The average of the last lookahead_ minima: every one of them covers the
    // frame leaving the delay now, so the average is at most its ask, and it
    // falls in a straight line before a peak.
    const size_t slot = windowSlot_;
    windowSlot_ = slot + 1 == length ? 0 : slot + 1;
    if (window_[slot] < 1.0) --belowOne_;
    if (least < 1.0) ++belowOne_;
    sum_ += least - window_[slot];
    window_[slot] = least;
    double target = 1.0;
    if (belowOne_ == 0) sum_ = static_cast<double>(lookahead_);
    if (belowOne_ > 0) {
      // Summed afresh now and then, so rounding never builds up.
      if (slot == 0) {
        sum_ = 0.0;
        for (const double w : window_) sum_ += w;
      }
      target = std::min(1.0, sum_ / static_cast<double>(lookahead_));
    }
    // Down at once as the look-ahead says, back up slowly; exactly 1 again
    // once within 0.001 dB of it (a step far below hearing).
    if (target < gain_) {
      gain_ = target;
    } else {
      gain_ += (target - gain_) * rise_;
      if (target - gain_ < 1e-4) gain_ = target;
    }
    // The frame leaving the delay (the one that came in lookahead_ - 1
    // frames ago, covered by every minimum averaged), and the new one in its
    // place.
    const size_t delayed = static_cast<size_t>(lookahead_ - 1);
    float* held = delayed == 0 ? nullptr : held_.data() + heldSlot_ * channels_;
    if (delayed != 0) heldSlot_ = heldSlot_ + 1 == delayed ? 0 : heldSlot_ + 1;
    float* to = out + f * channels_;
    if (gain_ < 1.0) ++limited_;
    for (size_t c = 0; c < channels_; ++c) {
      const float incoming = frame[c];
      const float v = held == nullptr ? incoming : held[c];
      if (held != nullptr) held[c] = incoming;
      if (gain_ >= 1.0) {
        to[c] = v;
      } else {
        const float limitedValue = static_cast<float>(static_cast<double>(v) * gain_);
        to[c] = std::clamp(limitedValue, -ceiling_, ceiling_);
      }
    }
    ++time_;
  }
}
