#include "engine/task.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/bands.h"
#include "engine/fft_transform.h"
#include "engine/phases.h"
#include "engine/transform.h"
#include "platform/system/system.h"

std::shared_ptr<TMutex> TTask::mutex;

TTask::TTask(int64_t readpos, int64_t writepos) : Readpos(readpos), Writepos(writepos) {
  WriteStdout("task::new");
}

void TTask::run() {
  if (!Stretch) return;
  // A job of an abandoned stretch that no worker had started yet does nothing.
  if (!Stretch->abandoned()) {
    ProcessWindow(*Stretch, Readpos, Writepos, *mutex, Job);
    Delay(Stretch->settings().pauseMs);
  }
  Stretch->JobDone();
  Stretch->sink().JobEnded(Job);
}

std::shared_ptr<TTask> MakeJob(const std::shared_ptr<TStretch>& stretch, int32_t job) {
  const TStretchPlan& plan = stretch->plan();
  auto task = std::make_shared<TTask>(plan.Readpos(job), plan.Writepos(job));
  task->Job = job;
  task->Stretch = stretch;
  return task;
}

void TJobBatch::run() {
  for (const std::shared_ptr<TTask>& job : Jobs) job->run();
}

int32_t JobsPerRunnable(const TStretch& stretch) {
  return stretch.settings().engine == TransformEngine::Fft ? kJobBatch : 1;
}

int32_t QueueJobs(const std::shared_ptr<TStretch>& stretch, TThreadPoolExecutor& pool) {
  return QueueJobs(stretch, pool, 0, stretch->plan().jobs());
}

int32_t QueueJobs(const std::shared_ptr<TStretch>& stretch, TThreadPoolExecutor& pool, int32_t first, int32_t end) {
  end = std::min(end, stretch->plan().jobs());
  const int32_t batch = JobsPerRunnable(*stretch);
  if (batch == 1) {
    for (int32_t j = first; j < end; ++j) pool.execute(MakeJob(stretch, j));
    return end;
  }
  for (int32_t j = first; j < end;) {
    auto run = std::make_shared<TJobBatch>();
    const int32_t last = std::min(end, j + batch);
    for (; j < last; ++j) run->Jobs.push_back(MakeJob(stretch, j));
    pool.execute(std::move(run));
  }
  return end;
}

namespace {

// The window and the overlap-add factor depend only on the position in the
// window, so each worker works them out once per window size: the same
// doubles the formulas give, without three sines per sample in every job.
// The job's own arrays live here too, made once per worker and size.
struct WindowTables {
  int32_t n = -1;
  std::vector<double> window;  // FastSin(i * pi/N)
  std::vector<double> factor;  // 0.853 - 0.147 * FastSin(i * pi/N), constants as in the job
  std::vector<float> re, im, mean, phi;
  std::vector<double> draws;

