#include "engine/task.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/fft_transform.h"
#include "engine/signal.h"
#include "engine/stream.h"
#include "engine/transform.h"
#include "platform/system/system.h"

std::shared_ptr<TMutex> TTask::mutex;

TTask::TTask(int32_t readpos, int64_t writepos) : Readpos(readpos), Writepos(writepos) {
  WriteStdout("task::new");
}

TStretchRun::TStretchRun(FloatSignalRef input, FloatSignalRef output, TRunSettings settings,
                         std::vector<FloatSignalRef> inputChannels, std::vector<FloatSignalRef> outputChannels,
                         std::shared_ptr<TStreamOutput> stream)
    : input(std::move(input)),
      output(std::move(output)),
      inputChannels(inputChannels.empty() ? std::vector<FloatSignalRef>{this->input} : std::move(inputChannels)),
      outputChannels(outputChannels.empty() ? std::vector<FloatSignalRef>{this->output} : std::move(outputChannels)),
      stream(std::move(stream)),
      settings(std::move(settings)),
      seed(this->settings.seed),
      pauseMs(this->settings.pauseMs) {}

bool TStretchRun::WaitForTurn(int32_t job) {
  std::unique_lock<std::mutex> hold(turnLock_);
  turnSignal_.wait(hold, [&] { return nextTurn_ >= job || abandoned(); });
  return !abandoned();
}

void TStretchRun::EndTurn(int32_t job) {
  {
    std::lock_guard<std::mutex> hold(turnLock_);
    nextTurn_ = job + 1;
  }
  turnSignal_.notify_all();
}

void TStretchRun::Abandon() {
  {
    std::lock_guard<std::mutex> hold(turnLock_);
    abandoned_.store(true, std::memory_order_release);
  }
  turnSignal_.notify_all();
}

void TTask::run() {
  if (!Run) {
    ProcessWindow(Readpos, Writepos, *mutex);
    Delay(2);
    return;
  }
  // A job of an abandoned run that no worker had started yet does nothing.
  if (!Run->abandoned()) {
    ProcessWindow(Readpos, Writepos, *mutex, Run.get(), Job);
    Delay(Run->pauseMs);
  }
  Run->JobDone();
  if (Run->stream) Run->stream->JobEnded(Job);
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
  std::vector<float> re, im, frame, phi;
  std::vector<double> draws;

  void Fit(int32_t size) {
    if (n == size) return;
    const size_t count = size > 0 ? static_cast<size_t>(size) : 0;
    const double piOverN = 3.141592653589793 / size;
    window.resize(count);
    factor.resize(count);
    re.resize(count);
    im.resize(count);
    frame.resize(count);
    phi.resize(count / 2);
    draws.resize(count / 2);
    for (int32_t i = 0; i < size; ++i) {
      window[i] = FastSin(i * piOverN);
      factor[i] = 0.8529999852180481 - 0.1470000147819519 * FastSin(static_cast<double>(i) * piOverN);
    }
    n = size;
  }
};

thread_local WindowTables tables;

}  // namespace

double LevelGain(int32_t n) {
  if (n < 2) return 1.0;
  const double piOverN = 3.141592653589793 / n;
  double squares = 0.0;
  double overlap = 0.0;
  const int32_t half = n / 2;
  for (int32_t i = 0; i < n; ++i) {
    const double w = FastSin(i * piOverN);
    squares += w * w;
  }
  for (int32_t i = 0; i < half; ++i) {
    const double a = FastSin(i * piOverN);
    const double b = FastSin((i + half) * piOverN);
    overlap += a * a + b * b;
  }
  const double meanSquare = squares / n;
  const double meanOverlap = overlap / half;
  return 1.0 / (0.8 * std::sqrt(meanSquare * meanOverlap));
}

