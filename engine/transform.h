// The transform kernel: the engine's only sine, cosine, clamp and DFT.
//
// Contract of FourierTransform(signal, direction, re, im, n):
//  - N is n; every array must hold N elements, and signal must not overlap
//    re or im.
//  - direction == 1: inverse. Reads re/im bins 0 .. N/2-1, overwrites signal:
//      signal[i] = (2/N) * sum_j (re[j] cos(2 pi i j/N) - im[j] sin(2 pi i j/N)).
//    The scale is 2/N for every bin, so bin 0 comes back doubled; there is no
//    Nyquist bin.
//  - any other direction: forward, unscaled, into the half spectrum:
//      re[j] = sum_i signal[i] cos(2 pi i j/N),
//      im[j] = direction * sum_i signal[i] sin(2 pi i j/N),  j < N/2,
//    and bins N/2 .. N-1 of re and im are set to 0.
//  - Each bin (forward) or sample (inverse) accumulates in single precision,
//    rounded after every term; angles and products are double. The results
//    are defined to the bit, and every implementation below gives the same
//    bits. Pure and reentrant: no state, no lock, no allocation.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

// The constants of FastSin and FastCos, shared with the vectorised kernel.
namespace fast_sin {
inline constexpr double kInvPi = 0.3183098861837907;
// 1.5 * 2^52: adding it leaves round(x/pi), ties to even, in the low bits of
// the mantissa.
inline constexpr double kRoundBias = 6755399441055744.0;
inline constexpr double kPi = 3.141592653589793;
// Coefficients of r, r^3 (subtracted) and r^5.
inline constexpr double kC1 = 0.9996919862959676;
inline constexpr double kC3 = 0.1652891139701474;
inline constexpr double kC5 = 0.0073524681968701;
// The double nearest 1.57079637, a little above pi/2.
inline constexpr double kCosOffset = 1.57079637;
}  // namespace fast_sin

inline double FastSin(double x) {
  using namespace fast_sin;
  // Round x/pi to the nearest integer without a branch.
  const double biased = x * kInvPi + kRoundBias;
  int64_t bits;
  std::memcpy(&bits, &biased, sizeof bits);
  const int32_t k = static_cast<int32_t>(static_cast<uint32_t>(bits));
  const double r = x - static_cast<double>(k) * kPi;
  const double s = static_cast<double>(1 - 2 * (k & 1));
  const double r2 = r * r;
  return ((kC5 * r2 - kC3) * r2 + kC1) * r * s;
}

inline double FastCos(double x) { return FastSin(fast_sin::kCosOffset - x); }

inline double ClampUnit(double x) {
  return 0.5 * (std::fabs(x + 1.0) - std::fabs(x - 1.0));
}

// The dispatched kernel: the vectorised kernel for the widest instruction set
// the processor runs (transform_fast-inl.h), bit for bit the same as the
// reference.
void FourierTransform(float* signal, int direction, float* re, float* im, int32_t n);

// The plain reference kernel, kept as the definition of the results.
void FourierTransformScalar(float* signal, int direction, float* re, float* im, int32_t n);

// Name of the instruction set the dispatched kernel uses ("AVX3", "AVX2", ...).
const char* FourierTransformTarget();

// Bins 0 .. count-1 keep their magnitudes and take the phases phi: with
// m = float(sqrt(double(re*re + im*im))) (the sum in single precision),
//   im[i] = float(m * FastSin(phi[i])),  re[i] = float(m * FastCos(phi[i])),
// bit for bit, vectorised for the processor like the transform.
void PhaseBins(float* re, float* im, const float* phi, int32_t count);

// frame[i] = float(weight[i] * double(frame[i])), vectorised, the same bits.
void WeighFrame(float* frame, const double* weight, int32_t count);

// One frame added into a running sum and the result clamped to [-1, 1]:
//   v = float(factor[i] * double(frame[i] + sum[i])),  sum[i] = float(ClampUnit(v)),
// vectorised, the same bits as that plain loop.
void AddFrame(float* sum, const float* frame, const double* factor, int32_t count);
