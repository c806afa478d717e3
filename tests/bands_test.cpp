// Several window sizes at once: the bands' jobs laid out and numbered in the
// order they write, their weights adding to one, and what a listener hears:
// the bass kept apart as by the longest window, the treble's attacks kept
// short as by a short one, and the level of every octave kept. Seeded, the
// window's held output and the streamed writer give the same samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "engine/bands.h"
#include "engine/fft_transform.h"
#include "engine/plan.h"
#include "engine/signal.h"
#include "engine/sink.h"
#include "engine/stream.h"
#include "engine/stretch.h"
#include "engine/task.h"
#include "platform/system/system.h"
#include "tests/spectrum.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr double kPi = 3.141592653589793;

std::shared_ptr<TThreadPoolExecutor> Pool() {
  static std::shared_ptr<TThreadPoolExecutor> pool = [] {
    if (!TTask::mutex) TTask::mutex = TMutex::Create();
    SetStdoutQuiet(true);
    SetFftPlanning(FftPlanning::Estimated);
    return TThreadPoolExecutor::newFixedThreadPool(2);
  }();
  return pool;
}

TStretchSettings UserSettings(float factor, int32_t window, int32_t bands) {
  TStretchSettings settings;
  settings.kind = StretchKind::User;
  settings.SetShape(factor, static_cast<float>(window));
  settings.engine = TransformEngine::Fft;
  settings.seed = 17;
  settings.pauseMs = 0;
  settings.rate = kRate;
  settings.bands = bands;
  return settings;
}

std::vector<FloatSignalRef> Inputs(const std::vector<std::vector<float>>& source) {
  std::vector<FloatSignalRef> inputs;
  for (const std::vector<float>& channel : source) {
    auto input = std::make_shared<FloatSignal>(static_cast<int32_t>(channel.size()));
    for (size_t i = 0; i < channel.size(); ++i) input->Set(static_cast<int32_t>(i), channel[i]);
    input->Freeze();
    inputs.push_back(input);
  }
  return inputs;
}

// The stretch held whole, as the window makes it; interleaved.
std::vector<float> Held(const std::vector<std::vector<float>>& source, const TStretchSettings& settings) {
  const std::vector<FloatSignalRef> inputs = Inputs(source);
  const auto length = static_cast<int32_t>(UserStretchedLength(static_cast<int64_t>(source[0].size()), settings));
  std::vector<FloatSignalRef> outputs;
  for (size_t c = 0; c < inputs.size(); ++c) outputs.push_back(std::make_shared<FloatSignal>(length));
  auto run = std::make_shared<TStretch>(inputs, settings, std::make_shared<THeldOutput>(outputs));
  const int32_t jobs = QueueJobs(run, *Pool());
  while (run->jobsDone() < jobs) Delay(1);
  std::vector<float> frames(static_cast<size_t>(length) * inputs.size());
  for (int32_t i = 0; i < length; ++i) {
    for (size_t c = 0; c < inputs.size(); ++c) frames[static_cast<size_t>(i) * inputs.size() + c] = outputs[c]->Get(i);
  }
  return frames;
}

// The same written as it goes, in pieces of `piece` frames, as render mode
// takes it.
std::vector<float> Streamed(const std::vector<std::vector<float>>& source, const TStretchSettings& settings,
                            int64_t piece) {
  TStreamedStretch stretch(Inputs(source), settings, Pool());
  const int64_t length = stretch.length();
  const size_t channels = source.size();
  std::vector<float> frames(static_cast<size_t>(length) * channels);
  for (int64_t first = 0; first < length; first += piece) {
    const int64_t n = std::min(piece, length - first);
    stretch.Take(first, std::span<float>(frames.data() + static_cast<size_t>(first) * channels,
                                         static_cast<size_t>(n) * channels));
  }
  EXPECT_EQ(stretch.jobsEnded(), stretch.jobs());
  return frames;
}

// A mono sound stretched by 8 in `bands` bands from `window`.
std::vector<float> Stretched8(const std::vector<float>& source, int32_t window, int32_t bands) {
  return Held({source}, UserSettings(8.0f, window, bands));
}

std::vector<float> Noise(size_t frames, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.2f);
  std::vector<float> v(frames);
  for (float& x : v) x = normal(random);
  return v;
}

using test_spectrum::Fft;
using test_spectrum::Spectrum;

double Db(double power) { return 10.0 * std::log10(power + 1e-30); }

