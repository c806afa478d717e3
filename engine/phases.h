// The random phases a job gives its bins, N/2 of them in bin order, as the
// single-precision values the kernel reads.
#pragma once

#include <cstddef>
#include <cstdint>

// A seeded job's: the values of TRandomStream(seed, stream) for `count` calls
// of Rnd(-pi, pi), each rounded to single precision, bit for bit. Drawn here
// in one pass, without the per-draw count of the shared source's Rnd (a
// contended counter that cost more than the draws), so they are not counted
// in RndDrawCount.
void SeededPhases(uint64_t seed, uint64_t stream, float* phi, size_t count);

// The same for kPhaseLanes consecutive streams at once, firstStream on:
// stream firstStream + l's values go to phi[l * count .. l * count + count).
// Several times cheaper per stream than one at a time; the same bits.
inline constexpr size_t kPhaseLanes = 8;
void SeededPhaseLanes(uint64_t seed, uint64_t firstStream, float* phi, size_t count);
