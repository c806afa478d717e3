// Frame pacing arithmetic on a fake clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/display/graphics.h"

namespace {

// Presents `frames` times, each after `work` ms of drawing, sleeping as told;
// returns the waits.
std::vector<int32_t> RunFrames(FramePacer& pacer, int32_t& clock, int frames, int32_t work) {
  std::vector<int32_t> waits;
  for (int i = 0; i < frames; ++i) {
    clock = static_cast<int32_t>(static_cast<uint32_t>(clock) + static_cast<uint32_t>(work));
    const int32_t wait = pacer.NextWait(clock);
    waits.push_back(wait);
    clock = static_cast<int32_t>(static_cast<uint32_t>(clock) + static_cast<uint32_t>(wait));
  }
  return waits;
}

TEST(FramePacer, TenFramesASecond) {
  FramePacer pacer;
  int32_t clock = 5000;
  pacer.Start(10, clock);
  EXPECT_TRUE(pacer.active());
  EXPECT_EQ(RunFrames(pacer, clock, 4, 0), (std::vector<int32_t>{100, 100, 100, 100}));
  EXPECT_EQ(clock, 5400);
  // Drawing time comes out of the wait.
  EXPECT_EQ(RunFrames(pacer, clock, 3, 30), (std::vector<int32_t>{70, 70, 70}));
  EXPECT_EQ(clock, 5700);
}

TEST(FramePacer, TheRestOfTheSecondIsSpreadOverTheFrames) {
  FramePacer pacer;
  int32_t clock = 0;
  // 1000 = 3 * 333 + 1: every third frame is 1 ms longer.
  pacer.Start(3, clock);
  EXPECT_EQ(RunFrames(pacer, clock, 6, 0), (std::vector<int32_t>{333, 333, 334, 333, 333, 334}));
  EXPECT_EQ(clock, 2000);
  // 1000 = 7 * 142 + 6: six of every seven frames are 143 ms.
  pacer.Start(7, clock);
  EXPECT_EQ(RunFrames(pacer, clock, 7, 0), (std::vector<int32_t>{142, 143, 143, 143, 143, 143, 143}));
  EXPECT_EQ(clock, 3000);
}

TEST(FramePacer, ALateFrameShowsAtOnceAndTheNextIsOnePeriodLater) {
  FramePacer pacer;
  pacer.Start(10, 0);
  EXPECT_EQ(pacer.NextWait(0), 100);
  // Due at 200, drawn by 350: no wait, and no catch-up afterwards.
  EXPECT_EQ(pacer.NextWait(350), 0);
  EXPECT_EQ(pacer.NextWait(360), 90);
  EXPECT_EQ(pacer.NextWait(450), 100);
  // Exactly on time counts as late by nothing.
  EXPECT_EQ(pacer.NextWait(650), 0);
  EXPECT_EQ(pacer.NextWait(650), 100);
}

TEST(FramePacer, TheClockMayWrapAround) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  FramePacer pacer;
  int32_t clock = kMax - 150;
  pacer.Start(10, clock);
  EXPECT_EQ(RunFrames(pacer, clock, 3, 10), (std::vector<int32_t>{90, 90, 90}));
  EXPECT_EQ(clock, kMin + 149);
  // Through zero as well (the unsigned counter passing 2^32), and late there.
  clock = -120;
  pacer.Start(10, clock);
  EXPECT_EQ(pacer.NextWait(-120), 100);
  EXPECT_EQ(pacer.NextWait(130), 0);
  EXPECT_EQ(pacer.NextWait(140), 90);
  // A late frame across the wrap.
  pacer.Start(10, kMax - 50);
  EXPECT_EQ(pacer.NextWait(kMin + 100), 0);
  EXPECT_EQ(pacer.NextWait(kMin + 100), 100);
}

TEST(FramePacer, WithoutARateThereIsNoWait) {
  FramePacer pacer;
  EXPECT_FALSE(pacer.active());
  EXPECT_EQ(pacer.NextWait(0), 0);
  pacer.Start(0, 0);
  EXPECT_FALSE(pacer.active());
  EXPECT_EQ(pacer.NextWait(0), 0);
  pacer.Start(-5, 0);
  EXPECT_EQ(pacer.NextWait(0), 0);
}

}  // namespace
