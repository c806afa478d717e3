// Runtime choice of the seeded draws' kernel (phases-inl.h).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/phases-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "engine/phases-inl.h"

#if HWY_ONCE

#include <cmath>
#include <random>

#include "engine/phases.h"

namespace phases {
HWY_EXPORT(Phases);
}  // namespace phases

void SeededPhaseLanes(uint64_t seed, uint64_t firstStream, float* phi, size_t count) {
  HWY_DYNAMIC_DISPATCH(phases::Phases)(seed, firstStream, phi, count);
}

void SeededPhases(uint64_t seed, uint64_t stream, float* phi, size_t count) {
  // TRandomStream's generator and seeding: all 128 bits of seed and stream
  // through seed_seq into the standard 64-bit Mersenne twister.
  std::seed_seq mix{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(stream),
                    static_cast<uint32_t>(stream >> 32)};
  std::mt19937_64 engine(mix);
  // Its Rnd(min, max): 53 random bits as u in [0, 1), min + (max - min) * u,
  // kept below max.
  constexpr double kMin = -3.141592653589793;
  constexpr double kMax = 3.141592653589793;
  const double below = std::nextafter(kMax, kMin);
  for (size_t i = 0; i < count; ++i) {
    const double u = static_cast<double>(engine() >> 11) * 0x1.0p-53;
    double v = kMin + (kMax - kMin) * u;
    if (v >= kMax) v = below;
    phi[i] = static_cast<float>(v);
  }
}

#endif  // HWY_ONCE
