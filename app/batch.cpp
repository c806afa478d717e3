// Render mode's runs: one FILE or several, from files or standard input, into
// a file, a folder or standard output; each refused, failed or written with
// one line at most, none stopping the others.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/render.h"
#include "app/save.h"
#include "app/session.h"
#include "platform/audio/audio.h"
#include "platform/system/signals.h"
#include "platform/system/system.h"
#include "platform/system/terminal.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStdinName = "standard input";

// Identity of a file on its device, when it exists.
struct TFileId {
  bool known = false;
  uint64_t device = 0, inode = 0;
  bool operator==(const TFileId& o) const { return known && o.known && device == o.device && inode == o.inode; }
};

TFileId IdOf(const std::string& path) {
  TFileId id;
#ifdef _WIN32
  // The C runtime gives no inode on Windows: the paths are compared instead.
  (void)path;
#else
  struct stat seen {};
  if (::stat(path.c_str(), &seen) == 0) {
    id.known = true;
    id.device = static_cast<uint64_t>(seen.st_dev);
    id.inode = static_cast<uint64_t>(seen.st_ino);
  }
#endif
  return id;
}

TFileId IdOfDescriptor(int fd) {
  TFileId id;
#ifndef _WIN32
  struct stat seen {};
  if (::fstat(fd, &seen) == 0 && S_ISREG(seen.st_mode)) {
    id.known = true;
    id.device = static_cast<uint64_t>(seen.st_dev);
    id.inode = static_cast<uint64_t>(seen.st_ino);
  }
#else
  (void)fd;
#endif
  return id;
}

std::string SamePathForm(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  std::string text = p.lexically_normal().string();
#ifdef _WIN32
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  return text;
}

// True when writing `output` would write over the source itself.
bool IsTheSource(const std::string& source, const std::string& output) {
  if (output == "-") return source != "-" && IdOfDescriptor(1) == IdOf(source);
  if (source == "-") return IdOfDescriptor(0) == IdOf(output);
  if (IdOf(source) == IdOf(output)) return true;
  return SamePathForm(source) == SamePathForm(output);
}

std::string TypeExtension(TSoundFileType type) {
  for (const char* name : {"wav", "flac", "aiff", "mp3", "ogg", "opus"}) {
    if (SoundFileTypeFor(std::string(".") + name) == type) return name;
  }
  return "wav";
}

// A line of our own, below the bar's.
void Say(TProgressBar& bar, const std::string& text) {
  bar.End();
  // Names in it are the user's: their control characters are shown escaped.
  std::fprintf(stderr, "timestretch: %s\n", TerminalSafe(text).c_str());
  std::fflush(stderr);
}

}  // namespace

