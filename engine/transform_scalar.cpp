/*
 * Computes Fourier sums directly, in time quadratic in n, between n real samples and their first n
 * / 2 frequency bins, with one entry point choosing the direction.
 */
#include "engine/transform.h"

namespace {

void ForwardScalar(const float* signal, float direction, float* re, float* im, int32_t n) {
  // Clears all n entries though only the first n / 2 are filled below, so both arrays need room
  // for n floats.
  for (int32_t j = 0; j < n; ++j) {
    re[j] = 0.0f;
    im[j] = 0.0f;
  }
  if (n <= 1) return;
  const double invN = 1.0 / n;
  const int32_t half = n / 2;
  for (int32_t i = 0; i < n; ++i) {
    // With n = 8 and i = 2, b is pi / 4, so bin j = 1 gets theta = pi / 2.
    const double b = (static_cast<double>(i) * 3.141592653589793) * invN;
    const float x = signal[i];
    const double dx = static_cast<double>(direction * x);
    for (int32_t j = 0; j < half; ++j) {
      // The angle is rounded to single precision before use.
      const double theta = static_cast<float>(static_cast<double>(2.0f * static_cast<float>(j)) * b);
      im[j] = static_cast<float>(im[j] + FastSin(theta) * dx);
      re[j] = static_cast<float>(re[j] + FastCos(theta) * x);
    }
  }
}

void InverseScalar(float* signal, const float* re, const float* im, int32_t n) {
  for (int32_t i = 0; i < n; ++i) signal[i] = 0.0f;
  if (n <= 0) return;
  const float scale = 2.0f / static_cast<float>(n);
  const double invN = 1.0 / n;
  const int32_t half = n / 2;
  for (int32_t i = 0; i < n; ++i) {
    const double b = (static_cast<double>(i) * 3.141592653589793) * invN;
    float a = signal[i];
    if (n != 1) {
      for (int32_t j = 0; j < half; ++j) {
        const double theta = static_cast<float>(static_cast<double>(2.0f * static_cast<float>(j)) * b);
        // Subtracting the sine term matches the im that a forward run with direction -1 produces.
        a = static_cast<float>(a - im[j] * FastSin(theta) + re[j] * FastCos(theta));
      }
    }
    signal[i] = a * scale;
  }
}

}  // namespace

void FourierTransformScalar(float* signal, int direction, float* re, float* im, int32_t n) {
  // Any value but 1 runs forward, and its size as well as its sign multiplies im.
  if (direction == 1) {
    InverseScalar(signal, re, im, n);
  } else {
    ForwardScalar(signal, static_cast<float>(direction), re, im, n);
  }
}
