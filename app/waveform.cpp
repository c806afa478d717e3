#include "app/waveform.h"

#include <algorithm>
#include <cmath>

#include "app/output.h"
#include "app/session.h"
#include "app/state.h"
#include "platform/display/graphics.h"
#include "platform/system/system.h"

namespace {

// Sample i sits at x = i * step, formed in double and rounded once to single.
// (A running single-precision sum of step loses part of every addition once
// x is large against step: a 60 s source's band would end near x = 697.)
//
// A signal that no longer changes (the loaded input), or whose writers say
// where they wrote (the output while jobs run), is drawn from a BandImage:
// read once, then only where it changed, and the output's untouched columns
// are drawn as the zeros they hold without reading them. Anything else is
// read whole every frame.
struct BandCache {
  FloatSignalRef signal;
  BandImage image;
};

void DrawBand(const FloatSignalRef& signal, float step, float centre, BandCache& cache, float kScale = 100.0f) {
  const bool keep = (signal->frozen() || signal->tracked()) && std::isfinite(step) && step > 0.0f;
  if (!keep) {
    cache.signal.reset();
    FillBand(signal->data(), signal->size(), step, kScale, centre);
    return;
  }
  const auto invalidate = [&](int32_t first, int32_t n) { cache.image.Invalidate(first, n); };
  if (cache.signal != signal || !cache.image.Matches(signal->size(), step, kScale, centre)) {
    cache.signal = signal;
    cache.image.Reset(signal->size(), step, kScale, centre);
    if (signal->frozen()) invalidate(0, signal->size());
    // A tracked signal was all zeros when made; each block written since is
    // marked, unless an earlier reader took the marks.
    if (signal->tracked()) {
      cache.image.SetAllZero();
      if (!signal->TakeChanges(invalidate)) invalidate(0, signal->size());
    }
  } else if (signal->tracked()) {
    signal->TakeChanges(invalidate);
  }
  cache.image.Refresh(signal->data());
  cache.image.Draw();
}

BandCache inputCache, outputCache;

// A band from a peak table, for a sound too long to hold: in each column,
// 2 pixels wide as a sample's rectangle is, every row from its frames' least
// value to their greatest (what the samples themselves draw where a column
// holds many of them). Frame i is at x = i * step, as in DrawBand.
void DrawPeaks(const TPeakTable& table, float step, float centre, float scale = 100.0f) {
  if (!(step > 0.0f) || !std::isfinite(step)) return;
  const int64_t length = table.length();
  const double perColumn = 1.0 / static_cast<double>(step);
  const auto row = [&](float v) {
    const double y = static_cast<double>(v) * scale + centre;
    return static_cast<float>(std::trunc(std::clamp(y, 0.0, 599.0)));
  };
  for (int column = 0; column < 800; ++column) {
    const auto first = static_cast<int64_t>(std::ceil(column * perColumn));
    const int64_t end = std::min(length, static_cast<int64_t>(std::ceil((column + 1) * perColumn)));
    if (first >= length) break;
    if (end <= first) continue;
    const auto [low, high] = table.Range(first, end);
    const float top = row(std::isnan(low) ? 0.0f : low), bottom = row(std::isnan(high) ? 0.0f : high);
    FillRect(static_cast<float>(column), top, 2, bottom - top + 1);
  }
}

}  // namespace

void DrawWaveformsUnpaused() {
  const FloatSignalRef input = InputSignal;
  const FloatSignalRef output = OutputSignal;
  // A window waiting for a sound (its file could not be loaded) shows the
  // labels alone.
  if (!input || !output) {
    SetColor(255, 0, 255);
    DrawText("Original", 50, 195);
    DrawText("Streched", 50, 395);
    SetColor(255, 255, 255);
    return;
  }
  // The input is drawn with the output's step so both share one time scale.
  const float step = 800.0f / static_cast<float>(OutputLength());
  if (SourcePeaks) {
    DrawPeaks(SourcePeaks->peaks(), step, 200.0f);
  } else {
    DrawBand(input, step, 200.0f, inputCache);
  }
  // The user's sound keeps its level, so full scale is 1 where the input's is
  // 0.8: drawn at 80 pixels, both bands share one height scale.
  const float outputScale = StretchedIsUsers() ? 80.0f : 100.0f;
  if (OutputPeaks) {
    DrawPeaks(OutputPeaks->peaks(), step, 400.0f, outputScale);
  } else {
    DrawBand(output, step, 400.0f, outputCache, outputScale);
  }
  SetColor(255, 0, 255);
  DrawText("Original", 50, 195);
  DrawText("Streched", 50, 395);
  SetColor(255, 255, 255);
}

void DrawWaveforms() {
  DrawWaveformsUnpaused();
  Delay(10);
}
