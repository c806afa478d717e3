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

// Why the current sound cannot be stretched by `factor` in the window, or
// nothing.
std::optional<std::string> FactorRefusal(float factor) {
  const int32_t frames = InputSignal->size();
  if (static_cast<double>(frames) * factor + 1.0 > static_cast<double>(kMaxOutputSamples)) {
    return "too long to hold in the window (-o writes it to a file)";
  }
  // The memory the process may still take: the system's, or less under an
  // address-space, data or control-group limit.
  const TMemoryRoom room = MemoryRoom();
  const int channels = static_cast<int>(InputChannels.size());
  if (MaxSourceFrames(room.bytes, factor, channels) < frames) {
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
TLoadedSource LoadedAgain() { return TLoadedSource{SourceSample, InputSignal, InputChannels, SourceBits}; }

}  // namespace

TFrameSourceRef CurrentSource() {
  if (SourceFrames) return SourceFrames;
  if (InputChannels.empty()) return SignalFrames({InputSignal});
  return SignalFrames(InputChannels);
}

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
  // The user's sound fits here (ReadSource refused a longer one), so its
  // length fits 32 bits.
  const auto length = static_cast<int32_t>(StretchedLengthFor(settings, source.input->size()));
  auto output = std::make_shared<FloatSignal>(length);
  // Jobs mark what they write, so the window reads only that.
  output->TrackChanges();
  std::vector<FloatSignalRef> outputs;
  if (source.channels.size() > 1) {
    if (!showMean) outputs.push_back(output);
    while (outputs.size() < source.channels.size()) outputs.push_back(std::make_shared<FloatSignal>(length));
  }
  SourceFrames.reset();
  SourceFloating = false;
  SourceBits = source.bits;
  SourceSample = std::move(source.sample);
  InputSignal = std::move(source.input);
  if (source.channels.size() <= 1) {
    OutputSignal = std::move(output);
    InputChannels = {InputSignal};
    OutputChannels = {OutputSignal};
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
  InputSignal = std::make_shared<FloatSignal>(0);
  InputChannels.clear();
  OutputSignal = std::make_shared<FloatSignal>(0);
  OutputChannels.clear();
}

void UseSourceWithoutOutput(TLoadedSource source) {
  SourceFrames.reset();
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
  auto stretch =
      std::make_shared<TStretch>(std::move(inputs), settings, std::make_shared<THeldOutput>(outputs, OutputSignal));
  CurrentRun = stretch;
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

std::optional<std::string> StartOverWith(const std::string& file) {
  RegisterEveryAudioSampleLoader();
  std::string reason;
  std::optional<TLoadedSource> source = ReadSource(file.c_str(), StretchFactor, &reason, true);
  if (!source) return "Cant load audio: " + file + ": " + reason;
  // Its outputs are all made before anything of the current sound changes;
  // the jobs still running hold their own stretch's output.
  const TStretchSettings next = SoundSettingsFor(true);
  TStretchSettings shaped = next;
  shaped.SetShape(StretchFactor, WindowLength);
  try {
    UseSource(std::move(*source), shaped);
  } catch (const std::bad_alloc&) {
    return "Cant load audio: " + file + ": not enough memory to stretch it";
  }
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
    // A new zeroed output for the current sound.
    UseSource(LoadedAgain());
    PlanJobs();
  } catch (const std::bad_alloc&) {
    SetShape(oldFactor, oldLength);
    UseSource(LoadedAgain());
    PlanJobs();
    return std::string("Cannot stretch: out of memory");
  }
  return std::nullopt;
}
