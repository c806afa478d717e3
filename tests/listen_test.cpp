// Pieces of a sound to play from anywhere, and loops whose join is no louder
// a step than the sound's own.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <vector>

#include "app/listen.h"
#include "engine/sink.h"
#include "engine/stretch.h"

namespace {

// A tone whose period is no whole number of frames, so a plain loop of any
// range jumps at its join; stereo with the right channel a different tone.
TAudioSampleRef Tone(int32_t frames, int channels) {
  TAudioSampleRef sample = TAudioSample::Create(frames, 44100, channels == 2 ? kFormatStereo16 : kFormatMono16);
  auto* out = static_cast<int16_t*>(sample->samples);
  for (int32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double hertz = c == 0 ? 441.7 : 903.1;
      out[i * channels + c] = static_cast<int16_t>(std::lrint(20000.0 * std::sin(2.0 * std::numbers::pi * hertz * i / 44100.0)));
    }
  }
  return sample;
}

int Value(const TAudioSample& s, int64_t frame, int channel) {
  return static_cast<const int16_t*>(s.samples)[frame * ChannelCount(s.format) + channel];
}

// The largest step between neighbouring frames, the loop's join included.
int LargestStep(const TAudioSample& s, int channel, bool wrap) {
  int step = 0;
  for (int32_t i = 1; i < s.length; ++i) step = std::max(step, std::abs(Value(s, i, channel) - Value(s, i - 1, channel)));
  if (wrap) step = std::max(step, std::abs(Value(s, 0, channel) - Value(s, s.length - 1, channel)));
  return step;
}

TEST(SamplePiece, CopiesTheFramesFromThatMomentOn) {
  for (const int channels : {1, 2}) {
    const TAudioSampleRef whole = Tone(5000, channels);
    const TAudioSampleRef piece = SamplePiece(*whole, 1234, 100000);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->length, 5000 - 1234);
    EXPECT_EQ(ChannelCount(piece->format), channels);
    for (int64_t i = 0; i < piece->length; ++i) {
      for (int c = 0; c < channels; ++c) ASSERT_EQ(Value(*piece, i, c), Value(*whole, 1234 + i, c)) << i;
    }
    // Nothing left past the end.
    EXPECT_FALSE(SamplePiece(*whole, 5000, 10));
    EXPECT_FALSE(SamplePiece(*whole, 9000, 10));
  }
}

TEST(LoopPiece, TheJoinIsNoSharperThanTheSoundItself) {
  struct Case {
    int channels;
    int64_t first, count;
    int32_t length;  // of the loop
  };
  // A range with frames after it loops whole; the whole sound (nothing after
  // it) ends a fade early.
  for (const Case& c : {Case{1, 10000, 20000, 20000}, Case{2, 3000, 7001, 7001}, Case{1, 0, 44100, 44100 - 1323},
                        Case{2, 40000, 4100, 4100 - 1323}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.first << " + " << c.count);
    const TAudioSampleRef whole = Tone(44100, c.channels);
    const TAudioSampleRef plain = SamplePiece(*whole, c.first, c.count);
    const TAudioSampleRef loop = LoopPiece(*whole, c.first, c.count, 1323);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->length, c.length);
    for (int ch = 0; ch < c.channels; ++ch) {
      const int own = LargestStep(*whole, ch, false);
      // Looped as it is, the join jumps; faded, it steps as the tone does.
      EXPECT_GT(LargestStep(*plain, ch, true), own);
      EXPECT_LE(LargestStep(*loop, ch, true), own + own / 20);
    }
    // Past the fade, the loop is the sound itself.
    for (int64_t i = 1323; i < loop->length; i += 97) ASSERT_EQ(Value(*loop, i, 0), Value(*whole, c.first + i, 0));
  }
  // Too short to fade: looped as it is.
  const TAudioSampleRef whole = Tone(1000, 1);
  const TAudioSampleRef tiny = LoopPiece(*whole, 100, 3, 1323);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->length, 3);
}

}  // namespace

namespace {

// The power of one frequency in frames [begin, end) of a mono 16-bit sample:
// the mean of its power in blocks of 2048 frames (each block's phases are
// its own, so they are not summed coherently).
double TonePower(const TAudioSample& s, int64_t begin, int64_t end, double hertz) {
  const double w = 2.0 * std::numbers::pi * hertz / s.hertz, c = 2.0 * std::cos(w);
  double sum = 0;
  int blocks = 0;
  for (int64_t block = begin; block + 2048 <= end; block += 2048, ++blocks) {
    double s1 = 0, s2 = 0;
    for (int64_t i = block; i < block + 2048; ++i) {
      const double s0 = Value(s, i, 0) + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    sum += s1 * s1 + s2 * s2 - c * s1 * s2;
  }
  return blocks > 0 ? sum / blocks : 0.0;
}

double Rms(const TAudioSample& s, int64_t begin, int64_t end) {
  double sum = 0;
  for (int64_t i = begin; i < end; ++i) sum += double(Value(s, i, 0)) * Value(s, i, 0);
  return std::sqrt(sum / static_cast<double>(end - begin));
}

TEST(FreezeMoment, HoldsTheMomentsSpectrumWithFreshPhasesEachWindow) {
  // 440 Hz for the first second, 1250 Hz for the next.
  constexpr int32_t kRate = 44100, kFrames = 2 * kRate;
  auto source = std::make_shared<FloatSignal>(kFrames);
  for (int32_t i = 0; i < kFrames; ++i) {
    const double hertz = i < kRate ? 440.0 : 1250.0;
    source->Set(i, static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hertz * i / kRate)));
  }
  source->Freeze();
  TStretchSettings settings;
  settings.kind = StretchKind::User;
  settings.SetShape(8.0f, 4096.0f);
  settings.seed = 3;
  settings.pauseMs = 0;
  const TStretch run({source}, settings,
                     std::make_shared<THeldOutput>(std::vector<FloatSignalRef>{std::make_shared<FloatSignal>(16)}));
  for (const auto& [moment, tone, other] : {std::tuple{kRate / 2, 440.0, 1250.0}, std::tuple{3 * kRate / 2, 1250.0, 440.0}}) {
    const TAudioSampleRef held = FreezeMoment(run, moment, kRate, 3.0);
    ASSERT_TRUE(held);
    EXPECT_GE(held->length, 3 * kRate - 4096);
    // Every half second of the loop: the moment's tone at a steady level,
    // the other at least 30 dB below it.
    std::vector<double> levels;
    for (int64_t at = 0; at + kRate / 2 <= held->length; at += kRate / 2) {
      levels.push_back(Rms(*held, at, at + kRate / 2));
      EXPECT_GT(TonePower(*held, at, at + kRate / 2, tone), 1000.0 * TonePower(*held, at, at + kRate / 2, other))
          << "at frame " << at;
    }
    ASSERT_GE(levels.size(), 5u);
    EXPECT_GT(levels[0], 1000.0);
    for (const double level : levels) EXPECT_NEAR(level, levels[0], 0.35 * levels[0]);
    // Fresh phases: no window repeats the one before.
    int same = 0;
    for (int64_t i = 0; i < 2048; ++i) same += Value(*held, 4096 + i, 0) == Value(*held, 4096 + 2048 + i, 0);
    EXPECT_LT(same, 200);
  }
}

}  // namespace
