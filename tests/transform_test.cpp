// The transform kernel against known values: the sine and cosine polynomial,
// the clamp, and the transform's figures for pure tones, constants and edge
// sizes. Every transform case runs on the reference kernel and on the
// dispatched one.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/transform.h"
#include "fixtures/engine_setup.h"

namespace {

constexpr double kPi = 3.141592653589793;

uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }
uint32_t Bits(float x) { return std::bit_cast<uint32_t>(x); }

TEST(FastSinCos, ExactValues) {
  struct Case {
    const char* name;
    double value, expected;
  };
  const Case cases[] = {
      {"FastSin(0)", FastSin(0.0), 0.0},
      {"FastSin(pi/2)", FastSin(kPi / 2), 0.9999999999999999},
      // k = 1 is odd, so the sign flips and r = 0 gives -0.
      {"FastSin(pi)", FastSin(kPi), -0.0},
      // The offset lies just above pi/2.
      {"FastCos(0)", FastCos(0.0), 0.9999999999999988},
  };
  for (const Case& c : cases) EXPECT_EQ(Bits(c.value), Bits(c.expected)) << c.name << " = " << c.value;
}

TEST(FastSinCos, ErrorBelowBoundOverAPeriod) {
  double worst = 0.0;
  for (double x = -4.0; x <= 4.0; x += 1e-4) {
    worst = std::max(worst, std::fabs(FastSin(x) - std::sin(x)));
    worst = std::max(worst, std::fabs(FastCos(x) - std::cos(x)));
  }
  EXPECT_LT(worst, 3.0e-4);
  EXPECT_GT(worst, 2.9e-4);
}

TEST(ClampUnit, LimitsAndSmallValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, expected;
  };
  const Case cases[] = {{2.0, 1.0}, {1.0, 1.0}, {-3.0, -1.0}, {-1.0, -1.0}, {0.5, 0.5}, {1e-20, 0.0}};
  for (const Case& c : cases) EXPECT_EQ(Bits(ClampUnit(c.x)), Bits(c.expected)) << "x = " << c.x;

  // The sums with 1 are rounded in double: 1e-10 keeps seven digits only.
  const double small = ClampUnit(1e-10);
  EXPECT_NE(small, 1e-10);
  EXPECT_NEAR(small, 1e-10, 1e-17);
  EXPECT_GT(std::fabs(small - 1e-10) / 1e-10, 1e-8);

  // Single-precision values from 2^-29 up to 1 come back unchanged.
  for (float x : {0x1p-29f, -0x1p-29f, 0.3f, -0.7f, 0.99999994f, -0.99999994f}) {
    EXPECT_EQ(ClampUnit(x), static_cast<double>(x)) << "x = " << x;
  }

  for (double x : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) EXPECT_TRUE(std::isnan(ClampUnit(x)));
}

using Kernel = void (*)(float*, int, float*, float*, int32_t);

struct KernelParam {
  const char* name;
  Kernel run;
};

class TransformTest : public testing::TestWithParam<KernelParam> {
 protected:
  struct Spectrum {
    std::vector<float> re, im;
  };

  // Forward transform (direction -1) of signal, with N = signal.size().
  Spectrum Forward(std::vector<float> signal, int direction = -1) {
    const int32_t n = static_cast<int32_t>(signal.size());
    EngineState state(n, 0, 0);
    Spectrum s{std::vector<float>(n, 7.0f), std::vector<float>(n, -7.0f)};
    GetParam().run(signal.data(), direction, s.re.data(), s.im.data(), n);
    return s;
  }

  std::vector<float> Inverse(Spectrum s) {
    const int32_t n = static_cast<int32_t>(s.re.size());
    EngineState state(n, 0, 0);
    std::vector<float> signal(n, 5.0f);
    GetParam().run(signal.data(), 1, s.re.data(), s.im.data(), n);
    return signal;
  }
};

std::vector<float> Tone(int32_t n, int32_t bin, bool sine) {
  std::vector<float> v(n);
  for (int32_t i = 0; i < n; ++i) {
    const double a = 2.0 * kPi * bin * i / n;
    v[i] = static_cast<float>(sine ? std::sin(a) : std::cos(a));
  }
  return v;
}

// Largest magnitude in re and im, leaving out re[skipRe] and im[skipIm].
double LargestOther(const std::vector<float>& re, const std::vector<float>& im, int32_t skipRe, int32_t skipIm) {
  double m = 0.0;
  for (int32_t j = 0; j < static_cast<int32_t>(re.size()); ++j) {
    if (j != skipRe) m = std::max(m, static_cast<double>(std::fabs(re[j])));
    if (j != skipIm) m = std::max(m, static_cast<double>(std::fabs(im[j])));
  }
  return m;
}