  void Fit(int32_t size) {
    if (n == size) return;
    const size_t count = size > 0 ? static_cast<size_t>(size) : 0;
    const double piOverN = 3.141592653589793 / size;
    window.resize(count);
    factor.resize(count);
    re.resize(count);
    im.resize(count);
    mean.resize(count);
    phi.resize(count / 2);
    draws.resize(count / 2);
    for (int32_t i = 0; i < size; ++i) {
      window[i] = FastSin(i * piOverN);
      factor[i] = 0.8529999852180481 - 0.1470000147819519 * FastSin(static_cast<double>(i) * piOverN);
    }
    n = size;
  }
};

// Every not-a-number as the one quiet NaN. Adding two NaNs gives the first
// one's bits, so frames that may add in either order carry only this one.
inline float OneNaN(float v) { return v == v ? v : std::numeric_limits<float>::quiet_NaN(); }

// A worker's seeded draws for kPhaseLanes consecutive jobs.
struct SeededLanes {
  bool valid = false;
  uint64_t seed = 0;
  uint64_t first = 0;
  size_t count = 0;
  std::vector<float> phi;
};

// One of each per band: the bands' jobs come mixed, each with its size.
thread_local WindowTables tables[kMaxBands];
thread_local SeededLanes seededLanes[kMaxBands];
thread_local std::vector<float> frames;
thread_local std::vector<const float*> framePointers;
// Every channel's half spectrum (re then im, N each) and phases, when the
// channels are phased together.
thread_local std::vector<float> spectra;
thread_local std::vector<float> channelPhases;
thread_local std::vector<float> magnitudes;
thread_local std::vector<float> offsets;

// The second window, the user's gain and the fade-in: the output's first
// half window (a quarter of an output shorter than two windows) rises from
// zero as sin^2, so a stretch never starts with a step (its end already
// falls to zero with the source's end). Every band rises over band 0's
// half window, as the sum of the bands would.
void FinishFrame(const TStretch& stretch, float* frame, int64_t writepos, int32_t n, bool demo, int32_t band) {
  WeighFrame(frame, tables[band].window.data(), n);
  if (demo) return;
  const float gain = stretch.gain(band);
  for (int32_t i = 0; i < n; ++i) frame[i] = OneNaN(frame[i] * gain);
  const int64_t rise = std::min<int64_t>(stretch.plan().window() / 2, (stretch.plan().outputLength() + 3) / 4);
  if (writepos >= rise || rise < 1) return;
  const double quarterTurn = 1.5707963267948966 / static_cast<double>(rise);
  for (int32_t i = 0; i < n; ++i) {
    const int64_t at = writepos + i;
    if (at < 0) continue;
    if (at >= rise) break;
    const double s = FastSin(static_cast<double>(at) * quarterTurn);
    frame[i] = static_cast<float>(static_cast<double>(frame[i]) * (s * s));
  }
}

// Without shaping, the channels' phases relative to their sum as turns:
// channel c's bin k, once given the job's phase, is turned by
// (X_c / |X_c|) * conj(S) / |S|, S the channels' sum (the first channel
// where the sum is zero): the same as adding its phase less the sum's, with
// no arc tangent. Bins every channel holds alike are left as they are, so
// a centred sound's phases are exactly a mono one's.
thread_local std::vector<float> turns;  // per channel: re then im, half each
thread_local std::vector<uint8_t> alike;

// Bin k summed over the channels' spectra, and whether every channel holds
// the first one's value there.
struct TBinSum {
  float re = 0.0f, im = 0.0f;
  bool same = true;
};

TBinSum SumBin(size_t k, size_t channels, size_t size) {
  const float* re0 = spectra.data();
  const float* im0 = re0 + size;
  TBinSum sum;
  for (size_t c = 0; c < channels; ++c) {
    const float* re = spectra.data() + c * 2 * size;
    const float* im = re + size;
    sum.re += re[k];
    sum.im += im[k];
    sum.same = sum.same && re[k] == re0[k] && im[k] == im0[k];
  }
  return sum;
}

void ChannelTurns(int32_t half, size_t channels, size_t size) {
  const auto h = static_cast<size_t>(half);
  turns.resize(channels * 2 * h);
  alike.resize(h);
  const float* re0 = spectra.data();
  const float* im0 = re0 + size;
  for (size_t k = 0; k < h; ++k) {
    const auto [sre, sim, same] = SumBin(k, channels, size);
    alike[k] = same ? 1 : 0;
    if (same) continue;
    double rre = sre, rim = sim;
    if (sre == 0.0f && sim == 0.0f) {
      rre = re0[k];
      rim = im0[k];
    }
    const double rm = std::sqrt(rre * rre + rim * rim);
    for (size_t c = 0; c < channels; ++c) {
      const float* re = spectra.data() + c * 2 * size;
      const float* im = re + size;
      const double xre = re[k], xim = im[k];
      const double xm = std::sqrt(xre * xre + xim * xim);
      double tre = 1.0, tim = 0.0;
      if (xm > 0.0 && rm > 0.0) {
        // x * conj(ref), both as unit vectors.
        tre = (xre * rre + xim * rim) / (xm * rm);
        tim = (xim * rre - xre * rim) / (xm * rm);
      }
      turns[c * 2 * h + k] = static_cast<float>(tre);
      turns[c * 2 * h + h + k] = static_cast<float>(tim);
    }
  }
}

void TurnBins(float* re, float* im, int32_t half, size_t channel) {
  const auto h = static_cast<size_t>(half);
  const float* tre = turns.data() + channel * 2 * h;
  const float* tim = tre + h;
  for (size_t k = 0; k < h; ++k) {
    if (alike[k] != 0) continue;
    const double a = re[k], b = im[k];
    re[k] = static_cast<float>(a * tre[k] - b * tim[k]);
    im[k] = static_cast<float>(a * tim[k] + b * tre[k]);
  }
}

// The shaping's weight of output frequency `hz`: 1 inside the band, falling
// as cos^2 over the octave beyond each limit, 0 further out.
double BandWeight(const TStretchSettings& settings, double hz) {
  double w = 1.0;
  const auto slope = [](double octaves) {
    if (octaves >= 1.0) return 0.0;
    const double c = std::cos(1.5707963267948966 * octaves);
    return c * c;
  };
  if (settings.highHz > 0.0f && hz > settings.highHz) w *= slope(std::log2(hz / settings.highHz));
  if (settings.lowHz > 0.0f && hz < settings.lowHz) {
    w *= hz <= 0.0 ? 0.0 : slope(std::log2(settings.lowHz / hz));
  }
  return w;
}

// The phases of every channel from the job's draws `phi` (bin order) and
// the channels' spectra: channel c gets phi + (its phase - the phase of the
// channels' sum), the first channel's where the sum is zero, so the
// channels keep their phases relative to each other; where every channel
// holds the same bin, each gets phi itself. With shaping, each output bin
// takes its magnitude (and phase offset) from the input frequency that
// moves onto it, times the band's weight; the spectra are rewritten to
// those magnitudes (re = magnitude, im = 0) for PhaseBins.
void ChannelPhases(const TStretchSettings& settings, const float* phi, int32_t half, size_t channels,
                   size_t size) {
  offsets.resize(channels * static_cast<size_t>(half));
  const float* re0 = spectra.data();
  const float* im0 = re0 + size;
  for (int32_t k = 0; k < half; ++k) {
    const auto [sre, sim, same] = SumBin(static_cast<size_t>(k), channels, size);
    const double ref = (sre == 0.0f && sim == 0.0f) ? std::atan2(static_cast<double>(im0[k]), static_cast<double>(re0[k]))
                                                    : std::atan2(static_cast<double>(sim), static_cast<double>(sre));
    for (size_t c = 0; c < channels; ++c) {
      const float* re = spectra.data() + c * 2 * size;
      const float* im = re + size;
      offsets[c * half + k] =
          same ? 0.0f : static_cast<float>(std::atan2(static_cast<double>(im[k]), static_cast<double>(re[k])) - ref);
    }
  }
  if (!settings.shapes()) {
    for (size_t c = 0; c < channels; ++c) {
      for (int32_t k = 0; k < half; ++k) {
        const float d = offsets[c * half + k];
        channelPhases[c * half + k] = d == 0.0f ? phi[k] : static_cast<float>(static_cast<double>(phi[k]) + d);
      }
    }
    return;
  }
  const double n = static_cast<double>(2 * half);
  const double binHz = static_cast<double>(settings.rate) / n;
  const double ratio = std::pow(2.0, static_cast<double>(settings.pitch) / 12.0);
  const double shiftBins = static_cast<double>(settings.shiftHz) / binHz;
  magnitudes.resize(static_cast<size_t>(half));
  for (size_t c = 0; c < channels; ++c) {
    float* re = spectra.data() + c * 2 * size;
    float* im = re + size;
    for (int32_t k = 0; k < half; ++k) {
      magnitudes[k] = static_cast<float>(std::sqrt(static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k]));
    }
    for (int32_t k = 0; k < half; ++k) {
      // The input bin whose frequency moves onto bin k.
      const double source = (static_cast<double>(k) - shiftBins) / ratio;
      double magnitude = 0.0;
      float offset = 0.0f;
      if (source >= 0.0 && source <= static_cast<double>(half - 1)) {
        // Between bins by a Catmull-Rom curve through the four nearest: a
        // partial's peak lands where it moves to, not on the nearest bin.
        const auto below = static_cast<int32_t>(source);
        const double part = source - below;
        const auto at = [&](int32_t k) { return static_cast<double>(magnitudes[std::clamp(k, 0, half - 1)]); };
        const double p0 = at(below - 1), p1 = at(below), p2 = at(below + 1), p3 = at(below + 2);
        magnitude = p1 + 0.5 * part *
                             (p2 - p0 + part * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + part * (3.0 * (p1 - p2) + p3 - p0)));
        magnitude = std::max(magnitude, 0.0);
        offset = offsets[c * half + std::min(part < 0.5 ? below : below + 1, half - 1)];
      }
      magnitude *= BandWeight(settings, static_cast<double>(k) * binHz);
      re[k] = static_cast<float>(magnitude);
      im[k] = 0.0f;
      channelPhases[c * half + k] = static_cast<float>(static_cast<double>(phi[k]) + offset);
    }
    re[0] = 0.0f;
  }
}
thread_local std::vector<float*> windowPointers;

}  // namespace

