#include "app/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <span>
#include <vector>

#include "app/factor.h"
#include "app/output.h"
#include "app/texts.h"
#include "engine/fft_transform.h"
#include "engine/plan.h"
#include "engine/sink.h"
#include "engine/task.h"
#include "platform/audio/audio.h"
#include "platform/system/memory.h"
#include "platform/system/system.h"

CommandLine StartOptions;
int SourceExponent = 0;
std::string SourcePath;

namespace {

// SoundSettings for a sound: the user's own (ownSound) or the demo's.
TStretchSettings SoundSettingsFor(bool ownSound) {
  TStretchSettings settings = SoundSettings;
  const bool fft = UsesFftEngine(StartOptions, ownSound);
  settings.engine = fft ? TransformEngine::Fft : TransformEngine::Exact;
  // The FFT engine's jobs take a fraction of a millisecond: a pause after
  // each would be most of the stretch.
  settings.pauseMs = fft ? 0 : 2;
  settings.kind = ownSound ? StretchKind::User : StretchKind::Demo;
  return settings;
}

// The most samples the window holds of a stretch (its channels and their
// mean): 256 MB of floats. A longer one is kept as peaks (TPeakOutput).
constexpr int64_t kMostHeldOutputSamples = int64_t{1} << 26;
// The most samples of the user's sound the window holds: 128 MB of floats.
// A longer one is read from its file as the stretch needs it.
constexpr int64_t kMostHeldSourceSamples = int64_t{1} << 25;

// True when a stretch of `frames` frames of `channels` channels with these
// settings is kept as peaks instead of held.
bool KeptAsPeaks(const TStretchSettings& settings, int64_t frames, size_t channels) {
  if (settings.kind != StretchKind::User) return false;
  const int64_t signals = channels > 1 ? static_cast<int64_t>(channels) + 1 : 1;
  const double samples = static_cast<double>(StretchedLengthFor(settings, frames)) * static_cast<double>(signals);
  return samples > static_cast<double>(kMostHeldOutputSamples);
}

// Why the current sound cannot be stretched by `factor` in the window, or
// nothing.
std::optional<std::string> FactorRefusal(float factor) {
  // A sound read from its file is kept as peaks at every factor.
  if (SourceFrames) return std::nullopt;
  const int32_t frames = InputSignal->size();
  const int channels = static_cast<int>(InputChannels.size());
  TStretchSettings settings = CurrentSettings();
  settings.SetShape(factor, WindowLength);
  // The memory the process may still take: the system's, or less under an
  // address-space, data or control-group limit.
  const TMemoryRoom room = MemoryRoom();
  const bool held = !KeptAsPeaks(settings, frames, static_cast<size_t>(std::max(channels, 1)));
  if (MaxSourceFrames(room.bytes, factor, channels, held) < frames) {
    return std::string("not enough memory (") + room.limit + "; -o writes it to a file)";
  }
  return std::nullopt;
}

void SetShape(float factor, float windowLength) {
  StretchFactor = factor;
  WindowLength = windowLength;
  WindowSize = static_cast<int32_t>(WindowLength);
  InputHop = (0.5f * WindowLength) / StretchFactor;
}

// The sound in use as a source again, for a new output.
TLoadedSource HeldSource() { return TLoadedSource{SourceSample, InputSignal, InputChannels, SourceBits}; }


}  // namespace

void UseEngineFor(bool ownSound) { SoundSettings = SoundSettingsFor(ownSound); }

void SetUpEngine(const CommandLine& options) {
  WindowLength = static_cast<float>(options.window);
  StretchFactor = static_cast<float>(options.stretch);
  SoundSettings.seed = options.seed;
  SetStdoutQuiet(options.quiet);
  StartOptions = options;
  UseEngineFor(!options.file.empty());
  SoundSettings.gainDb = static_cast<float>(options.gainDb);
  SoundSettings.pitch = static_cast<float>(options.pitch);
  SoundSettings.shiftHz = static_cast<float>(options.shiftHz);
  SoundSettings.lowHz = static_cast<float>(options.lowHz);
  SoundSettings.highHz = static_cast<float>(options.highHz);
  SoundSettings.bands = options.bands;
  // A seeded run must give the same bytes whatever another process timed:
  // its plans are FFTW's fixed estimate (see engine/fft_transform.h).
  SetFftPlanning(options.seed ? FftPlanning::Estimated : FftPlanning::Measured);
  TTask::mutex = TMutex::Create();
  SetAppTitle(kAppTitle);
  SeedRnd(Millisecs());
  // Without a window (render mode) there is nothing to keep responsive, and
  // the stretch should not wait for every other program on the machine.
  WorkerPool = TThreadPoolExecutor::newFixedThreadPool(
      4, options.output.empty() ? TWorkerPriority::kLowest : TWorkerPriority::kNormal);
  // Input is still empty here, so this is a one-element placeholder until the
  // source is loaded.
  OutputSignal = std::make_shared<FloatSignal>(StretchedLength(InputSignal->size()));
  InputHop = (0.5f * WindowLength) / StretchFactor;
  WindowSize = static_cast<int32_t>(WindowLength);
}

