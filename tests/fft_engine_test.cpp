// The FFT engine against the exact one: the same spectra and the same
// stretch up to single-precision rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "engine/fft_transform.h"
#include "engine/source.h"
#include "engine/signal.h"
#include "engine/task.h"
#include "engine/transform.h"
#include "fixtures/engine_setup.h"
#include "platform/system/system.h"

namespace {

constexpr double kPi = 3.141592653589793;

// A sine-windowed mix of tones over a little noise, as a job hands its
// window to the forward transform.
std::vector<float> Window(int32_t n, float noiseLevel, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(-noiseLevel, noiseLevel);
  std::vector<float> v(n);
  for (int32_t i = 0; i < n; ++i) {
    const double x = 0.5 * std::sin(i * 0.05) + 0.25 * std::cos(i * 0.73) + noise(gen);
    v[i] = static_cast<float>(FastSin(i * (kPi / n)) * x);
  }
  return v;
}

double Peak(const std::vector<double>& v) {
  double peak = 0.0;
  for (double x : v) peak = std::max(peak, std::fabs(x));
  return peak;
}

// cos and sin of 2 pi k / N for k < N, in double: the true transforms below
// index them with i * j mod N.
struct Twiddles {
  std::vector<double> cos, sin;
  explicit Twiddles(int32_t n) : cos(n), sin(n) {
    for (int32_t k = 0; k < n; ++k) {
      cos[k] = std::cos(2.0 * kPi * k / n);
      sin[k] = std::sin(2.0 * kPi * k / n);
    }
  }
};

class FftTransformOn : public testing::TestWithParam<int32_t> {};

// The transform in double against FFTW's single precision: what is left is
// FFTW's own rounding, far below the exact kernel's polynomial sine (an error
// up to 3e-4 per term).
TEST_P(FftTransformOn, ForwardIsTheUnscaledHalfSpectrumWithTheDirectionsSign) {
  const int32_t n = GetParam();
  EngineState state(n, 0, 1);
  PrepareFftTransform(n);
  std::vector<float> signal = Window(n, 0.2f, 7);
  const std::vector<float> kept = signal;
  const Twiddles t(n);
  for (const int direction : {-1, 3}) {
    std::vector<float> re(n, 9.0f), im(n, 9.0f);
    FftTransform(signal.data(), direction, re.data(), im.data(), n);
    EXPECT_EQ(signal, kept);
    std::vector<double> tre(n / 2), tim(n / 2);
    for (int32_t j = 0; j < n / 2; ++j) {
      for (int32_t i = 0; i < n; ++i) {
        const int32_t k = static_cast<int32_t>((static_cast<int64_t>(i) * j) % n);
        tre[j] += signal[i] * t.cos[k];
        tim[j] += direction * signal[i] * t.sin[k];
      }
    }
    const double peak = std::max(Peak(tre), Peak(tim));
    ASSERT_GT(peak, 0.0);
    for (int32_t j = 0; j < n / 2; ++j) {
      ASSERT_NEAR(re[j], tre[j], 1e-5 * peak) << "bin " << j << " direction " << direction;
      ASSERT_NEAR(im[j], tim[j], 1e-5 * peak) << "bin " << j << " direction " << direction;
    }
    for (int32_t j = n / 2; j < n; ++j) {
      ASSERT_EQ(re[j], 0.0f) << j;
      ASSERT_EQ(im[j], 0.0f) << j;
    }
  }
}

TEST_P(FftTransformOn, InverseWeighsEveryBinTwoOverN) {
  const int32_t n = GetParam();
  EngineState state(n, 0, 1);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> bin(-50.0f, 50.0f);
  std::vector<float> re(n), im(n);
  // Bin 0 included: it comes back doubled; bins from N/2 on are ignored.
  for (int32_t j = 0; j < n; ++j) {
    re[j] = bin(gen);
    im[j] = bin(gen);
  }
  const std::vector<float> keptRe = re, keptIm = im;
  std::vector<float> signal(n, 5.0f);
  FftTransform(signal.data(), 1, re.data(), im.data(), n);
  EXPECT_EQ(re, keptRe);
  EXPECT_EQ(im, keptIm);
  const Twiddles t(n);
  std::vector<double> expected(n);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n / 2; ++j) {
      const int32_t k = static_cast<int32_t>((static_cast<int64_t>(i) * j) % n);
      expected[i] += (2.0 / n) * (re[j] * t.cos[k] - im[j] * t.sin[k]);
    }
  }
  const double peak = Peak(expected);
  ASSERT_GT(peak, 0.0);
  for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(signal[i], expected[i], 1e-5 * peak) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, FftTransformOn, testing::Values(2, 32, 4096));

