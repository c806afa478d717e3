#include "app/app.h"

#include "engine/source.h"
#include "engine/state.h"
#include "engine/task.h"
#include "platform/audio.h"
#include "platform/graphics.h"
#include "platform/system.h"

namespace {

constexpr int kKeyEscape = 27;
constexpr int kKey1 = 49;
constexpr int kKey2 = 50;

void PlayStretched() {
  std::vector<int16_t> samples = StretchedSamples();
  const TAudioSampleRef sample =
      TAudioSample::CreateStatic(samples.data(), static_cast<int32_t>(samples.size()), 44100, kFormatMono16);
  // The sound copies the frames, so the buffer may go when this returns.
  LoadSound(*sample, 0)->Play();
}

}  // namespace

std::vector<int16_t> StretchedSamples() {
  const FloatSignal& output = *OutputSignal;
  std::vector<int16_t> samples(static_cast<size_t>(output.size()));
  for (int32_t i = 0; i < output.size(); ++i) {
    const int32_t v = static_cast<int32_t>(output.Get(i) * 32767.0f);
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
  }
  return samples;
}

bool RunFrame() {
  if (KeyHit(kKeyEscape)) return false;

  ClearFrame();
  DrawWaveforms();

  // A press while the workers are busy is consumed and does nothing.
  if (KeyHit(kKey1) && WorkerPool->threadsWorking() == 0) {
    LoadSound(*SourceSample, 0)->Play();
  }
  if (KeyHit(kKey2)) {
    if (WorkerPool->threadsWorking() != 0) {
      DrawText(kBusyText, 10, 10);
      PresentFrame(-1);
      return true;
    }
    PlayStretched();
  }

  DrawText(WorkerPool->threadsWorking() != 0 ? kBusyText : kIdleText, 10, 10);
  PresentFrame(-1);
  return true;
}

int AppMain() {
  StartPlatform();
  TTask::mutex = TMutex::Create();
  SetAppTitle(kAppTitle);
  SeedRnd(Millisecs());
  WorkerPool = TThreadPoolExecutor::newFixedThreadPool(4);
  // Input is still empty here, so this is a one-element placeholder until the
  // source is loaded.
  OutputSignal = std::make_shared<FloatSignal>(StretchedLength(InputSignal->size()));
  InputHop = (0.5f * WindowLength) / StretchFactor;
  WindowSize = static_cast<int32_t>(WindowLength);
  OpenWindow(800, 600, 0, 10, 0, -1, -1);
  LoadAndPlan();
  while (RunFrame()) {
  }
  return 0;
}