namespace {

// The user's sound: every channel of the window at Readpos transformed, given
// the same phase in each bin (one draw per bin for all channels, so a sound
// that is the same in two channels stays the same, sample for sample), and
// added, times the run's gain, into its output channel without the demo's
// running factor or clamp. With a shown mean, the channels' mean frame goes
// there too.
void ProcessChannels(int32_t Readpos, int64_t Writepos, TMutex& lock, TStretchRun& run, int32_t job) {
  const int32_t n = WindowSize;
  WindowTables& t = tables;
  t.Fit(n);
  const bool fft = run.settings.engine == TransformEngine::Fft;
  const auto transform = fft ? FftTransform : FourierTransform;
  const size_t half = static_cast<size_t>(n / 2);
  if (n > 1) {
    if (run.seed) {
      TRandomStream stream(*run.seed, static_cast<uint64_t>(job));
      for (double& draw : t.draws) draw = stream.Rnd(-3.141592653589793, 3.141592653589793);
    } else {
      RndFillKeyed(-3.141592653589793, 3.141592653589793, t.draws.data(), t.draws.size());
    }
    for (size_t i = 0; i < half; ++i) t.phi[i] = static_cast<float>(t.draws[i]);
  }
  const size_t channels = run.inputChannels.size();
  thread_local std::vector<float> frames;
  frames.resize(channels * static_cast<size_t>(n));
  for (size_t c = 0; c < channels; ++c) {
    const FloatSignal& input = *run.inputChannels[c];
    float* frame = frames.data() + c * static_cast<size_t>(n);
    const int64_t size = n;
    const int64_t from = std::clamp<int64_t>(-static_cast<int64_t>(Readpos), 0, size);
    const int64_t to = std::clamp<int64_t>(static_cast<int64_t>(input.size()) - Readpos, from, size);
    std::fill(frame, frame + from, 0.0f);
    input.CopyOut(static_cast<int32_t>(Readpos + from), static_cast<int32_t>(to - from), frame + from);
    std::fill(frame + to, frame + size, 0.0f);
    WeighFrame(frame, t.window.data(), n);
    transform(frame, -1, t.re.data(), t.im.data());
    if (n > 0) {
      t.re[0] = 0.0f;
      t.im[0] = 0.0f;
    }
    if (n > 1) PhaseBins(t.re.data(), t.im.data(), t.phi.data(), static_cast<int32_t>(half));
    transform(frame, 1, t.re.data(), t.im.data());
    WeighFrame(frame, t.window.data(), n);
    const float gain = run.settings.gain;
    for (int32_t i = 0; i < n; ++i) frame[i] *= gain;
  }
  // The mean for the window, when it is a signal of its own.
  TStreamOutput* const stream = run.stream.get();
  const bool mean = stream == nullptr && channels > 1 && run.output != run.outputChannels[0];
  if (mean) {
    float* sum = t.frame.data();
    std::fill(sum, sum + n, 0.0f);
    for (size_t c = 0; c < channels; ++c) {
      const float* frame = frames.data() + c * static_cast<size_t>(n);
      for (int32_t i = 0; i < n; ++i) sum[i] += frame[i];
    }
    const float share = 1.0f / static_cast<float>(channels);
    for (int32_t i = 0; i < n; ++i) sum[i] *= share;
  }

  const int64_t length = stream != nullptr ? stream->length() : run.outputChannels[0]->size();
  const int64_t first = std::max<int64_t>(0, -Writepos);
  const int64_t last = std::min<int64_t>(n, length - Writepos);
  // Positions in a held output fit 32 bits.
  const auto at = static_cast<int32_t>(Writepos + first);
  const auto count = static_cast<int32_t>(last - first);
  if (first < last && stream == nullptr) {
    for (const FloatSignalRef& output : run.outputChannels) output->PrepareForWrite(at, count);
    if (mean) run.output->PrepareForWrite(at, count);
  }
  // Two frames overlap at each sample and a sum of two does not depend on
  // their order; a seeded run still adds in job order, as the demo's does.
  const bool ordered = run.seed.has_value();
  if (ordered && !run.WaitForTurn(job)) return;
  if (run.abandoned()) return;
  auto add = [&](FloatSignal& output, const float* frame) {
    for (int64_t i = first; i < last; ++i) {
      const auto k = static_cast<int32_t>(Writepos + i);
      output.Set(k, output.Get(k) + frame[i]);
    }
  };
  lock.Lock();
  if (stream != nullptr) {
    for (size_t c = 0; c < channels; ++c) {
      stream->Add(c, Writepos, frames.data() + c * static_cast<size_t>(n), first, last);
    }
  } else {
    for (size_t c = 0; c < channels; ++c) add(*run.outputChannels[c], frames.data() + c * static_cast<size_t>(n));
  }
  if (mean) add(*run.output, t.frame.data());
  lock.Unlock();
  if (first < last && stream == nullptr) {
    for (const FloatSignalRef& output : run.outputChannels) output->MarkChanged(at, count);
    if (mean) run.output->MarkChanged(at, count);
  }
  if (ordered) run.EndTurn(job);
}

}  // namespace