// The jobs of every band, numbered together: each band's jobs are all
// there, once, each where a plan of its window alone puts it, in the order
// of where they write (the lower band first at the same frame), and
// JobsBefore counts exactly the jobs that write before a frame.
TEST(Bands, JobsNumberedInTheOrderTheyWrite) {
  struct Case {
    int32_t window, bands;
    int64_t inputLength;
    float factor;
    size_t expectedBands;
  };
  const std::vector<Case> cases = {
      {32768, 6, 44100, 8.0f, 6}, {4096, 9, 1000, 3.5f, 5}, {256, 4, 5000, 1.0f, 1}, {65536, 9, 70000, 2.0f, 9},
      {2048, 2, 1, 8.0f, 2},
  };
  for (const Case& c : cases) {
    const TStretchSettings settings = UserSettings(c.factor, c.window, c.bands);
    const std::vector<int32_t> windows = BandWindows(settings);
    ASSERT_EQ(windows.size(), c.expectedBands) << c.window << " " << c.bands;
    for (size_t b = 1; b < windows.size(); ++b) EXPECT_EQ(windows[b], windows[b - 1] / 2);
    const int64_t outputLength = UserStretchedLength(c.inputLength, settings);
    const TStretchPlan plan(settings, c.inputLength, outputLength);
    ASSERT_EQ(plan.bands(), static_cast<int32_t>(windows.size()));
    std::vector<std::set<int64_t>> seen(windows.size());
    int64_t lastWrite = INT64_MIN;
    int32_t lastBand = -1;
    for (int32_t job = 0; job < plan.jobs(); ++job) {
      const TStretchPlan::TBandJob at = plan.BandJob(job);
      ASSERT_GE(at.band, 0);
      ASSERT_LT(at.band, plan.bands());
      TStretchSettings alone = settings;
      alone.bands = 1;
      alone.SetShape(c.factor, static_cast<float>(windows[static_cast<size_t>(at.band)]));
      const TStretchPlan own(alone, c.inputLength, outputLength);
      ASSERT_LT(at.index, own.jobs());
      EXPECT_TRUE(seen[static_cast<size_t>(at.band)].insert(at.index).second) << "job " << job << " twice";
      EXPECT_EQ(plan.Writepos(job), own.Writepos(static_cast<int32_t>(at.index)));
      EXPECT_EQ(plan.Readpos(job), own.Readpos(static_cast<int32_t>(at.index)));
      const int64_t write = plan.Writepos(job);
      EXPECT_TRUE(write > lastWrite || (write == lastWrite && at.band > lastBand)) << "job " << job;
      EXPECT_LE(plan.JobsBefore(write), job);
      EXPECT_GT(plan.JobsBefore(write + 1), job);
      lastWrite = write;
      lastBand = at.band;
    }
    for (size_t b = 0; b < windows.size(); ++b) {
      TStretchSettings alone = settings;
      alone.bands = 1;
      alone.SetShape(c.factor, static_cast<float>(windows[b]));
      EXPECT_EQ(static_cast<int32_t>(seen[b].size()), TStretchPlan(alone, c.inputLength, outputLength).jobs());
    }
    EXPECT_EQ(plan.JobsBefore(outputLength), plan.jobs());
  }
}

// The bands' power weights add to one at every frequency: each bin of the
// smallest window is a bin of every larger one.
TEST(Bands, WeightsAddToOne) {
  for (const int32_t bands : {2, 6, 9}) {
    const std::vector<int32_t> windows = BandWindows(UserSettings(8.0f, 65536, bands));
    std::vector<std::vector<float>> weights;
    for (size_t b = 0; b < windows.size(); ++b) weights.push_back(BandBinWeights(windows, b, kRate));
    const int32_t smallest = windows.back();
    for (int32_t k = 1; k < smallest / 2; ++k) {
      double sum = 0.0;
      for (size_t b = 0; b < windows.size(); ++b) {
        const double w = weights[b][static_cast<size_t>(k) * static_cast<size_t>(windows[b] / smallest)];
        sum += w * w;
      }
      ASSERT_NEAR(sum, 1.0, 1e-6) << bands << " bands, bin " << k;
    }
  }
}

