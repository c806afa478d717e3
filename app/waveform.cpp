#include "app/app.h"
#include "engine/state.h"
#include "platform/graphics.h"
#include "platform/system.h"

namespace {

// x advances by a running single-precision sum, as the bands have always
// been laid out; it drifts a little from i * step on long signals.
void DrawBand(const FloatSignal& signal, float step, float centre) {
  float x = 0.0f;
  const int32_t n = signal.size();
  for (int32_t i = 0; i < n; ++i) {
    FillRect(x, signal.Get(i) * 100.0f + centre, 2.0f, 1.0f);
    x = x + step;
  }
}

}  // namespace

void DrawWaveforms() {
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
  Delay(10);
}
