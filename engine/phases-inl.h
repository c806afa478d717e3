// The seeded phase draws of kPhaseLanes jobs at once, compiled once per
// instruction set by foreach_target.h from phases.cpp. The standard's
// seed_seq and 64-bit Mersenne twister run step by step as written, each
// step on every lane (one job's stream per lane): the loops over the lanes
// are plain integer code the compiler vectorises for the target, and the
// conversion to phases uses Highway, with the same double operations as the
// single-stream code.

#if defined(ENGINE_PHASES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ENGINE_PHASES_INL_H_
#undef ENGINE_PHASES_INL_H_
#else
#define ENGINE_PHASES_INL_H_
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/phases.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace phases {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

constexpr size_t kL = kPhaseLanes;

// seed_seq{v0, v1, v2, v3}.generate() of 624 words, every lane its own v.
HWY_NOINLINE void GenerateSeeds(const uint32_t (&v)[4][kL], uint32_t (&b)[624][kL]) {
  constexpr size_t n = 624, s = 4, t = 11, p = (n - t) / 2, q = p + t, m = n;
  for (size_t k = 0; k < n; ++k) {
    for (size_t l = 0; l < kL; ++l) b[k][l] = 0x8b8b8b8bu;
  }
  for (size_t l = 0; l < kL; ++l) {
    const uint32_t r1 = 1371501266u;
    b[p][l] += r1;
    b[q][l] += r1 + static_cast<uint32_t>(s);
    b[0][l] = r1 + static_cast<uint32_t>(s);
  }
  for (size_t k = 1; k < m; ++k) {
    const size_t kn = k % n, kpn = (k + p) % n, kqn = (k + q) % n, prev = (k - 1) % n;
    for (size_t l = 0; l < kL; ++l) {
      const uint32_t arg = b[kn][l] ^ b[kpn][l] ^ b[prev][l];
      const uint32_t r1 = 1664525u * (arg ^ (arg >> 27));
      const uint32_t r2 = r1 + static_cast<uint32_t>(kn) + (k <= s ? v[k - 1][l] : 0u);
      b[kpn][l] += r1;
      b[kqn][l] += r2;
      b[kn][l] = r2;
    }
  }
  for (size_t k = m; k < m + n; ++k) {
    const size_t kn = k % n, kpn = (k + p) % n, kqn = (k + q) % n, prev = (k - 1) % n;
    for (size_t l = 0; l < kL; ++l) {
      const uint32_t arg = b[kn][l] + b[kpn][l] + b[prev][l];
      const uint32_t r3 = 1566083941u * (arg ^ (arg >> 27));
      const uint32_t r4 = r3 - static_cast<uint32_t>(kn);
      b[kpn][l] ^= r3;
      b[kqn][l] ^= r4;
      b[kn][l] = r4;
    }
  }
}

constexpr size_t kN = 312, kM = 156;
constexpr uint64_t kA = 0xb5026f5aa96619e9ULL;
constexpr uint64_t kUpper = ~uint64_t{0} << 31;
constexpr uint64_t kLower = ~kUpper;

// One twist of every lane's state, in the standard's order.
HWY_INLINE void Twist(uint64_t (&x)[kN][kL]) {
  const auto step = [&x](size_t k, size_t next, size_t far) {
    for (size_t l = 0; l < kL; ++l) {
      const uint64_t y = (x[k][l] & kUpper) | (x[next][l] & kLower);
      x[k][l] = x[far][l] ^ (y >> 1) ^ ((0 - (y & 1)) & kA);
    }
  };
  for (size_t k = 0; k < kN - kM; ++k) step(k, k + 1, k + kM);
  for (size_t k = kN - kM; k < kN - 1; ++k) step(k, k + 1, k + kM - kN);
  step(kN - 1, 0, kM - 1);
}

HWY_NOINLINE void Phases(uint64_t seed, uint64_t firstStream, float* HWY_RESTRICT phi, size_t count) {
  uint32_t v[4][kL];
  for (size_t l = 0; l < kL; ++l) {
    const uint64_t stream = firstStream + l;
    v[0][l] = static_cast<uint32_t>(seed);
    v[1][l] = static_cast<uint32_t>(seed >> 32);
    v[2][l] = static_cast<uint32_t>(stream);
    v[3][l] = static_cast<uint32_t>(stream >> 32);
  }
  alignas(64) uint32_t b[624][kL];
  GenerateSeeds(v, b);
  alignas(64) uint64_t x[kN][kL];
  for (size_t i = 0; i < kN; ++i) {
    for (size_t l = 0; l < kL; ++l) x[i][l] = b[2 * i][l] | (static_cast<uint64_t>(b[2 * i + 1][l]) << 32);
  }
  // The standard's guard against an all-zero state.
  for (size_t l = 0; l < kL; ++l) {
    bool zero = (x[0][l] & kUpper) == 0;
    for (size_t i = 1; zero && i < kN; ++i) zero = x[i][l] == 0;
    if (zero) x[0][l] = uint64_t{1} << 63;
  }

  const hn::CappedTag<uint64_t, kL> du;
  const hn::Rebind<double, decltype(du)> dd;
  const hn::Rebind<int64_t, decltype(du)> di;
  const hn::Rebind<float, decltype(du)> df;
  const size_t lanes = hn::Lanes(du);
  constexpr double kMin = -3.141592653589793;
  constexpr double kMax = 3.141592653589793;
  const auto min = hn::Set(dd, kMin);
  const auto span = hn::Set(dd, kMax - kMin);
  const auto max = hn::Set(dd, kMax);
  const auto below = hn::Set(dd, std::nextafter(kMax, kMin));
  const auto scale = hn::Set(dd, 0x1.0p-53);
  alignas(64) uint64_t z[kL];
  alignas(64) float out[kL];
  size_t at = kN;
  for (size_t i = 0; i < count; ++i) {
    if (at == kN) {
      Twist(x);
      at = 0;
    }
    for (size_t l = 0; l < kL; ++l) {
      uint64_t w = x[at][l];
      w ^= (w >> 29) & 0x5555555555555555ULL;
      w ^= (w << 17) & 0x71d67fffeda60000ULL;
      w ^= (w << 37) & 0xfff7eee000000000ULL;
      w ^= w >> 43;
      z[l] = w >> 11;
    }
    ++at;
    // min + (max - min) * u, u = 53 bits * 2^-53, kept below max.
    for (size_t l = 0; l < kL; l += lanes) {
      const auto u = hn::Mul(hn::ConvertTo(dd, hn::BitCast(di, hn::Load(du, z + l))), scale);
      auto value = hn::Add(min, hn::Mul(span, u));
      value = hn::IfThenElse(hn::Ge(value, max), below, value);
      hn::Store(hn::DemoteTo(df, value), df, out + l);
    }
    for (size_t l = 0; l < kL; ++l) phi[l * count + i] = out[l];
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace phases
HWY_AFTER_NAMESPACE();

#endif  // ENGINE_PHASES_INL_H_
