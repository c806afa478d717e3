/*
 * Turns the settings into a list of window sizes, then derives each band's edge and per-bin gains
 * from that list and the rate alone. Neighbouring bands' gains match only if computed from the
 * same list and rate.
 */
#include "engine/bands.h"

#include <algorithm>
#include <cmath>

namespace {

// How far (0 to 1) `hz` has risen through the octave below `edge`.
double Through(double hz, double edge) {
  if (hz <= 0.0) return 0.0;
  // With an edge of 1500 Hz, 750 Hz gives 0, about 1061 Hz gives 0.5 and 1500 Hz gives 1.
  return std::clamp(std::log2(hz / (0.5 * edge)), 0.0, 1.0);
}

}  // namespace

std::vector<int32_t> BandWindows(const TStretchSettings& settings) {
  std::vector<int32_t> windows{settings.window};
  if (settings.kind != StretchKind::User) return windows;
  const int32_t bands = std::clamp(settings.bands, 1, kMaxBands);
  // A window of 2048 with nine bands asked for stops at 2048, 1024, 512, 256, since 128 is too
  // small.
  while (static_cast<int32_t>(windows.size()) < bands && windows.back() / 2 >= kSmallestBandWindow) {
    windows.push_back(windows.back() / 2);
  }
  return windows;
}

double BandEdgeHz(const std::vector<int32_t>& windows, size_t band, int32_t rate) {
  if (band == 0 || band >= windows.size()) return 0.0;
  return kEdgeBins * static_cast<double>(rate) / static_cast<double>(windows[band]);
}

std::vector<float> BandBinWeights(const std::vector<int32_t>& windows, size_t band, int32_t rate) {
  const int32_t n = windows[band];
  // A window below 2 yields no weights, so the loop never uses binHz.
  std::vector<float> weights(static_cast<size_t>(std::max(n / 2, 0)));
  const double binHz = static_cast<double>(rate) / static_cast<double>(n);
  const double pi = 3.141592653589793;
  for (size_t k = 0; k < weights.size(); ++k) {
    const double hz = static_cast<double>(k) * binHz;
    double weight = 1.0;
    // Rising out of the band below, then giving way to the band above.
    if (band > 0) weight *= std::sin(0.5 * pi * Through(hz, BandEdgeHz(windows, band, rate)));
    // Uses the same edge as the upper band's sine, so the two squares sum to one at any shared
    // frequency.
    if (band + 1 < windows.size()) weight *= std::cos(0.5 * pi * Through(hz, BandEdgeHz(windows, band + 1, rate)));
    weights[k] = static_cast<float>(weight);
  }
  return weights;
}
