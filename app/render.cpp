// Render mode: stretch, write the file, end; no window.
#include <cstdio>
#include <new>
#include <string>

#include "app/app.h"
#include "engine/source.h"
#include "engine/state.h"
#include "engine/task.h"
#include "platform/audio/audio.h"
#include "platform/audio/write.h"
#include "platform/system/signals.h"
#include "platform/system/system.h"

namespace {

std::string Clock(int32_t ms) {
  const int32_t s = ms / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
  return text;
}

// "[#####.....]  50%  0:03 elapsed, 0:03 left", redrawn in place.
void DrawProgress(int32_t done, int32_t total, int32_t elapsedMs) {
  constexpr int kWidth = 40;
  const double part = total > 0 ? static_cast<double>(done) / total : 1.0;
  const int filled = static_cast<int>(part * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  std::string left = "--:--";
  if (done > 0) left = Clock(static_cast<int32_t>(elapsedMs * (1.0 - part) / part));
  std::fprintf(stderr, "\r[%s] %3d%%  %s elapsed, %s left ", bar.c_str(), static_cast<int>(part * 100.0),
               Clock(elapsedMs).c_str(), left.c_str());
  std::fflush(stderr);
}

}  // namespace

int RenderMain(const CommandLine& options) {
  StartPlatformWithoutWindow();
  // An interruption removes the half-written file and ends with 128 + the
  // signal; a closed standard output only loses the lines.
  CatchRenderSignals();
  SetUpEngine(options);
  // The pause between jobs only keeps a window responsive.
  JobPauseMs = 0;
  if (!options.file.empty()) RegisterEveryAudioSampleLoader();
  const std::string file = options.file.empty() ? "dhm.wav" : options.file;
  std::optional<TLoadedSource> source = ReadSource(file.c_str());
  // The loader has said why on standard error.
  if (!source) return 1;
  UseSource(std::move(*source));
  try {
    PlanJobs();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "timestretch: %s: not enough memory to plan the stretch\n", file.c_str());
    return 1;
  }

  const bool progress = StderrIsTerminal();
  const int32_t start = Millisecs();
  // Looked at every few milliseconds, so that a short render does not wait
  // most of a tenth of a second after its last job; the bar is redrawn ten
  // times a second.
  int32_t drawn = start - 100;
  while (CurrentRun->jobsDone() < PlannedJobs) {
    if (progress && Millisecs() - drawn >= 100) {
      drawn = Millisecs();
      DrawProgress(CurrentRun->jobsDone(), PlannedJobs, drawn - start);
    }
    Delay(5);
  }
  if (progress) {
    DrawProgress(PlannedJobs, PlannedJobs, Millisecs() - start);
    std::fprintf(stderr, "\n");
  }
  // Every job has returned: nothing writes the output any more.
  OutputSignal->Freeze();

  const TWriteResult result =
      WriteSoundFile(options.output, OutputSignal->size(), StretchedSamplesInto, StretchedRate(), true);
  if (!result.ok) {
    std::fprintf(stderr, "timestretch: %s\n", result.reason.c_str());
    return 1;
  }
  return 0;
}