// One job's forward transform of a window of sound, through both engines.
// The FFT is within 1e-5 of the true transform (above); the difference is the
// exact kernel's polynomial sine. Over a period its fundamental is
// 1 + 1.83e-4 rather than 1, so a strong tone's bin runs 1.8e-4 of the peak
// high, and its overtones (errors at 3, 5, ... times the angle) put images of
// up to 1.2e-4 of the peak on other bins.
TEST(FftTransform, OneJobsMagnitudesAgreeWithTheExactEngineWithinRounding) {
  constexpr int32_t n = 4096;
  EngineState state(n, 0, 1);
  PrepareFftTransform(n);
  std::vector<float> signal = Window(n, 0.02f, 5);
  std::vector<float> re(n), im(n), fre(n), fim(n);
  FourierTransform(signal.data(), -1, re.data(), im.data(), n);
  FftTransform(signal.data(), -1, fre.data(), fim.data(), n);
  std::vector<double> magnitude(n / 2);
  for (int32_t j = 0; j < n / 2; ++j) magnitude[j] = std::hypot(re[j], im[j]);
  const double peak = Peak(magnitude);
  for (int32_t j = 0; j < n / 2; ++j) {
    ASSERT_NEAR(std::hypot(fre[j], fim[j]), magnitude[j], 2.5e-4 * peak) << "bin " << j;
  }
}

TEST(FftTransform, TinyWindowsAreSilent) {
  EngineState state(1, 0, 1);
  float signal = 0.7f, re = 3.0f, im = 4.0f;
  FftTransform(&signal, -1, &re, &im, 1);
  EXPECT_EQ(re, 0.0f);
  EXPECT_EQ(im, 0.0f);
  FftTransform(&signal, 1, &re, &im, 1);
  EXPECT_EQ(signal, 0.0f);
}

// A second of tones, stretched by the whole planner and pool with one engine;
// with a run seed, every job draws from its own stream and adds in job order.
std::vector<float> Stretch(TransformEngine engine, int workers, int32_t seed,
                           std::optional<uint64_t> runSeed = std::nullopt) {
  constexpr int32_t kLength = 44100;
  EngineState state(4096, kLength, StretchedLength(kLength));
  SoundSettings.engine = engine;
  SoundSettings.seed = runSeed;
  // Tones over a bed of noise: every bin carries some of the sound.
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> noise(-3000, 3000);
  for (int32_t i = 0; i < kLength; ++i) {
    InputSignal->Set(i, SampleToSignal(static_cast<int16_t>(9000 * std::sin(i * 0.05) + 4000 * std::sin(i * 0.31) +
                                                            noise(gen))));
  }
  SeedRnd(seed);
  if (engine == TransformEngine::Fft) PrepareFftTransform(WindowSize);
  WorkerPool = TThreadPoolExecutor::newFixedThreadPool(workers);
  testing::internal::CaptureStdout();
  PlanJobs();
  while (!WorkerPool->pendingJobs().empty() || WorkerPool->threadsWorking() != 0) Delay(1);
  testing::internal::GetCapturedStdout();
  return EngineState::Values(*OutputSignal);
}

double WorstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0.0;
  for (size_t p = 0; p < a.size(); ++p) worst = std::max(worst, std::fabs(static_cast<double>(a[p]) - b[p]));
  return worst;
}

double Rms(const std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(v.size()));
}

// Unseeded, one worker takes the jobs in order and each job keys its own
// phases with the next value of the shared source: the same seed of that
// source gives the same bytes again. The phases are not the exact engine's,
// so against it only the loudness compares.
TEST(FftStretch, OneUnseededWorkerRepeatsItselfFromTheSameSourceSeed) {
  const std::vector<float> exact = Stretch(TransformEngine::Exact, 1, 4242);
  const std::vector<float> fast = Stretch(TransformEngine::Fft, 1, 4242);
  ASSERT_EQ(fast.size(), exact.size());
  ASSERT_EQ(fast.size(), static_cast<size_t>(StretchedLength(44100)));
  EXPECT_GT(Rms(exact), 0.05);
  EXPECT_NEAR(Rms(fast) / Rms(exact), 1.0, 0.2);

  const std::vector<float> again = Stretch(TransformEngine::Fft, 1, 4242);
  EXPECT_EQ(std::memcmp(again.data(), fast.data(), fast.size() * sizeof(float)), 0);
  const std::vector<float> other = Stretch(TransformEngine::Fft, 1, 4243);
  EXPECT_NE(std::memcmp(other.data(), fast.data(), fast.size() * sizeof(float)), 0);
}

// On four workers with a run seed, the plans run on several threads at
// once, yet every job keeps its own phases and the adds keep their order:
// the two engines again differ by rounding alone.
TEST(FftStretch, FourSeededWorkersMatchTheExactStretchSampleBySample) {
  const std::vector<float> exact = Stretch(TransformEngine::Exact, 4, 1, 99);
  const std::vector<float> fast = Stretch(TransformEngine::Fft, 4, 1, 99);
  ASSERT_EQ(fast.size(), exact.size());
  EXPECT_LT(WorstDifference(fast, exact), 1e-3);
  EXPECT_GT(Rms(exact), 0.05);
}

// Unseeded, the workers' adds interleave in their own way, and the phases
// are not the exact engine's; from one run to another the loudness of these
// tones varies by some 5 %, so this checks only that the stretch stays in
// range and about as loud.
TEST(FftStretch, FourUnseededWorkersStayInRangeAndAsLoud) {
  const std::vector<float> exact = Stretch(TransformEngine::Exact, 4, 99);
  const std::vector<float> fast = Stretch(TransformEngine::Fft, 4, 99);
  ASSERT_EQ(fast.size(), exact.size());
  for (float v : fast) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
  EXPECT_NEAR(Rms(fast) / Rms(exact), 1.0, 0.2);
}

}  // namespace
