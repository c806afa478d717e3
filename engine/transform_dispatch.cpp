// Runtime choice of the transform: the vectorised kernel in
// transform_fast-inl.h compiled for every instruction set Highway targets
// here, the best one the processor runs picked at the first call.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/transform_fast-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "engine/transform_fast-inl.h"

#if HWY_ONCE

#include "engine/transform.h"

namespace transform {
HWY_EXPORT(Transform);
HWY_EXPORT(TargetName);
HWY_EXPORT(PhaseBins);
HWY_EXPORT(WeighFrame);
HWY_EXPORT(AddFrame);
}  // namespace transform

void FourierTransform(float* signal, int direction, float* re, float* im, int32_t n) {
  // The vector code forms 2j in double, which equals the single-precision 2j
  // only below 2^24; no real window comes near that.
  if (n >= (1 << 24)) {
    FourierTransformScalar(signal, direction, re, im, n);
    return;
  }
  HWY_DYNAMIC_DISPATCH(transform::Transform)(signal, direction, re, im, n);
}

void PhaseBins(float* re, float* im, const float* phi, int32_t count) {
  HWY_DYNAMIC_DISPATCH(transform::PhaseBins)(re, im, phi, count);
}

void WeighFrame(float* frame, const double* weight, int32_t count) {
  HWY_DYNAMIC_DISPATCH(transform::WeighFrame)(frame, weight, count);
}

void AddFrame(float* sum, const float* frame, const double* factor, int32_t count) {
  HWY_DYNAMIC_DISPATCH(transform::AddFrame)(sum, frame, factor, count);
}

const char* FourierTransformTarget() { return HWY_DYNAMIC_DISPATCH(transform::TargetName)(); }

#endif  // HWY_ONCE
