// Key S: the stretched sound saved beside its source; the names and tags
// render mode gives its outputs too.
#pragma once

#include <string>

#include "platform/audio/tags.h"
#include "platform/audio/write.h"

// Key S: the stretched sound as "<name>-x<factor>.wav" (the source's rate;
// the demo's as 16-bit mono, the user's with every channel at the source's
// depth) in the source's folder, or in `home` when that cannot be written,
// never over an existing file (-2, -3, ... added). The line to show: where it
// went, or why it could not be written.
std::string SaveStretched(const std::string& home);
// The tags a stretched sound is written with: the source's own text tags
// and a comment of how it was made ("stretched x8, window 4096, seed 5"),
// from the settings in use.
TSoundTags StretchedTags(const std::string& sourcePath);
// That comment after `before` ("before; stretched ..."), or alone.
std::string StretchComment(const std::string& before);
// The stretched sound written to `path` as key S writes it: the demo's as
// 16-bit mono, the user's with every channel at the source's depth.
TWriteResult WriteStretched(const std::string& path, const TWriteOptions& options);
// The name for a source and factor: "song.wav", 4 gives "song-x4.wav"; the
// n-th try (n > 1) adds "-n".
std::string SavedName(const std::string& sourcePath, float factor, int attempt);
// The same with the factor as text ("3.14159265" gives "song-x3.14159265.wav").
std::string SavedName(const std::string& sourcePath, const std::string& factorText, int attempt);
