// Runtime choice of the SplitMix64 runs' kernel (mix-inl.h).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/system/mix-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "platform/system/mix-inl.h"

#if HWY_ONCE

#include "platform/system/mix.h"

namespace mix {
HWY_EXPORT(Uniform);
HWY_EXPORT(Triangular);
}  // namespace mix

void SplitMixUniform(uint64_t key, uint64_t first, double min, double span, double top, double* out, size_t count) {
  HWY_DYNAMIC_DISPATCH(mix::Uniform)(key, first, min, span, top, out, count);
}

void SplitMixTriangular(uint64_t key, uint64_t first, double* out, size_t count) {
  HWY_DYNAMIC_DISPATCH(mix::Triangular)(key, first, out, count);
}

#endif  // HWY_ONCE
