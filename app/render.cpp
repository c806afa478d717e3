// Render mode: stretch the source in use and write it; no window.
#include "app/render.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <new>
#include <string>
#include <vector>

#include "app/output.h"
#include "app/session.h"
#include "engine/plan.h"
#include "engine/stream.h"
#include "platform/audio/audio.h"
#include "platform/audio/write.h"
#include "platform/system/signals.h"
#include "platform/system/terminal.h"
#include "platform/system/system.h"

namespace {

// One line for the clipping, or nothing.
std::string ClipLine(int64_t clipped, float peak, double gainDb) {
  if (clipped <= 0) return {};
  char text[160];
  if (!std::isfinite(peak)) {
    std::snprintf(text, sizeof text, "%lld samples clipped or not numbers; --normalize or a lower --gain keeps them",
                  static_cast<long long>(clipped));
    return text;
  }
  const double over = 20.0 * std::log10(static_cast<double>(peak));
  const double lower = gainDb - std::ceil(over + 1.0);
  if (lower < -96.0) {
    // Beyond what --gain takes.
    std::snprintf(text, sizeof text, "%lld samples clipped (peak %+.1f dBFS); --normalize keeps them",
                  static_cast<long long>(clipped), over);
    return text;
  }
  std::snprintf(text, sizeof text, "%lld samples clipped (peak %+.1f dBFS); --gain %.0f or --normalize keeps them",
                static_cast<long long>(clipped), over, lower);
  return text;
}

// The largest magnitude in `values`. A magnitude's bits order as its value
// does, so the search is a vectorised integer maximum.
float PeakOf(std::span<const float> values) {
  uint32_t most = 0;
  for (const float v : values) most = std::max(most, std::bit_cast<uint32_t>(v) & 0x7FFFFFFFu);
  // Not a number counts as infinitely loud.
  return std::bit_cast<float>(std::min(most, 0x7F800000u));
}

// The channels mixed down to stereo, for a type that holds fewer channels
// than the source has. The speakers are the source's where it says them,
// else those a WAV of that many channels has (up to 7.1; channels beyond it
// count as centred). `lfe` gets the words for a low-frequency channel left
// out, where there is one.
std::vector<FloatSignalRef> MixedToStereo(const std::vector<FloatSignalRef>& inputs, std::vector<int> speakers,
                                          std::string* lfe) {
  const size_t count = inputs.size();
  if (speakers.size() != count) speakers = DefaultSpeakers(static_cast<int>(count));
  const int32_t length = inputs.empty() ? 0 : inputs[0]->size();
  auto left = std::make_shared<FloatSignal>(length);
  auto right = std::make_shared<FloatSignal>(length);
  std::vector<float> piece(1 << 16), l(piece.size()), r(piece.size());
  for (int32_t first = 0; first < length;) {
    const int32_t n = std::min<int32_t>(length - first, static_cast<int32_t>(piece.size()));
    std::fill_n(l.begin(), n, 0.0f);
    std::fill_n(r.begin(), n, 0.0f);
    for (size_t c = 0; c < count; ++c) {
      const auto [gl, gr] = StereoShare(speakers[c]);
      if (gl == 0.0f && gr == 0.0f) continue;
      inputs[c]->CopyOut(first, n, piece.data());
      for (int32_t i = 0; i < n; ++i) {
        l[static_cast<size_t>(i)] += gl * piece[static_cast<size_t>(i)];
        r[static_cast<size_t>(i)] += gr * piece[static_cast<size_t>(i)];
      }
    }
    for (int32_t i = 0; i < n; ++i) {
      left->Set(first + i, l[static_cast<size_t>(i)]);
      right->Set(first + i, r[static_cast<size_t>(i)]);
    }
    first += n;
  }
  left->Freeze();
  right->Freeze();
  const bool hasLfe = std::find(speakers.begin(), speakers.end(), LowFrequencySpeaker()) != speakers.end();
  *lfe = hasLfe ? " (the low-frequency channel left out, as the usual down-mix does)" : "";
  return {left, right};
}

// "640 kB", "812 MB", "3.4 GB": rounded up, or down with `down`.
std::string Size(double bytes, bool down = false) {
  const auto round = [down](double v) { return down ? std::floor(v) : std::ceil(v); };
  char text[32];
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", round(bytes / 1e8) / 10.0);
  } else if (bytes >= 1e6) {
    std::snprintf(text, sizeof text, "%.0f MB", round(bytes / 1e6));
  } else {
    std::snprintf(text, sizeof text, "%.0f kB", round(bytes / 1e3));
  }
  return text;
}

