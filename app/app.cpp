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
    const TAudioSampleRef sample = StretchedPiece(0, OutputSignal->size());
    if (!sample) return nullptr;
    // The sound copies the frames, so the sample may go when this returns.
    sound = LoadSound(*sample, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  kept = {};
  if (done) kept = {sound, OutputSignal, AudioDriversOpened()};
  return sound;
}

std::shared_ptr<TSound> SourceSound() {
  try {
    // A sound read from its file: played from there (up to a bound).
    if (SourceFrames) {
      const TAudioSampleRef sample = SourcePiece(0, SourceFrames->length());
      return sample ? LoadSound(*sample, 0) : nullptr;
    }
    if (StretchedIsUsers() && InputChannels.size() > 2) {
      const TAudioSampleRef sample = SourcePiece(0, InputChannels[0]->size());
      return sample ? LoadSound(*sample, 0) : nullptr;
    }
    return LoadSound(*SourceSample, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

constexpr int kKeyEscape = 27;
constexpr int kKey1 = 49;
constexpr int kKey2 = 50;
constexpr int kKeyS = 83;

void PlayStretched() {
  const std::shared_ptr<TSound> sound = StretchedSound(StretchDone());
  if (!sound) {
    constexpr const char* kNoMemory = "Cannot play the stretched sound: not enough memory";
    if (InToolMode()) {
      ShowFailure(kNoMemory);
    } else {
      ShowMessage(kNoMemory, 1);
    }
    return;
  }
  TrackPlay(sound->Play(), 1);
}

}  // namespace

bool RunFrame() {
  if (KeyHit(kKeyEscape)) return false;
  // The demo's window ignores its close button; the tool's ends as Escape
  // does.
  if (TakeCloseRequest() && InToolMode()) return false;

  ClearFrame();
  DrawWaveforms();

  // First, so that keys 1, 2 and S see a stretch the keys started.
  RunToolKeys();
  FeedJobs();
  // A press while the workers are busy is consumed and does nothing.
  // The tool's plays are made as they are heard: nothing waits for the
  // workers.
  if (KeyHit(kKey1) && (InToolMode() || WorkerPool->threadsWorking() == 0)) {
    if (InToolMode()) {
      PlayOriginalFromPosition();
    } else if (const std::shared_ptr<TSound> sound = SourceSound()) {
      TrackPlay(sound->Play(), 0);
    } else {
      ShowMessage("Cannot play the original sound: not enough memory", 1);
    }
  }
  if (KeyHit(kKey2)) {
    if (WorkerPool->threadsWorking() != 0 && !InToolMode()) {
      DrawText(kBusyText, 10, 10);
      PresentFrame(-1);
      return true;
    } else if (InToolMode()) {
      PlayStretchedFromPosition();
    } else {
      PlayStretched();
    }
  }
  const auto showOutcome = [](const std::string& outcome) {
    if (InToolMode() && outcome.rfind("Not saved", 0) == 0) {
      ShowFailure(outcome);
    } else {
      ShowNotice(outcome);
    }
  };
  if (KeyHit(kKeyS) && HaveSound()) {
    // The user's sound is written as -o writes it, in the background, at
    // once; the demo's once its stretch is done, as it always was.
    if (StretchedIsUsers()) {
      showOutcome(StartSaving(HomeFolder()));
    } else if (StretchDone()) {
      showOutcome(SaveStretched(HomeFolder()));
    }
  }
  if (const std::optional<std::string> saved = TakeSaveOutcome()) showOutcome(*saved);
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
    if (const std::optional<std::string> problem = TakeUsersSound(file, CurrentSettings())) {
      // The window opens without a sound: the reason on its bottom line,
      // and O or a drop brings one.
      ShowFailure(*problem);
      SourcePath.clear();
    } else {
      PlanJobs();
    }
  }
  while (RunFrame()) {
  }
  // A save still going on stops, and leaves nothing.
  StopSaving();
  return 0;
}
