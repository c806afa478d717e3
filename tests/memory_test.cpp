#include "platform/system/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kMiB = size_t{1} << 20;

bool AllZero(const unsigned char* p, size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// Sizes on both sides of the point where blocks get their own mapping: each
// is zeroed, writable to its last byte, freed, and zeroed again when made
// anew after being dirtied.
TEST(AllocateZeroed, ZeroedWritableAndZeroedAgainAfterReuse) {
  for (const size_t bytes : {size_t{0}, size_t{1}, size_t{4096}, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 9 * kMiB + 3}) {
    SCOPED_TRACE(bytes);
    for (int round = 0; round < 2; ++round) {
      auto* p = static_cast<unsigned char*>(AllocateZeroed(bytes));
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(AllZero(p, bytes));
#if defined(__linux__)
      if (bytes >= 2 * kMiB) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * kMiB), 0u);
      }
#endif
      std::memset(p, 0xA5, bytes);
      if (bytes > 0) {
        EXPECT_EQ(p[bytes - 1], 0xA5);
      }
      FreeZeroed(p, bytes);
    }
  }
  FreeZeroed(nullptr, 4 * kMiB);
}

TEST(AllocateZeroed, AnImpossibleSizeIsRefused) {
  EXPECT_EQ(AllocateZeroed(SIZE_MAX), nullptr);
  EXPECT_EQ(AllocateZeroed(SIZE_MAX - kMiB), nullptr);
  EXPECT_EQ(AllocateZeroed(SIZE_MAX / 2), nullptr);
}

}  // namespace
