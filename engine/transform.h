// The transform kernel: the engine's only sine, cosine, clamp and DFT.
//
// Contract of FourierTransform(signal, direction, re, im):
//  - N is WindowSize, read at each call; every array must hold N elements,
//    and signal must not overlap re or im.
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

inline double FastSin(double x) {
  // Round x/pi to the nearest integer, ties to even, without a branch: adding
  // 1.5 * 2^52 leaves the integer in the low bits of the mantissa.
  const double biased = x * 0.3183098861837907 + 6755399441055744.0;
  int64_t bits;
  std::memcpy(&bits, &biased, sizeof bits);
  const int32_t k = static_cast<int32_t>(static_cast<uint32_t>(bits));
  const double r = x - static_cast<double>(k) * 3.141592653589793;
  const double s = static_cast<double>(1 - 2 * (k & 1));
  const double r2 = r * r;
  return ((0.0073524681968701 * r2 - 0.1652891139701474) * r2 + 0.9996919862959676) * r * s;
}

// The offset is the double nearest 1.57079637, a little above pi/2.
inline double FastCos(double x) { return FastSin(1.57079637 - x); }

inline double ClampUnit(double x) {
  return 0.5 * (std::fabs(x + 1.0) - std::fabs(x - 1.0));
}

// The dispatched kernel: the vectorised kernel for the widest instruction set
// the processor runs (transform_fast-inl.h), bit for bit the same as the
// reference.
void FourierTransform(float* signal, int direction, float* re, float* im);

// The plain reference kernel, kept as the definition of the results.
void FourierTransformScalar(float* signal, int direction, float* re, float* im);

// Name of the instruction set the dispatched kernel uses ("AVX3", "AVX2", ...).
const char* FourierTransformTarget();
