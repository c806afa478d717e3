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
#include "engine/limiter.h"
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

// A source far beyond full scale (a float file holding 1e20) would overflow
// the stretch: the squares of its spectrum's magnitudes pass the float range
// from about 1e14. Such a source is brought into range by a power of two,
// exact both ways, and its stretch scaled back: the exponent, 0 for every
// source below 2^32 (190 dB over full scale), which is left as it is. Only
// a source of float samples can be so loud: another is not read for it.
int LoudnessExponent(TFrameSource& source, bool floating) {
  if (!floating) return 0;
  constexpr float kLoudest = 0x1p32f;
  constexpr int64_t kPiece = 1 << 16;
  const size_t channels = source.channels();
  std::vector<float> piece(static_cast<size_t>(kPiece) * channels);
  std::vector<float*> out(channels);
  for (size_t c = 0; c < channels; ++c) out[c] = piece.data() + c * kPiece;
  float peak = 0.0f;
  for (int64_t first = 0; first < source.length(); first += kPiece) {
    const int64_t n = std::min(kPiece, source.length() - first);
    source.Read(first, n, out.data());
    for (size_t c = 0; c < channels; ++c) peak = std::max(peak, PeakOf(std::span<const float>(out[c], n)));
  }
  if (!(peak > kLoudest) || !std::isfinite(peak)) return 0;
  int exponent = 0;
  (void)std::frexp(peak, &exponent);
  return exponent;
}

// A source's frames times 2^-exponent.
class TScaledFrames : public TFrameSource {
 public:
  TScaledFrames(TFrameSourceRef source, int exponent)
      : source_(std::move(source)), down_(std::ldexp(1.0f, -exponent)) {}
  int64_t length() const override { return source_->length(); }
  size_t channels() const override { return source_->channels(); }
  std::string failure() const override { return source_->failure(); }
  void Read(int64_t first, int64_t count, float* const* out) override {
    source_->Read(first, count, out);
    for (size_t c = 0; c < channels(); ++c) {
      for (int64_t i = 0; i < count; ++i) out[c][i] = out[c][i] * down_;
    }
  }

 private:
  TFrameSourceRef source_;
  float down_;
};

// The channels mixed down to stereo, for a type that holds fewer channels
// than the source has. The speakers are the source's where they are given,
// else those a WAV of that many channels has (up to 7.1; channels beyond it
// count as centred).
class TStereoMix : public TFrameSource {
 public:
  TStereoMix(TFrameSourceRef source, std::vector<int> speakers) : source_(std::move(source)) {
    const size_t count = source_->channels();
    if (speakers.size() != count) speakers = DefaultSpeakers(static_cast<int>(count));
    for (size_t c = 0; c < count; ++c) shares_.push_back(StereoShare(speakers[c]));
  }
  int64_t length() const override { return source_->length(); }
  size_t channels() const override { return 2; }
  std::string failure() const override { return source_->failure(); }
  void Read(int64_t first, int64_t count, float* const* out) override {
    const size_t channels = source_->channels();
    std::vector<float> piece(static_cast<size_t>(count) * channels);
    std::vector<float*> in(channels);
    for (size_t c = 0; c < channels; ++c) in[c] = piece.data() + c * static_cast<size_t>(count);
    source_->Read(first, count, in.data());
    std::fill_n(out[0], count, 0.0f);
    std::fill_n(out[1], count, 0.0f);
    for (size_t c = 0; c < channels; ++c) {
      const auto [gl, gr] = shares_[c];
      if (gl == 0.0f && gr == 0.0f) continue;
      for (int64_t i = 0; i < count; ++i) {
        out[0][i] += gl * in[c][i];
        out[1][i] += gr * in[c][i];
      }
    }
  }

 private:
  TFrameSourceRef source_;
  std::vector<std::pair<float, float>> shares_;
};

// Words for a low-frequency channel a down-mix leaves out, where there is one.
std::string LeftOutLfe(const std::vector<int>& given, size_t count) {
  const std::vector<int> speakers = given.size() == count ? given : DefaultSpeakers(static_cast<int>(count));
  const bool hasLfe = std::find(speakers.begin(), speakers.end(), LowFrequencySpeaker()) != speakers.end();
  return hasLfe ? " (the low-frequency channel left out, as the usual down-mix does)" : "";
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
}  // namespace

