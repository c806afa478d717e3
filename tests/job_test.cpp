// One stretch job on small windows: its diagnostics, its draws, and what it
// leaves in the output, checked against a model written from the job's steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/signal.h"
#include "engine/task.h"
#include "engine/transform.h"
#include "fixtures/engine_setup.h"
#include "platform/system/system.h"

namespace {

constexpr double kPi = 3.141592653589793;

double Factor(int32_t i, int32_t n) { return 0.8529999852180481 - 0.1470000147819519 * FastSin(i * (kPi / n)); }

// The job, step by step, on plain arrays and the reference kernel.
std::vector<float> ModelJob(const std::vector<float>& input, std::vector<float> output, int32_t readpos,
                            int32_t writepos, int32_t n) {
  std::vector<float> frame(n, 0.0f), re(n, 0.0f), im(n, 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    const int64_t p = static_cast<int64_t>(readpos) + i;
    frame[i] = (p >= 0 && p < static_cast<int64_t>(input.size())) ? input[p] : 0.0f;
  }
  const double step = kPi / n;
  for (int32_t i = 0; i < n; ++i) frame[i] = static_cast<float>(FastSin(i * step) * frame[i]);
  FourierTransformScalar(frame.data(), -1, re.data(), im.data(), n);
  re[0] = im[0] = 0.0f;
  for (int32_t i = 0; i < n / 2; ++i) {
    const float m = static_cast<float>(std::sqrt(static_cast<double>(re[i] * re[i] + im[i] * im[i])));
    const float phi = static_cast<float>(Rnd(-kPi, kPi));
    im[i] = static_cast<float>(m * FastSin(phi));
    re[i] = static_cast<float>(m * FastCos(phi));
  }
  FourierTransformScalar(frame.data(), 1, re.data(), im.data(), n);
  for (int32_t i = 0; i < n; ++i) frame[i] = static_cast<float>(FastSin(i * step) * frame[i]);
  for (int32_t i = 0; i < n; ++i) {
    const int64_t p = static_cast<int64_t>(writepos) + i;
    if (p < 0 || p >= static_cast<int64_t>(output.size())) continue;
    output[p] = static_cast<float>(Factor(i, n) * (frame[i] + output[p]));
  }
  for (int32_t i = 0; i < n; ++i) {
    const int64_t p = static_cast<int64_t>(writepos) + i;
    if (p < 0 || p >= static_cast<int64_t>(output.size())) continue;
    output[p] = static_cast<float>(ClampUnit(output[p]));
  }
  return output;
}

std::vector<float> Noise(size_t count, float amplitude, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(count);
  for (float& x : v) x = dist(gen);
  return v;
}

void ExpectSameBits(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    uint32_t a, e;
    std::memcpy(&a, &actual[i], 4);
    std::memcpy(&e, &expected[i], 4);
    ASSERT_EQ(a, e) << "sample " << i << ": " << actual[i] << " vs " << expected[i];
  }
}

TEST(StretchJob, WritesItsHereLineAndDrawsHalfAWindowOfPhases) {
  EngineState state(32, 2048, 8192);
  const uint64_t before = RndDrawCount();
  testing::internal::CaptureStdout();
  ProcessWindow(1024, 4096, *TTask::mutex);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "HERE  1024 4096\r\n");
  EXPECT_EQ(RndDrawCount() - before, 16u);
}

TEST(StretchJob, PositionedConstructorAnnouncesItselfAndRunCallsTheJob) {
  EngineState state(16, 64, 128);
  testing::internal::CaptureStdout();
  TTask quiet;
  TTask job(3, 7);
  // A job works on the stretch it belongs to: the demo's, on the test's signals.
  job.Stretch = EngineState::DemoStretch();
  job.run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet.Readpos, 0);
  EXPECT_EQ(quiet.Writepos, 0);
  EXPECT_EQ(out, "task::new\r\nHERE  3 7\r\n");
}

TEST(StretchJob, SilentWindowScalesWhatIsAlreadyThere) {
  constexpr int32_t n = 64;
  EngineState state(n, 256, 200);
  EngineState::Fill(*OutputSignal, std::vector<float>(200, 0.5f));
  ProcessWindow(0, 10, *TTask::mutex);
  const std::vector<float> out = EngineState::Values(*OutputSignal);
  for (int32_t p = 0; p < 200; ++p) {
    if (p < 10 || p >= 10 + n) {
      EXPECT_EQ(out[p], 0.5f) << p;
    } else {
      EXPECT_EQ(out[p], static_cast<float>(Factor(p - 10, n) * 0.5f)) << p;
    }
  }
  // 0.853 at the window's ends, 2 * 0.853 - 1 at its centre.
  EXPECT_EQ(out[10], static_cast<float>(static_cast<double>(0.853f) * 0.5));
  EXPECT_NEAR(out[10 + n / 2], (2 * 0.853 - 1) * 0.5, 1e-7);
}

