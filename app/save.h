// Key S: the stretched sound saved beside its source; the names and tags
// render mode gives its outputs too.
#pragma once

#include <optional>
#include <string>

#include "platform/audio/tags.h"
#include "platform/audio/write.h"

// Key S: the stretched sound as "<name>-x<factor>.wav" (the source's rate;
// the demo's as 16-bit mono, the user's with every channel at the source's
// depth) in the source's folder, or in `home` when that cannot be written,
// never over an existing file (-2, -3, ... added). The line to show: where it
// went, or why it could not be written.
std::string SaveStretched(const std::string& home);
// Key S for the user's sound: its whole stretch written as -o writes it,
// with a stretch of its own, by a thread of its own, while the window goes
// on (same name, folders and tags as SaveStretched). The line to show now:
// empty once it started (SavingText has the bottom line), where the same
// stretch was saved already, that a save is still going on, or why it
// cannot start.
std::string StartSaving(const std::string& home);
// While a save goes on: "saving 42%, 0:12 left"; else empty.
std::string SavingText();
// The line of a save that ended since the last call ("Saved ...", "Not
// saved: ..."), if any.
std::optional<std::string> TakeSaveOutcome();
// Stops a save going on and waits for it: nothing of it is left.
void StopSaving();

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
