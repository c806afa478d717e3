// What a stretch does to a sound, measured as a listener would: the stereo
// image (correlation, side against mid), the start without a step, the
// shaping's partials and band, and the limiter's ceiling and pass-through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/fft_transform.h"
#include "engine/limiter.h"
#include "engine/plan.h"
#include "engine/signal.h"
#include "engine/sink.h"
#include "engine/stretch.h"
#include "engine/task.h"
#include "platform/system/system.h"
#include "tests/spectrum.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr double kPi = 3.141592653589793;

using Channels = std::vector<std::vector<float>>;

// The user's sound stretched, seeded, with the FFT engine; every channel
// whole.
Channels Stretched(const Channels& source, float factor, int32_t window,
                   const std::function<void(TStretchSettings&)>& shape = nullptr) {
  static std::shared_ptr<TThreadPoolExecutor> pool = [] {
    if (!TTask::mutex) TTask::mutex = TMutex::Create();
    SetStdoutQuiet(true);
    SetFftPlanning(FftPlanning::Estimated);
    return TThreadPoolExecutor::newFixedThreadPool(2);
  }();
  TStretchSettings settings;
  settings.kind = StretchKind::User;
  settings.SetShape(factor, static_cast<float>(window));
  settings.engine = TransformEngine::Fft;
  settings.seed = 11;
  settings.pauseMs = 0;
  settings.rate = kRate;
  if (shape) shape(settings);
  std::vector<FloatSignalRef> inputs, outputs;
  const auto length = static_cast<int32_t>(source[0].size());
  const auto stretchedLength = static_cast<int32_t>(UserStretchedLength(length, factor));
  for (const std::vector<float>& channel : source) {
    auto input = std::make_shared<FloatSignal>(length);
    for (int32_t i = 0; i < length; ++i) input->Set(i, channel[static_cast<size_t>(i)]);
    input->Freeze();
    inputs.push_back(input);
    outputs.push_back(std::make_shared<FloatSignal>(stretchedLength));
  }
  auto run = std::make_shared<TStretch>(inputs, settings, std::make_shared<THeldOutput>(outputs));
  const int32_t jobs = QueueJobs(run, *pool);
  while (run->jobsDone() < jobs) Delay(1);
  Channels out;
  for (const FloatSignalRef& output : outputs) out.emplace_back(output->data(), output->data() + output->size());
  return out;
}

std::vector<float> Noise(size_t frames, uint32_t seed, float level = 0.25f) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, level);
  std::vector<float> v(frames);
  for (float& x : v) x = normal(random);
  return v;
}

double Dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

double Correlation(const Channels& s) { return Dot(s[0], s[1]) / std::sqrt(Dot(s[0], s[0]) * Dot(s[1], s[1])); }

// Side against mid, in dB.
double SideOverMid(const Channels& s) {
  double side = 0.0, mid = 0.0;
  for (size_t i = 0; i < s[0].size(); ++i) {
    const double l = s[0][i], r = s[1][i];
    side += (l - r) * (l - r);
    mid += (l + r) * (l + r);
  }
  return 10.0 * std::log10(side / mid);
}

using test_spectrum::Fft;
using test_spectrum::Spectrum;

// The power between two frequencies, in dB.
double BandDb(const std::vector<double>& power, size_t size, double from, double to) {
  const double binHz = static_cast<double>(kRate) / static_cast<double>(size);
  double sum = 1e-30;
  for (size_t k = 0; k < power.size(); ++k) {
    const double hz = static_cast<double>(k) * binHz;
    if (hz >= from && hz < to) sum += power[k];
  }
  return 10.0 * std::log10(sum);
}

// Where the loudest partial lies: the power-weighted mean frequency within
// 25 Hz of the loudest bin. A stretch's frames hold only its window's bin
// frequencies, so a partial between them sounds as a pair of its
// neighbours, weighted: the mean is the pitch heard.
double PeakHz(const std::vector<double>& power, size_t size) {
  const double binHz = static_cast<double>(kRate) / static_cast<double>(size);
  const auto k = static_cast<size_t>(std::max_element(power.begin() + 1, power.end() - 1) - power.begin());
  const auto reach = static_cast<size_t>(25.0 / binHz);
  double sum = 0.0, weighted = 0.0;
  for (size_t i = k - std::min(k, reach); i <= std::min(power.size() - 1, k + reach); ++i) {
    sum += power[i];
    weighted += power[i] * static_cast<double>(i);
  }
  return weighted / sum * binHz;
}

