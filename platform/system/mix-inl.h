// The SplitMix64 runs of mix.h, compiled once per instruction set by
// foreach_target.h from mix.cpp: plain loops over independent counters that
// the compiler vectorises for each target (64-bit multiplies included), with
// the same integer and double operations as one value at a time.

#if defined(PLATFORM_SYSTEM_MIX_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef PLATFORM_SYSTEM_MIX_INL_H_
#undef PLATFORM_SYSTEM_MIX_INL_H_
#else
#define PLATFORM_SYSTEM_MIX_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"
#include "platform/system/mix.h"

HWY_BEFORE_NAMESPACE();
namespace mix {
namespace HWY_NAMESPACE {

// Values per pass: small enough for the stack, long enough for any vector.
constexpr size_t kBlock = 256;

HWY_INLINE void Values(uint64_t key, uint64_t first, uint64_t* z, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint64_t v = key + (first + i + 1) * 0x9e3779b97f4a7c15ULL;
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
    z[i] = v ^ (v >> 31);
  }
}

HWY_NOINLINE void Uniform(uint64_t key, uint64_t first, double min, double span, double top, double* out,
                          size_t count) {
  alignas(64) uint64_t z[kBlock];
  alignas(64) uint32_t halves[2 * kBlock];
  for (size_t done = 0; done < count;) {
    const size_t values = std::min(kBlock, (count - done + 1) / 2);
    Values(key, first + done / 2, z, values);
    for (size_t i = 0; i < values; ++i) {
      halves[2 * i] = static_cast<uint32_t>(z[i]);
      halves[2 * i + 1] = static_cast<uint32_t>(z[i] >> 32);
    }
    const size_t n = std::min(2 * values, count - done);
    double* to = out + done;
    for (size_t i = 0; i < n; ++i) {
      const double v = min + span * (static_cast<double>(halves[i]) * 0x1.0p-32);
      to[i] = v < top ? v : top;
    }
    done += n;
  }
}

HWY_NOINLINE void Triangular(uint64_t key, uint64_t first, double* out, size_t count) {
  alignas(64) uint64_t z[kBlock];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kBlock, count - done);
    Values(key, first + done, z, n);
    double* to = out + done;
    for (size_t i = 0; i < n; ++i) {
      const int64_t difference = static_cast<int64_t>(z[i] & 0xFFFFFFFFu) - static_cast<int64_t>(z[i] >> 32);
      to[i] = static_cast<double>(difference) * 0x1.0p-32;
    }
    done += n;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace mix
HWY_AFTER_NAMESPACE();

#endif  // PLATFORM_SYSTEM_MIX_INL_H_
