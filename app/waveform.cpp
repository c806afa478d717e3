#include "app/app.h"
#include "engine/state.h"
#include "platform/graphics.h"
#include "platform/system.h"

namespace {

// Sample i sits at x = i * step, formed in double and rounded once to single.
// (A running single-precision sum of step loses part of every addition once
// x is large against step: a 60 s source's band would end near x = 697.)
void DrawBand(const FloatSignal& signal, float step, float centre) {
  FillBand(signal.data(), signal.size(), step, 100.0f, centre);
}

}  // namespace

void DrawWaveformsUnpaused() {
  const FloatSignalRef input = InputSignal;
  const FloatSignalRef output = OutputSignal;
  // The input is drawn with the output's step so both share one time scale.
  const float step = 800.0f / static_cast<float>(output->size());
  DrawBand(*input, step, 200.0f);
  DrawBand(*output, step, 400.0f);
  SetColor(255, 0, 255);
  DrawText("Original", 50, 195);
  DrawText("Streched", 50, 395);
  SetColor(255, 255, 255);
}

void DrawWaveforms() {
  DrawWaveformsUnpaused();
  Delay(10);
}
