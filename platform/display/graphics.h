// The window, our own 800x600 software framebuffer, text, keyboard and pacing.
//
// All drawing goes into the back buffer returned by BackBuffer(); the window
// (when open) only shows it. Nothing here needs a display, except OpenWindow
// and PresentFrame's final hand-over to the screen, so drawing and the
// keyboard logic are testable headless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr int kFrameWidth = 800;
constexpr int kFrameHeight = 600;

// Pixels are 0x00RRGGBB, row-major, (0, 0) at the top-left, y downward.
struct Framebuffer {
  uint32_t pixels[kFrameWidth * kFrameHeight];
  uint32_t At(int x, int y) const { return pixels[y * kFrameWidth + x]; }
};

Framebuffer& BackBuffer();

constexpr uint32_t Rgb(int r, int g, int b) {
  return (static_cast<uint32_t>(r & 255) << 16) | (static_cast<uint32_t>(g & 255) << 8) |
         static_cast<uint32_t>(b & 255);
}

// Brings up the video and event services (SDL's, once); called by
// StartPlatform. Where nothing can show a window, drawing and the keyboard
// logic still work and the program ends when it finds no window open.
void StartDisplay();

// A modal warning message owned by the window, captioned with the title; the
// text also goes to standard error so a user without a display sees it.
// Returns when dismissed (at once where no display can show it).
void ShowMessage(const std::string& text, int serious);

// Opens the window. depth 0: a desktop window with caption, close and
// minimise buttons, not resizable, client area width x height; x, y = -1
// centre the client area on the desktop. Clears both buffers to black and
// resets every key count. refresh > 0 sets the pacing of PresentFrame(-1).
void OpenWindow(int width, int height, int depth, int refresh, int flags, int x, int y);

// Lets the user resize and maximise the window from now on (also a window
// opened later). The frame keeps its 800x600 pixels and is shown scaled to
// fit the window, its shape kept, with sharp pixels; until then the window is
// the fixed one OpenWindow describes.
void AllowWindowResize();

// From now on a frame's wait ends early when input comes (a key, a click),
// so that the next frame answers it at once; frames stay paced otherwise.
void AnswerInputAtOnce();

// Where the frame sits in a window of that size: the largest rectangle of
// the frame's shape, centred (the pixels beside it are black).
struct FrameBox {
  int x = 0, y = 0, w = 0, h = 0;
};
FrameBox FitFrame(int width, int height);

// Drawing state: the drawing colour starts white and the clear colour black.
void SetColor(int r, int g, int b);
void SetClearColor(int r, int g, int b);
void ClearFrame();
// Filled, opaque, axis-aligned rectangle: covers the pixel columns
// floor(x) .. floor(x + w) - 1 and rows floor(y) .. floor(y + h) - 1, clipped.
void FillRect(float x, float y, float w, float h);

// A waveform band: one 2x1 rectangle per sample, in the drawing colour.
// Draws exactly the pixels of
//   FillRect(float(double(i) * double(step)), values[i] * scale + centre, 2, 1)
// for i = 0 .. count - 1 (the product in double, rounded once to single; then
// a single-precision multiply and add), only much faster: which samples fall
// wholly, partly or not at all inside the frame's width is decided once for
// the band, positions are worked out for many samples at once, and each
// rectangle is one store. Samples right of the frame are not read. Each value
// is read once with a relaxed atomic load, so other threads may be writing
// them meanwhile (read through std::atomic_ref).
void FillBand(const float* values, int32_t count, float step, float scale, float centre);

// A band kept from frame to frame, for long signals that change in places or
// not at all: the pixels each column's samples land on are remembered, so a
// frame reads again only the columns whose values changed. Draw gives
// exactly the pixels FillBand gives for the same values.
class BandImage {
 public:
  // A band of `count` samples at this step, scale and centre (as FillBand),
  // with nothing worked out yet. step must be finite and above 0.
  void Reset(int32_t count, float step, float scale, float centre);
  bool Matches(int32_t count, float step, float scale, float centre) const;
  // Marks every column holding any of samples first .. first + n - 1 as
  // changed; Refresh then works each of them out again once, reading the
  // whole column (relaxed atomic loads).
  void Invalidate(int32_t first, int32_t n);
  void Refresh(const float* values);
  // Every column as its samples would be if all were 0, reading none.
  void SetAllZero();
  // Draws the band into the back buffer in the drawing colour.
  void Draw() const;