void ProcessWindow(TStretch& stretch, int64_t Readpos, int64_t Writepos, TMutex& lock, int32_t job) {
  WriteStdout("HERE  " + std::to_string(Readpos) + " " + std::to_string(Writepos));

  const TStretchSettings& settings = stretch.settings();
  // The job's band, and its number among that band's jobs.
  const TStretchPlan::TBandJob bandJob = stretch.plan().BandJob(job);
  const int32_t band = bandJob.band;
  const int32_t n = stretch.plan().BandWindow(band);
  const float* bandWeights = stretch.bandWeights(band);
  const bool demo = settings.kind == StretchKind::Demo;
  const bool fft = settings.engine == TransformEngine::Fft;
  // The kernel reads bins 0 .. N/2-1 only.
  const auto transform = fft ? FftTransformHalf : FourierTransform;
  WindowTables& t = tables[band];
  t.Fit(n);
  const size_t size = t.window.size();

  // The phases, one per bin below N/2 and in bin order, bin 0 too: every job
  // draws exactly N/2 values. The demo's exact stretch draws from the shared
  // random source; any other unseeded job from a stream of its own, keyed by
  // one draw from the shared source, whose lock would otherwise hold the
  // workers up for a good part of a fast job.
  const size_t half = size / 2;
  if (n > 1) {
    if (settings.seed && fft) {
      // The FFT engine runs jobs in batches of consecutive ones
      // (QueueJobs): the draws of kPhaseLanes of them are made at once and
      // kept for the batch's next jobs.
      const uint64_t stream = BandStream(band, bandJob.index);
      SeededLanes& lanes = seededLanes[band];
      if (!lanes.valid || lanes.seed != *settings.seed || lanes.count != half || stream < lanes.first ||
          stream >= lanes.first + kPhaseLanes) {
        lanes.seed = *settings.seed;
        lanes.first = stream - stream % kPhaseLanes;
        lanes.count = half;
        lanes.phi.resize(half * kPhaseLanes);
        SeededPhaseLanes(lanes.seed, lanes.first, lanes.phi.data(), half);
        lanes.valid = true;
      }
      const float* row = lanes.phi.data() + (stream - lanes.first) * half;
      std::copy(row, row + half, t.phi.data());
    } else if (settings.seed) {
      SeededPhases(*settings.seed, BandStream(band, bandJob.index), t.phi.data(), half);
    } else {
      if (demo && !fft) {
        for (double& draw : t.draws) draw = Rnd(-3.141592653589793, 3.141592653589793);
      } else {
        RndFillKeyed(-3.141592653589793, 3.141592653589793, t.draws.data(), t.draws.size());
      }
      for (size_t i = 0; i < half; ++i) t.phi[i] = static_cast<float>(t.draws[i]);
    }
  }

  const size_t channels = stretch.channels();
  frames.resize(channels * size);
  framePointers.resize(channels);
  // Several channels, or a shaped spectrum: every channel's spectrum is
  // taken first, as the phases each channel gets depend on all of them.
  const bool shaped = !demo && settings.shapes();
  const bool together = !demo && (channels > 1 || shaped);
  if (together) {
    spectra.resize(channels * 2 * size);
    channelPhases.resize(channels * half);
  }
  windowPointers.resize(channels);
  for (size_t c = 0; c < channels; ++c) windowPointers[c] = frames.data() + c * size;
  // Positions outside the source read as silence.
  stretch.ReadWindow(Readpos, static_cast<int64_t>(size), windowPointers.data());
  for (size_t c = 0; c < channels; ++c) {
    float* frame = windowPointers[c];
    framePointers[c] = frame;
    // Sine window; applied again after synthesis, so the frame is weighted by
    // sin^2, and two such weights half a window apart sum to 1.
    WeighFrame(frame, t.window.data(), n);
    float* re = together ? spectra.data() + c * 2 * size : t.re.data();
    float* im = together ? re + size : t.im.data();
    transform(frame, -1, re, im, n);
    // No constant component in the synthesised frame.
    if (n > 0) {
      re[0] = 0.0f;
      im[0] = 0.0f;
    }
    // The band's share of each bin; its phase stays for the channels' turns.
    if (bandWeights != nullptr) {
      for (size_t k = 1; k < half; ++k) {
        re[k] *= bandWeights[k];
        im[k] *= bandWeights[k];
      }
    }
    if (together) continue;
    if (n > 1) PhaseBins(re, im, t.phi.data(), static_cast<int32_t>(half));
    transform(frame, 1, re, im, n);
    FinishFrame(stretch, frame, Writepos, n, demo, band);
  }
  if (together) {
    const bool rotate = !shaped;
    if (n > 1 && rotate) ChannelTurns(static_cast<int32_t>(half), channels, size);
    if (n > 1 && !rotate) ChannelPhases(settings, t.phi.data(), static_cast<int32_t>(half), channels, size);
    for (size_t c = 0; c < channels; ++c) {
      float* frame = frames.data() + c * size;
      float* re = spectra.data() + c * 2 * size;
      float* im = re + size;
      if (n > 1 && rotate) {
        PhaseBins(re, im, t.phi.data(), static_cast<int32_t>(half));
        TurnBins(re, im, static_cast<int32_t>(half), c);
      } else if (n > 1) {
        PhaseBins(re, im, channelPhases.data() + c * half, static_cast<int32_t>(half));
      }
      transform(frame, 1, re, im, n);
      FinishFrame(stretch, frame, Writepos, n, demo, band);
    }
  }

  TOutputSink& sink = stretch.sink();
  // The mean for the window, when it is a signal of its own.
  TJobFrames added{framePointers.data(), channels, nullptr};
  if (channels > 1 && sink.showsMean()) {
    float* sum = t.mean.data();
    std::fill(sum, sum + n, 0.0f);
    for (size_t c = 0; c < channels; ++c) {
      const float* frame = framePointers[c];
      for (int32_t i = 0; i < n; ++i) sum[i] += frame[i];
    }
    const float share = 1.0f / static_cast<float>(channels);
    for (int32_t i = 0; i < n; ++i) sum[i] = OneNaN(sum[i] * share);
    added.mean = sum;
  }

  // The planner keeps every range inside the output; should one ever reach
  // outside, only the part inside is written.
  const int64_t first = std::max<int64_t>(0, -Writepos);
  const int64_t last = std::min<int64_t>(n, sink.length() - Writepos);
  if (first < last) sink.Prepare(Writepos + first, last - first);
  // The demo's factor scales the running sum, so its result depends on the
  // order in which overlapping jobs add; the user's two frames at a sample
  // add to the same sum in either order (TStretch::addsInOrder).
  const bool ordered = stretch.addsInOrder();
  if (ordered && !stretch.WaitForTurn(job)) return;
  if (stretch.abandoned()) return;
  if (sink.locksItself()) {
    sink.Add(Writepos, added, first, last, demo ? t.factor.data() : nullptr);
  } else {
    lock.Lock();
    sink.Add(Writepos, added, first, last, demo ? t.factor.data() : nullptr);
    lock.Unlock();
  }
  if (first < last) sink.Added(Writepos + first, last - first);
  if (ordered) stretch.EndTurn(job);
}