TWriteResult StreamUserSound(const TRenderOutput& output, TWriteOptions options, const TStreamInput& input,
                             const TStreamReport& report, std::string* clipLine, std::string* mixLine) {
  const TSoundFileType type = options.type != TSoundFileType::None ? options.type : SoundFileTypeFor(output.path);
  TFrameSourceRef inputs = input.frames;
  const auto cancelled = [&] { return report.cancel != nullptr && report.cancel->load(std::memory_order_relaxed); };
  const size_t sourceChannels = inputs->channels();
  // More channels than the type holds: mixed down before the stretch (which
  // is the same per channel), never dropped.
  TSoundTags mixedTags;
  if (type != TSoundFileType::None && static_cast<int>(sourceChannels) > MostChannels(type)) {
    const std::string lfe = LeftOutLfe(output.tags.speakers, sourceChannels);
    inputs = std::make_shared<TStereoMix>(inputs, output.tags.speakers);
    const char* name = type == TSoundFileType::Mp3 ? "MP3" : type == TSoundFileType::Flac ? "FLAC"
                       : type == TSoundFileType::Opus ? "Opus" : "Ogg Vorbis";
    *mixLine = std::to_string(sourceChannels) + " channels mixed down to stereo: " + name + " holds at most " +
               std::to_string(MostChannels(type)) + lfe;
    mixedTags = output.tags;
    mixedTags.speakers.clear();
    options.tags = &mixedTags;
  }
  TSoundFormat format;
  format.channels = static_cast<int>(inputs->channels());
  format.bits = OutputBits(output.bits, type, input.sourceBits);
  const TStretchSettings& settings = input.settings;
  const int64_t frames = UserStretchedLength(inputs->length(), settings);
  const int32_t hertz = input.hertz;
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
  // A source brought into range already keeps its exponent.
  const int exponent = input.checkLoudness ? LoudnessExponent(*inputs, true) : input.exponent;
  if (input.checkLoudness && exponent != 0) inputs = std::make_shared<TScaledFrames>(inputs, exponent);

  TStreamedStretch stretch(inputs, settings, input.pool);
  report.stretching(stretch.jobs());
  int64_t bytes = 0;
  options.bytesWritten = &bytes;
  std::string fillError;
  options.fillError = &fillError;
  const size_t channels = inputs->channels();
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
      if (const std::string failure = inputs->failure(); !failure.empty()) {
        refused.reason = "cannot write " + shown + ": its source could not be read: " + failure;
        return refused;
      }
      if (cancelled()) {
        refused.reason = "cannot write " + shown + ": " + kSaveStopped;
        return refused;
      }
      peak = std::max(peak, PeakOf(part));
      if (std::fwrite(part.data(), sizeof(float), part.size(), floats.file()) != part.size()) {
        return scratchFailed();
      }
      bytes += static_cast<int64_t>(part.size() * sizeof(float));
      report.progress(stretch.jobsEnded(), bytes);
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
  const auto scaleBack = [&](std::span<float> piece) {
    if (up != 1.0f) {
      constexpr float kMost = std::numeric_limits<float>::max();
      for (float& v : piece) v = std::clamp(v * up, -kMost, kMost);
    }
  };
  // Integers clip at full scale: unless --no-limit, their peaks are held
  // under -1 dBFS by a limiter 5 ms ahead of the frames it writes (a
  // normalized sound is under it already). The limiter runs that far ahead
  // of the writer, so its first frames are taken here.
  std::optional<TLimiter> limiter;
  int64_t pulled = 0;
  std::vector<float> ahead;
  const auto pull = [&](std::span<float> piece) {
    const int64_t n = static_cast<int64_t>(piece.size() / channels);
    const int64_t real = std::clamp<int64_t>(frames - pulled, 0, n);
    if (real > 0) stretch.Take(pulled, piece.first(static_cast<size_t>(real) * channels));
    std::fill(piece.begin() + static_cast<std::ptrdiff_t>(real * static_cast<int64_t>(channels)), piece.end(), 0.0f);
    pulled += real;
    scaleBack(piece);
  };
  if (output.limit && !output.normalize && format.bits != 32) {
    limiter.emplace(channels, static_cast<float>(std::pow(10.0, -1.0 / 20.0)), std::max(1, hertz / 200),
                    std::max(1, hertz / 20));
    ahead.resize(static_cast<size_t>(limiter->delay()) * channels);
    pull(ahead);
    limiter->Process(ahead.data(), ahead.data(), static_cast<size_t>(limiter->delay()));
  }
  float peak = 0.0f;
  const TFloatFill fill = [&](int64_t first, std::span<float> piece) {
    if (cancelled()) {
      fillError = kSaveStopped;
      return;
    }
    if (limiter) {
      pull(piece);
      limiter->Process(piece.data(), piece.data(), piece.size() / channels);
    } else if (output.normalize) {
      if (std::fread(piece.data(), sizeof(float), piece.size(), floats.file()) != piece.size()) {
        fillError = std::string("its scratch file could not be read back: ") +
                    (std::ferror(floats.file()) ? std::strerror(errno) : "it ended early");
        return;
      }
    } else {
      stretch.Take(first, piece);
      if (const std::string failure = inputs->failure(); !failure.empty()) {
        fillError = "its source could not be read: " + failure;
        return;
      }
    }
    if (scale != 1.0f) {
      for (float& v : piece) v *= scale;
    }
    if (!limiter) scaleBack(piece);
    peak = std::max(peak, PeakOf(piece));
    report.progress(stretch.jobsEnded(), bytes);
  };
  const TWriteResult result =
      output.path == "-" ? WriteSoundStream(stdout, "standard output", frames, fill, hertz, format, options)
                         : WriteSoundFile(output.path, frames, fill, hertz, format, options);
  report.progress(stretch.jobsEnded(), bytes);
  if (result.ok) *clipLine = ClipLine(result.clipped, peak, output.gainDb);
  return result;
}

TWriteResult StretchAndWrite(const TRenderOutput& output, TProgressBar& bar, std::string* clipLine,
                             std::string* mixLine) {
  TWriteOptions options;
  options.type = output.type;
  options.replace = output.replace;
  options.tags = &output.tags;
  options.dither = !StartOptions.noDither;
  options.ditherSeed = StartOptions.seed;
  if (SoundSettings.kind == StretchKind::User) {
    TStreamInput input;
    input.frames = SourceFrames ? SourceFrames : SignalFrames(InputChannels);
    input.checkLoudness = SourceFloating || !SourceFrames;
    input.settings = CurrentSettings();
    input.hertz = StretchedRate();
    input.sourceBits = SourceBits;
    input.pool = WorkerPool;
    TStreamReport report;
    report.stretching = [&bar](int32_t jobs) { bar.Stretching(jobs); };
    report.progress = [&bar](int32_t jobsEnded, int64_t bytes) {
      bar.Progress(jobsEnded);
      bar.Bytes(bytes);
    };
    return StreamUserSound(output, options, input, report, clipLine, mixLine);
  }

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