 private:
  void ClearColumn(int32_t column);
  int32_t count_ = -1;
  float step_ = 0.0f, scale_ = 0.0f, centre_ = 0.0f;
  // First sample of each column; the last entry is the first sample right of
  // the frame.
  std::vector<int32_t> start_;
  // Non-zero where a sample of that column puts its left pixel.
  std::vector<uint32_t> image_;
  std::vector<bool> stale_;
};

// Built-in 8x16 font; the first cell's top-left at (x, y), the next 8 pixels
// to the right. The text is UTF-8: every character takes one cell and draws
// its glyph (Latin, Greek, Cyrillic and the rest the console font holds), a
// stand-in glyph where the font has none, as does each byte that is not
// UTF-8. Control characters (below 32) are skipped and take no room. Glyph
// pixels take the drawing colour, the rest of the cell is untouched.
void DrawText(const std::string& text, float x, float y);
// The cells DrawText gives the text.
size_t TextCells(const std::string& text);
// The text if it takes at most `cells` cells, else "..." and as many of its
// last characters as fit with it (never part of a character).
std::string FitTextCells(const std::string& text, size_t cells);
// Decodes the character at byte `at` into *code (kNotUtf8 for a byte that
// does not start a valid UTF-8 sequence) and returns where the next begins.
inline constexpr uint32_t kNotUtf8 = 0xFFFFFFFFu;
size_t NextTextChar(const std::string& text, size_t at, uint32_t* code);

// Shows the back buffer. With -1 the call first waits as the frame pacing
// says (no vertical sync, no message processing).
void PresentFrame(int sync);

// Processes every pending window message, then returns how often the key was
// hit since the last test of it and resets that count. Codes: 27 Escape,
// 49 and 50 the main keyboard's digit keys 1 and 2. Other keys have their
// Windows virtual-key codes too (65..90 letters, 96..105 the keypad digits,
// which never count as 48..57). Close requests are no key: TakeCloseRequest.
int KeyHit(int keyCode);
// The same, also giving how many of those hits came while a Shift key was
// held.
int KeyHit(int keyCode, int* shiftedHits);
// The left mouse button over the window, in the frame's pixels (a resized
// window's mouse is mapped back onto the 800x600 frame): where it went down,
// where it is now, and whether it has been let go. Each press, move while
// held, and release makes the gesture new again; TakeMouseDrag returns it
// once, then nothing until it changes.
struct MouseDrag {
  int downX = 0, downY = 0;
  int x = 0, y = 0;
  bool released = false;
};
std::optional<MouseDrag> TakeMouseDrag();
// Feeds a synthetic left-button press, move or release at frame (x, y), as
// the window system would (for headless tests).
enum class TestMouse { Down, Move, Up };
void PushTestMouse(TestMouse kind, int x, int y);
// Whether the window was asked to close (its close button, Alt+F4, the
// session ending) since the last call; the request is forgotten once taken.
bool TakeCloseRequest();

// The next file dropped on the window (processed with the window's messages,
// oldest first), or nothing.
std::optional<std::string> TakeDroppedFile();

// ---- Pieces exposed for tests --------------------------------------------

// The pacing arithmetic of PresentFrame(-1), driven by any clock.
class FramePacer {
 public:
  // Called when the window opens with refresh rate r > 0 at time now.
  void Start(int rate, int32_t now);
  // Advances to the next deadline; returns how long to sleep (0 for none).
  // A late frame resets the deadline to now (no catch-up).
  int32_t NextWait(int32_t now);
  bool active() const { return rate_ > 0; }

 private:
  int32_t rate_ = 0, period_ = 0, rest_ = 0, fraction_ = 0, deadline_ = 0;
};

// Key-hit bookkeeping, fed by window events.
class KeyboardState {
 public:
  void KeyDown(int keyCode, bool repeat);
  void KeyUp(int keyCode);
  void FocusLost();
  void FocusGained();
  // Returns the hit count and resets it; `shifted` (when given) gets how many
  // of them came while a Shift key was down.
  int TakeHits(int keyCode, int* shifted = nullptr);
  void Reset();

 private:
  static constexpr int kKeys = 256;
  static constexpr int kLeftShift = 160, kRightShift = 161;
  int hits_[kKeys] = {};
  int shiftedHits_[kKeys] = {};
  bool down_[kKeys] = {};
};

// Feeds synthetic window events into the queue that KeyHit reads, as the
// window system would deliver them (for headless tests of the frame loop).
// Key events take a key code as KeyHit does; a code no key has is dropped.
enum class TestEvent { KeyDown, KeyRepeat, KeyUp, FocusLost, FocusGained, Quit, CloseRequest };
void PushTestEvent(TestEvent event, int keyCode = 0);