TEST_P(TransformTest, PureTonesLandInTheirBin) {
  struct Case {
    int32_t n;
    bool sine;
    double peak, tolerance, othersBelow;
  };
  // A cosine gives re[5] near N/2; a sine gives im[5] near -N/2 (the forward
  // direction is -1). Everything else stays small.
  const Case cases[] = {
      {32, false, 16.0, 0.01, 0.01},
      {32, true, -16.0, 0.01, 0.01},
      {4096, false, 2048.0, 0.5, 0.3},
      {4096, true, -2048.0, 0.5, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N = " << c.n << (c.sine ? " sine" : " cosine"));
    const Spectrum s = Forward(Tone(c.n, 5, c.sine));
    EXPECT_NEAR(c.sine ? s.im[5] : s.re[5], c.peak, c.tolerance);
    EXPECT_LT(LargestOther(s.re, s.im, c.sine ? -1 : 5, c.sine ? 5 : -1), c.othersBelow);
  }
}

TEST_P(TransformTest, CosineBinSumsRoundToSingleAfterEverySample) {
  // Worked out by an implementation written apart from this one. Summing in
  // double and rounding once at the end lands on 0x1.000bf4p+4 and
  // 0x1.000bf8p+11 instead.
  EXPECT_EQ(Forward(Tone(32, 5, false)).re[5], 0x1.000bf8p+4f);
  EXPECT_EQ(Forward(Tone(4096, 5, false)).re[5], 0x1.000bfp+11f);
}

TEST_P(TransformTest, RoundTripOfCosineAtBin5) {
  struct Case {
    int32_t n;
    double error;
  };
  for (const Case c : {Case{32, 4.4e-4}, Case{4096, 8.7e-4}}) {
    SCOPED_TRACE(testing::Message() << "N = " << c.n);
    const std::vector<float> tone = Tone(c.n, 5, false);
    const std::vector<float> back = Inverse(Forward(tone));
    double worst = 0.0;
    for (int32_t i = 0; i < c.n; ++i) worst = std::max(worst, static_cast<double>(std::fabs(back[i] - tone[i])));
    EXPECT_LT(worst, 1e-3);
    EXPECT_NEAR(worst, c.error, 0.05e-4 + 0.05 * c.error);
  }
}

TEST_P(TransformTest, ConstantGivesNTimesValueAndComesBackDoubled) {
  for (const int32_t n : {32, 4096}) {
    for (const float v : {0.25f, -0.5f}) {
      SCOPED_TRACE(testing::Message() << "N = " << n << ", v = " << v);
      const Spectrum s = Forward(std::vector<float>(n, v));
      EXPECT_EQ(s.re[0], n * v);
      // Bin 0 has the same weight 2/N as every other bin on the way back.
      for (const float x : Inverse(s)) ASSERT_NEAR(x, 2.0f * v, 1e-3 * std::fabs(v));
    }
  }
}

TEST_P(TransformTest, AlternatingSignalHasNoSpectrum) {
  for (const int32_t n : {32, 4096}) {
    std::vector<float> signal(n);
    for (int32_t i = 0; i < n; ++i) signal[i] = i % 2 == 0 ? 1.0f : -1.0f;
    const Spectrum s = Forward(signal);
    // The Nyquist bin is not computed; what is left is rounding.
    EXPECT_LT(LargestOther(s.re, s.im, -1, -1), 5e-5 * n) << "N = " << n;
  }
}

TEST_P(TransformTest, DirectionScalesTheSineSums) {
  const std::vector<float> signal = Tone(32, 3, true);
  const Spectrum base = Forward(signal, -1);
  for (const int direction : {-2, 2, 0}) {
    const Spectrum s = Forward(signal, direction);
    for (int32_t j = 0; j < 32; ++j) {
      EXPECT_EQ(Bits(s.re[j]), Bits(base.re[j])) << "direction " << direction << ", bin " << j;
      EXPECT_EQ(s.im[j], -direction * base.im[j]) << "direction " << direction << ", bin " << j;
    }
  }
}

TEST_P(TransformTest, SizeOneGivesZeros) {
  const Spectrum s = Forward({0.75f});
  EXPECT_EQ(Bits(s.re[0]), 0u);
  EXPECT_EQ(Bits(s.im[0]), 0u);
  EXPECT_EQ(Bits(Inverse({{0.5f}, {0.25f}})[0]), 0u);
}

TEST_P(TransformTest, UpperHalfOfSpectrumIsZeroed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const int32_t n : {2, 8, 32, 4096}) {
    EngineState state(n, 0, 0);
    std::vector<float> signal = Tone(n, 1, false), re(n, nan), im(n, -nan);
    GetParam().run(signal.data(), -1, re.data(), im.data(), n);
    for (int32_t j = 0; j < n; ++j) {
      ASSERT_FALSE(std::isnan(re[j]) || std::isnan(im[j])) << "N = " << n << ", bin " << j;
      if (j >= n / 2) {
        ASSERT_EQ(Bits(re[j]) | Bits(im[j]), 0u) << "N = " << n << ", bin " << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, TransformTest,
                         testing::Values(KernelParam{"Reference", FourierTransformScalar},
                                         KernelParam{"Dispatched", FourierTransform}),
                         [](const testing::TestParamInfo<KernelParam>& info) { return info.param.name; });

}  // namespace
