// Key S: the stretched sound saved beside its source.
#include "app/save.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "app/output.h"
#include "app/progress.h"
#include "app/render.h"
#include "app/session.h"
#include "app/tool.h"
#include "engine/bands.h"
#include "engine/limiter.h"
#include "platform/audio/tags.h"
#include "platform/audio/write.h"
#include "platform/system/system.h"

namespace fs = std::filesystem;

std::string SavedName(const std::string& sourcePath, float factor, int attempt) {
  char text[64];
  // "4", "2.5", "1.1": the factor as the user would write it.
  std::snprintf(text, sizeof text, "%g", static_cast<double>(factor));
  return SavedName(sourcePath, std::string(text), attempt);
}

std::string SavedName(const std::string& sourcePath, const std::string& factorText, int attempt) {
  std::string end = "-x" + factorText;
  if (attempt > 1) {
    end += '-';
    end += std::to_string(attempt);
  }
  end += ".wav";
  // A long name is shortened (never inside a UTF-8 character) so the whole
  // stays within the 255 bytes a file name may have.
  constexpr size_t kNameMax = 255;
  // The name is UTF-8 on every system (on Windows a narrow path would be
  // taken in the local code page).
  const std::u8string stem8 = fs::path(std::u8string(sourcePath.begin(), sourcePath.end())).stem().u8string();
  std::string stem(stem8.begin(), stem8.end());
  if (stem.size() + end.size() > kNameMax) {
    size_t cut = kNameMax - end.size();
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + end;
}

std::string StretchComment(const std::string& before) {
  // The factor as the user typed it ("x3.14159265"), as the names say it.
  const TStretchSettings settings = CurrentSettings();
  std::string comment =
      "stretched x" + FactorText() + ", window " + std::to_string(static_cast<int>(settings.windowLength));
  if (settings.seed) comment += ", seed " + std::to_string(*settings.seed);
  if (settings.engine == TransformEngine::Fft) comment += ", fft";
  if (settings.kind == StretchKind::User) {
    char shaping[160] = "";
    if (settings.pitch != 0.0f) std::snprintf(shaping, sizeof shaping, ", pitch %+g", static_cast<double>(settings.pitch));
    comment += shaping;
    shaping[0] = '\0';
    if (settings.shiftHz != 0.0f) std::snprintf(shaping, sizeof shaping, ", shift %+g Hz", static_cast<double>(settings.shiftHz));
    comment += shaping;
    shaping[0] = '\0';
    if (settings.lowHz > 0.0f) std::snprintf(shaping, sizeof shaping, ", low %g Hz", static_cast<double>(settings.lowHz));
    comment += shaping;
    shaping[0] = '\0';
    if (settings.highHz > 0.0f) std::snprintf(shaping, sizeof shaping, ", high %g Hz", static_cast<double>(settings.highHz));
    comment += shaping;
    // The bands in use: a small window leaves room for fewer than asked.
    if (const size_t bands = BandWindows(settings).size(); bands > 1) comment += ", bands " + std::to_string(bands);
  }
  return before.empty() ? comment : before + "; " + comment;
}

TSoundTags StretchedTags(const std::string& sourcePath) {
  TSoundTags tags = ReadSoundTags(sourcePath);
  tags[TSoundTag::Comment] = StretchComment(tags[TSoundTag::Comment]);
  // The source's encoder did not make this file.
  tags.Clear(TSoundTag::Software);
  return tags;
}

TWriteResult WriteStretched(const std::string& path, const TWriteOptions& options) {
  // The demo's sound as the demo saves it; the user's with every channel,
  // at the source's depth, full scale clipped by the writer.
  if (!StretchedIsUsers()) {
    return WriteSoundFile(path, OutputSignal->size(), StretchedSamplesInto, StretchedRate(), options);
  }
  const std::vector<FloatSignalRef> channels = StretchedChannels();
  TSoundFormat format;
  format.channels = static_cast<int>(channels.size());
  format.bits = OutputBits(0, options.type != TSoundFileType::None ? options.type : SoundFileTypeFor(path));
  const int64_t length = channels[0]->size();
  const auto read = [&](int64_t first, std::span<float> piece) {
    const size_t count = channels.size();
    const size_t n = piece.size() / count;
    // Frames past the end (the limiter's look-ahead) read as silence.
    const auto real = static_cast<size_t>(std::clamp<int64_t>(length - first, 0, static_cast<int64_t>(n)));
    std::vector<float> values(n, 0.0f);
    for (size_t c = 0; c < count; ++c) {
      if (real > 0) channels[c]->CopyOut(static_cast<int32_t>(first), static_cast<int32_t>(real), values.data());
      std::fill(values.begin() + static_cast<std::ptrdiff_t>(real), values.end(), 0.0f);
      for (size_t i = 0; i < n; ++i) piece[i * count + c] = values[i];
    }
    // A loud source's stretch given back its scale, as far as floats reach.
    if (SourceExponent != 0) {
      const float up = std::ldexp(1.0f, SourceExponent);
      constexpr float kMost = std::numeric_limits<float>::max();
      for (float& v : piece) v = std::clamp(v * up, -kMost, kMost);
    }
  };
  // Integers as render mode writes them: limited under -1 dBFS unless
  // --no-limit, so that a seeded save is the seeded render.
  std::optional<TLimiter> limiter;
  if (!StartOptions.noLimit && format.bits != 32) {
    const int32_t hertz = StretchedRate();
    limiter.emplace(channels.size(), static_cast<float>(std::pow(10.0, -1.0 / 20.0)), std::max(1, hertz / 200),
                    std::max(1, hertz / 20));
    std::vector<float> ahead(static_cast<size_t>(limiter->delay()) * channels.size());
    read(0, ahead);
    limiter->Process(ahead.data(), ahead.data(), static_cast<size_t>(limiter->delay()));
  }
  const TFloatFill fill = [&](int64_t first, std::span<float> piece) {
    if (!limiter) {
      read(first, piece);
      return;
    }
    read(first + limiter->delay(), piece);
    limiter->Process(piece.data(), piece.data(), piece.size() / channels.size());
  };
  TWriteOptions dithered = options;
  dithered.dither = !StartOptions.noDither;
  dithered.ditherSeed = StartOptions.seed;
  return WriteSoundFile(path, channels[0]->size(), fill, StretchedRate(), format, dithered);
}

namespace {

// The stretch key S saved last, and where: the same stretch is not written
// twice.
std::weak_ptr<TStretch> savedRun;
std::string savedPath;

}  // namespace

std::string SaveStretched(const std::string& home) {
  if (const std::shared_ptr<TStretch> run = savedRun.lock(); run && run == CurrentRun) {
    std::error_code ec;
    if (fs::is_regular_file(savedPath, ec)) return "Already saved as " + savedPath;
  }
  // The same tags as a render of this source writes.
  const TSoundTags tags = StretchedTags(SourcePath);
  TWriteOptions options;
  options.replace = false;
  options.tags = &tags;
  std::vector<fs::path> folders = {fs::path(SourcePath).parent_path()};
  if (!home.empty()) folders.emplace_back(home);
  std::string reason = "no folder to save into";
  for (const fs::path& folder : folders) {
    // Never over an existing file: the next free number instead.
    for (int attempt = 1; attempt <= 1000; ++attempt) {
      const std::string path = (folder / SavedName(SourcePath, FactorText(), attempt)).string();
      const TWriteResult result = WriteStretched(path, options);
      if (result.ok) {
        savedRun = CurrentRun;
        savedPath = path;
        return "Saved " + path;
      }
      reason = result.reason;
      if (!result.nameTaken) break;
    }
  }
  return "Not saved: " + reason;
}

namespace {

// The save going on in the background, if any.
struct TBackgroundSave {
  std::thread thread;
  std::atomic<bool> cancel{false};
  std::atomic<bool> ended{false};
  std::atomic<int32_t> jobs{0}, jobsEnded{0};
  int32_t startMs = 0;
  std::weak_ptr<TStretch> run;
  std::mutex lock;
  std::string outcome, path;  // under lock
};
std::unique_ptr<TBackgroundSave> saving;
// Its own workers: the window's stretch keeps WorkerPool.
std::shared_ptr<TThreadPoolExecutor> savePool;

// Ends a save that has ended: its thread joined, its outcome kept.
std::optional<std::string> Reap() {
  if (!saving || !saving->ended.load(std::memory_order_acquire)) return std::nullopt;
  saving->thread.join();
  std::string outcome;
  {
    std::lock_guard<std::mutex> hold(saving->lock);
    outcome = saving->outcome;
    if (outcome.rfind("Saved ", 0) == 0) {
      savedRun = saving->run;
      savedPath = saving->path;
    }
  }
  saving.reset();
  return outcome;
}

}  // namespace

std::string StartSaving(const std::string& home) {
  if (const std::optional<std::string> ended = Reap()) {
    // Its line was not taken yet; this press goes on below.
    (void)ended;
  }
  if (saving) return "Still saving: " + SavingText();
  if (const std::shared_ptr<TStretch> run = savedRun.lock(); run && run == CurrentRun) {
    std::error_code ec;
    if (fs::is_regular_file(savedPath, ec)) return "Already saved as " + savedPath;
  }
  // Everything it reads is taken here, on the window's thread.
  TStreamInput input;
  if (SourceFrames) {
    // A reader of its own, so that the window's stretch keeps its cache.
    std::string reason;
    std::optional<TOpenedSource> opened = OpenSource(SourcePath.c_str(), StretchFactor, WindowSize, &reason);
    if (!opened) return "Not saved: " + reason;
    input.frames = std::move(opened->frames);
    input.checkLoudness = opened->floating;
  } else {
    input.frames = SignalFrames(InputChannels.empty() ? std::vector<FloatSignalRef>{InputSignal} : InputChannels);
    input.exponent = SourceExponent;
  }
  input.settings = CurrentSettings();
  input.hertz = StretchedRate();
  input.sourceBits = SourceBits;
  if (!savePool) savePool = TThreadPoolExecutor::newFixedThreadPool(4, TWorkerPriority::kNormal);
  input.pool = savePool;
  TRenderOutput output;
  output.tags = StretchedTags(SourcePath);
  output.replace = false;
  output.limit = !StartOptions.noLimit;
  std::vector<fs::path> folders = {fs::path(SourcePath).parent_path()};
  if (!home.empty()) folders.emplace_back(home);
  const std::string source = SourcePath, factor = FactorText();

  saving = std::make_unique<TBackgroundSave>();
  saving->startMs = Millisecs();
  saving->run = CurrentRun;
  TBackgroundSave* job = saving.get();
  job->thread = std::thread([job, input, output, folders, source, factor]() mutable {
    TWriteOptions options;
    options.replace = false;
    options.tags = &output.tags;
    options.dither = !StartOptions.noDither;
    options.ditherSeed = StartOptions.seed;
    TStreamReport report;
    report.cancel = &job->cancel;
    report.stretching = [job](int32_t jobs) { job->jobs.store(jobs, std::memory_order_relaxed); };
    report.progress = [job](int32_t ended, int64_t) { job->jobsEnded.store(ended, std::memory_order_relaxed); };
    std::string outcome = "Not saved: no folder to save into";
    std::string path;
    for (const fs::path& folder : folders) {
      bool next = false;
      // Never over an existing file: the next free number instead.
      for (int attempt = 1; attempt <= 1000; ++attempt) {
        output.path = (folder / SavedName(source, factor, attempt)).string();
        std::string clip, mix;
        const TWriteResult result = StreamUserSound(output, options, input, report, &clip, &mix);
        if (result.ok) {
          outcome = "Saved " + output.path;
          path = output.path;
          break;
        }
        outcome = "Not saved: " + result.reason;
        if (job->cancel.load(std::memory_order_relaxed)) break;
        next = !result.nameTaken;
        if (next) break;
      }
      if (!path.empty() || job->cancel.load(std::memory_order_relaxed)) break;
    }
    {
      std::lock_guard<std::mutex> hold(job->lock);
      job->outcome = outcome;
      job->path = path;
    }
    job->ended.store(true, std::memory_order_release);
  });
  // Its progress has the bottom line from now on.
  return {};
}

std::string SavingText() {
  if (!saving || saving->ended.load(std::memory_order_acquire)) return {};
  const int32_t jobs = saving->jobs.load(std::memory_order_relaxed);
  return "saving " + ProgressText(saving->jobsEnded.load(std::memory_order_relaxed), jobs > 0 ? jobs : 1,
                                  Millisecs() - saving->startMs);
}

std::optional<std::string> TakeSaveOutcome() { return Reap(); }

void StopSaving() {
  if (!saving) return;
  saving->cancel.store(true, std::memory_order_relaxed);
  saving->thread.join();
  saving.reset();
}
