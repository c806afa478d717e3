// Seeded runs: each job's own random stream, overlap-adds in job order, and
// the same output bit for bit whatever the workers' timing; the planner's
// positions for a hop with a fraction.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "engine/phases.h"
#include "engine/source.h"
#include "engine/signal.h"
#include "engine/task.h"
#include "fixtures/engine_setup.h"
#include "platform/system/system.h"

namespace {

constexpr int32_t kLength = 12000;
constexpr double kPinnedFirst = 0x1.ac1e3747d2f72p-2;  // 16 jobs of 4096, every output sample past the first half-window shared

struct SeedScope {
  explicit SeedScope(std::optional<uint64_t> seed, int pauseMs)
      : savedSeed(SoundSettings.seed), savedPause(SoundSettings.pauseMs) {
    SoundSettings.seed = seed;
    SoundSettings.pauseMs = pauseMs;
  }
  ~SeedScope() {
    SoundSettings.seed = savedSeed;
    SoundSettings.pauseMs = savedPause;
  }
  std::optional<uint64_t> savedSeed;
  int savedPause;
};

std::vector<float> Stretch(std::optional<uint64_t> seed, int workers, int pauseMs) {
  SeedScope scope(seed, pauseMs);
  EngineState state(4096, kLength, StretchedLength(kLength));
  for (int32_t i = 0; i < kLength; ++i) {
    InputSignal->Set(i, SampleToSignal(static_cast<int16_t>(9000 * std::sin(i * 0.07) + 4000 * std::sin(i * 0.23))));
  }
  WorkerPool = TThreadPoolExecutor::newFixedThreadPool(workers);
  testing::internal::CaptureStdout();
  PlanJobs();
  while (CurrentRun->jobsDone() < PlannedJobs) Delay(1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(PlannedJobs, 16);
  return EngineState::Values(*OutputSignal);
}

TEST(SeededRun, SameSeedSameOutputWhateverTheTiming) {
  const std::vector<float> reference = Stretch(42, 4, 0);
  // One worker adds strictly in order; four with pauses finish in any order.
  EXPECT_EQ(Stretch(42, 1, 0), reference);
  EXPECT_EQ(Stretch(42, 4, 3), reference);
  EXPECT_EQ(Stretch(42, 3, 1), reference);
  const std::vector<float> other = Stretch(43, 4, 0);
  EXPECT_NE(other, reference);
  double energy = 0;
  for (float v : reference) energy += static_cast<double>(v) * v;
  EXPECT_GT(energy, 1.0);
}

// A new source while the old one's jobs run (a file dropped on the window):
// the queue is emptied, the old run abandoned, and the new output comes out
// exactly as if the old run had never been.
TEST(SeededRun, StartingOverLeavesTheNewOutputUntouched) {
  const std::vector<float> alone = Stretch(42, 4, 0);
  SeedScope scope(42, 2);
  EngineState state(4096, 200000, StretchedLength(200000));
  for (int32_t i = 0; i < 200000; ++i) InputSignal->Set(i, 0.5f * static_cast<float>(std::sin(i * 0.01)));
  WorkerPool = TThreadPoolExecutor::newFixedThreadPool(4);
  testing::internal::CaptureStdout();
  PlanJobs();
  const std::shared_ptr<TStretch> old = CurrentRun;
  while (old->jobsDone() < 6) Delay(1);
  WorkerPool->clearQueue();
  old->Abandon();
  InputSignal = std::make_shared<FloatSignal>(kLength);
  OutputSignal = std::make_shared<FloatSignal>(StretchedLength(kLength));
  for (int32_t i = 0; i < kLength; ++i) {
    InputSignal->Set(i, SampleToSignal(static_cast<int16_t>(9000 * std::sin(i * 0.07) + 4000 * std::sin(i * 0.23))));
  }
  PlanReadPos = 0;
  PlanJobs();
  while (CurrentRun->jobsDone() < PlannedJobs || WorkerPool->threadsWorking() != 0) Delay(1);
  testing::internal::GetCapturedStdout();
  EXPECT_LT(old->jobsDone(), 385);
  EXPECT_EQ(EngineState::Values(*OutputSignal), alone);
}

TEST(SeededRun, UnseededRunsDrawFromTheSharedSource) {
  const uint64_t before = RndDrawCount();
  SeedRnd(1);
  Stretch(std::nullopt, 4, 0);
  // Every job's N/2 draws, all from the shared source (counted either way,
  // so look at the source's state: the next draw is not the first after seeding).
  EXPECT_EQ(RndDrawCount() - before, 16u * 2048u);
  SeedRnd(1);
  const double first = Rnd(0, 1);
  SeedRnd(1);
  Stretch(std::nullopt, 4, 0);
  EXPECT_NE(Rnd(0, 1), first);
}

TEST(RandomStream, FixedBySeedAndStream) {
  TRandomStream a(42, 7), b(42, 7), c(42, 8), d(43, 7);
  std::set<double> seen;
  for (int i = 0; i < 1000; ++i) {
    const double va = a.Rnd(-3.141592653589793, 3.141592653589793);
    EXPECT_EQ(va, b.Rnd(-3.141592653589793, 3.141592653589793));
    EXPECT_NE(va, c.Rnd(-3.141592653589793, 3.141592653589793));
    EXPECT_NE(va, d.Rnd(-3.141592653589793, 3.141592653589793));
    EXPECT_GE(va, -3.141592653589793);
    EXPECT_LT(va, 3.141592653589793);
    seen.insert(va);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The generator and its seeding are the standard library's, fixed by the
  // language: the first value is the same on every machine and build.
  TRandomStream pinned(1, 0);
  EXPECT_EQ(pinned.Rnd(0.0, 1.0), kPinnedFirst);
}

// The engine draws a seeded job's phases itself, one stream or eight at a
// time: the values TRandomStream gives, each as a float, for seeds and
// stream numbers that use all 64 bits.
TEST(RandomStream, EngineDrawsAreTheStreamsValues) {
  constexpr double kPi = 3.141592653589793;
  constexpr size_t kCount = 700;  // past two of the generator's refills
  for (const uint64_t seed : {uint64_t{0}, uint64_t{7}, uint64_t{0xfedcba9876543210}}) {
    for (const uint64_t first : {uint64_t{0}, uint64_t{8}, (uint64_t{1} << 32) - 3}) {
      std::vector<float> lanes(kPhaseLanes * kCount);
      SeededPhaseLanes(seed, first, lanes.data(), kCount);
      for (size_t l = 0; l < kPhaseLanes; ++l) {
        TRandomStream stream(seed, first + l);
        std::vector<float> one(kCount);
        SeededPhases(seed, first + l, one.data(), kCount);
        for (size_t i = 0; i < kCount; ++i) {
          const auto expected = static_cast<float>(stream.Rnd(-kPi, kPi));
          ASSERT_EQ(lanes[l * kCount + i], expected) << seed << " stream " << first + l << " draw " << i;
          ASSERT_EQ(one[i], expected) << seed << " stream " << first + l << " draw " << i;
        }
      }
    }
  }
}

}  // namespace
