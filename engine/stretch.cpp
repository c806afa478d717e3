/*
 * Works out what a stretch's jobs read but never change (plan, band gains, bin weights) and keeps
 * the turns of jobs that must add in order. Such a job calls WaitForTurn, adds to the sink, then
 * calls EndTurn, which lets the next one in. nextTurn_ changes only under turnLock_, and Abandon
 * ends every wait.
 */
#include "engine/stretch.h"

#include <cmath>

#include "engine/bands.h"
#include "engine/fft_transform.h"
#include "engine/transform.h"

namespace {

// Each band's gain: its own window's level gain, times the user's.
std::vector<float> GainsOf(const TStretchSettings& settings) {
  if (settings.kind != StretchKind::User) return {1.0f};
  std::vector<float> gains;
  for (const int32_t window : BandWindows(settings)) {
    // Decibels of amplitude: a gainDb of 20 multiplies by 10, and -20 by 0.1.
    gains.push_back(static_cast<float>(LevelGain(window) * std::pow(10.0, static_cast<double>(settings.gainDb) / 20.0)));
  }
  return gains;
}

std::vector<std::vector<float>> WeightsOf(const TStretchSettings& settings) {
  const std::vector<int32_t> windows = BandWindows(settings);
  std::vector<std::vector<float>> weights;
  if (windows.size() < 2) return weights;
  for (size_t b = 0; b < windows.size(); ++b) weights.push_back(BandBinWeights(windows, b, settings.rate));
  return weights;
}

// FFTW's plans before the jobs run: its planner is not thread-safe.
void PrepareTransforms(const TStretchSettings& settings) {
  if (settings.engine != TransformEngine::Fft) return;
  for (const int32_t window : BandWindows(settings)) PrepareFftTransform(window);
}

}  // namespace

// Members initialise in the class's declaration order: plan_ needs settings_, source_ and sink_
// before it, and the moved-from parameters must not be read.
TStretch::TStretch(std::vector<FloatSignalRef> inputs, const TStretchSettings& settings,
                   std::shared_ptr<TOutputSink> sink)
    : inputs_(std::move(inputs)),
      source_(SignalFrames(inputs_)),
      settings_(settings),
      sink_(std::move(sink)),
      plan_(settings_, source_->length(), sink_->length()),
      gains_(GainsOf(settings_)),
      bandWeights_(WeightsOf(settings_)) {
  PrepareTransforms(settings_);
}

TStretch::TStretch(TFrameSourceRef source, const TStretchSettings& settings, std::shared_ptr<TOutputSink> sink)
    : source_(std::move(source)),
      settings_(settings),
      sink_(std::move(sink)),
      plan_(settings_, source_->length(), sink_->length()),
      gains_(GainsOf(settings_)),
      bandWeights_(WeightsOf(settings_)) {
  PrepareTransforms(settings_);
}

bool TStretch::addsInOrder() const {
  if (!settings_.seed) return false;
  const bool twoFrames = settings_.kind == StretchKind::User && settings_.window >= 2 && settings_.window % 2 == 0 &&
                         plan_.bands() == 1;
  return !twoFrames;
}

bool TStretch::WaitForTurn(int32_t job) {
  std::unique_lock<std::mutex> hold(turnLock_);
  // An abandoned stretch returns false even if the turn has come.
  turnSignal_.wait(hold, [&] { return nextTurn_ >= job || abandoned(); });
  return !abandoned();
}

void TStretch::EndTurn(int32_t job) {
  {
    std::lock_guard<std::mutex> hold(turnLock_);
    nextTurn_ = job + 1;
  }
  // Waiters for different jobs share this signal, so waking just one could wake the wrong job.
  turnSignal_.notify_all();
}

void TStretch::StartTurnsAt(int32_t job) {
  std::lock_guard<std::mutex> hold(turnLock_);
  // Wakes nobody, so it must run before any job waits.
  nextTurn_ = job;
}

void TStretch::Abandon() {
  {
    std::lock_guard<std::mutex> hold(turnLock_);
    // Set under the lock although atomic: otherwise a waiter could test it, miss the notify and
    // sleep on.
    abandoned_.store(true, std::memory_order_release);
  }
  turnSignal_.notify_all();
}

double LevelGain(int32_t n) {
  // Also keeps half above zero for the division below.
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
  // For an even n, meanSquare is about 0.5 and meanOverlap about 1, giving roughly 1.77.
  return 1.0 / (0.8 * std::sqrt(meanSquare * meanOverlap));
}
