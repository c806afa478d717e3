// Test sounds, and checks of what the program left behind: a screenshot of
// its window, its standard output and the sound it played. Each check adds
// GoogleTest failures that say what was seen, and notes on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

inline constexpr int kWindow = 4096;
inline constexpr int kInHop = 512;
inline constexpr int kOutHop = 2048;
inline constexpr int kDeviceRate = 44100;
inline constexpr const char* kBusyText = "Working, wait....";
inline constexpr const char* kIdleText = "Press 1 to play original sound, Press 2 to play stretched sound";

// Windows of 4096 advancing by 512 while the window ends before the last sample.
int64_t JobsFor(int64_t frames);
// The jobs of the user's sound (a FILE): every window whose frame starts
// inside the output, one before the start, at half-window steps.
int64_t ToolJobsFor(int64_t frames, int factor = 4);

// A few steady tones (left and right differ), with a little deterministic
// noise on 16-bit files so that the sample sequence occurs nowhere else.
struct TestSound {
  int64_t frames = 0;
  int rate = 44100;
  int channels = 1;
  int bits = 16;
  std::vector<uint8_t> data;  // the frames as stored in the file
};
TestSound MakeSound(int64_t frames, int rate = 44100, int channels = 1, int bits = 16);
std::vector<uint8_t> WavFile(const TestSound& s);
// The sound as the program plays it on key 1: mono signed 16-bit, 8-bit
// values widened as u * 257 - 32768 and stereo frames averaged toward zero.
std::vector<int16_t> PlayedSource(const TestSound& s);

// "idle", "busy" or "none": white pixels of the status line left and right
// of where "Working, wait...." ends.
std::string StatusOf(const Shot& shot);

// x of output-scale sample i: i * step formed in double, then rounded to
// single precision, as the display places it.
float SampleX(int64_t i, float step);

// Only "task::new" and "HERE  <read> <write>" lines, all CR LF; one
// "task::new" per job; every job started once (partial: not all of them).
void CheckStdout(const std::string& out, int64_t frames, bool partial);
// The finished (idle) or busy window for a source of `frames` frames.
void CheckShot(const Shot& shot, int64_t frames, const std::string& state, bool userSound = false);
// The capture of key 1 (once, or twice a few frames apart) and then key 2.
void CheckAudio(const std::vector<int16_t>& raw, const TestSound& source, std::optional<size_t> key2From,
                bool key1Twice);
std::vector<int16_t> ReadCapture(const std::filesystem::path& p);

}  // namespace e2e

namespace e2e {

// Where `text` (UTF-8, of characters the font holds; control characters
// take no cell) is drawn with the program's built-in 8x16 font in `colour`:
// every glyph pixel has that colour and, when `ground` is given, every other
// pixel of its cells has that one. Searched with the top-left corner inside
// [x0, x1) x [y0, y1).
struct TextSpot {
  int x = 0, y = 0;
};
bool TextAt(const Shot& shot, const std::string& text, int x, int y, uint32_t colour,
            std::optional<uint32_t> ground = std::nullopt);
std::vector<TextSpot> FindText(const Shot& shot, const std::string& text, uint32_t colour,
                               std::optional<uint32_t> ground = std::nullopt, int x0 = 0, int y0 = 0, int x1 = -1,
                               int y1 = -1);

}  // namespace e2e
