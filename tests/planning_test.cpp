// Cutting the input into windows: how many jobs, their ranges, their order.
#include <gtest/gtest.h>

#include <string>

#include "engine/source.h"
#include "engine/signal.h"
#include "engine/task.h"
#include "fixtures/engine_setup.h"

namespace {

size_t CountLines(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

struct PlanCase {
  int32_t length;
  int32_t jobs;
};

class Planning : public testing::TestWithParam<PlanCase> {};

TEST_P(Planning, OneJobPerWholeWindowInInputOrder) {
  const PlanCase c = GetParam();
  EngineState state(4096, c.length, StretchedLength(c.length));
  // A pool with no workers keeps every job in its queue for inspection.
  WorkerPool = TThreadPoolExecutor::newFixedThreadPool(0);

  testing::internal::CaptureStdout();
  PlanJobs();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(CountLines(out, "task::new\r\n"), static_cast<size_t>(c.jobs));
  EXPECT_EQ(out.size(), c.jobs * std::string("task::new\r\n").size());
  const auto jobs = WorkerPool->pendingJobs();
  ASSERT_EQ(jobs.size(), static_cast<size_t>(c.jobs));
  for (int32_t k = 0; k < c.jobs; ++k) {
    const auto* job = dynamic_cast<const TTask*>(jobs[k].get());
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Readpos, 512 * k);
    EXPECT_EQ(job->Writepos, 2048 * k);
    EXPECT_LT(job->Readpos + 4096, c.length);
    EXPECT_LT(job->Writepos + 4096, OutputSignal->size());
  }
  // Planning stops at the first position it made no job for.
  EXPECT_EQ(PlanReadPos, 512 * c.jobs);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Planning,
                         testing::Values(PlanCase{0, 0}, PlanCase{4096, 0}, PlanCase{4097, 1}, PlanCase{4608, 1},
                                         PlanCase{4609, 2}, PlanCase{44100, 79},
                                         PlanCase{1 << 24, 32760},
                                         // Half an hour at 48 kHz.
                                         PlanCase{86400000, 168742},
                                         // Single precision would round this length down to a
                                         // whole window and lose the last job.
                                         PlanCase{(1 << 26) + 4097, 131073}),
                         [](const testing::TestParamInfo<PlanCase>& info) {
                           return "Length" + std::to_string(info.param.length);
                         });

TEST(Planning, LastJobOfOneSecondReadsFrom39936AndLeavesTheTailSilent) {
  EngineState state(4096, 44100, StretchedLength(44100));
  WorkerPool = TThreadPoolExecutor::newFixedThreadPool(0);
  testing::internal::CaptureStdout();
  PlanJobs();
  testing::internal::GetCapturedStdout();
  const auto jobs = WorkerPool->pendingJobs();
  ASSERT_EQ(jobs.size(), 79u);
  const auto& last = dynamic_cast<const TTask&>(*jobs.back());
  EXPECT_EQ(last.Readpos, 39936);
  // 12561 output samples past the last write are never touched.
  EXPECT_EQ(OutputSignal->size() - (last.Writepos + 4096), 12561);
}

}  // namespace

// A hop with a fraction keeps it: job k reads from trunc(k * hop), so the
// stretch comes out as long as asked, and a hop below 1 still advances.
TEST(Planning, HopWithAFractionReadsFromTruncatedMultiples) {
  for (const float hop : {682.6667f, 0.64f}) {
    EngineState state(4096, 6000, 100000);
    InputHop = hop;
    WorkerPool = TThreadPoolExecutor::newFixedThreadPool(0);
    testing::internal::CaptureStdout();
    PlanJobs();
    testing::internal::GetCapturedStdout();
    const auto jobs = WorkerPool->pendingJobs();
    int32_t k = 0;
    for (const auto& job : jobs) {
      const auto* task = static_cast<const TTask*>(job.get());
      EXPECT_EQ(task->Readpos, static_cast<int32_t>(static_cast<double>(k) * hop)) << hop << " " << k;
      EXPECT_EQ(task->Writepos, 2048 * k);
      EXPECT_EQ(task->Job, k);
      ++k;
    }
    // While trunc(k * hop) + 4096 < 6000.
    int32_t expected = 0;
    while (static_cast<int32_t>(static_cast<double>(expected) * hop) + 4096 < 6000) ++expected;
    EXPECT_EQ(k, expected) << hop;
    EXPECT_GT(k, 2);
  }
}
