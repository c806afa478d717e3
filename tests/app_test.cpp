// The waveform display, the key-2 conversion and the frame loop, headless.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/app.h"
#include "app/output.h"
#include "app/waveform.h"
#include "engine/signal.h"
#include "fixtures/engine_setup.h"
#include "platform/audio/audio.h"
#include "platform/display/graphics.h"
#include "platform/system/system.h"

namespace {

constexpr uint32_t kWhite = Rgb(255, 255, 255);
constexpr uint32_t kMagenta = Rgb(255, 0, 255);
constexpr uint32_t kBlack = 0;

int CountColour(int x0, int y0, int x1, int y1, uint32_t colour) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += BackBuffer().At(x, y) == colour;
  return n;
}

TEST(DrawWaveforms, BandsLabelsAndColourOnATinySignal) {
  EngineState state(4096, 2, 9);
  EngineState::Fill(*InputSignal, {0.0f, 0.5f});
  EngineState::Fill(*OutputSignal, {0.0f, 1.0f, -1.0f});
  SetClearColor(0, 0, 0);
  ClearFrame();
  SetColor(255, 255, 255);
  DrawWaveforms();

  // step = 800 / 9: the samples fall at x = 0, 88.9, 177.8, ...
  struct Dot {
    int x, y;
  };
  for (const Dot d : {Dot{0, 200}, Dot{88, 250}, Dot{0, 400}, Dot{88, 500}, Dot{177, 300}, Dot{266, 400},
                      Dot{711, 400}}) {
    EXPECT_EQ(BackBuffer().At(d.x, d.y), kWhite) << d.x << "," << d.y;
    EXPECT_EQ(BackBuffer().At(d.x + 1, d.y), kWhite) << d.x + 1 << "," << d.y;
    EXPECT_EQ(BackBuffer().At(d.x + 2, d.y), kBlack) << d.x + 2 << "," << d.y;
    EXPECT_EQ(BackBuffer().At(d.x, d.y + 1), kBlack) << d.x << "," << d.y + 1;
  }
  // Two input samples, nine output samples: 2 * (2 + 9) white pixels.
  EXPECT_EQ(CountColour(0, 100, 800, 600, kWhite), 22);
  // Labels in magenta inside their text cells, and nowhere else.
  EXPECT_GT(CountColour(50, 195, 114, 211, kMagenta), 40);
  EXPECT_GT(CountColour(50, 395, 114, 411, kMagenta), 40);
  EXPECT_EQ(CountColour(0, 0, 800, 600, kMagenta),
            CountColour(50, 195, 114, 211, kMagenta) + CountColour(50, 395, 114, 411, kMagenta));

  // The colour is left white: a rectangle drawn now is white.
  FillRect(700, 50, 1, 1);
  EXPECT_EQ(BackBuffer().At(700, 50), kWhite);
}

TEST(DrawWaveforms, UsesTheCurrentColourAndDrawsOneDotForAnEmptyInput) {
  EngineState state(4096, 0, 1);
  ClearFrame();
  SetColor(0, 255, 0);
  DrawWaveforms();
  EXPECT_EQ(BackBuffer().At(0, 400), Rgb(0, 255, 0));
  EXPECT_EQ(BackBuffer().At(1, 400), Rgb(0, 255, 0));
  EXPECT_EQ(CountColour(0, 100, 800, 600, Rgb(0, 255, 0)), 2);
}

// Sample i sits at x = i * step (the product rounded once), so both bands
// end where their last sample belongs however long the source: the input
// just past x = 200 and the output at the right edge. (With x as a running
// single-precision sum of step, the output band of a 60 s source ended near
// x = 697.)
TEST(DrawWaveforms, LongSourcesReachTheirEnds) {
  // Source lengths: half a second, 10 s and 60 s at 44100 Hz.
  for (const int32_t frames : {22050, 441000, 2646000}) {
    SCOPED_TRACE(frames);
    EngineState state(4096, frames, 4 * frames + 1);
    // Rows clear of the labels: the input on y = 225, the output on y = 450.
    for (int32_t i = 0; i < frames; ++i) InputSignal->Set(i, 0.25f);
    for (int32_t i = 0; i < OutputSignal->size(); ++i) OutputSignal->Set(i, 0.5f);
    ClearFrame();
    SetColor(255, 255, 255);
    DrawWaveforms();
    EXPECT_EQ(CountColour(0, 225, 201, 226, kWhite), 201);
    EXPECT_EQ(CountColour(201, 225, 800, 226, kWhite), 0);
    EXPECT_EQ(CountColour(0, 450, 800, 451, kWhite), 800);
    // Nothing else is drawn in white.
    EXPECT_EQ(CountColour(0, 0, 800, 600, kWhite), 201 + 800);
  }
}