// Two tones 10 Hz apart in the bass stay two peaks, the valley between
// them 10 dB or more below the smaller, with six bands as with the long
// window alone; a 4096 window alone merges them.
TEST(Bands, BassKeptApart) {
  std::vector<float> tones(static_cast<size_t>(kRate) * 2);
  for (size_t i = 0; i < tones.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    tones[i] = static_cast<float>(0.3 * std::sin(2.0 * kPi * 55.0 * t) + 0.3 * std::sin(2.0 * kPi * 65.0 * t));
  }
  struct Case {
    int32_t window, bands;
    bool apart;
  };
  constexpr size_t kSize = 32768;
  const double binHz = static_cast<double>(kRate) / kSize;
  for (const Case& c : {Case{32768, 1, true}, Case{32768, 6, true}, Case{4096, 1, false}}) {
    const std::vector<double> power = Spectrum(Stretched8(tones, c.window, c.bands), kSize);
    const auto bin = [&](double hz) { return static_cast<size_t>(std::lround(hz / binHz)); };
    const auto peak = [&](double hz) {
      return *std::max_element(power.begin() + static_cast<ptrdiff_t>(bin(hz - 2.0)),
                               power.begin() + static_cast<ptrdiff_t>(bin(hz + 2.0)) + 1);
    };
    const double valley = *std::min_element(power.begin() + static_cast<ptrdiff_t>(bin(57.0)),
                                            power.begin() + static_cast<ptrdiff_t>(bin(63.0)) + 1);
    const double depth = Db(std::min(peak(55.0), peak(65.0))) - Db(valley);
    if (c.apart) {
      EXPECT_GE(depth, 10.0) << "-w " << c.window << " --bands " << c.bands;
    } else {
      EXPECT_LT(depth, 10.0) << "-w " << c.window << " --bands " << c.bands;
    }
  }
}

// The widths, in seconds, of each stretched click's 4-8 kHz envelope
// between its outermost -10 dB points (10 ms blocks), each click looked for
// within half the clicks' spacing of where it lands.
std::vector<double> ClickWidths(const std::vector<float>& out, const std::vector<double>& landsAt, double spacing) {
  size_t n = 1;
  while (n < out.size()) n <<= 1;
  std::vector<std::complex<double>> spectrum(n);
  for (size_t i = 0; i < out.size(); ++i) spectrum[i] = out[i];
  Fft(spectrum);
  const double binHz = static_cast<double>(kRate) / static_cast<double>(n);
  for (size_t k = 0; k < n; ++k) {
    const double hz = static_cast<double>(std::min(k, n - k)) * binHz;
    if (hz < 4000.0 || hz > 8000.0) spectrum[k] = 0.0;
  }
  Fft(spectrum, true);
  constexpr size_t kBlock = kRate / 100;
  std::vector<double> envelope(out.size() / kBlock);
  for (size_t b = 0; b < envelope.size(); ++b) {
    double sum = 0.0;
    for (size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) sum += std::norm(spectrum[i]);
    envelope[b] = Db(sum);
  }
  std::vector<double> widths;
  for (const double at : landsAt) {
    const auto from = static_cast<size_t>(std::max(0.0, (at - spacing / 2) * 100.0));
    const auto to = std::min(envelope.size(), static_cast<size_t>((at + spacing / 2) * 100.0));
    const double top = *std::max_element(envelope.begin() + static_cast<ptrdiff_t>(from),
                                         envelope.begin() + static_cast<ptrdiff_t>(to));
    size_t first = to, last = from;
    for (size_t b = from; b < to; ++b) {
      if (envelope[b] >= top - 10.0) {
        first = std::min(first, b);
        last = b;
      }
    }
    widths.push_back(static_cast<double>(last - first + 1) / 100.0);
  }
  return widths;
}

// A click a second: each stretched click's treble is no longer with six
// bands from a 32768 window than with a 4096 window alone, where the long
// window alone smears it over seconds.
TEST(Bands, TrebleAttacksKeptShort) {
  std::vector<float> clicks(static_cast<size_t>(kRate) * 3);
  std::vector<double> landsAt;
  for (size_t s = 0; s < 3; ++s) {
    const size_t at = static_cast<size_t>(kRate) * s + kRate / 2;
    clicks[at] = 0.9f;
    clicks[at + 1] = -0.9f;
    landsAt.push_back(8.0 * static_cast<double>(at) / kRate);
  }
  const std::vector<double> shortAlone = ClickWidths(Stretched8(clicks, 4096, 1), landsAt, 8.0);
  const std::vector<double> bands = ClickWidths(Stretched8(clicks, 32768, 6), landsAt, 8.0);
  const std::vector<double> longAlone = ClickWidths(Stretched8(clicks, 32768, 1), landsAt, 8.0);
  for (size_t i = 0; i < landsAt.size(); ++i) {
    EXPECT_LE(bands[i], shortAlone[i]) << "click " << i;
    EXPECT_GT(longAlone[i], 2.0 * shortAlone[i]) << "click " << i;
  }
}

