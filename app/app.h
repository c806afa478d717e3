// The program: start-up, the frame loop and the waveform display.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/audio/write.h"

inline constexpr const char* kAppTitle = "Timestretch audio in Quillon";
inline constexpr const char* kBusyText = "Working, wait....";
inline constexpr const char* kIdleText = "Press 1 to play original sound, Press 2 to play stretched sound";

// Start-up, then the frame loop until Escape; returns 0. Without options
// (none on the command line) it stretches "dhm.wav" by 4 with a 4096-sample
// window. toolMode: the program was started with arguments (see app/tool.h).
int AppMain(const CommandLine& options = {}, bool toolMode = false);

// Stretches each of options.files (or "dhm.wav", said in one line on
// standard error) and writes options.output: a file, standard output ("-") or
// one file per source in a folder; no window. The exit status: 0 once every
// one is written, 1 with one line on standard error for each that is not.
int RenderMain(const CommandLine& options);

// The settings, the lock, the seeded random source, the pool and the
// derived settings, as start-up makes them before the source is loaded.
void SetUpEngine(const CommandLine& options);

// One pass of the frame loop; false once Escape was hit (nothing drawn then).
bool RunFrame();

// Both signals as bands of 2x1 rectangles around y = 200 and y = 400 on the
// output's horizontal scale, their labels, then a 10 ms pause. Leaves the
// drawing colour white. Sample i of either band is at x = i * step, the product
// in double rounded to single, where step = 800 / length of the output.
void DrawWaveforms();
// The same without the pause (for timing the drawing alone).
void DrawWaveformsUnpaused();

// OutputSignal as the 16-bit samples key 2 plays: each value times 32767 in
// single precision, truncated toward zero, low 16 bits kept.
std::vector<int16_t> StretchedSamples();
// The same conversion for the frames first .. first + out.size() - 1 only.
void StretchedSamplesInto(int64_t first, std::span<int16_t> out);
// The stretched sound's channels, one signal each (OutputChannels).
std::vector<std::shared_ptr<class FloatSignal>> StretchedChannels();
// The depth a lossless output is written at: --bits, else the source's, as
// far as the type holds it (FLAC: 24 for a float source).
int OutputBits(int requested, TSoundFileType type);
// The rate the stretched sound plays and is saved at: the source's own.
int32_t StretchedRate();

// The options the program started with, and the engine and job pause they
// give a sound: the user's own (ownSound) or the demo's.
extern CommandLine StartOptions;
void UseEngineFor(bool ownSound);

// The file the current sound came from (absolute), for naming what is saved.
extern std::string SourcePath;

// Key 2's one copy of the finished stretch goes (the sound it came from is
// replaced).
void ForgetStretchedSound();

// Key S: the stretched sound as "<name>-x<factor>.wav" (16-bit, the source's
// rate) in the source's folder, or in `home` when that cannot be written,
// never over an existing file (-2, -3, ... added). The line to show: where it
// went, or why it could not be written.
std::string SaveStretched(const std::string& home);
// The tags a stretched sound is written with: the source's own text tags
// and a comment of how it was made ("stretched x8, window 4096, seed 5"),
// from the settings in use.
struct TSoundTags;
TSoundTags StretchedTags(const std::string& sourcePath);
// That comment after `before` ("before; stretched ..."), or alone.
std::string StretchComment(const std::string& before);
// The stretched sound written to `path` as key S writes it: the demo's as
// 16-bit mono, the user's with every channel at the source's depth.
TWriteResult WriteStretched(const std::string& path, const TWriteOptions& options);
// The name for a source and factor: "song.wav", 4 gives "song-x4.wav"; the
// n-th try (n > 1) adds "-n".
std::string SavedName(const std::string& sourcePath, float factor, int attempt);
