// SplitMix64 runs in one vectorised pass: the values of one counter at a
// time, bit for bit, however the run is cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/system/mix.h"

namespace {

TEST(SplitMix, RunsGiveEachCountersValue) {
  // SplitMix64's first output from state 0, as its authors give it.
  EXPECT_EQ(SplitMixAt(0, 0), 0xe220a8397b1dcdafULL);
  const double min = -3.141592653589793, max = 3.141592653589793;
  const double top = std::nextafter(max, min);
  // Lengths below, at and beyond the kernel's blocks, odd and even, from
  // counters near zero and near the top of 64 bits.
  for (const uint64_t key : {uint64_t{0}, uint64_t{0x0123456789abcdef}, ~uint64_t{0}}) {
    for (const uint64_t first : {uint64_t{0}, uint64_t{1}, uint64_t{999}, ~uint64_t{0} - 700}) {
      for (const size_t count : {size_t{1}, size_t{2}, size_t{7}, size_t{255}, size_t{512}, size_t{513}, size_t{1500}}) {
        SCOPED_TRACE(testing::Message() << key << " " << first << " " << count);
        std::vector<double> triangular(count), uniform(count);
        SplitMixTriangular(key, first, triangular.data(), count);
        SplitMixUniform(key, first, min, max - min, top, uniform.data(), count);
        for (size_t i = 0; i < count; ++i) {
          const uint64_t z = SplitMixAt(key, first + i);
          const double t = static_cast<double>(static_cast<int64_t>(z & 0xFFFFFFFFu) - static_cast<int64_t>(z >> 32)) *
                           0x1.0p-32;
          ASSERT_EQ(std::bit_cast<uint64_t>(triangular[i]), std::bit_cast<uint64_t>(t)) << i;
          const uint64_t pair = SplitMixAt(key, first + i / 2);
          const auto half = static_cast<uint32_t>(i % 2 == 0 ? pair : pair >> 32);
          const double u = std::min(min + (max - min) * (static_cast<double>(half) * 0x1.0p-32), top);
          ASSERT_EQ(std::bit_cast<uint64_t>(uniform[i]), std::bit_cast<uint64_t>(u)) << i;
          ASSERT_GT(triangular[i], -1.0);
          ASSERT_LT(triangular[i], 1.0);
          ASSERT_GE(uniform[i], min);
          ASSERT_LT(uniform[i], max);
        }
      }
    }
  }
  // A run cut in two gives the run whole (the second piece from an odd
  // counter).
  std::vector<double> whole(1001), cut(1001);
  SplitMixTriangular(42, 5, whole.data(), whole.size());
  SplitMixTriangular(42, 5, cut.data(), 333);
  SplitMixTriangular(42, 5 + 333, cut.data() + 333, cut.size() - 333);
  EXPECT_EQ(whole, cut);
}

}  // namespace
