// The window under SDL's dummy video driver: opening, pacing, the message
// and the end of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/watch.h"
#include "platform/display/graphics.h"
#include "platform/system/system.h"

namespace {

TEST(OpenWindow, ClearsToBlackAndKeepsTheDrawingState) {
  StartPlatform();
  StartPlatform();
  SetClearColor(255, 0, 0);
  ClearFrame();
  SetColor(0, 255, 0);
  OpenWindow(800, 600, 0, 10, 0, -1, -1);
  EXPECT_EQ(std::vector<uint32_t>(std::begin(BackBuffer().pixels), std::end(BackBuffer().pixels)),
            std::vector<uint32_t>(kFrameWidth * kFrameHeight, 0u));
  // The colours set before are still in force.
  FillRect(1, 1, 1, 1);
  EXPECT_EQ(BackBuffer().At(1, 1), Rgb(0, 255, 0));
  ClearFrame();
  EXPECT_EQ(BackBuffer().At(1, 1), Rgb(255, 0, 0));
  SetClearColor(0, 0, 0);
  SetColor(255, 255, 255);
}

TEST(PresentFrame, PacesToTheRefreshRate) {
  StartPlatform();
  const int32_t start = Millisecs();
  OpenWindow(800, 600, 0, 10, 0, -1, -1);
  for (int i = 0; i < 4; ++i) {
    ClearFrame();
    FillRect(100.0f * i, 200.0f, 2.0f, 1.0f);
    PresentFrame(-1);
  }
  const int32_t elapsed = static_cast<int32_t>(static_cast<uint32_t>(Millisecs()) - static_cast<uint32_t>(start));
  // Four frames at 10 per second: at least 400 ms. (The waits themselves are
  // checked exactly against a fake clock in the pacing tests.)
  EXPECT_GE(elapsed, 400);
}

TEST(ShowMessage, WritesTheLineAndReturnsWithoutADisplay) {
  StartPlatform();
  SetAppTitle("Graphics test");
  testing::internal::CaptureStderr();
  ShowMessage("Cant load audio", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cant load audio\n");
}

// Ends the process after leaving buffered output on stdout, a worker thread
// still running and a static object whose destructor must not run.
// Sends stdout to the file, starts a worker that never ends and makes a
// static object whose destructor must not run.
void LeaveLooseEnds(const std::string& outputFile) {
  if (std::freopen(outputFile.c_str(), "w", stdout) == nullptr) std::abort();
  struct MustNotBeDestroyed {
    ~MustNotBeDestroyed() { std::abort(); }
  };
  static MustNotBeDestroyed sentinel;
  std::thread([] {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }).detach();
}

void EndWithLooseEnds(const std::string& outputFile, bool withWindow) {
  LeaveLooseEnds(outputFile);
  if (withWindow) {
    StartPlatform();
    OpenWindow(800, 600, 0, 10, 0, -1, -1);
  }
  std::fputs("last words", stdout);
  EndProcess();
}

TEST(EndProcessDeathTest, ExitsWithZeroAfterFlushingAndSkipsStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same name in the child, which runs this body again in a new process.
  const std::string file = testing::TempDir() + "graphics_window_test_end_process.txt";
  for (const bool withWindow : {false, true}) {
    std::remove(file.c_str());
    EXPECT_EXIT(EndWithLooseEnds(file, withWindow), testing::ExitedWithCode(0), "");
    std::ifstream written(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()), "last words")
        << withWindow;
  }
  std::remove(file.c_str());
}
// What a broken display connection leads to: the same clean end, with one
// line saying why, even with a worker inside a job.
void LoseTheDisplay(const std::string& outputFile) {
  LeaveLooseEnds(outputFile);
  std::fputs("task::new", stdout);
  EndOnLostDisplay();
}

TEST(EndOnLostDisplayDeathTest, SaysWhyOnceAndExitsWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = testing::TempDir() + "graphics_window_test_lost_display.txt";
  std::remove(file.c_str());
  EXPECT_EXIT(LoseTheDisplay(file), testing::ExitedWithCode(0),
              "^platform: lost the connection to the display; ending\n$");
  std::ifstream written(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()), "task::new");
  std::remove(file.c_str());
}

}  // namespace
