#include "app/app.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>

#include "app/tool.h"
#include "engine/fft_transform.h"
#include "engine/source.h"
#include "engine/signal.h"
#include "engine/task.h"
#include "platform/audio/audio.h"
#include "platform/display/graphics.h"
#include "platform/system/system.h"

namespace {

constexpr int kKeyEscape = 27;
constexpr int kKey1 = 49;
constexpr int kKey2 = 50;
constexpr int kKeyS = 83;

// How long the line about a saved file stays at the bottom of the window.
constexpr int32_t kNoticeMs = 4000;
std::string notice;
int32_t noticeUntil = 0;

// The user's sound in stereo: its first two channels, clipped and rounded.
std::shared_ptr<TSound> MakeStretchedStereoSound() {
  const FloatSignal& left = *OutputChannels[0];
  const FloatSignal& right = *OutputChannels[1];
  const int32_t length = left.size();
  std::vector<int16_t> samples(2 * static_cast<size_t>(length));
  for (int32_t i = 0; i < length; ++i) {
    const float l = std::clamp(left.Get(i) * 32767.0f, -32768.0f, 32767.0f);
    const float r = std::clamp(right.Get(i) * 32767.0f, -32768.0f, 32767.0f);
    samples[2 * static_cast<size_t>(i)] = static_cast<int16_t>(std::lrint(l));
    samples[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(std::lrint(r));
  }
  const TAudioSampleRef sample = TAudioSample::CreateStatic(samples.data(), length, StretchedRate(), kFormatStereo16);
  return LoadSound(*sample, 0);
}

// Every job of the current source has returned (queued ones count as busy).
bool StretchDone() {
  if (WorkerPool->threadsWorking() != 0) return false;
  return !CurrentRun || CurrentRun->jobsDone() >= PlannedJobs;
}

// The sound of a finished stretch, made once: every later press plays the
// same frames again, so memory stays flat however often the key is pressed.
// Made anew for another output or another output device.
struct TStretchedSound {
  std::shared_ptr<TSound> sound;
  std::weak_ptr<FloatSignal> from;
  uint64_t driver = 0;
} stretchedSound;

void PlayStretched() {
  const bool done = StretchDone();
  if (done && stretchedSound.sound && stretchedSound.from.lock() == OutputSignal &&
      stretchedSound.driver == AudioDriversOpened()) {
    TrackPlay(stretchedSound.sound->Play(), 1);
    return;
  }
  std::shared_ptr<TSound> sound;
  try {
    if (CurrentRun && CurrentRun->settings.keepLevel && OutputChannels.size() >= 2) {
      sound = MakeStretchedStereoSound();
    } else {
      std::vector<int16_t> samples = StretchedSamples();
      const TAudioSampleRef sample = TAudioSample::CreateStatic(
          samples.data(), static_cast<int32_t>(samples.size()), StretchedRate(), kFormatMono16);
      // The sound copies the frames, so the buffer may go when this returns.
      sound = LoadSound(*sample, 0);
    }
  } catch (const std::bad_alloc&) {
    ShowMessage("Cannot play the stretched sound: not enough memory", 1);
    return;
  }
  TrackPlay(sound->Play(), 1);
  stretchedSound = {};
  if (done) stretchedSound = {sound, OutputSignal, AudioDriversOpened()};
}

}  // namespace

std::string SourcePath;

void ForgetStretchedSound() { stretchedSound = {}; }

void ShowNotice(std::string text) {
  // One line of the 8-pixel font across the window; a long path keeps its end.
  constexpr size_t kMaxChars = 98;
  if (text.size() > kMaxChars) text = "..." + text.substr(text.size() - (kMaxChars - 3));
  notice = std::move(text);
  noticeUntil = Millisecs() + kNoticeMs;
}

CommandLine StartOptions;

void UseEngineFor(bool ownSound) {
  const bool fft = UsesFftEngine(StartOptions, ownSound);
  StretchEngine = fft ? TransformEngine::Fft : TransformEngine::Exact;
  // The FFT engine's jobs take a fraction of a millisecond: a pause after
  // each would be most of the stretch.
  JobPauseMs = fft ? 0 : 2;
  KeepLevel = ownSound;
}

void StretchedSamplesInto(int64_t first, std::span<int16_t> out) {
  const FloatSignal& output = *OutputSignal;
  const bool keepLevel = CurrentRun && CurrentRun->settings.keepLevel;
  // A few thousand values at a time: taken out of the signal (in one copy
  // once it is frozen), then converted in a loop the compiler vectorises.
  constexpr size_t kStep = 4096;
  float values[kStep];
  for (size_t done = 0; done < out.size(); done += kStep) {
    const size_t n = std::min(kStep, out.size() - done);
    output.CopyOut(static_cast<int32_t>(first + static_cast<int64_t>(done)), static_cast<int32_t>(n), values);
    if (keepLevel) {
      // The user's sound may pass full scale: clipped there, rounded.
      for (size_t k = 0; k < n; ++k) {
        const float v = std::clamp(values[k] * 32767.0f, -32768.0f, 32767.0f);
        out[done + k] = static_cast<int16_t>(std::lrint(v));
      }
      continue;
    }
    for (size_t k = 0; k < n; ++k) {
      const int32_t v = static_cast<int32_t>(values[k] * 32767.0f);
      out[done + k] = static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
    }
  }
}

std::vector<int16_t> StretchedSamples() {
  std::vector<int16_t> samples(static_cast<size_t>(OutputSignal->size()));
  StretchedSamplesInto(0, samples);
  return samples;
}

std::vector<FloatSignalRef> StretchedChannels() {
  if (!OutputChannels.empty()) return OutputChannels;
  return {OutputSignal};
}

int OutputBits(int requested, TSoundFileType type) {
  if (IsLossy(type)) return 16;
  const int bits = requested != 0 ? requested : SourceBits;
  if (type == TSoundFileType::Flac && bits == 32 && requested == 0) return 24;
  return bits;
}

int32_t StretchedRate() {
  // A source always has a rate; should it lack one, the demo's rate stands in.
  return SourceSample && SourceSample->hertz > 0 ? SourceSample->hertz : 44100;
}

bool RunFrame() {
  if (KeyHit(kKeyEscape)) return false;

  ClearFrame();
  DrawWaveforms();

  // First, so that keys 1, 2 and S see a stretch that waited for running
  // jobs as started.
  RunToolKeys();
  // A press while the workers are busy is consumed and does nothing.
  if (KeyHit(kKey1) && WorkerPool->threadsWorking() == 0) {
    TrackPlay(LoadSound(*SourceSample, 0)->Play(), 0);
  }
  if (KeyHit(kKey2)) {
    if (WorkerPool->threadsWorking() != 0) {
      DrawText(kBusyText, 10, 10);
      PresentFrame(-1);
      return true;
    }
    PlayStretched();
  }
  if (KeyHit(kKeyS) && StretchDone() && !RestartPending()) ShowNotice(SaveStretched(HomeFolder()));
  if (std::optional<std::string> dropped = TakeDroppedFile()) StartOver(*dropped);

  DrawText(WorkerPool->threadsWorking() != 0 ? kBusyText : kIdleText, 10, 10);
  if (!notice.empty() && Millisecs() - noticeUntil >= 0) notice.clear();
  DrawToolOverlay(!notice.empty());
  if (!notice.empty()) DrawText(notice, 10, 580);
  PresentFrame(-1);
  return true;
}

void SetUpEngine(const CommandLine& options) {
  WindowLength = static_cast<float>(options.window);
  StretchFactor = static_cast<float>(options.stretch);
  StretchSeed = options.seed;
  SetStdoutQuiet(options.quiet);
  StartOptions = options;
  UseEngineFor(!options.file.empty());
  OutputGainDb = static_cast<float>(options.gainDb);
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

int AppMain(const CommandLine& options, bool toolMode) {
  StartPlatform();
  if (toolMode) EnterToolMode();
  SetUpEngine(options);
  // The user's own file may be any kind libsndfile reads; the demo's sound
  // keeps the demo's readers.
  if (!options.file.empty()) RegisterEveryAudioSampleLoader();
  OpenWindow(800, 600, 0, 10, 0, -1, -1);
  const std::string file = options.file.empty() ? "dhm.wav" : options.file;
  std::error_code ec;
  SourcePath = std::filesystem::absolute(file, ec).string();
  if (options.file.empty()) {
    LoadAndPlan(file);
  } else {
    // The user's own file: the message names it and says why.
    if (!WindowLengthIsPowerOfTwo(WindowLength)) {
      ShowMessage("windowlen must be pow/2", 1);
      EndProcess();
    }
    std::string reason;
    std::optional<TLoadedSource> source = ReadSource(file.c_str(), &reason, KeepLevel);
    if (!source) {
      ShowMessage("Cant load audio: " + file + ": " + reason, 1);
      EndProcess();
    }
    UseSource(std::move(*source));
    PlanJobs();
  }
  while (RunFrame()) {
  }
  return 0;
}