namespace {

// The factor typed on the command line while it is the one in use.
std::optional<TDecimalFactor> TypedFactor() {
  if (StartOptions.stretchText.empty() || StretchFactor != static_cast<float>(StartOptions.stretch)) {
    return std::nullopt;
  }
  return DecimalFactor(StartOptions.stretchText);
}

}  // namespace

std::string FactorText() {
  if (const std::optional<TDecimalFactor> typed = TypedFactor()) return DecimalText(*typed);
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(StretchFactor));
  return text;
}

TStretchSettings CurrentSettings() {
  TStretchSettings settings = SoundSettings;
  settings.factor = StretchFactor;
  if (const std::optional<TDecimalFactor> typed = TypedFactor()) {
    settings.factorNumerator = typed->numerator;
    settings.factorDenominator = typed->denominator;
  }
  settings.windowLength = WindowLength;
  settings.window = WindowSize;
  settings.hop = InputHop;
  settings.rate = StretchedRate();
  return settings;
}

int32_t StretchedLength(int32_t inputLength) { return StretchedLength(inputLength, StretchFactor); }

int BringIntoRange(const std::vector<FloatSignalRef>& inputs) {
  constexpr float kLoudest = 0x1p32f;
  std::vector<float> piece(1 << 16);
  const auto pieces = [&](auto&& visit) {
    for (const FloatSignalRef& channel : inputs) {
      for (int32_t first = 0; first < channel->size();) {
        const int32_t n = std::min<int32_t>(channel->size() - first, static_cast<int32_t>(piece.size()));
        channel->CopyOut(first, n, piece.data());
        visit(*channel, first, std::span<float>(piece.data(), static_cast<size_t>(n)));
        first += n;
      }
    }
  };
  float peak = 0.0f;
  pieces([&](FloatSignal&, int32_t, std::span<float> values) { for (const float v : values) peak = std::max(peak, std::fabs(v) == std::fabs(v) ? std::fabs(v) : INFINITY); });
  if (!(peak > kLoudest) || !std::isfinite(peak)) return 0;
  int exponent = 0;
  (void)std::frexp(peak, &exponent);
  const float down = std::ldexp(1.0f, -exponent);
  pieces([&](FloatSignal& channel, int32_t first, std::span<float> values) {
    for (size_t i = 0; i < values.size(); ++i) channel.Set(first + static_cast<int32_t>(i), values[i] * down);
  });
  return exponent;
}

void UseSource(TLoadedSource source, const TStretchSettings& settings, bool showMean) {
  // A new sound of the user's far beyond full scale, into range before any
  // stretch of it (the same sound stretched again is in range already).
  if (settings.kind == StretchKind::User && source.input != InputSignal) {
    std::vector<FloatSignalRef> signals = source.channels;
    if (std::find(signals.begin(), signals.end(), source.input) == signals.end()) signals.push_back(source.input);
    SourceExponent = BringIntoRange(signals);
  }
  // A stretch too long to hold keeps only its peaks (PlanJobs).
  const bool peaks = KeptAsPeaks(settings, source.input->size(), std::max<size_t>(source.channels.size(), 1));
  // A held stretch is at most kMostHeldOutputSamples long: its length fits
  // 32 bits.
  const auto length = peaks ? 0 : static_cast<int32_t>(StretchedLengthFor(settings, source.input->size()));
  auto output = std::make_shared<FloatSignal>(length);
  // Jobs mark what they write, so the window reads only that.
  output->TrackChanges();
  std::vector<FloatSignalRef> outputs;
  if (source.channels.size() > 1 && !peaks) {
    if (!showMean) outputs.push_back(output);
    while (outputs.size() < source.channels.size()) outputs.push_back(std::make_shared<FloatSignal>(length));
  }
  SourceFrames.reset();
  SourcePeaks.reset();
  SourceFloating = false;
  SourceBits = source.bits;
  SourceSample = std::move(source.sample);
  InputSignal = std::move(source.input);
  if (source.channels.size() <= 1) {
    OutputSignal = std::move(output);
    InputChannels = {InputSignal};
    OutputChannels = {OutputSignal};
    if (peaks) OutputChannels.clear();
    return;
  }
  InputChannels = std::move(source.channels);
  OutputChannels = std::move(outputs);
  OutputSignal = std::move(output);
}