TEST(StretchJob, ValuesBeyondUnitBecomeExactlyUnitInsideTheRangeOnly) {
  constexpr int32_t n = 32;
  EngineState state(n, 64, 100);
  std::vector<float> before(100);
  for (int32_t p = 0; p < 100; ++p) before[p] = (p % 2) ? 5.0f : -7.0f;
  EngineState::Fill(*OutputSignal, before);
  ProcessWindow(0, 40, *TTask::mutex);
  const std::vector<float> out = EngineState::Values(*OutputSignal);
  for (int32_t p = 0; p < 100; ++p) {
    const bool inside = p >= 40 && p < 40 + n;
    EXPECT_EQ(out[p], inside ? ((p % 2) ? 1.0f : -1.0f) : before[p]) << p;
  }
}

struct ModelCase {
  const char* name;
  int32_t n, inputLength, outputLength, readpos, writepos;
  float inputLevel, outputLevel;
};

class StretchJobModel : public testing::TestWithParam<ModelCase> {};

TEST_P(StretchJobModel, MatchesTheStepsToTheBit) {
  const ModelCase& c = GetParam();
  EngineState state(c.n, c.inputLength, c.outputLength);
  const std::vector<float> input = Noise(c.inputLength, c.inputLevel, 7);
  const std::vector<float> output = Noise(c.outputLength, c.outputLevel, 11);
  EngineState::Fill(*InputSignal, input);
  EngineState::Fill(*OutputSignal, output);

  SeedRnd(1234);
  testing::internal::CaptureStdout();
  ProcessWindow(c.readpos, c.writepos, *TTask::mutex);
  testing::internal::GetCapturedStdout();
  const std::vector<float> actual = EngineState::Values(*OutputSignal);

  SeedRnd(1234);
  ExpectSameBits(actual, ModelJob(input, output, c.readpos, c.writepos, c.n));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, StretchJobModel,
    testing::Values(
        // First touch of a silent output stores g * frame, clamped.
        ModelCase{"FirstTouch", 64, 300, 400, 100, 64, 0.9f, 0.0f},
        // Overlap onto what an earlier job left, some of it pushed past 1.
        ModelCase{"OverlapAndClamp", 64, 300, 400, 0, 32, 1.0f, 0.95f},
        // A window reaching past the input's end reads zeros from there on.
        ModelCase{"ReadsPastTheEnd", 32, 40, 200, 20, 0, 0.8f, 0.3f},
        // Ranges that would leave the output write only the part inside.
        ModelCase{"WriteRangeClippedAtEnd", 32, 64, 40, 0, 20, 0.8f, 0.3f},
        ModelCase{"WriteRangeClippedAtStart", 32, 64, 40, 0, -10, 0.8f, 0.3f},
        ModelCase{"FullSizeWindow", 4096, 8192, 12000, 512, 2048, 0.8f, 0.2f}),
    [](const testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

}  // namespace

namespace {

// Touching the output's pages before a job's adds changes no value: not the
// zeros of fresh pages, not what earlier jobs added, inside or beside the
// range, whatever the range's place against the pages and the ends.
TEST(OutputPages, PrepareForWriteChangesNoValue) {
  constexpr int32_t kLength = 5 * 4096 + 77;
  FloatSignal signal(kLength);
  std::vector<float> want(kLength, 0.0f);
  for (int32_t i = 0; i < kLength; i += 3) {
    want[i] = (i % 2 ? -1.0f : 1.0f) * static_cast<float>(i) / kLength;
    signal.Set(i, want[i]);
  }
  const struct {
    int32_t first, count;
  } ranges[] = {{0, 4096}, {1, 1}, {1023, 2}, {5000, 9000}, {-100, 300}, {kLength - 10, 100}, {kLength, 5}, {7, 0}};
  for (const auto& r : ranges) {
    signal.PrepareForWrite(r.first, r.count);
    for (int32_t i = 0; i < kLength; ++i) ASSERT_EQ(signal.Get(i), want[i]) << r.first << " +" << r.count << " at " << i;
  }
}

}  // namespace