struct ImageCase {
  const char* name;
  std::function<Channels()> source;
};

// Stereo recordings keep their width at x8: the channels' correlation and
// their side against mid stay near the source's.
TEST(SoundShape, StereoImageKept) {
  const size_t frames = kRate * 2;
  const std::vector<ImageCase> cases = {
      {"antiphase pair",
       [&] {
         std::vector<float> l = Noise(frames, 1), r = l;
         for (float& x : r) x = -x;
         return Channels{l, r};
       }},
      {"wide reverb-like pair, a third in common",
       [&] {
         std::vector<float> common = Noise(frames, 2), l = Noise(frames, 3), r = Noise(frames, 4);
         for (size_t i = 0; i < frames; ++i) {
           l[i] = 0.7f * l[i] + 0.5f * common[i];
           r[i] = 0.7f * r[i] + 0.5f * common[i];
         }
         return Channels{l, r};
       }},
      {"a pair 1 ms apart",
       [&] {
         std::vector<float> l = Noise(frames, 5), r(frames, 0.0f);
         for (size_t i = 44; i < frames; ++i) r[i] = l[i - 44];
         return Channels{l, r};
       }},
      {"one channel louder",
       [&] {
         std::vector<float> l = Noise(frames, 6), r = l;
         for (float& x : r) x *= 0.25f;
         return Channels{l, r};
       }},
  };
  for (const ImageCase& c : cases) {
    const Channels source = c.source();
    const Channels out = Stretched(source, 8.0f, 4096);
    EXPECT_NEAR(Correlation(out), Correlation(source), 0.1) << c.name;
    // An antiphase pair has no mid at all: its output's must stay far below.
    EXPECT_NEAR(std::min(SideOverMid(out), 60.0), std::min(SideOverMid(source), 60.0), 1.0) << c.name;
  }
}

// A centred sound gets the very phases a mono one does: both channels the
// same, sample for sample, and the same as the mono stretch.
TEST(SoundShape, CentredIsMono) {
  const std::vector<float> noise = Noise(kRate / 2, 7);
  const Channels mono = Stretched({noise}, 4.0f, 2048);
  const Channels centred = Stretched({noise, noise}, 4.0f, 2048);
  ASSERT_EQ(centred[0].size(), mono[0].size());
  EXPECT_TRUE(centred[0] == mono[0]);
  EXPECT_TRUE(centred[1] == mono[0]);
}

// A pluck sounding from its first sample: the output rises from zero over
// its first half window instead of starting with a step.
TEST(SoundShape, StartsFromZero) {
  std::vector<float> pluck(kRate);
  for (size_t i = 0; i < pluck.size(); ++i) {
    pluck[i] = static_cast<float>(0.8 * std::exp(-3.0 * i / kRate) * std::sin(2.0 * kPi * 220.0 * i / kRate + 1.0));
  }
  for (const int32_t window : {1024, 4096, 16384}) {
    const Channels out = Stretched({pluck}, 8.0f, window);
    EXPECT_LE(std::fabs(out[0][0]), 0.001f) << window;
    float firstMs = 0.0f;
    for (size_t i = 0; i < kRate / 1000; ++i) firstMs = std::max(firstMs, std::fabs(out[0][i]));
    EXPECT_LE(firstMs, 0.02f) << window;
    // After the first half window the stretch is at its level.
    float later = 0.0f;
    for (size_t i = static_cast<size_t>(window); i < static_cast<size_t>(2 * window); ++i) {
      later = std::max(later, std::fabs(out[0][i]));
    }
    EXPECT_GT(later, 0.1f) << window;
  }
}

struct MoveCase {
  float pitch;
  float shiftHz;
  double expectedHz;
};