void UseSource(TLoadedSource source, bool showMean) { UseSource(std::move(source), CurrentSettings(), showMean); }

void UseOpenedSource(TOpenedSource source) {
  SourceBits = source.bits;
  SourceFloating = source.floating;
  // The sample only carries the rate.
  SourceSample = TAudioSample::Create(0, source.hertz, kFormatMono16);
  SourceFrames = std::move(source.frames);
  SourcePeaks.reset();
  InputSignal = std::make_shared<FloatSignal>(0);
  InputChannels.clear();
  OutputSignal = std::make_shared<FloatSignal>(0);
  OutputChannels.clear();
}

void UseSourceWithoutOutput(TLoadedSource source) {
  SourceFrames.reset();
  SourcePeaks.reset();
  SourceFloating = false;
  SourceBits = source.bits;
  SourceSample = std::move(source.sample);
  InputSignal = std::move(source.input);
  InputChannels = source.channels.size() > 1 ? std::move(source.channels) : std::vector<FloatSignalRef>{InputSignal};
  OutputSignal = std::make_shared<FloatSignal>(0);
  OutputChannels.clear();
}

bool LoadSource(const char* fileName) {
  std::optional<TLoadedSource> source =
      ReadSource(fileName, StretchFactor, nullptr, SoundSettings.kind == StretchKind::User);
  if (!source) {
    SourceSample.reset();
    return false;
  }
  UseSource(std::move(*source));
  return true;
}

namespace {

// A stretch kept as peaks has at most this many jobs queued and not yet
// done (a few seconds of work, a few MB); FeedJobs adds more once half of
// them are done.
constexpr int32_t kJobsAhead = 1 << 16;
// The next job of CurrentRun to queue, where it is queued as it goes.
int32_t queuedJobs = 0;

}  // namespace

void FeedJobs() {
  if (!CurrentRun || !OutputPeaks || queuedJobs >= PlannedJobs || CurrentRun->abandoned()) return;
  if (queuedJobs - CurrentRun->jobsDone() > kJobsAhead / 2) return;
  queuedJobs = QueueJobs(CurrentRun, *WorkerPool, queuedJobs, queuedJobs + kJobsAhead / 2);
}

void PlanJobs() {
  const TStretchSettings settings = CurrentSettings();
  // The demo's sound is one channel; the user's has every channel, and the
  // mean the window draws when it is a signal of its own.
  std::vector<FloatSignalRef> inputs{InputSignal};
  std::vector<FloatSignalRef> outputs{OutputSignal};
  if (settings.kind == StretchKind::User && !InputChannels.empty()) {
    inputs = InputChannels;
    if (!OutputChannels.empty()) outputs = OutputChannels;
  }
  std::shared_ptr<TStretch> stretch;
  OutputPeaks.reset();
  if (settings.kind == StretchKind::User && OutputChannels.empty()) {
    // Too long to hold: only its peaks are kept, filled in as jobs end.
    const TFrameSourceRef source = CurrentSource();
    const TStretchPlan plan(settings, source->length(), StretchedLengthFor(settings, source->length()));
    auto sink = std::make_shared<TPeakOutput>(source->channels(), plan);
    // A held sound's channels as they are, so that F reads them too.
    stretch = SourceFrames ? std::make_shared<TStretch>(source, settings, sink)
                           : std::make_shared<TStretch>(std::move(inputs), settings, sink);
    OutputPeaks = std::move(sink);
  } else {
    stretch =
        std::make_shared<TStretch>(std::move(inputs), settings, std::make_shared<THeldOutput>(outputs, OutputSignal));
  }
  CurrentRun = stretch;
  if (OutputPeaks) {
    // Queued as they are worked through (FeedJobs), so that the jobs
    // waiting take the same memory at any length.
    PlannedJobs = stretch->plan().jobs();
    queuedJobs = QueueJobs(stretch, *WorkerPool, 0, kJobsAhead);
    return;
  }
  queuedJobs = 0;
  PlannedJobs = QueueJobs(stretch, *WorkerPool);
  if (settings.kind == StretchKind::Demo) PlanReadPos = stretch->plan().endReadpos();
}

void DropCurrentRun() {
  WorkerPool->clearQueue();
  if (CurrentRun) CurrentRun->Abandon();
}

bool StretchDone() {
  // Its own jobs only: a play made as it is heard keeps workers busy with
  // jobs of its own. A job counts itself done once it has added.
  return !CurrentRun || CurrentRun->jobsDone() >= PlannedJobs;
}

