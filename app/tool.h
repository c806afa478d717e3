// The window as a tool: the keys beyond the demo's (O open, arrows for the
// factor and the window, Space stop), the line at the bottom and the
// playheads. None of it shows until the program is in tool mode: started
// with any argument, or once a file is dropped or opened or one of these keys
// is pressed.
#pragma once

#include <memory>
#include <string>

#include "engine/settings.h"
#include "platform/audio/audio.h"

// Tool mode from now on: the window may be resized and shows the bottom line.
void EnterToolMode();
bool InToolMode();

// Takes O, the arrows and Space, and the chooser's outcome. Called once a
// frame.
void RunToolKeys();

// Starts over with a dropped or chosen file, as if launched with it; one
// that cannot be loaded leaves the current sound and a message says why.
void StartOver(const std::string& file);

// A play of the original (band 0) or the stretched sound (band 1), for its
// playhead and for Space.
void TrackPlay(std::shared_ptr<TChannel> channel, int band);

// The playheads and the bottom line, in tool mode, and a notice while it
// lasts (it has the bottom line for its time).
void DrawToolOverlay();

// One line at the bottom of the window for a few seconds.
void ShowNotice(std::string text);

// The bottom line's first part: "song.flac   x8   window 4096   FFT".
std::string SettingsLine(const std::string& sourcePath, float factor, int window, bool fft);
// The shaping in use for the bottom line ("   pitch +2   shift +100 Hz"),
// empty when there is none.
std::string ShapingWords(const TStretchSettings& settings);
// The next factor for Up (+1) or Down (-1): doubled or halved, kept within 1
// to 1000; the next window for Right or Left: within 256 to 65536.
float NextFactor(float factor, int direction);
int NextWindow(int window, int direction);
