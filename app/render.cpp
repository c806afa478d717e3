// Render mode: stretch the source in use and write it; no window.
#include "app/render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/source.h"
#include "engine/state.h"
#include "engine/task.h"
#include "platform/audio/audio.h"
#include "platform/audio/write.h"
#include "platform/system/signals.h"
#include "platform/system/system.h"

namespace {

// The user's sound in the format the output's type and --bits ask for, at
// its level (times --gain), its peak at -1 dBFS with --normalize; the line
// to show if samples clipped on the way to integers.
TWriteResult WriteUserSound(const TRenderOutput& output, const TWriteOptions& options, std::string* clipLine) {
  const std::vector<FloatSignalRef> channels = StretchedChannels();
  const TSoundFileType type = options.type != TSoundFileType::None ? options.type : SoundFileTypeFor(output.path);
  TSoundFormat format;
  format.channels = static_cast<int>(channels.size());
  format.bits = OutputBits(output.bits, type);
  const int64_t frames = channels.empty() ? 0 : channels[0]->size();
  float scale = 1.0f;
  if (output.normalize) {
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
  const TWriteResult result =
      output.path == "-"
          ? WriteSoundStream(stdout, "standard output", frames, fill, StretchedRate(), format, options)
          : WriteSoundFile(output.path, frames, fill, StretchedRate(), format, options);
  if (result.ok && result.clipped > 0) {
    const double over = 20.0 * std::log10(static_cast<double>(peak));
    char text[160];
    std::snprintf(text, sizeof text, "%lld samples clipped (peak %+.1f dBFS); --gain %.0f or --normalize keeps them",
                  static_cast<long long>(result.clipped), over, output.gainDb - std::ceil(over + 1.0));
    *clipLine = text;
  }
  return result;
}

}  // namespace

TWriteResult StretchAndWrite(const TRenderOutput& output, TProgressBar& bar, std::string* clipLine) {
  PlanJobs();
  bar.Stretching(PlannedJobs);
  // Looked at every few milliseconds, so that a short render does not wait
  // most of a tenth of a second after its last job.
  while (CurrentRun->jobsDone() < PlannedJobs) {
    bar.Progress(CurrentRun->jobsDone());
    Delay(5);
  }
  bar.Progress(PlannedJobs);
  // Every job has returned: nothing writes the output any more.
  OutputSignal->Freeze();
  for (const FloatSignalRef& channel : OutputChannels) channel->Freeze();

  bar.Writing();
  TWriteOptions options;
  options.type = output.type;
  options.replace = output.replace;
  options.tags = &output.tags;
  if (KeepLevel) return WriteUserSound(output, options, clipLine);
  if (output.path == "-") {
    return WriteSoundStream(stdout, "standard output", OutputSignal->size(), StretchedSamplesInto, StretchedRate(),
                            options);
  }
  return WriteSoundFile(output.path, OutputSignal->size(), StretchedSamplesInto, StretchedRate(), options);
}