// About how many bytes `frames` frames take in this type: the samples
// themselves for WAV and AIFF, about 70 % of them for FLAC (a stretch
// compresses about as its source does), the usual rates of the lossy
// encoders at the qualities the writer sets.
double EstimatedBytes(TSoundFileType type, const TSoundFormat& format, int64_t frames, int32_t hertz) {
  const double seconds = static_cast<double>(frames) / std::max(1, hertz);
  const double samples = static_cast<double>(frames) * format.channels;
  switch (type) {
    case TSoundFileType::Flac:
      return 0.7 * samples * (format.bits / 8);
    case TSoundFileType::Mp3:
      return seconds * 100000.0 / 8.0 * format.channels;
    case TSoundFileType::Vorbis:
      return seconds * 96000.0 / 8.0 * format.channels;
    case TSoundFileType::Opus:
      return seconds * 64000.0 / 8.0 * format.channels;
    default:
      return samples * (format.bits / 8);
  }
}

// Why `bytes` will not fit in the file system holding `path`, or nothing
// (also when its free space cannot be read).
std::optional<std::string> SpaceProblem(const std::filesystem::path& path, double bytes, const char* what) {
  std::error_code ec;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  if (bytes <= static_cast<double>(space.available)) return std::nullopt;
  return "not enough space: " + std::string(what) + " needs about " + Size(bytes) + ", and " + folder.string() +
         " has " + Size(static_cast<double>(space.available), true) + " free";
}

