// The whole stretch on the four-worker pool while the main thread keeps
// drawing the output, as the program runs it (also the ThreadSanitizer run).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/waveform.h"
#include "engine/source.h"
#include "engine/signal.h"
#include "engine/task.h"
#include "fixtures/engine_setup.h"
#include "platform/system/system.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Pipeline, FourWorkersStretchAShortInputWhileTheOutputIsDrawn) {
  constexpr int32_t kLength = 5700;  // four windows, 68 input samples uncovered at the end
  EngineState state(4096, kLength, StretchedLength(kLength));
  for (int32_t i = 0; i < kLength; ++i) {
    InputSignal->Set(i, SampleToSignal(static_cast<int16_t>(12000 * std::sin(i * 0.05) + 3000 * std::sin(i * 0.31))));
  }
  SeedRnd(Millisecs());
  WorkerPool = TThreadPoolExecutor::newFixedThreadPool(4);

  testing::internal::CaptureStdout();
  PlanJobs();
  // Keep reading the output as the frame loop does until the pool is idle.
  int frames = 0;
  do {
    DrawWaveforms();
    ++frames;
    // Queue first: a worker counts itself before it takes a job, so an empty
    // queue followed by a zero count means every job has returned.
  } while (!WorkerPool->pendingJobs().empty() || WorkerPool->threadsWorking() != 0);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(Count(out, "task::new\r\n"), 4u);
  EXPECT_EQ(Count(out, "HERE  "), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(Count(out, "HERE  " + std::to_string(512 * k) + " " + std::to_string(2048 * k) + "\r\n"), 1u) << k;
  }
  EXPECT_GT(frames, 0);

  double energy = 0.0;
  const int32_t lastWrite = 2048 * 3 + 4096;
  for (int32_t p = 0; p < OutputSignal->size(); ++p) {
    const float v = OutputSignal->Get(p);
    ASSERT_TRUE(std::isfinite(v)) << p;
    ASSERT_LE(std::fabs(v), 1.0f) << p;
    if (p >= lastWrite) {
      ASSERT_EQ(v, 0.0f) << p;
    }
    energy += static_cast<double>(v) * v;
  }
  // The stretched sound is there, not silence.
  EXPECT_GT(energy / lastWrite, 1e-3);
}

}  // namespace
