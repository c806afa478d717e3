// Writing sound files: mono 16-bit frames as RIFF WAVE or FLAC.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "platform/audio/tags.h"

enum class TSoundFileType { None, Wav, Flac };

// By the name's extension, in any case: .wav or .flac.
TSoundFileType SoundFileTypeFor(const std::string& path);

struct TWriteResult {
  bool ok = false;
  bool nameTaken = false;  // refused because a file of that name exists (replace false)
  std::string reason;      // why not, for one line of text
};

// Writes mono signed 16-bit frames at `hertz` to `path` in the format its
// extension names. The file is written under a new name beside it and renamed
// onto `path` once complete, so a failure never leaves a half-written file
// under that name; the partial file is removed. With replace false an
// existing file is never replaced.
TWriteResult WriteSoundFile(const std::string& path, std::span<const int16_t> frames, int32_t hertz, bool replace);

// The same, with the frames made piece by piece as they are written: fill is
// called with consecutive pieces (first frame, room for the piece) until
// count frames are written, so a long sound needs no second copy in memory.
using TFrameFill = std::function<void(int64_t first, std::span<int16_t> piece)>;
TWriteResult WriteSoundFile(const std::string& path, int64_t count, const TFrameFill& fill, int32_t hertz,
                            bool replace);

// How a sound is written, beyond its frames.
struct TWriteOptions {
  TSoundFileType type = TSoundFileType::None;  // None: by the name's extension
  bool replace = true;                         // false: an existing file is never replaced
  const TSoundTags* tags = nullptr;            // text tags, where the format holds them
};
TWriteResult WriteSoundFile(const std::string& path, int64_t count, const TFrameFill& fill, int32_t hertz,
                            const TWriteOptions& options);

// The same onto an open stream that may not seek (a pipe): the file is made
// whole in a scratch file first, then copied out, so a failure before the
// copy sends nothing. `name` names the stream in the reason.
TWriteResult WriteSoundStream(std::FILE* out, const std::string& name, int64_t count, const TFrameFill& fill,
                              int32_t hertz, const TWriteOptions& options);
