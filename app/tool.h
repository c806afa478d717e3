// The window as a tool: the keys beyond the demo's (O open, arrows for the
// factor and the window, Space stop), the line at the bottom and the
// playheads. None of it shows until the program is in tool mode: started
// with any argument, or once a file is dropped or opened or one of these keys
// is pressed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/settings.h"
#include "platform/audio/audio.h"

// Tool mode from now on: the window may be resized and shows the bottom line.
void EnterToolMode();
bool InToolMode();

// A sound is loaded and stretched: false only while a window started with a
// file that could not be loaded waits for another.
bool HaveSound();

// Takes O, the arrows and Space, and the chooser's outcome. Called once a
// frame.
void RunToolKeys();

// Starts over with a dropped or chosen file, as if launched with it; one
// that cannot be loaded leaves the current sound and a message says why.
void StartOver(const std::string& file);

// A play of the original (band 0), the stretched sound (band 1) or a moment
// key F holds (band 2), for its playhead and for Space.
// `offset`: the frame of its whole sound the play started from.
void TrackPlay(std::shared_ptr<TChannel> channel, int band, int64_t offset = 0);

// Where keys 1 and 2 play from in tool mode, as a frame of the source: the
// start until a click in either band sets it (a drag sets the start of its
// range; L loops that range of the stretched sound).
int64_t PlayPosition();
// Key 1 in tool mode: the original from that moment, read from the source
// as it plays.
void PlayOriginalFromPosition();
// Key 2 in tool mode: the stretched sound from that moment, the one play of
// it (a play of it still going, or a loop, stops), made as it is heard
// (app/live.h): it starts at once, whether or not the window's stretch is
// done. While it plays, a click jumps it and the arrows and [ ] change it
// where it is.
void PlayStretchedFromPosition();

// The playheads and the bottom line, in tool mode, and a notice while it
// lasts (it has the bottom line for its time).
void DrawToolOverlay();

// One line at the bottom of the window for a few seconds (its end, where it
// is longer than the window is wide).
void ShowNotice(std::string text);
// A failure in tool mode: the whole reason on standard error, and the bottom
// line for a few seconds; nothing waits for the user.
void ShowFailure(const std::string& text);

// The bottom line's first part: "song.flac   x8   window 4096   FFT".
std::string SettingsLine(const std::string& sourcePath, float factor, int window, bool fft);
// The same with the factor as the user typed it ("3.14159265", see FactorText).
std::string SettingsLine(const std::string& sourcePath, const std::string& factorText, int window, bool fft);
// The shaping in use for the bottom line ("   pitch +2   shift +100 Hz"),
// empty when there is none.
std::string ShapingWords(const TStretchSettings& settings);
// The next factor for Up (+1) or Down (-1), on a ladder that returns the way
// it went: 1, 2, 4 ... 256, 512, 1000; with Shift (`fine`) also 1.5, 3, 6,
// 12 ... 384, 768. A factor off the ladder goes to the next rung in that
// direction; nothing goes beyond 1 or 1000. The next window for Right or
// Left: doubled or halved within 256 to 65536.
float NextFactor(float factor, int direction, bool fine = false);
int NextWindow(int window, int direction);
