// Render mode: stretch, write the file, end; no window.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>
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

// The user's sound in the format the output's name and --bits ask for, at
// its level (times --gain), its peak at -1 dBFS with --normalize; one line at
// the end if samples clipped on the way to integers.
int WriteUserSound(const CommandLine& options) {
  const std::vector<FloatSignalRef> channels = StretchedChannels();
  const TSoundFileType type = SoundFileTypeFor(options.output);
  TSoundFormat format;
  format.channels = static_cast<int>(channels.size());
  format.bits = OutputBits(options.bits, type);
  const int64_t frames = channels.empty() ? 0 : channels[0]->size();
  float scale = 1.0f;
  if (options.normalize) {
    float peak = 0.0f;
    for (const FloatSignalRef& channel : channels) {
      const float* data = channel->data();
      for (int64_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(data[i]));
    }
    // -1 dBFS; silence stays silence.
    if (peak > 0.0f) scale = static_cast<float>(std::pow(10.0, -1.0 / 20.0) / peak);
  }
  float peak = 0.0f;
  const TFloatFill fill = [&](int64_t first, std::span<float> piece) {
    const size_t count = channels.size();
    const size_t n = piece.size() / count;
    for (size_t c = 0; c < count; ++c) {
      const float* data = channels[c]->data() + first;
      for (size_t i = 0; i < n; ++i) {
        const float v = data[i] * scale;
        piece[i * count + c] = v;
        peak = std::max(peak, std::fabs(v));
      }
    }
  };
  const TWriteResult result = WriteSoundFile(options.output, frames, fill, StretchedRate(), format, true);
  if (!result.ok) {
    std::fprintf(stderr, "timestretch: %s\n", result.reason.c_str());
    return 1;
  }
  if (const int64_t clipped = result.clipped; clipped > 0) {
    const double over = 20.0 * std::log10(static_cast<double>(peak));
    std::fprintf(stderr, "timestretch: %lld samples clipped (peak %+.1f dBFS); --gain %.0f or --normalize keeps them\n",
                 static_cast<long long>(clipped), over, options.gainDb - std::ceil(over + 1.0));
  }
  return 0;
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
  std::optional<TLoadedSource> source = ReadSource(file.c_str(), nullptr, KeepLevel);
  // The loader has said why on standard error.
  if (!source) return 1;
  try {
    // Nothing draws the channels' mean here.
    UseSource(std::move(*source), false);
    PlanJobs();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "timestretch: %s: not enough memory to stretch it\n", file.c_str());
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
  for (const FloatSignalRef& channel : OutputChannels) channel->Freeze();
  if (KeepLevel) return WriteUserSound(options);

  const TWriteResult result =
      WriteSoundFile(options.output, OutputSignal->size(), StretchedSamplesInto, StretchedRate(), true);
  if (!result.ok) {
    std::fprintf(stderr, "timestretch: %s\n", result.reason.c_str());
    return 1;
  }
  return 0;
}
