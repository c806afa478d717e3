// The frame loop's tool keys, headless: a new window size starts a new
// stretch at once, while jobs of the old one still run (they keep their own
// settings and write nothing more), and, seeded, it comes out as a fresh run
// with those settings does.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/app.h"
#include "app/save.h"
#include "app/tool.h"
#include "app/session.h"
#include "engine/sink.h"
#include "engine/task.h"
#include "fixtures/engine_setup.h"
#include "platform/display/graphics.h"
#include "platform/system/system.h"

namespace {

constexpr int kKeyLeft = 37, kKeyUp = 38, kKeyRight = 39, kKeyShift = 160, kKey1 = 49, kKey2 = 50, kKeyL = 76, kKeyF = 70,
              kKeySpace = 32;

void Press(int key) {
  PushTestEvent(TestEvent::KeyDown, key);
  PushTestEvent(TestEvent::KeyUp, key);
}

// Frames until every job of the current run has returned.
void RunUntilDone() {
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(RunFrame());
    if (WorkerPool->threadsWorking() == 0 && CurrentRun->jobsDone() >= PlannedJobs) return;
  }
  FAIL() << "the stretch did not finish";
}

TEST(ToolFrame, NewWindowStartsAtOnceAndEqualsAFreshSeededRun) {
  StartPlatform();
  // The engine's state is this binary's own: nothing to put back after.
  CommandLine options;
  options.seed = 11;
  options.quiet = true;
  SetUpEngine(options);
  OpenWindow(800, 600, 0, 10, 0, -1, -1);
  const int32_t frames = 12000;
  TLoadedSource source{TAudioSample::Create(frames, 44100, kFormatMono16), std::make_shared<FloatSignal>(frames), {},
                       16};
  for (int32_t i = 0; i < frames; ++i) source.input->Set(i, 0.5f * std::sin(0.01f * static_cast<float>(i)));
  source.input->Freeze();

  // The settings the keys below lead to, job by job on this thread as the
  // planner lays them out: the reference.
  auto reference = std::make_shared<FloatSignal>(StretchedLength(frames, 8.0f));
  {
    TStretchSettings settings;
    settings.SetShape(8.0f, 8192.0f);
    settings.engine = TransformEngine::Exact;
    settings.seed = options.seed;
    settings.pauseMs = 0;
    TStretch run({source.input}, settings, std::make_shared<THeldOutput>(std::vector<FloatSignalRef>{reference}));
    for (int32_t k = 0; static_cast<double>(frames) > static_cast<double>(static_cast<int32_t>(k * 512.0)) + 8192.0;
         ++k) {
      ProcessWindow(run, static_cast<int32_t>(k * 512.0), k * 4096, *TTask::mutex, k);
    }
  }
  const std::vector<float> fresh = EngineState::Values(*reference);

  // The demo's settings, then the keys.
  UseSource(source);
  PlanReadPos = 0;
  PlanJobs();

  // One worker held inside a job of its own: the workers stay busy.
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
  // Right twice and Left once: 8192; Up: factor 8.
  Press(kKeyRight);
  Press(kKeyRight);
  Press(kKeyLeft);
  Press(kKeyUp);
  const std::shared_ptr<TStretch> old = CurrentRun;
  ASSERT_TRUE(RunFrame());
  EXPECT_TRUE(InToolMode());
  // The new stretch is planned at once, though a worker is still busy.
  EXPECT_NE(CurrentRun, old);
  EXPECT_TRUE(old->abandoned());
  EXPECT_EQ(CurrentRun->settings().window, 8192);
  EXPECT_EQ(WindowSize, 8192);
  EXPECT_EQ(StretchFactor, 8.0f);
  EXPECT_EQ(WindowLength, 8192.0f);
  ASSERT_TRUE(RunFrame());
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  RunUntilDone();
  EXPECT_EQ(WindowSize, 8192);
  EXPECT_EQ(OutputSignal->size(), StretchedLength(frames));
  const std::vector<float> keyed = EngineState::Values(*OutputSignal);

  ASSERT_EQ(keyed.size(), fresh.size());
  EXPECT_TRUE(keyed == fresh) << "the stretch after the keys differs from a fresh run";
  bool sound = false;
  for (const float v : keyed) sound = sound || v != 0.0f;
  EXPECT_TRUE(sound);

  // Key S writes this stretch once; a second S names that file instead of
  // writing it again, until the file is gone.
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "tool_frame_save";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  SourcePath = (folder / "tone.wav").string();
  const std::string saved = (folder / "tone-x8.wav").string();
  EXPECT_EQ(SaveStretched(""), "Saved " + saved);
  EXPECT_EQ(SaveStretched(""), "Already saved as " + saved);
  EXPECT_FALSE(std::filesystem::exists(folder / "tone-x8-2.wav"));
  std::filesystem::remove(saved);
  EXPECT_EQ(SaveStretched(""), "Saved " + saved);

  // Shift+Up takes the finer step: 8 to 12, and a new stretch.
  PushTestEvent(TestEvent::KeyDown, kKeyShift);
  Press(kKeyUp);
  PushTestEvent(TestEvent::KeyUp, kKeyShift);
  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(StretchFactor, 12.0f);
  // A new stretch, not yet saved.
  RunUntilDone();
  EXPECT_EQ(SaveStretched(""), "Saved " + (folder / "tone-x12.wav").string());

  // A click in the original's band sets where keys 1 and 2 play from: the
  // source's frame under it (both bands on the output's scale).
  const int64_t out = OutputSignal->size();
  PushTestMouse(TestMouse::Down, 40, 200);
  PushTestMouse(TestMouse::Up, 40, 200);
  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(PlayPosition(), 40 * out / 800);
  // In the stretched band, the same moment of the source lies further right.
  PushTestMouse(TestMouse::Down, 400, 400);
  PushTestMouse(TestMouse::Up, 400, 400);
  ASSERT_TRUE(RunFrame());
  EXPECT_NEAR(static_cast<double>(PlayPosition()), 400.0 * out / 800 / (static_cast<double>(out) / frames), 1.0);
  const uint64_t plays = PlaybacksStarted();
  Press(kKey1);
  Press(kKey2);
  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(PlaybacksStarted(), plays + 2);
  // A drag chooses a range and sets where the keys play from. L loops the
  // plays under way there (none starts), L again lets them go on.
  PushTestMouse(TestMouse::Down, 60, 200);
  PushTestMouse(TestMouse::Move, 30, 210);
  PushTestMouse(TestMouse::Move, 20, 220);
  PushTestMouse(TestMouse::Up, 20, 220);
  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(PlayPosition(), 20 * out / 800);
  Press(kKeyL);
  ASSERT_TRUE(RunFrame());
  Press(kKeyL);
  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(PlaybacksStarted(), plays + 2);
  // F holds the stretched play's moment, F again goes on from it: the same
  // play all along.
  const int64_t moment = PlayPosition();
  Press(kKeyF);
  ASSERT_TRUE(RunFrame());
  Press(kKeyF);
  ASSERT_TRUE(RunFrame());
  EXPECT_EQ(PlaybacksStarted(), plays + 2);
  EXPECT_EQ(PlayPosition(), moment);
  // With nothing playing, L starts the stretched sound in the loop, and F a
  // held moment.
  for (const int key : {kKeyL, kKeyF}) {
    Press(kKeySpace);
    ASSERT_TRUE(RunFrame());
    Press(key);
    ASSERT_TRUE(RunFrame());
  }
  EXPECT_EQ(PlaybacksStarted(), plays + 4);
  EXPECT_EQ(PlayPosition(), moment);

  // The tool's close button ends the loop as Escape does.
  PushTestEvent(TestEvent::CloseRequest);
  EXPECT_FALSE(RunFrame());
  std::filesystem::remove_all(folder);
}

}  // namespace
