// Key hit counting: the bookkeeping on its own, then through the window's
// event queue under SDL's dummy video driver.
#include <gtest/gtest.h>

#include "platform/display/graphics.h"
#include "platform/system/system.h"

namespace {

constexpr int kEscape = 27;
constexpr int kKey1 = 49;
constexpr int kKey2 = 50;
constexpr int kKeypad1 = 97;
constexpr int kKeypad2 = 98;

TEST(KeyboardState, AHeldKeyCountsOnceAndEachPressCounts) {
  KeyboardState keys;
  keys.KeyDown(kKey1, false);
  for (int i = 0; i < 5; ++i) keys.KeyDown(kKey1, true);
  EXPECT_EQ(keys.TakeHits(kKey1), 1);
  EXPECT_EQ(keys.TakeHits(kKey1), 0);
  // Still held: a further repeat counts nothing.
  keys.KeyDown(kKey1, true);
  keys.KeyUp(kKey1);
  EXPECT_EQ(keys.TakeHits(kKey1), 0);

  // Two presses between tests give 2, counted by the next test.
  keys.KeyDown(kKey2, false);
  keys.KeyUp(kKey2);
  keys.KeyDown(kKey2, false);
  keys.KeyUp(kKey2);
  EXPECT_EQ(keys.TakeHits(kKey1), 0);
  EXPECT_EQ(keys.TakeHits(kKey2), 2);
}

TEST(KeyboardState, ADownWithoutAnUpBetweenCountsOnce) {
  KeyboardState keys;
  keys.KeyDown(kEscape, false);
  keys.KeyDown(kEscape, false);
  EXPECT_EQ(keys.TakeHits(kEscape), 1);
  keys.KeyUp(kEscape);
  keys.KeyDown(kEscape, false);
  EXPECT_EQ(keys.TakeHits(kEscape), 1);
}

TEST(KeyboardState, FocusLostClearsEverythingFocusGainedClearsTheCounts) {
  KeyboardState keys;
  keys.KeyDown(kKey1, false);
  keys.FocusLost();
  EXPECT_EQ(keys.TakeHits(kKey1), 0);
  // The down flag went too, so the key counts again without a key-up.
  keys.KeyDown(kKey1, false);
  EXPECT_EQ(keys.TakeHits(kKey1), 1);

  keys.KeyDown(kKey2, false);
  keys.FocusGained();
  EXPECT_EQ(keys.TakeHits(kKey2), 0);
  // The down flag stays: only a key-up lets the key count again.
  keys.KeyDown(kKey2, false);
  EXPECT_EQ(keys.TakeHits(kKey2), 0);
  keys.KeyUp(kKey2);
  keys.KeyDown(kKey2, false);
  EXPECT_EQ(keys.TakeHits(kKey2), 1);
}

TEST(KeyboardState, HitsWhileEitherShiftIsDownAreCountedApart) {
  KeyboardState keys;
  constexpr int kUp = 38, kLeftShift = 160, kRightShift = 161;
  keys.KeyDown(kUp, false);
  keys.KeyUp(kUp);
  keys.KeyDown(kLeftShift, false);
  keys.KeyDown(kUp, false);
  keys.KeyUp(kUp);
  keys.KeyUp(kLeftShift);
  keys.KeyDown(kRightShift, false);
  keys.KeyDown(kUp, false);
  keys.KeyUp(kUp);
  int shifted = -1;
  EXPECT_EQ(keys.TakeHits(kUp, &shifted), 3);
  EXPECT_EQ(shifted, 2);
  EXPECT_EQ(keys.TakeHits(kUp, &shifted), 0);
  EXPECT_EQ(shifted, 0);
  // Taken without asking, the shifted count goes with the rest.
  keys.KeyDown(kUp, false);
  EXPECT_EQ(keys.TakeHits(kUp), 1);
  EXPECT_EQ(keys.TakeHits(kUp, &shifted), 0);
  EXPECT_EQ(shifted, 0);
}

TEST(KeyboardState, CodesOutOfRangeAreIgnored) {
  KeyboardState keys;
  for (const int code : {-1, 0, 256, 100000}) {
    keys.KeyDown(code, false);
    keys.KeyUp(code);
    EXPECT_EQ(keys.TakeHits(code), 0) << code;
  }
  keys.KeyDown(255, false);
  EXPECT_EQ(keys.TakeHits(255), 1);
}

class KeyHitThroughTheWindow : public testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    OpenWindow(800, 600, 0, 10, 0, -1, -1);
  }
};

