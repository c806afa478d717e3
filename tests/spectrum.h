// Spectra for the sound tests, worked out apart from the program's own
// transforms: a plain radix-2 FFT in double and a long-term power spectrum.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

namespace test_spectrum {

// In place, radix 2; `inverse` without the 1/n.
inline void Fft(std::vector<std::complex<double>>& a, bool inverse = false) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double turn = (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step = std::polar(1.0, turn);
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1.0;
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// The long-term power spectrum: Hann-windowed blocks of `size`, half
// overlapping, their powers summed; bin k is k * rate / size hertz.
inline std::vector<double> Spectrum(const std::vector<float>& v, size_t size) {
  std::vector<double> power(size / 2, 0.0);
  std::vector<std::complex<double>> block(size);
  for (size_t first = 0; first + size <= v.size(); first += size / 2) {
    for (size_t i = 0; i < size; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(size));
      block[i] = w * v[first + i];
    }
    Fft(block);
    for (size_t k = 0; k < size / 2; ++k) power[k] += std::norm(block[k]);
  }
  return power;
}

}  // namespace test_spectrum