TEST(StretchedSamples, ScaledBy32767AndTruncatedTowardZero) {
  EngineState state(4096, 0, 8);
  EngineState::Fill(*OutputSignal, {0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 1e-5f, -0.99999f, 0.9999f});
  EXPECT_EQ(StretchedSamples(), (std::vector<int16_t>{0, 32767, -32767, 16383, -16383, 0, -32766, 32763}));
}

// The status line as it would look on an empty frame.
std::vector<uint32_t> TextRows(const char* text) {
  ClearFrame();
  SetColor(255, 255, 255);
  DrawText(text, 10, 10);
  return {BackBuffer().pixels + 10 * kFrameWidth, BackBuffer().pixels + 26 * kFrameWidth};
}

std::vector<uint32_t> CurrentTextRows() {
  return {BackBuffer().pixels + 10 * kFrameWidth, BackBuffer().pixels + 26 * kFrameWidth};
}

class FrameLoop : public testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    OpenWindow(800, 600, 0, 10, 0, -1, -1);
  }
};

TEST_F(FrameLoop, StatusLineFollowsTheWorkersAndEscapeEndsTheLoop) {
  EngineState state(4096, 100, 401);
  SourceSample = TAudioSample::Create(100, 44100, 2);
  WorkerPool = TThreadPoolExecutor::newFixedThreadPool(1);
  const auto idle = TextRows(kIdleText);
  const auto busy = TextRows(kBusyText);

  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(CurrentTextRows(), idle);

  // Hold one worker inside a job.
  std::mutex m;
  std::condition_variable cv;
  bool release = false, inside = false;
  struct Hold : TRunnable {
    std::mutex& m;
    std::condition_variable& cv;
    bool &release, &inside;
    Hold(std::mutex& m_, std::condition_variable& cv_, bool& r, bool& i) : m(m_), cv(cv_), release(r), inside(i) {}
    void run() override {
      std::unique_lock<std::mutex> lock(m);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [this] { return release; });
    }
  };
  WorkerPool->execute(std::make_shared<Hold>(m, cv, release, inside));
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(CurrentTextRows(), busy);

  // Keys 1 and 2 while busy: consumed, the frame shows the busy text and
  // nothing plays, now or later.
  const uint64_t playsBefore = PlaybacksStarted();
  PushTestEvent(TestEvent::KeyDown, 49);
  PushTestEvent(TestEvent::KeyUp, 49);
  PushTestEvent(TestEvent::KeyDown, 50);
  PushTestEvent(TestEvent::KeyUp, 50);
  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(CurrentTextRows(), busy);
  EXPECT_EQ(PlaybacksStarted(), playsBefore);

  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 200 && WorkerPool->threadsWorking() != 0; ++i) Delay(5);

  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(PlaybacksStarted(), playsBefore);

  // Idle again: keys 1 and 2 hit in one frame start one playback each.
  PushTestEvent(TestEvent::KeyDown, 49);
  PushTestEvent(TestEvent::KeyDown, 50);
  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(CurrentTextRows(), idle);
  EXPECT_EQ(PlaybacksStarted(), playsBefore + 2);

  // A close request does not end anything; Escape does, before drawing.
  PushTestEvent(TestEvent::CloseRequest);
  PushTestEvent(TestEvent::Quit);
  ASSERT_TRUE(RunFrame());
  PushTestEvent(TestEvent::KeyDown, 27);
  ClearFrame();
  EXPECT_FALSE(RunFrame());
  EXPECT_EQ(CountColour(0, 0, 800, 600, kWhite), 0);
}

}  // namespace