TEST_F(KeyHitThroughTheWindow, CountsPressesAndIgnoresRepeats) {
  PushTestEvent(TestEvent::KeyDown, kKey1);
  PushTestEvent(TestEvent::KeyRepeat, kKey1);
  PushTestEvent(TestEvent::KeyRepeat, kKey1);
  PushTestEvent(TestEvent::KeyUp, kKey1);
  PushTestEvent(TestEvent::KeyDown, kKey1);
  EXPECT_EQ(KeyHit(kKey1), 2);
  EXPECT_EQ(KeyHit(kKey1), 0);

  // Each test handles every pending event, so a press of another key is
  // kept for that key's next test.
  PushTestEvent(TestEvent::KeyUp, kKey1);
  PushTestEvent(TestEvent::KeyDown, kKey2);
  PushTestEvent(TestEvent::KeyDown, kEscape);
  EXPECT_EQ(KeyHit(kKey1), 0);
  EXPECT_EQ(KeyHit(kEscape), 1);
  EXPECT_EQ(KeyHit(kKey2), 1);
}

TEST_F(KeyHitThroughTheWindow, KeypadDigitsAreNotTheDigitKeys) {
  PushTestEvent(TestEvent::KeyDown, kKeypad1);
  PushTestEvent(TestEvent::KeyDown, kKeypad2);
  EXPECT_EQ(KeyHit(kKey1), 0);
  EXPECT_EQ(KeyHit(kKey2), 0);
  EXPECT_EQ(KeyHit(kKeypad1), 1);
  EXPECT_EQ(KeyHit(kKeypad2), 1);
}

TEST_F(KeyHitThroughTheWindow, FocusChangesArriveAsWindowEvents) {
  PushTestEvent(TestEvent::KeyDown, kKey1);
  PushTestEvent(TestEvent::FocusLost);
  EXPECT_EQ(KeyHit(kKey1), 0);
  // Held through the focus change: the flag was cleared, so it counts again.
  PushTestEvent(TestEvent::KeyDown, kKey1);
  PushTestEvent(TestEvent::FocusGained);
  PushTestEvent(TestEvent::KeyDown, kKey1);
  EXPECT_EQ(KeyHit(kKey1), 0);
  PushTestEvent(TestEvent::KeyUp, kKey1);
  PushTestEvent(TestEvent::KeyDown, kKey1);
  EXPECT_EQ(KeyHit(kKey1), 1);
}

TEST_F(KeyHitThroughTheWindow, QuitAndCloseRequestsAreNoKeyButAreKept) {
  PushTestEvent(TestEvent::KeyDown, kKey2);
  PushTestEvent(TestEvent::Quit);
  PushTestEvent(TestEvent::CloseRequest);
  PushTestEvent(TestEvent::KeyUp, kKey2);
  PushTestEvent(TestEvent::KeyDown, kKey2);
  EXPECT_EQ(KeyHit(kKey2), 2);
  // Everything goes on as before: drawing, presenting and the keyboard.
  FillRect(0, 0, 10, 10);
  PresentFrame(0);
  PushTestEvent(TestEvent::CloseRequest);
  PushTestEvent(TestEvent::KeyDown, kEscape);
  EXPECT_EQ(KeyHit(kEscape), 1);
  EXPECT_EQ(BackBuffer().At(5, 5), Rgb(255, 255, 255));
  // Whoever reads the loop may take the requests: once.
  EXPECT_TRUE(TakeCloseRequest());
  EXPECT_FALSE(TakeCloseRequest());
  PushTestEvent(TestEvent::Quit);
  EXPECT_TRUE(TakeCloseRequest());
  // Opening the window forgets an old one.
  PushTestEvent(TestEvent::CloseRequest);
  OpenWindow(800, 600, 0, 10, 0, -1, -1);
  EXPECT_FALSE(TakeCloseRequest());
}

TEST_F(KeyHitThroughTheWindow, OpeningTheWindowResetsTheCounts) {
  PushTestEvent(TestEvent::KeyDown, kKey1);
  PushTestEvent(TestEvent::KeyDown, kKey2);
  EXPECT_EQ(KeyHit(kKey2), 1);
  OpenWindow(800, 600, 0, 10, 0, -1, -1);
  EXPECT_EQ(KeyHit(kKey1), 0);
  // The down flags were cleared as well.
  PushTestEvent(TestEvent::KeyDown, kKey2);
  EXPECT_EQ(KeyHit(kKey2), 1);
}

TEST(KeyHit, WorksBeforeAnyWindowAndIgnoresCodesWithoutAKey) {
  PushTestEvent(TestEvent::KeyDown, kEscape);
  PushTestEvent(TestEvent::KeyDown, 0);
  PushTestEvent(TestEvent::KeyDown, 255);
  PushTestEvent(TestEvent::KeyDown, -7);
  EXPECT_EQ(KeyHit(kEscape), 1);
  EXPECT_EQ(KeyHit(0), 0);
  EXPECT_EQ(KeyHit(255), 0);
  EXPECT_EQ(KeyHit(-7), 0);
}

}  // namespace