TFrameSourceRef CurrentSource() {
  if (SourceFrames) return SourceFrames;
  if (!InputChannels.empty()) return SignalFrames(InputChannels);
  return SignalFrames({InputSignal ? InputSignal : std::make_shared<FloatSignal>(0)});
}

int64_t SourceLength() {
  if (SourceFrames) return SourceFrames->length();
  return InputSignal ? InputSignal->size() : 0;
}

int64_t OutputLength() {
  if (OutputPeaks) return OutputPeaks->length();
  return OutputSignal ? OutputSignal->size() : 0;
}

bool OutputHeld() { return !OutputPeaks; }

std::optional<std::string> TakeUsersSound(const std::string& file, const TStretchSettings& settings) {
  std::string reason;
  std::optional<TOpenedSource> opened;
  bool tooLong = false;
  try {
    opened = OpenSource(file.c_str(), settings.factor, settings.window, &reason, &tooLong);
  } catch (const std::bad_alloc&) {
    opened.reset();
  }
  // Render mode's line for what is past this program's longest.
  if (tooLong) return "Cant load audio: " + file + ": " + reason;
  const int64_t frames = opened ? opened->frames->length() : 0;
  const size_t channels = opened ? std::max<size_t>(opened->frames->channels(), 1) : 1;
  if (opened && static_cast<double>(frames) * static_cast<double>(channels) > static_cast<double>(kMostHeldSourceSamples)) {
    // Too long to hold: read from its file as the jobs need it, and drawn
    // from one pass over it by a reader of its own.
    std::string ignored;
    std::optional<TOpenedSource> again = OpenSource(file.c_str(), settings.factor, settings.window, &ignored);
    if (!again) return "Cant load audio: " + file + ": " + ignored;
    std::shared_ptr<TPeakPass> pass;
    try {
      pass = std::make_shared<TPeakPass>(std::move(again->frames));
    } catch (const std::bad_alloc&) {
      return "Cant load audio: " + file + ": not enough memory to open it";
    }
    UseOpenedSource(std::move(*opened));
    SourcePeaks = std::move(pass);
    // Its level is as it is: only a save (render mode's path) looks for a
    // source far beyond full scale.
    SourceExponent = 0;
    return std::nullopt;
  }
  // Held as before. A file neither reader takes gets render mode's reason,
  // which says what to do; one only the whole-file loader refuses, its own.
  const bool unreadable = !opened;
  const std::string openReason = reason;
  opened.reset();
  std::optional<TLoadedSource> source =
      ReadSource(file.c_str(), settings.factor, &reason, true, KeptAsPeaks(settings, frames, channels));
  if (!source) return "Cant load audio: " + file + ": " + (unreadable && !openReason.empty() ? openReason : reason);
  try {
    UseSource(std::move(*source), settings);
  } catch (const std::bad_alloc&) {
    return "Cant load audio: " + file + ": not enough memory to stretch it";
  }
  return std::nullopt;
}

std::optional<std::string> StartOverWith(const std::string& file) {
  RegisterEveryAudioSampleLoader();
  // Its outputs are all made before anything of the current sound changes;
  // the jobs still running hold their own stretch's output.
  const TStretchSettings next = SoundSettingsFor(true);
  TStretchSettings shaped = next;
  shaped.SetShape(StretchFactor, WindowLength);
  if (std::optional<std::string> problem = TakeUsersSound(file, shaped)) return problem;
  SoundSettings = next;
  DropCurrentRun();
  // The old sound's copy for key 2 goes with it.
  ForgetStretchedSound();
  SourcePath = file;
  SetShape(StretchFactor, WindowLength);
  PlanReadPos = 0;
  PlanJobs();
  return std::nullopt;
}

std::optional<std::string> Restretch(float factor, int window) {
  if (const std::optional<std::string> refusal = FactorRefusal(factor)) {
    char text[160];
    std::snprintf(text, sizeof text, "Cannot stretch x%g: %s", static_cast<double>(factor), refusal->c_str());
    return std::string(text);
  }
  const float oldFactor = StretchFactor;
  const float oldLength = WindowLength;
  DropCurrentRun();
  SetShape(factor, static_cast<float>(window));
  PlanReadPos = 0;
  try {
    // A new zeroed output for the current sound (one read from its file
    // is kept as peaks, which PlanJobs makes).
    if (!SourceFrames) UseSource(HeldSource());
    PlanJobs();
  } catch (const std::bad_alloc&) {
    SetShape(oldFactor, oldLength);
    if (!SourceFrames) UseSource(HeldSource());
    PlanJobs();
    return std::string("Cannot stretch: out of memory");
  }
  return std::nullopt;
}
