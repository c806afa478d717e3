// Bands drawn from what is kept between frames give the very pixels of
// reading the whole signal every frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "app/waveform.h"
#include "engine/signal.h"
#include "fixtures/engine_setup.h"
#include "platform/display/graphics.h"

namespace {

std::vector<uint32_t> Frame() {
  const Framebuffer& f = BackBuffer();
  return std::vector<uint32_t>(f.pixels, f.pixels + kFrameWidth * kFrameHeight);
}

// Both bands as a frame that reads every value draws them.
std::vector<uint32_t> ReadWhole() {
  ClearFrame();
  const float step = 800.0f / static_cast<float>(OutputSignal->size());
  FillBand(InputSignal->data(), InputSignal->size(), step, 100.0f, 200.0f);
  FillBand(OutputSignal->data(), OutputSignal->size(), step, 100.0f, 400.0f);
  return Frame();
}

// The program's drawing, twice: the second frame comes from what the first
// one kept.
std::vector<uint32_t> Drawn() {
  ClearFrame();
  DrawWaveformsUnpaused();
  ClearFrame();
  DrawWaveformsUnpaused();
  return Frame();
}

void ExpectSamePixels(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i], b[i]) << "x " << i % kFrameWidth << " y " << i / kFrameWidth;
  }
}

std::vector<uint32_t> WithLabels(std::vector<uint32_t> (*bands)()) {
  bands();
  SetColor(255, 0, 255);
  DrawText("Original", 50, 195);
  DrawText("Streched", 50, 395);
  SetColor(255, 255, 255);
  return Frame();
}

class KeptBands : public testing::TestWithParam<int32_t> {};

// The input frozen as loading leaves it, the output tracked as jobs write
// it: zeros at first, then ranges written and marked, with values that leave
// the frame, sit on its edges or are not numbers.
TEST_P(KeptBands, GiveThePixelsOfReadingEverything) {
  const int32_t length = GetParam();
  EngineState state(4096, length, 4 * length + 1);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> value(-1.2f, 1.2f);
  for (int32_t i = 0; i < length; ++i) InputSignal->Set(i, value(gen));
  InputSignal->Set(0, 2.5f);
  InputSignal->Freeze();
  OutputSignal->TrackChanges();
  ExpectSamePixels(Drawn(), WithLabels(ReadWhole));

  const float specials[] = {3.0f, -3.0f, 1.0f, -1.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.99999994f};
  FloatSignal& out = *OutputSignal;
  std::uniform_int_distribution<int32_t> at(0, out.size() - 1);
  for (int round = 0; round < 4; ++round) {
    for (int job = 0; job < 3; ++job) {
      const int32_t first = at(gen);
      const int32_t n = std::min(out.size() - first, 1 + at(gen) % 9000);
      for (int32_t i = first; i < first + n; ++i) out.Set(i, value(gen));
      out.Set(first, specials[(round * 3 + job) % 7]);
      out.MarkChanged(first, n);
    }
    ExpectSamePixels(Drawn(), WithLabels(ReadWhole));
  }
}

// Fewer samples than columns, a few per column, thousands per column.
INSTANTIATE_TEST_SUITE_P(Lengths, KeptBands, testing::Values(50, 1000, 300000));

// A signal nobody said anything about is read whole every frame, so a write
// without a mark still shows.
TEST(KeptBands, AnUntrackedSignalIsReadEveryFrame) {
  EngineState state(4096, 1000, 4001);
  Drawn();
  OutputSignal->Set(2000, 0.9f);
  ExpectSamePixels(Drawn(), [] {
    ClearFrame();
    const float step = 800.0f / 4001.0f;
    FillBand(InputSignal->data(), InputSignal->size(), step, 100.0f, 200.0f);
    FillBand(OutputSignal->data(), OutputSignal->size(), step, 100.0f, 400.0f);
    SetColor(255, 0, 255);
    DrawText("Original", 50, 195);
    DrawText("Streched", 50, 395);
    SetColor(255, 255, 255);
    return Frame();
  }());
}

}  // namespace