// The user's sound stretched as it is written: frames are handed to the
// writer as soon as every job adding to them is done, so memory stays the
// same at any length. --normalize takes two passes, the first into a
// scratch file of floats for the peak.
TWriteResult StreamUserSound(const TRenderOutput& output, TWriteOptions options, TProgressBar& bar,
                             std::string* clipLine, std::string* mixLine) {
  const TSoundFileType type = options.type != TSoundFileType::None ? options.type : SoundFileTypeFor(output.path);
  std::vector<FloatSignalRef> inputs = InputChannels;
  // More channels than the type holds: mixed down before the stretch (which
  // is the same per channel), never dropped.
  TSoundTags mixedTags;
  if (type != TSoundFileType::None && static_cast<int>(inputs.size()) > MostChannels(type)) {
    std::string lfe;
    inputs = MixedToStereo(inputs, output.tags.speakers, &lfe);
    const char* name = type == TSoundFileType::Mp3 ? "MP3" : type == TSoundFileType::Flac ? "FLAC"
                       : type == TSoundFileType::Opus ? "Opus" : "Ogg Vorbis";
    *mixLine = std::to_string(InputChannels.size()) + " channels mixed down to stereo: " + name + " holds at most " +
               std::to_string(MostChannels(type)) + lfe;
    mixedTags = output.tags;
    mixedTags.speakers.clear();
    options.tags = &mixedTags;
  }
  TSoundFormat format;
  format.channels = static_cast<int>(inputs.size());
  format.bits = OutputBits(output.bits, type);
  const TStretchSettings settings = CurrentSettings();
  const int64_t frames = UserStretchedLength(InputSignal->size(), settings);
  const int32_t hertz = StretchedRate();
  const std::string shown = output.path == "-" ? "standard output" : output.path;
  TWriteResult refused;
  if (const std::string problem = SoundFormatProblem(type, format, hertz); !problem.empty()) {
    refused.reason = "cannot write " + shown + ": " + problem;
    return refused;
  }
  // Refused before the first job when the result cannot fit.
  TScratchFile floats;
  if (output.normalize) {
    if (!floats.Create(&refused.reason)) return refused;
    const double bytes = static_cast<double>(frames) * format.channels * sizeof(float);
    if (auto problem = SpaceProblem(std::filesystem::path(floats.folder()) / "x", bytes, "--normalize's scratch file")) {
      refused.reason = "cannot write " + shown + ": " + *problem;
      return refused;
    }
  }
  {
    // A stream (standard output, a device, a FIFO) is made whole in the
    // temporary folder first.
    const bool stream = output.path == "-" || OutputIsStream(output.path);
    const std::filesystem::path where =
        stream ? std::filesystem::path(TemporaryFolder()) / "x" : std::filesystem::path(output.path);
    const double bytes = EstimatedBytes(type, format, frames, hertz);
    if (auto problem = SpaceProblem(where, bytes, stream ? "its scratch file" : "the stretched sound")) {
      refused.reason = "cannot write " + shown + ": " + *problem;
      return refused;
    }
  }
  const int exponent = BringIntoRange(inputs);

  TStreamedStretch stretch(inputs, settings, WorkerPool);
  bar.Stretching(stretch.jobs());
  int64_t bytes = 0;
  options.bytesWritten = &bytes;
  std::string fillError;
  options.fillError = &fillError;
  const size_t channels = inputs.size();
  float scale = 1.0f;
  if (output.normalize) {
    // The first pass: every frame into the scratch file, and its peak.
    const auto scratchFailed = [&] {
      refused.reason = "cannot write " + shown + ": its scratch file: " + std::strerror(errno);
      return refused;
    };
    float peak = 0.0f;
    std::vector<float> piece(static_cast<size_t>(1 << 16) * channels);
    for (int64_t first = 0; first < frames;) {
      const int64_t n = std::min<int64_t>(frames - first, 1 << 16);
      const std::span<float> part(piece.data(), static_cast<size_t>(n) * channels);
      stretch.Take(first, part);
      peak = std::max(peak, PeakOf(part));
      if (std::fwrite(part.data(), sizeof(float), part.size(), floats.file()) != part.size()) {
        return scratchFailed();
      }
      bytes += static_cast<int64_t>(part.size() * sizeof(float));
      bar.Progress(stretch.jobsEnded());
      bar.Bytes(bytes);
      first += n;
    }
    if (std::fflush(floats.file()) != 0) return scratchFailed();
    std::rewind(floats.file());
    bytes = 0;
    // -1 dBFS; silence stays silence. The peak is that of the frames as
    // stretched, before a loud source's scale is given back.
    if (peak > 0.0f) scale = static_cast<float>(std::pow(10.0, -1.0 / 20.0) / peak);
  }
  // A loud source's stretch scaled back, as far as floats reach.
  const float up = output.normalize ? 1.0f : std::ldexp(1.0f, exponent);
  float peak = 0.0f;
  const TFloatFill fill = [&](int64_t first, std::span<float> piece) {
    if (output.normalize) {
      if (std::fread(piece.data(), sizeof(float), piece.size(), floats.file()) != piece.size()) {
        fillError = std::string("its scratch file could not be read back: ") +
                    (std::ferror(floats.file()) ? std::strerror(errno) : "it ended early");
        return;
      }
    } else {
      stretch.Take(first, piece);
    }
    if (scale != 1.0f) {
      for (float& v : piece) v *= scale;
    }
    if (up != 1.0f) {
      constexpr float kMost = std::numeric_limits<float>::max();
      for (float& v : piece) v = std::clamp(v * up, -kMost, kMost);
    }
    peak = std::max(peak, PeakOf(piece));
    bar.Progress(stretch.jobsEnded());
    bar.Bytes(bytes);
  };
  const TWriteResult result =
      output.path == "-" ? WriteSoundStream(stdout, "standard output", frames, fill, hertz, format, options)
                         : WriteSoundFile(output.path, frames, fill, hertz, format, options);
  bar.Progress(stretch.jobsEnded());
  bar.Bytes(bytes);
  if (result.ok) *clipLine = ClipLine(result.clipped, peak, output.gainDb);
  return result;
}

}  // namespace

TWriteResult StretchAndWrite(const TRenderOutput& output, TProgressBar& bar, std::string* clipLine,
                             std::string* mixLine) {
  TWriteOptions options;
  options.type = output.type;
  options.replace = output.replace;
  options.tags = &output.tags;
  options.dither = !StartOptions.noDither;
  options.ditherSeed = StartOptions.seed;
  if (SoundSettings.kind == StretchKind::User) return StreamUserSound(output, options, bar, clipLine, mixLine);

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
  if (output.path == "-") {
    return WriteSoundStream(stdout, "standard output", OutputSignal->size(), StretchedSamplesInto, StretchedRate(),
                            options);
  }
  return WriteSoundFile(output.path, OutputSignal->size(), StretchedSamplesInto, StretchedRate(), options);
}