// White noise keeps its level in every octave from 63 Hz to 16 kHz: within
// 1 dB of the stretch in one band.
TEST(Bands, LevelKeptInEveryOctave) {
  const std::vector<float> noise = Noise(static_cast<size_t>(kRate) * 3, 3);
  constexpr size_t kSize = 8192;
  const std::vector<double> one = Spectrum(Stretched8(noise, 32768, 1), kSize);
  const std::vector<double> six = Spectrum(Stretched8(noise, 32768, 6), kSize);
  const double binHz = static_cast<double>(kRate) / kSize;
  for (double from = 62.5; from < 16000.0; from *= 2.0) {
    double a = 0.0, b = 0.0;
    for (size_t k = 0; k < one.size(); ++k) {
      const double hz = static_cast<double>(k) * binHz;
      if (hz < from || hz >= 2.0 * from) continue;
      a += one[k];
      b += six[k];
    }
    EXPECT_NEAR(Db(b), Db(a), 1.0) << "octave from " << from << " Hz";
  }
}

// The shaping works in bands as in one: a 440 Hz tone an octave up comes
// out at 880 Hz, as loud as from the one-band stretch, and a band limit
// still takes out what lies beyond it.
TEST(Bands, ShapingInBands) {
  std::vector<float> tone(static_cast<size_t>(kRate) * 2);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<float>(0.3 * std::sin(2.0 * kPi * 440.0 * static_cast<double>(i) / kRate));
  }
  constexpr size_t kSize = 16384;
  const double binHz = static_cast<double>(kRate) / kSize;
  const auto shaped = [&](int32_t bands, float lowHz) {
    TStretchSettings settings = UserSettings(4.0f, 8192, bands);
    settings.pitch = 12.0f;
    settings.lowHz = lowHz;
    return Spectrum(Held({tone}, settings), kSize);
  };
  const auto total = [](const std::vector<double>& power) {
    double sum = 0.0;
    for (const double p : power) sum += p;
    return sum;
  };
  const std::vector<double> one = shaped(1, 0.0f), four = shaped(4, 0.0f);
  // The pitch heard: the power-weighted mean frequency near the loudest bin
  // (a short band's frames hold a partial as a pair of its bins).
  const auto loudest = static_cast<size_t>(std::max_element(four.begin() + 1, four.end()) - four.begin());
  double sum = 0.0, weighted = 0.0;
  for (size_t k = loudest - 12; k <= loudest + 12; ++k) {
    sum += four[k];
    weighted += four[k] * static_cast<double>(k) * binHz;
  }
  EXPECT_NEAR(weighted / sum, 880.0, 2.0);
  EXPECT_NEAR(Db(total(four)), Db(total(one)), 1.0);
  EXPECT_LE(Db(total(shaped(4, 3520.0f))), Db(total(four)) - 30.0);
}

// Seeded, the bands' jobs add every sample's frames in one order: the
// window's held output and the streamed writer give the same samples, in
// stereo, for any pieces the writer asks for, and a second run the same.
TEST(Bands, SeededHeldAndStreamedAlike) {
  std::vector<float> left = Noise(30000, 4), right = Noise(30000, 5);
  for (size_t i = 0; i < left.size(); ++i) right[i] = 0.5f * right[i] + 0.5f * left[i];
  const std::vector<std::vector<float>> source = {left, right};
  const TStretchSettings settings = UserSettings(30.0f, 8192, 5);
  const std::vector<float> held = Held(source, settings);
  EXPECT_TRUE(Held(source, settings) == held);
  for (const int64_t piece : {int64_t{65536}, int64_t{777}, int64_t{1} << 22}) {
    EXPECT_TRUE(Streamed(source, settings, piece) == held) << "in pieces of " << piece;
  }
  // Another seed, other samples.
  TStretchSettings other = settings;
  other.seed = 18;
  EXPECT_FALSE(Held(source, other) == held);
}

}  // namespace