// Every partial moves by the pitch's ratio, then by the shift; the length
// stays that of the stretch.
TEST(SoundShape, PitchAndShiftMovePartials) {
  std::vector<float> tone(kRate * 2);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(2.0 * kPi * 440.0 * i / kRate));
  const std::vector<MoveCase> cases = {
      {12.0f, 0.0f, 880.0}, {-12.0f, 0.0f, 220.0}, {7.0f, 0.0f, 440.0 * std::pow(2.0, 7.0 / 12.0)},
      {0.0f, 100.0f, 540.0}, {0.0f, -250.0f, 190.0}, {12.0f, 100.0f, 980.0}, {0.0f, 0.0f, 440.0},
  };
  for (const MoveCase& c : cases) {
    const Channels out = Stretched({tone}, 4.0f, 8192, [&](TStretchSettings& s) {
      s.pitch = c.pitch;
      s.shiftHz = c.shiftHz;
    });
    EXPECT_EQ(out[0].size(), static_cast<size_t>(UserStretchedLength(static_cast<int64_t>(tone.size()), 4.0f)));
    EXPECT_NEAR(PeakHz(Spectrum(out[0], 16384), 16384), c.expectedHz, 1.0) << c.pitch << " " << c.shiftHz;
  }
}

// White noise keeps only the band: its level inside within 1 dB of the
// unshaped stretch's, 30 dB lower or more an octave beyond each limit.
TEST(SoundShape, BandLimits) {
  const std::vector<float> noise = Noise(kRate * 2, 8);
  constexpr size_t kSize = 8192;
  const std::vector<double> plain = Spectrum(Stretched({noise}, 4.0f, 4096)[0], kSize);
  const std::vector<double> band = Spectrum(Stretched({noise}, 4.0f, 4096, [](TStretchSettings& s) {
                                              s.lowHz = 500.0f;
                                              s.highHz = 4000.0f;
                                            })[0],
                                            kSize);
  for (const double from : {500.0, 1000.0, 2000.0}) {
    EXPECT_NEAR(BandDb(band, kSize, from, 2.0 * from), BandDb(plain, kSize, from, 2.0 * from), 1.0) << from;
  }
  EXPECT_LE(BandDb(band, kSize, 60.0, 250.0), BandDb(plain, kSize, 60.0, 250.0) - 30.0);
  EXPECT_LE(BandDb(band, kSize, 8000.0, 16000.0), BandDb(plain, kSize, 8000.0, 16000.0) - 30.0);
}

// A sound under the ceiling comes out of the limiter as it went in, only
// later; a loud one never passes the ceiling, and is left alone away from
// its peaks.
TEST(SoundShape, LimiterPassesQuietHoldsPeaks) {
  constexpr int32_t kAhead = 220;
  const float ceiling = static_cast<float>(std::pow(10.0, -1.0 / 20.0));
  const auto limited = [&](std::vector<float> in, size_t channels) {
    TLimiter limiter(channels, ceiling, kAhead, 2205);
    const size_t delay = static_cast<size_t>(limiter.delay());
    in.resize(in.size() + delay * channels, 0.0f);
    std::vector<float> out(in.size());
    // In uneven pieces, as a writer asks.
    for (size_t first = 0, piece = 1; first < in.size() / channels; piece = piece * 3 + 1) {
      const size_t n = std::min(piece, in.size() / channels - first);
      limiter.Process(in.data() + first * channels, out.data() + first * channels, n);
      first += n;
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(delay * channels));
    return out;
  };
  std::vector<float> quiet = Noise(2 * 20000, 9, 0.2f);
  for (float& v : quiet) v = std::clamp(v, -0.89f, 0.89f);
  quiet[777] = 0.891f;
  EXPECT_TRUE(limited(quiet, 2) == std::vector<float>(quiet.begin(), quiet.end()));

  // Quiet, a burst at twice full scale, quiet again.
  std::vector<float> loud(40000);
  for (size_t i = 0; i < loud.size(); ++i) {
    const double level = i >= 10000 && i < 10500 ? 2.0 : 0.3;
    loud[i] = static_cast<float>(level * std::sin(2.0 * kPi * 1000.0 * i / kRate));
  }
  const std::vector<float> out = limited(loud, 1);
  ASSERT_EQ(out.size(), loud.size());
  float most = 0.0f;
  for (const float v : out) most = std::max(most, std::fabs(v));
  EXPECT_LE(most, ceiling);
  EXPECT_GT(most, 0.95f * ceiling);
  for (size_t i = 0; i < 10000 - kAhead; ++i) ASSERT_EQ(out[i], loud[i]) << i;
  for (size_t i = 30000; i < loud.size(); ++i) ASSERT_EQ(out[i], loud[i]) << i;
}

}  // namespace
