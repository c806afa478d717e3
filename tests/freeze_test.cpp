// One moment held: the moment's spectrum, steady however long it is taken,
// with fresh phases each window, the same frames again with the same seed.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <tuple>
#include <vector>

#include "engine/fft_transform.h"
#include "engine/freeze.h"
#include "engine/signal.h"
#include "engine/task.h"
#include "platform/system/system.h"

namespace {

constexpr int32_t kRate = 44100;

// 440 Hz for the first second, 1250 Hz for the next.
TFrameSourceRef TwoTones() {
  auto source = std::make_shared<FloatSignal>(2 * kRate);
  for (int32_t i = 0; i < 2 * kRate; ++i) {
    const double hertz = i < kRate ? 440.0 : 1250.0;
    source->Set(i, static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hertz * i / kRate)));
  }
  source->Freeze();
  return SignalFrames({source});
}

TStretchSettings Settings() {
  TStretchSettings settings;
  settings.kind = StretchKind::User;
  settings.SetShape(8.0f, 4096.0f);
  settings.seed = 3;
  settings.pauseMs = 0;
  return settings;
}

// The power of one frequency in frames [begin, end): the mean of its power
// in blocks of 2048 frames (each block's phases are its own).
double TonePower(const std::vector<float>& v, size_t begin, size_t end, double hertz) {
  const double w = 2.0 * std::numbers::pi * hertz / kRate, c = 2.0 * std::cos(w);
  double sum = 0;
  int blocks = 0;
  for (size_t block = begin; block + 2048 <= end; block += 2048, ++blocks) {
    double s1 = 0, s2 = 0;
    for (size_t i = block; i < block + 2048; ++i) {
      const double s0 = v[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    sum += s1 * s1 + s2 * s2 - c * s1 * s2;
  }
  return blocks > 0 ? sum / blocks : 0.0;
}

double Rms(const std::vector<float>& v, size_t begin, size_t end) {
  double sum = 0;
  for (size_t i = begin; i < end; ++i) sum += double(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(end - begin));
}

TEST(FrozenMoment, HoldsTheMomentsSpectrumWithFreshPhasesEachWindow) {
  if (!TTask::mutex) TTask::mutex = TMutex::Create();
  SetStdoutQuiet(true);
  SetFftPlanning(FftPlanning::Estimated);
  const TFrameSourceRef source = TwoTones();
  for (const auto& [moment, tone, other] :
       {std::tuple{kRate / 2, 440.0, 1250.0}, std::tuple{3 * kRate / 2, 1250.0, 440.0}}) {
    TFrozenMoment held(source, Settings(), moment);
    // Taken in pieces of odd lengths, as a player takes them.
    std::vector<float> frames;
    std::vector<float> piece(777);
    while (frames.size() < 3 * kRate) {
      held.Take(piece);
      frames.insert(frames.end(), piece.begin(), piece.end());
    }
    // Every half second: the moment's tone at a steady level, the other at
    // least 30 dB below it.
    std::vector<double> levels;
    for (size_t at = 0; at + kRate / 2 <= frames.size(); at += kRate / 2) {
      levels.push_back(Rms(frames, at, at + kRate / 2));
      EXPECT_GT(TonePower(frames, at, at + kRate / 2, tone), 1000.0 * TonePower(frames, at, at + kRate / 2, other))
          << "at frame " << at;
    }
    ASSERT_GE(levels.size(), 6u);
    // About the source's own level (0.5 peak).
    EXPECT_NEAR(levels[0], 0.5 / std::sqrt(2.0), 0.15);
    for (const double level : levels) EXPECT_NEAR(level, levels[0], 0.35 * levels[0]);
    // Fresh phases: no window repeats the one before.
    int same = 0;
    for (size_t i = 0; i < 2048; ++i) same += frames[4096 + i] == frames[4096 + 2048 + i];
    EXPECT_LT(same, 200);
    // Seeded: the same frames again.
    TFrozenMoment again(source, Settings(), moment);
    std::vector<float> repeat(frames.size());
    again.Take(repeat);
    EXPECT_TRUE(repeat == frames);
  }
}

}  // namespace
