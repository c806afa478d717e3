// Frame pacing: period = 1000 div rate ms per frame, and the remainder
// (1000 mod rate) spread over the frames as one extra ms whenever it adds up
// to a whole rate, so r frames take exactly 1000 ms.
#include "platform/display/graphics.h"

namespace {

// The clock is a wrapping 32-bit counter: add and subtract modulo 2^32.
int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t WrapDiff(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

void FramePacer::Start(int rate, int32_t now) {
  rate_ = rate > 0 ? rate : 0;
  period_ = rate_ > 0 ? 1000 / rate_ : 0;
  rest_ = rate_ > 0 ? 1000 % rate_ : 0;
  fraction_ = 0;
  deadline_ = now;
}

int32_t FramePacer::NextWait(int32_t now) {
  if (!active()) return 0;
  fraction_ += rest_;
  deadline_ = WrapAdd(deadline_, period_);
  if (fraction_ >= rate_) {
    fraction_ -= rate_;
    deadline_ = WrapAdd(deadline_, 1);
  }
  const int32_t wait = WrapDiff(deadline_, now);
  if (wait > 0) return wait;
  // Late: show at once and count the next period from now, no catch-up.
  deadline_ = now;
  return 0;
}
