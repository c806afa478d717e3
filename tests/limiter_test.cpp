// The limiter passes quiet stretches through its delay in one go: the
// samples must be those of the plain frame-by-frame limiter, bit for bit,
// whatever the pieces, the channels, the look-ahead and the odd values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "engine/limiter.h"

namespace {

// The limiter as plain arithmetic, one frame at a time: every frame through
// the monotone queue of minima, the averaged gain and the delay.
std::vector<float> FrameByFrame(const std::vector<float>& in, size_t channels, float ceiling, int32_t lookahead,
                                int32_t release, int64_t* limited) {
  const double rise = 1.0 - std::exp(-1.0 / release);
  const auto delayed = static_cast<size_t>(lookahead - 1);
  std::vector<float> held(delayed * channels, 0.0f);
  std::vector<double> window(static_cast<size_t>(lookahead), 1.0);
  std::deque<std::pair<int64_t, double>> minima;
  double sum = lookahead;
  int32_t belowOne = 0;
  double gain = 1.0;
  std::vector<float> out(in.size());
  const size_t frames = in.size() / channels;
  for (size_t t = 0; t < frames; ++t) {
    const auto time = static_cast<int64_t>(t);
    float peak = 0.0f;
    for (size_t c = 0; c < channels; ++c) {
      const float v = std::fabs(in[t * channels + c]);
      if (v > peak && std::isfinite(v)) peak = v;
    }
    const double want = peak > ceiling ? static_cast<double>(ceiling) / peak : 1.0;
    while (!minima.empty() && minima.back().second >= want) minima.pop_back();
    minima.emplace_back(time, want);
    while (minima.front().first <= time - lookahead) minima.pop_front();
    const double least = minima.front().second;
    const size_t slot = t % static_cast<size_t>(lookahead);
    if (window[slot] < 1.0) --belowOne;
    if (least < 1.0) ++belowOne;
    sum += least - window[slot];
    window[slot] = least;
    double target = 1.0;
    if (belowOne == 0) sum = lookahead;
    if (belowOne > 0) {
      if (slot == 0) {
        sum = 0.0;
        for (const double w : window) sum += w;
      }
      target = std::min(1.0, sum / lookahead);
    }
    if (target < gain) {
      gain = target;
    } else {
      gain += (target - gain) * rise;
      if (target - gain < 1e-4) gain = target;
    }
    if (gain < 1.0) ++*limited;
    for (size_t c = 0; c < channels; ++c) {
      const float incoming = in[t * channels + c];
      float v = incoming;
      if (delayed > 0) {
        float& h = held[(t % delayed) * channels + c];
        v = h;
        h = incoming;
      }
      out[t * channels + c] =
          gain >= 1.0 ? v : std::clamp(static_cast<float>(static_cast<double>(v) * gain), -ceiling, ceiling);
    }
  }
  return out;
}

TEST(Limiter, QuietStretchesPassAsFrameByFrame) {
  const float ceiling = static_cast<float>(std::pow(10.0, -1.0 / 20.0));
  struct Case {
    size_t channels;
    int32_t lookahead;
    int32_t release;
  };
  for (const Case& k : {Case{1, 220, 2205}, Case{2, 220, 2205}, Case{3, 7, 30}, Case{1, 1, 10}, Case{2, 2, 5}}) {
    SCOPED_TRACE(testing::Message() << k.channels << " channels, look-ahead " << k.lookahead);
    std::mt19937 random(k.channels * 1000 + static_cast<uint32_t>(k.lookahead));
    std::normal_distribution<float> normal(0.0f, 0.2f);
    const size_t frames = 30000;
    std::vector<float> in(frames * k.channels);
    for (float& v : in) v = std::clamp(normal(random), -0.88f, 0.88f);
    // Bursts over the ceiling (one of them long), single peaks closer than a
    // look-ahead and further apart, values just over the ceiling, and values
    // that are not numbers or not finite, which ask for nothing.
    for (size_t i = 5000 * k.channels; i < 5600 * k.channels; ++i) in[i] *= 3.0f;
    for (const size_t f : {100u, 150u, 9000u, 9003u, 12000u, 20000u}) in[f * k.channels] = 1.7f;
    in[15000 * k.channels] = std::nextafter(ceiling, 2.0f);
    in[16000 * k.channels] = ceiling;
    in[17000 * k.channels] = std::numeric_limits<float>::quiet_NaN();
    in[18000 * k.channels] = -std::numeric_limits<float>::infinity();
    in.back() = -1.5f;
    int64_t expectedLimited = 0;
    const std::vector<float> expected = FrameByFrame(in, k.channels, ceiling, k.lookahead, k.release, &expectedLimited);
    for (const bool inPlace : {false, true}) {
      TLimiter limiter(k.channels, ceiling, k.lookahead, k.release);
      std::vector<float> out = in;
      std::vector<float> separate(in.size());
      // In uneven pieces, as a writer asks.
      for (size_t first = 0, piece = 1; first < frames; piece = piece * 3 + 1) {
        const size_t n = std::min(piece, frames - first);
        const size_t at = first * k.channels;
        limiter.Process(inPlace ? out.data() + at : in.data() + at, inPlace ? out.data() + at : separate.data() + at,
                        n);
        first += n;
      }
      const std::vector<float>& got = inPlace ? out : separate;
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // NaNs compare by their bits.
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(expected[i])) << i << " in place " << inPlace;
      }
      EXPECT_EQ(limiter.limited(), expectedLimited);
    }
    EXPECT_GT(expectedLimited, 0);
  }
}

}  // namespace