int RenderMain(const CommandLine& options) {
  StartPlatformWithoutWindow();
  // An interruption removes the half-written file and ends with 128 + the
  // signal; a closed standard output only loses the lines.
  CatchRenderSignals();
  SetUpEngine(options);
  // The job lines only when asked for, and never into a sound written to
  // standard output.
  SetStdoutQuiet(options.quiet || !options.verbose || options.output == "-");
  BinaryStdio();
  // The pause between jobs only keeps a window responsive.
  SoundSettings.pauseMs = 0;

  std::vector<std::string> files = options.files;
  if (files.empty() && !options.file.empty()) files.push_back(options.file);
  if (files.empty()) {
    std::fprintf(stderr, "timestretch: no FILE given: stretching the demo sound dhm.wav beside the program\n");
    files.push_back("dhm.wav");
  } else {
    RegisterEveryAudioSampleLoader();
  }

  const bool toStdout = options.output == "-";
  const bool toFolder = !toStdout && (files.size() > 1 || OutputIsFolder(options.output));
  TSoundFileType type = TSoundFileType::None;
  if (!options.type.empty()) type = SoundFileTypeFor("." + options.type);
  if (type == TSoundFileType::None && !toStdout && !toFolder) type = SoundFileTypeFor(options.output);
  if (type == TSoundFileType::None) type = TSoundFileType::Wav;

  // A sound is no text for a terminal: refused before anything is read.
  if (toStdout && StdoutIsTerminal()) {
    std::fprintf(stderr, "timestretch: standard output is a terminal: not writing a sound there (redirect it)\n");
    return 1;
  }
  if (toStdout && StandardOutputWasClosed()) {
    std::fprintf(stderr, "timestretch: standard output is closed: the sound has nowhere to go\n");
    return 1;
  }
  // "-o DIR/" makes the folder, as mkdir -p would, before a source is read.
  if (toFolder) {
    std::error_code made, seen;
    fs::create_directories(fs::path(options.output), made);
    if (made && !fs::is_directory(fs::path(options.output), seen)) {
      std::fprintf(stderr, "timestretch: cannot make the folder %s: %s\n", TerminalSafe(options.output).c_str(),
                   made.message().c_str());
      return 1;
    }
  }
  if (options.bits != 0 && IsLossy(type)) {
    std::fprintf(stderr, "timestretch: --bits %d is ignored: .%s holds no bit depth\n", options.bits,
                 TypeExtension(type).c_str());
  }

  // Where each FILE goes, and what each source is: no output of this run is
  // written over a source of it, read later or earlier.
  const auto plannedOutput = [&](const std::string& file) {
    if (!toFolder) return options.output;
    std::string saved = SavedName(file == "-" ? "stdin" : file, FactorText(), 1);
    saved = fs::path(saved).stem().string() + "." + TypeExtension(type);
    return (fs::path(options.output) / saved).string();
  };
  struct TSource {
    TFileId id;
    std::string form;  // empty for standard input
  };
  std::vector<TSource> sources;
  for (const std::string& file : files) {
    sources.push_back(file == "-" ? TSource{IdOfDescriptor(0), {}} : TSource{IdOf(file), SamePathForm(file)});
  }

  TProgressBar bar;
  std::set<std::string> written;
  int failures = 0;
  const size_t count = files.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string& file = files[i];
    const bool fromStdin = file == "-";
    const std::string shown = fromStdin ? kStdinName : file;
    std::string name = fromStdin ? "stdin" : fs::path(file).filename().string();
    std::string label = name;
    if (count > 1) label = std::to_string(i + 1) + "/" + std::to_string(count) + " " + name;

    TRenderOutput out;
    out.type = type;
    out.replace = !options.noClobber;
    out.path = options.output;
    out.bits = options.bits;
    out.normalize = options.normalize;
    out.gainDb = options.gainDb;
    out.limit = !options.noLimit;
    out.path = plannedOutput(file);
    const std::string outShown = toStdout ? "standard output" : out.path;

    // Refused before a byte of the source is read.
    if (IsTheSource(file, out.path)) {
      Say(bar, outShown + " is the source " + shown + " itself: not written");
      ++failures;
      continue;
    }
    if (!toStdout && count > 1) {
      const TFileId outId = IdOf(out.path);
      const std::string outForm = SamePathForm(out.path);
      size_t other = count;
      for (size_t j = 0; j < count && other == count; ++j) {
        if (j != i && (sources[j].id == outId || (!sources[j].form.empty() && sources[j].form == outForm))) other = j;
      }
      if (other != count) {
        const std::string source = files[other] == "-" ? std::string(kStdinName) : files[other];
        Say(bar, outShown + " is also " + (sources[other].form == outForm ? "a source" : "the source " + source) +
                     " of this run: " + shown + " not written");
        ++failures;
        continue;
      }
    }
    if (!toStdout && written.count(SamePathForm(out.path)) != 0) {
      Say(bar, outShown + " was written from another FILE in this run: " + shown + " not written");
      ++failures;
      continue;
    }
    std::error_code ec;
    if (!toStdout && options.noClobber && fs::exists(fs::path(out.path), ec)) {
      Say(bar, outShown + " exists: not replaced (--no-clobber)");
      ++failures;
      continue;
    }

    // Keys typed at a terminal are no sound; waiting for them would hang.
    if (fromStdin && StdinIsTerminal()) {
      Say(bar, "standard input is a terminal: pipe or redirect a sound into it");
      ++failures;
      continue;
    }

    bar.Begin(label);
    // A pipe cannot be read at random: it is kept in a scratch file first.
    TScratchFile scratch;
    std::string path = file;
    if (fromStdin) {
      std::string reason;
      bool copied = scratch.Create(&reason);
      if (copied) {
        // A stream that never ends stops before the temporary folder is
        // full, or beyond the longest source this program takes (8 channels
        // of 64-bit samples).
        TCopyBound bound;
        bound.folder = scratch.folder();
        bound.most = static_cast<uint64_t>(kMostSourceFrames) * 8 * 8 + (uint64_t{1} << 20);
        copied = CopyStream(stdin, scratch.file(), &reason, &bound);
      }
      if (!copied) {
        Say(bar, "cannot read " + shown + ": " + reason);
        ++failures;
        continue;
      }
      path = scratch.path();
    }
    std::string reason;
    std::optional<TLoadedSource> source;
    std::optional<TOpenedSource> opened;
    // The user's sound is written as it goes, read from its file as the
    // stretch needs it: nothing of it is held.
    const bool users = SoundSettings.kind == StretchKind::User;
    {
      // The loaders' and libraries' own lines give way to ours.
      TQuietStderr quiet;
      if (users) {
        opened = OpenSource(path.c_str(), StretchFactor, WindowSize, &reason);
      } else {
        source = ReadSource(path.c_str(), StretchFactor, &reason, false, false);
      }
      if (source || opened) out.tags = ReadSoundTags(path);
    }
    if (!source && !opened) {
      Say(bar, "cannot load " + shown + ": " + (reason.empty() ? "not a sound file this program reads" : reason));
      ++failures;
      continue;
    }
    out.tags[TSoundTag::Comment] = StretchComment(out.tags[TSoundTag::Comment]);
    // The source's encoder did not make this file.
    out.tags.Clear(TSoundTag::Software);
    std::string clipLine, mixLine;
    TWriteResult result;
    try {
      // Nothing draws the channels' mean here, and the user's sound is
      // never held whole.
      if (users) {
        UseOpenedSource(std::move(*opened));
      } else {
        UseSource(std::move(*source), false);
      }
      result = StretchAndWrite(out, bar, &clipLine, &mixLine);
    } catch (const std::bad_alloc&) {
      Say(bar, shown + ": not enough memory to stretch it");
      ++failures;
      continue;
    }
    if (!result.ok) {
      Say(bar, result.nameTaken && options.noClobber ? outShown + " exists: not replaced (--no-clobber)"
                                                     : result.reason);
      ++failures;
      continue;
    }
    bar.End();
    if (!mixLine.empty()) Say(bar, outShown + ": " + mixLine);
    for (const std::string& note : result.notes) Say(bar, outShown + ": " + note);
    if (!clipLine.empty()) Say(bar, outShown + ": " + clipLine);
    if (!toStdout) written.insert(SamePathForm(out.path));
  }
  return failures > 0 ? 1 : 0;
}
