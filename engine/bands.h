// Several window sizes at once: the user's spectrum split into bands, each
// stretched with a window of its own (long for the bass, which needs its
// frequency resolution; short for the treble, whose attacks a long window
// smears), and the bands summed into the one output.
//
// Band 0 takes the stretch's window; each band above it half the window of
// the one below, as long as that is at least kSmallestBandWindow (a window
// too small for another band leaves the stretch with fewer bands).
//
// Where the bands meet: band b (b >= 1) holds everything from its edge
//   E_b = kEdgeBins * rate / window_b
// up (below the next band's part), the frequency at which its window still
// holds kEdgeBins bins under the edge, so that two partials a thirty-second
// of their frequency apart (about half a semitone) still fall on bins of
// their own. Below E_b the band gives way to the one beneath over the
// octave [E_b / 2, E_b]: as the frequency rises through it by x octaves
// (0 to 1), band b's power weight goes as sin^2(pi/2 x) and band b - 1's
// as cos^2(pi/2 x). Each window halves, so each edge is an octave above the
// last and the slopes never overlap: at every frequency the power weights
// add to one. At 44.1 kHz with -w 32768 and six bands the edges are 86,
// 172, 345, 689 and 1378 Hz; the bass below 43 Hz is stretched with the
// 32768-sample window alone, the treble above 1378 Hz with 1024 samples.
//
// The weights multiply the bins' magnitudes as their square roots: the
// bands' phases are drawn apart, so their sounds add in power, and a flat
// spectrum stays flat.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/settings.h"

inline constexpr int32_t kMaxBands = 9;
inline constexpr int32_t kSmallestBandWindow = 256;
inline constexpr double kEdgeBins = 32.0;

// The window of each band in use, lowest band first: the stretch's window
// alone for one band and for the demo's sound.
std::vector<int32_t> BandWindows(const TStretchSettings& settings);

// Where band `band` (of the windows given) is fully in from: E_b above, 0
// for band 0.
double BandEdgeHz(const std::vector<int32_t>& windows, size_t band, int32_t rate);

// The magnitude weight of band `band` for bins 0 .. window/2 - 1 of its own
// window: the square root of its power weight at each bin's frequency.
std::vector<float> BandBinWeights(const std::vector<int32_t>& windows, size_t band, int32_t rate);

// Job `index` of band `band`'s own random stream, apart from every other
// band's: band 0's streams are its jobs' numbers, as a stretch of one band's.
inline uint64_t BandStream(int32_t band, int64_t index) {
  return (static_cast<uint64_t>(band) << 48) | static_cast<uint64_t>(index);
}
