// SplitMix64 runs: a Weyl sequence of 64-bit counters through SplitMix64's
// mixer, many at once (the random phases of unseeded jobs, the writer's
// dither). Each value depends on its counter alone, so a run gives the same
// bits however it is cut into pieces, and the same bits as one value at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>

// SplitMix64's mixer (its output function) of one 64-bit value.
inline uint64_t SplitMix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Counter c's value for `key`: SplitMix(key + (c + 1) * golden ratio).
inline uint64_t SplitMixAt(uint64_t key, uint64_t c) { return SplitMix(key + (c + 1) * 0x9e3779b97f4a7c15ULL); }

// out[i] for i < count: counter (first + i / 2)'s value split in two 32-bit
// halves, the low one at even i and the high one at odd i, each as
// min(min + span * (half * 2^-32), top), in double.
void SplitMixUniform(uint64_t key, uint64_t first, double min, double span, double top, double* out, size_t count);

// out[i] for i < count: counter (first + i)'s value as the difference of its
// halves (low - high) times 2^-32: triangular over (-1, 1).
void SplitMixTriangular(uint64_t key, uint64_t first, double* out, size_t count);