void ProcessWindow(int32_t Readpos, int64_t Writepos, TMutex& lock, TStretchRun* run, int32_t job) {
  WriteStdout("HERE  " + std::to_string(Readpos) + " " + std::to_string(Writepos));

  if (run && run->settings.keepLevel) {
    ProcessChannels(Readpos, Writepos, lock, *run, job);
    return;
  }
  const int32_t n = WindowSize;
  WindowTables& t = tables;
  t.Fit(n);
  std::vector<float>& re = t.re;
  std::vector<float>& im = t.im;
  std::vector<float>& frame = t.frame;

  // Positions outside the input read as silence.
  // Hold the signals for the whole job, whatever happens to the globals.
  const FloatSignalRef inputRef = run ? run->input : InputSignal;
  const FloatSignal& input = *inputRef;
  {
    const int64_t size = static_cast<int64_t>(frame.size());
    const int64_t from = std::clamp<int64_t>(-static_cast<int64_t>(Readpos), 0, size);
    const int64_t to = std::clamp<int64_t>(static_cast<int64_t>(input.size()) - Readpos, from, size);
    std::fill(frame.begin(), frame.begin() + from, 0.0f);
    input.CopyOut(static_cast<int32_t>(Readpos + from), static_cast<int32_t>(to - from), frame.data() + from);
    std::fill(frame.begin() + to, frame.end(), 0.0f);
  }

  // Sine window; applied again after synthesis, so the frame is weighted by
  // sin^2, and two such weights half a window apart sum to 1.
  WeighFrame(frame.data(), t.window.data(), n);

  const bool fft = (run ? run->settings.engine : StretchEngine) == TransformEngine::Fft;
  const auto transform = fft ? FftTransform : FourierTransform;
  transform(frame.data(), -1, re.data(), im.data());

  // No constant component in the synthesised frame.
  if (n > 0) {
    re[0] = 0.0f;
    im[0] = 0.0f;
  }

  // Keep each bin's magnitude, give it a random phase. Bin 0 draws a phase
  // too, so every job draws exactly N/2 values, in bin order.
  // An unseeded FFT job draws its phases from a stream of its own, keyed by
  // one draw from the shared source: the shared source's lock would otherwise
  // hold the workers up for a good part of a fast job.
  std::optional<TRandomStream> stream;
  if (run && run->seed) stream.emplace(*run->seed, static_cast<uint64_t>(job));
  if (fft && n > 1) {
    // The draws first, in bin order, then every bin at once.
    const size_t half = static_cast<size_t>(n / 2);
    std::vector<double>& draws = t.draws;
    std::vector<float>& phi = t.phi;
    if (stream) {
      for (double& draw : draws) draw = stream->Rnd(-3.141592653589793, 3.141592653589793);
    } else {
      RndFillKeyed(-3.141592653589793, 3.141592653589793, draws.data(), draws.size());
    }
    for (size_t i = 0; i < half; ++i) phi[i] = static_cast<float>(draws[i]);
    PhaseBins(re.data(), im.data(), phi.data(), static_cast<int32_t>(half));
  } else if (n > 1) {
    for (int32_t i = 0; i < n / 2; ++i) {
      const float m = static_cast<float>(std::sqrt(static_cast<double>(re[i] * re[i] + im[i] * im[i])));
      const double draw = stream ? stream->Rnd(-3.141592653589793, 3.141592653589793)
                                 : Rnd(-3.141592653589793, 3.141592653589793);
      const float phi = static_cast<float>(draw);
      im[i] = static_cast<float>(m * FastSin(phi));
      re[i] = static_cast<float>(m * FastCos(phi));
    }
  }

  transform(frame.data(), 1, re.data(), im.data());

  WeighFrame(frame.data(), t.window.data(), n);

  // The planner keeps every range inside the output; should one ever reach
  // outside, only the part inside the array is written.
  const FloatSignalRef outputRef = run ? run->output : OutputSignal;
  FloatSignal& output = *outputRef;
  const int64_t first = std::max<int64_t>(0, -static_cast<int64_t>(Writepos));
  const int64_t last = std::min<int64_t>(n, static_cast<int64_t>(output.size()) - Writepos);

  // The factor scales the running sum, so the result depends on the order in
  // which overlapping jobs add: a seeded run fixes it.
  const bool ordered = run && run->seed;
  if (first < last) output.PrepareForWrite(static_cast<int32_t>(Writepos + first), static_cast<int32_t>(last - first));
  if (ordered && !run->WaitForTurn(job)) return;
  if (run && run->abandoned()) return;
  lock.Lock();
  // The factor scales the running sum, so what earlier jobs left here is
  // scaled again: 0.853 at the window's ends, 2 * 0.853 - 1 at its centre.
  // The sum is taken out of the shared signal, added to and clamped in one
  // vectorised pass, and put back.
  float* sum = re.data();  // the spectrum is no longer needed
  for (int64_t i = first; i < last; ++i) sum[i] = output.Get(static_cast<int32_t>(Writepos + i));
  AddFrame(sum + first, frame.data() + first, t.factor.data() + first, static_cast<int32_t>(last - first));
  for (int64_t i = first; i < last; ++i) output.Set(static_cast<int32_t>(Writepos + i), sum[i]);
  lock.Unlock();
  if (first < last) output.MarkChanged(static_cast<int32_t>(Writepos + first), static_cast<int32_t>(last - first));
  if (ordered) run->EndTurn(job);
}
