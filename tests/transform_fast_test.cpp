// The vectorised transform gives the reference kernel's bits on every
// instruction set compiled in that this processor runs: forward and inverse,
// over random and structured inputs, for the real window size and for sizes
// that leave partial vectors, single lanes and partial chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/transform.h"
#include "fixtures/engine_setup.h"
#include "hwy/targets.h"
#include "fixtures/simd_targets.h"

namespace {

constexpr double kPi = 3.141592653589793;

struct Input {
  std::string name;
  std::vector<float> values;
};

// All kinds for small windows; at full size (slow on the reference and under
// sanitizers) the two that cover the whole range of values.
std::vector<Input> Inputs(int32_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<Input> inputs;
  auto add = [&](const std::string& name, auto value, bool atFullSize = false) {
    if (n >= 1024 && !atFullSize) return;
    Input in{name, std::vector<float>(n)};
    for (int32_t i = 0; i < n; ++i) in.values[i] = value(i);
    inputs.push_back(std::move(in));
  };
  add("noise in [-1, 1]", [&](int32_t) { return unit(rng); }, true);
  add("cosine at bin 5", [&](int32_t i) { return static_cast<float>(std::cos(2.0 * kPi * 5 * i / n)); });
  add("constant", [](int32_t) { return 0.3f; });
  add("alternating", [](int32_t i) { return i % 2 == 0 ? 1.0f : -1.0f; });
  add("impulse", [n](int32_t i) { return i == n / 3 ? 1.0f : 0.0f; });
  add("beyond 1", [&](int32_t) { return 1e4f * unit(rng); });
  // Tiny values reach subnormal single-precision sums and products.
  add("tiny", [&](int32_t i) { return (i % 3 == 0 ? 1e-42f : 1e-30f) * unit(rng); });
  add("mixed magnitudes", [&](int32_t i) { return std::ldexp(unit(rng), static_cast<int>(i % 61) - 40); }, true);
  return inputs;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// First element whose bits differ, for the failure message.
std::string FirstDifference(const std::vector<float>& expected, const std::vector<float>& actual) {
  for (size_t k = 0; k < expected.size(); ++k) {
    if (std::memcmp(&expected[k], &actual[k], sizeof(float)) != 0) {
      char text[96];
      std::snprintf(text, sizeof text, "element %zu: expected %a, got %a", k, expected[k], actual[k]);
      return text;
    }
  }
  return "none";
}

class TransformFastTest : public testing::Test {
 protected:
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

TEST_F(TransformFastTest, EveryTargetMatchesTheReferenceBitForBit) {
  const std::vector<int64_t> targets = TargetsUnderTest();
  ASSERT_FALSE(targets.empty());

  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // 600 and 4096 run over several chunks of samples and bins, 600 ending in a
  // partial one.
  for (const int32_t n : {1, 2, 4, 8, 16, 32, 64, 200, 600, 4096}) {
    EngineState state(n, 0, 0);
    for (const Input& input : Inputs(n, rng)) {
      // Reference forward; its spectrum and a random one feed the inverse.
      std::vector<float> signal = input.values, re(n, 3.0f), im(n, -3.0f);
      FourierTransformScalar(signal.data(), -1, re.data(), im.data(), n);
      std::vector<float> randomRe(n), randomIm(n);
      for (int32_t j = 0; j < n; ++j) {
        randomRe[j] = unit(rng) * n;
        randomIm[j] = unit(rng) * n;
      }
      struct Spectrum {
        const char* name;
        std::vector<float> re, im, expected;
      };
      Spectrum spectra[] = {{"its spectrum", re, im, {}}, {"random spectrum", randomRe, randomIm, {}}};
      for (Spectrum& s : spectra) {
        s.expected.assign(n, 9.0f);
        FourierTransformScalar(s.expected.data(), 1, s.re.data(), s.im.data(), n);
      }

      for (const int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(testing::Message() << hwy::TargetName(target) << ", N = " << n << ", " << input.name);
        ASSERT_STREQ(FourierTransformTarget(), hwy::TargetName(target));

        std::vector<float> fastRe(n, -5.0f), fastIm(n, 5.0f);
        FourierTransform(signal.data(), -1, fastRe.data(), fastIm.data(), n);
        EXPECT_TRUE(SameBits(re, fastRe)) << "forward re, " << FirstDifference(re, fastRe);
        EXPECT_TRUE(SameBits(im, fastIm)) << "forward im, " << FirstDifference(im, fastIm);

        for (Spectrum& s : spectra) {
          std::vector<float> out(n, -9.0f);
          FourierTransform(out.data(), 1, s.re.data(), s.im.data(), n);
          EXPECT_TRUE(SameBits(s.expected, out)) << "inverse of " << s.name << ", "
                                                 << FirstDifference(s.expected, out);
        }
      }
      hwy::SetSupportedTargetsForTest(0);
    }
  }
}

// The FFT engine's bins take their random phases through PhaseBins: on every
// target the bits of the plain loop, for phases over the whole draw range
// (negative ones included), magnitudes from silent to large, and counts that
// leave partial vectors.
TEST_F(TransformFastTest, PhaseBinsMatchThePlainLoopOnEveryTarget) {
  const std::vector<int64_t> targets = TargetsUnderTest();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> draw(-kPi, kPi);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const int32_t count : {1, 3, 8, 13, 2048}) {
    std::vector<float> re(count), im(count), phi(count);
    for (int32_t i = 0; i < count; ++i) {
      re[i] = i % 7 == 0 ? 0.0f : std::ldexp(unit(rng), static_cast<int>(i % 23) - 8);
      im[i] = std::ldexp(unit(rng), static_cast<int>(i % 19) - 6);
      phi[i] = static_cast<float>(i == 0 ? -kPi : i == 1 ? kPi : draw(rng));
    }
    std::vector<float> wantRe = re, wantIm = im;
    for (int32_t i = 0; i < count; ++i) {
      const float m = static_cast<float>(std::sqrt(static_cast<double>(re[i] * re[i] + im[i] * im[i])));
      wantIm[i] = static_cast<float>(m * FastSin(phi[i]));
      wantRe[i] = static_cast<float>(m * FastCos(phi[i]));
    }
    for (const int64_t target : targets) {
      hwy::SetSupportedTargetsForTest(target);
      SCOPED_TRACE(testing::Message() << hwy::TargetName(target) << ", " << count << " bins");
      std::vector<float> gotRe = re, gotIm = im;
      PhaseBins(gotRe.data(), gotIm.data(), phi.data(), count);
      EXPECT_TRUE(SameBits(wantRe, gotRe)) << "re, " << FirstDifference(wantRe, gotRe);
      EXPECT_TRUE(SameBits(wantIm, gotIm)) << "im, " << FirstDifference(wantIm, gotIm);
    }
    hwy::SetSupportedTargetsForTest(0);
  }
}

// Every job weighs its frame and adds it into the output through WeighFrame
// and AddFrame: on every target the bits of the plain loops, for sums that
// stay inside [-1, 1], reach beyond it either way, sit on its edges or are
// subnormal, and counts that leave partial vectors.
TEST_F(TransformFastTest, WeighAndAddMatchThePlainLoopsOnEveryTarget) {
  const std::vector<int64_t> targets = TargetsUnderTest();
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<double> weight(0.0, 1.0);
  for (const int32_t count : {1, 3, 8, 13, 4096}) {
    std::vector<float> frame(count), sum(count);
    std::vector<double> w(count), factor(count);
    for (int32_t i = 0; i < count; ++i) {
      frame[i] = std::ldexp(unit(rng), static_cast<int>(i % 5) - 1);
      sum[i] = i % 11 == 0 ? 1.0f : i % 13 == 0 ? -1.0f : i % 17 == 0 ? 1e-40f : unit(rng);
      w[i] = weight(rng);
      factor[i] = 0.8529999852180481 - 0.1470000147819519 * weight(rng);
    }
    std::vector<float> wantFrame = frame, wantSum = sum;
    for (int32_t i = 0; i < count; ++i) {
      wantFrame[i] = static_cast<float>(w[i] * static_cast<double>(frame[i]));
      const float v = static_cast<float>(factor[i] * (frame[i] + sum[i]));
      wantSum[i] = static_cast<float>(ClampUnit(v));
    }
    for (const int64_t target : targets) {
      hwy::SetSupportedTargetsForTest(target);
      SCOPED_TRACE(testing::Message() << hwy::TargetName(target) << ", " << count << " samples");
      std::vector<float> gotFrame = frame, gotSum = sum;
      WeighFrame(gotFrame.data(), w.data(), count);
      AddFrame(gotSum.data(), frame.data(), factor.data(), count);
      EXPECT_TRUE(SameBits(wantFrame, gotFrame)) << "weighed, " << FirstDifference(wantFrame, gotFrame);
      EXPECT_TRUE(SameBits(wantSum, gotSum)) << "added, " << FirstDifference(wantSum, gotSum);
    }
    hwy::SetSupportedTargetsForTest(0);
  }
}

TEST_F(TransformFastTest, DispatchPicksTheBestTarget) {
  hwy::SetSupportedTargetsForTest(0);
  EXPECT_STREQ(FourierTransformTarget(), hwy::TargetName(hwy::SupportedAndGeneratedTargets().front()));
}

}  // namespace
