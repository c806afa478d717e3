#include "app/app.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/output.h"
#include "app/save.h"
#include "app/session.h"
#include "app/tool.h"
#include "app/state.h"
#include "app/waveform.h"
#include "platform/audio/audio.h"
#include "platform/display/graphics.h"
#include "platform/system/system.h"

namespace {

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

// The demo's start: checks the window length, loads "dhm.wav" (or another
// file) and plans its jobs; a fatal problem shows its message and ends the
// process.
void LoadAndPlan(const std::string& fileName) {
  if (!WindowLengthIsPowerOfTwo(WindowLength)) {
    ShowMessage("windowlen must be pow/2", 1);
    EndProcess();
  }
  if (!LoadSource(fileName.c_str())) {
    ShowMessage("Cant load audio", 1);
    EndProcess();
  }
  PlanJobs();
}

}  // namespace

// Here, beside the frame loop, so that a render links no sound output.
std::shared_ptr<TSound> StretchedSound(bool done) {
  TKeptSound& kept = KeptStretchedSound;
  if (done && kept.sound && kept.from.lock() == OutputSignal && kept.driver == AudioDriversOpened()) {
    return kept.sound;
  }
  std::shared_ptr<TSound> sound;
  try {
    if (StretchedIsUsers() && OutputChannels.size() >= 2) {
      sound = MakeStretchedStereoSound();
    } else {
      std::vector<int16_t> samples = StretchedSamples();
      const TAudioSampleRef sample = TAudioSample::CreateStatic(
          samples.data(), static_cast<int32_t>(samples.size()), StretchedRate(), kFormatMono16);
      // The sound copies the frames, so the buffer may go when this returns.
      sound = LoadSound(*sample, 0);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  kept = {};
  if (done) kept = {sound, OutputSignal, AudioDriversOpened()};
  return sound;
}

namespace {

constexpr int kKeyEscape = 27;
constexpr int kKey1 = 49;
constexpr int kKey2 = 50;
constexpr int kKeyS = 83;

void PlayStretched() {
  const std::shared_ptr<TSound> sound = StretchedSound(StretchDone());
  if (!sound) {
    ShowMessage("Cannot play the stretched sound: not enough memory", 1);
    return;
  }
  TrackPlay(sound->Play(), 1);
}

}  // namespace

bool RunFrame() {
  if (KeyHit(kKeyEscape)) return false;

  ClearFrame();
  DrawWaveforms();

  // First, so that keys 1, 2 and S see a stretch the keys started.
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
  if (KeyHit(kKeyS) && StretchDone()) ShowNotice(SaveStretched(HomeFolder()));
  if (std::optional<std::string> dropped = TakeDroppedFile()) StartOver(*dropped);

  DrawText(WorkerPool->threadsWorking() != 0 ? kBusyText : kIdleText, 10, 10);
  DrawToolOverlay();
  PresentFrame(-1);
  return true;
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
    std::optional<TLoadedSource> source = ReadSource(file.c_str(), StretchFactor, &reason, true);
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
