// Key hit counting from SDL's event queue, with Windows virtual-key codes.
#include <SDL.h>

#include <array>
#include <deque>
#include <optional>
#include <string>

#include "platform/display/graphics.h"
#include "platform/display/window_internal.h"

namespace {

// Pairs a key's physical position with its virtual-key code. The list is read both ways: turned
// into an array for incoming events, and searched by code for synthetic ones.
struct KeyName {
  SDL_Scancode scancode;
  int keyCode;
};

// Physical keys by position, as the virtual-key codes name them. The keypad
// digits have codes of their own (96..105), so they never count as 0..9.
constexpr KeyName kKeyNames[] = {
    {SDL_SCANCODE_ESCAPE, 27},    {SDL_SCANCODE_RETURN, 13},       {SDL_SCANCODE_BACKSPACE, 8},
    {SDL_SCANCODE_TAB, 9},        {SDL_SCANCODE_SPACE, 32},        {SDL_SCANCODE_0, 48},
    {SDL_SCANCODE_1, 49},         {SDL_SCANCODE_2, 50},            {SDL_SCANCODE_3, 51},
    {SDL_SCANCODE_4, 52},         {SDL_SCANCODE_5, 53},            {SDL_SCANCODE_6, 54},
    {SDL_SCANCODE_7, 55},         {SDL_SCANCODE_8, 56},            {SDL_SCANCODE_9, 57},
    {SDL_SCANCODE_A, 65},         {SDL_SCANCODE_B, 66},            {SDL_SCANCODE_C, 67},
    {SDL_SCANCODE_D, 68},         {SDL_SCANCODE_E, 69},            {SDL_SCANCODE_F, 70},
    {SDL_SCANCODE_G, 71},         {SDL_SCANCODE_H, 72},            {SDL_SCANCODE_I, 73},
    {SDL_SCANCODE_J, 74},         {SDL_SCANCODE_K, 75},            {SDL_SCANCODE_L, 76},
    {SDL_SCANCODE_M, 77},         {SDL_SCANCODE_N, 78},            {SDL_SCANCODE_O, 79},
    {SDL_SCANCODE_P, 80},         {SDL_SCANCODE_Q, 81},            {SDL_SCANCODE_R, 82},
    {SDL_SCANCODE_S, 83},         {SDL_SCANCODE_T, 84},            {SDL_SCANCODE_U, 85},
    {SDL_SCANCODE_V, 86},         {SDL_SCANCODE_W, 87},            {SDL_SCANCODE_X, 88},
    {SDL_SCANCODE_Y, 89},         {SDL_SCANCODE_Z, 90},            {SDL_SCANCODE_PAGEUP, 33},
    {SDL_SCANCODE_PAGEDOWN, 34},  {SDL_SCANCODE_END, 35},          {SDL_SCANCODE_HOME, 36},
    {SDL_SCANCODE_LEFT, 37},      {SDL_SCANCODE_UP, 38},           {SDL_SCANCODE_RIGHT, 39},
    {SDL_SCANCODE_DOWN, 40},      {SDL_SCANCODE_INSERT, 45},       {SDL_SCANCODE_DELETE, 46},
    {SDL_SCANCODE_KP_0, 96},      {SDL_SCANCODE_KP_1, 97},         {SDL_SCANCODE_KP_2, 98},
    {SDL_SCANCODE_KP_3, 99},      {SDL_SCANCODE_KP_4, 100},        {SDL_SCANCODE_KP_5, 101},
    {SDL_SCANCODE_KP_6, 102},     {SDL_SCANCODE_KP_7, 103},        {SDL_SCANCODE_KP_8, 104},
    {SDL_SCANCODE_KP_9, 105},     {SDL_SCANCODE_F1, 112},          {SDL_SCANCODE_F2, 113},
    {SDL_SCANCODE_F3, 114},       {SDL_SCANCODE_F4, 115},          {SDL_SCANCODE_F5, 116},
    {SDL_SCANCODE_F6, 117},       {SDL_SCANCODE_F7, 118},          {SDL_SCANCODE_F8, 119},
    {SDL_SCANCODE_F9, 120},       {SDL_SCANCODE_F10, 121},         {SDL_SCANCODE_F11, 122},
    {SDL_SCANCODE_F12, 123},      {SDL_SCANCODE_LSHIFT, 160},      {SDL_SCANCODE_RSHIFT, 161},
    {SDL_SCANCODE_LCTRL, 162},    {SDL_SCANCODE_RCTRL, 163},       {SDL_SCANCODE_LALT, 164},
    {SDL_SCANCODE_RALT, 165},     {SDL_SCANCODE_SEMICOLON, 186},   {SDL_SCANCODE_EQUALS, 187},
    {SDL_SCANCODE_COMMA, 188},    {SDL_SCANCODE_MINUS, 189},       {SDL_SCANCODE_PERIOD, 190},
    {SDL_SCANCODE_SLASH, 191},    {SDL_SCANCODE_GRAVE, 192},       {SDL_SCANCODE_LEFTBRACKET, 219},
    {SDL_SCANCODE_BACKSLASH, 220}, {SDL_SCANCODE_RIGHTBRACKET, 221}, {SDL_SCANCODE_APOSTROPHE, 222},
};

// Runs at compile time. Positions that kKeyNames does not list keep the array's initial 0, which
// is the "no code" value the rest of the file relies on.
constexpr std::array<int, SDL_NUM_SCANCODES> MakeKeyCodeTable() {
  std::array<int, SDL_NUM_SCANCODES> table{};
  for (const KeyName& key : kKeyNames) table[key.scancode] = key.keyCode;
  return table;
}
constexpr std::array<int, SDL_NUM_SCANCODES> kKeyCodeOfScancode = MakeKeyCodeTable();

// 0 for a key without a code.
int KeyCodeOf(SDL_Scancode scancode) {
  // The range check comes before the indexing because the position arrives in an event. The 0 it
  // falls back to is refused by ValidKey, so such a key changes no state.
  return scancode >= 0 && scancode < SDL_NUM_SCANCODES ? kKeyCodeOfScancode[scancode] : 0;
}

SDL_Scancode ScancodeOf(int keyCode) {
  for (const KeyName& key : kKeyNames) {
    if (key.keyCode == keyCode) return key.scancode;
  }
  return SDL_SCANCODE_UNKNOWN;
}

// 0 is left out because it means "no code". The upper bound matches the 256-entry arrays of
// KeyboardState, so a code must pass here before it is used as an index.
bool ValidKey(int keyCode) { return keyCode > 0 && keyCode < 256; }

// Only the main thread touches the keyboard and the dropped files.
KeyboardState keyboard;
std::deque<std::string> droppedFiles;
// Stays set until TakeCloseRequest or ResetKeyboard clears it, so several requests before that
// count as one.
bool closeRequested = false;
// The left button's gesture, and whether it changed since it was taken.
MouseDrag mouse;
// mouseHeld lets moves and releases through only after a press was seen; mouseChanged is what
// TakeMouseDrag tests and clears.
bool mouseHeld = false, mouseChanged = false;

void HandleEvent(const SDL_Event& event) {
  switch (event.type) {
    case SDL_KEYDOWN:
      keyboard.KeyDown(KeyCodeOf(event.key.keysym.scancode), event.key.repeat != 0);
      break;
    case SDL_KEYUP:
      keyboard.KeyUp(KeyCodeOf(event.key.keysym.scancode));
      break;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) keyboard.FocusLost();
      if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) keyboard.FocusGained();
      // The window stays open; whoever reads the frame loop decides.
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) closeRequested = true;
      break;
    case SDL_QUIT:
      closeRequested = true;
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (event.button.button == SDL_BUTTON_LEFT) {
        int x = event.button.x, y = event.button.y;
        WindowToFrame(&x, &y);
        if (event.type == SDL_MOUSEBUTTONDOWN) {
          // A new press replaces the whole gesture, including an earlier one that nobody took.
          // Both points start at the press position.
          mouse = MouseDrag{x, y, x, y, false};
          mouseHeld = true;
          mouseChanged = true;
        } else if (mouseHeld) {
          // The press point is kept. A press at (10, 20) released at (40, 25) and taken once
          // afterwards gives down (10, 20), now (40, 25), released.
          mouse.x = x;
          mouse.y = y;
          mouse.released = true;
          mouseHeld = false;
          mouseChanged = true;
        }
      }
      break;
    case SDL_MOUSEMOTION:
      // Moves with no button held are ignored. Several moves between two takes merge into one
      // change carrying the latest position.
      if (mouseHeld) {
        int x = event.motion.x, y = event.motion.y;
        WindowToFrame(&x, &y);
        mouse.x = x;
        mouse.y = y;
        mouseChanged = true;
      }
      break;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
      if (event.drop.file != nullptr) {
        if (event.type == SDL_DROPFILE) droppedFiles.emplace_back(event.drop.file);
        // The event's string belongs to the receiver, so it is released here once the path has
        // been copied. Dropped text is released without being kept.
        SDL_free(event.drop.file);
      }
      ForgetDropData();
      break;
    default:
      // Everything else is ignored.
      break;
  }
}

void HandlePendingEvents() {
  // With no event service running there is no queue to poll. State that was set directly through
  // HandleEvent can still be taken.
  if (SDL_WasInit(SDL_INIT_EVENTS) == 0) return;
  SDL_Event event;
  while (SDL_PollEvent(&event) == 1) HandleEvent(event);
}

}  // namespace

void KeyboardState::KeyDown(int keyCode, bool repeat) {
  // Only a change from up to down counts, so holding a key gives one hit however many repeats
  // arrive.
  if (!ValidKey(keyCode) || repeat || down_[keyCode]) return;
  down_[keyCode] = true;
  ++hits_[keyCode];
  // down_ was set just above, so pressing a Shift key counts as a shifted hit of that Shift key
  // itself.
  if (down_[kLeftShift] || down_[kRightShift]) ++shiftedHits_[keyCode];
}

void KeyboardState::KeyUp(int keyCode) {
  // The hit count is left alone, so a key pressed and released between two tests is still
  // reported.
  if (ValidKey(keyCode)) down_[keyCode] = false;
}

// The release of a held key may go to another window. If down_ stayed true, the next press of that
// key would be taken for a repeat and lost.
void KeyboardState::FocusLost() { Reset(); }

// Drops presses counted since the focus was lost but keeps down_, so a key still held gives no new
// hit until it is released and pressed again.
void KeyboardState::FocusGained() {
  for (int& hits : hits_) hits = 0;
  for (int& hits : shiftedHits_) hits = 0;
}

// Both counts are cleared together, so the shifted count never exceeds the hits. Pressing 1, then
// Shift with 1, gives 2 hits for code 49, 1 of them shifted.
int KeyboardState::TakeHits(int keyCode, int* shifted) {
  if (shifted != nullptr) *shifted = 0;
  if (!ValidKey(keyCode)) return 0;
  const int hits = hits_[keyCode];
  if (shifted != nullptr) *shifted = shiftedHits_[keyCode];
  hits_[keyCode] = 0;
  shiftedHits_[keyCode] = 0;
  return hits;
}

void KeyboardState::Reset() {
  for (int& hits : hits_) hits = 0;
  for (int& hits : shiftedHits_) hits = 0;
  for (bool& down : down_) down = false;
}

int KeyHit(int keyCode) {
  // Emptying the queue for one key also records hits of the others, which wait in their own counts
  // until asked for.
  HandlePendingEvents();
  return keyboard.TakeHits(keyCode);
}

int KeyHit(int keyCode, int* shiftedHits) {
  HandlePendingEvents();
  return keyboard.TakeHits(keyCode, shiftedHits);
}

std::optional<MouseDrag> TakeMouseDrag() {
  HandlePendingEvents();
  if (!mouseChanged) return std::nullopt;
  mouseChanged = false;
  // A copy goes out and the gesture itself stays, so a later move still knows where the button
  // went down.
  return mouse;
}

void PushTestMouse(TestMouse kind, int x, int y) {
  SDL_Event event{};
  if (kind == TestMouse::Move) {
    event.type = SDL_MOUSEMOTION;
    event.motion.state = SDL_BUTTON_LMASK;
    event.motion.x = x;
    event.motion.y = y;
  } else {
    event.type = kind == TestMouse::Down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = kind == TestMouse::Down ? SDL_PRESSED : SDL_RELEASED;
    event.button.clicks = 1;
    event.button.x = x;
    event.button.y = y;
  }
  if (SDL_WasInit(SDL_INIT_EVENTS) != 0 || SDL_InitSubSystem(SDL_INIT_EVENTS) == 0) {
    event.common.timestamp = SDL_GetTicks();
    if (SDL_PushEvent(&event) == 1) return;
  }
  // Reached when the queue could not be started or did not accept the event, so the state changes
  // either way.
  HandleEvent(event);
}

bool TakeCloseRequest() {
  HandlePendingEvents();
  const bool requested = closeRequested;
  closeRequested = false;
  return requested;
}

std::optional<std::string> TakeDroppedFile() {
  HandlePendingEvents();
  if (droppedFiles.empty()) return std::nullopt;
  // The string is moved out before pop_front destroys the element that held it.
  std::string file = std::move(droppedFiles.front());
  droppedFiles.pop_front();
  return file;
}

void PushTestDrop(const std::string& file) {
  SDL_Event event{};
  event.type = SDL_DROPFILE;
  // HandleEvent releases this string with SDL_free, so it has to be allocated by SDL.
  event.drop.file = SDL_strdup(file.c_str());
  if (SDL_WasInit(SDL_INIT_EVENTS) != 0 || SDL_InitSubSystem(SDL_INIT_EVENTS) == 0) {
    event.drop.timestamp = SDL_GetTicks();
    if (SDL_PushEvent(&event) == 1) return;
  }
  HandleEvent(event);
}

// Adds a path without an event, behind those already waiting, so TakeDroppedFile still returns the
// oldest first.
void KeepDroppedFile(const char* file) {
  if (file != nullptr) droppedFiles.emplace_back(file);
}

void ResetKeyboard() {
  // Events already waiting are handled first so that the clearing below covers them; otherwise the
  // next KeyHit would count old presses. Files dropped among them stay in the list.
  HandlePendingEvents();
  keyboard.Reset();
  closeRequested = false;
  mouseHeld = false;
  mouseChanged = false;
}

void PushTestEvent(TestEvent kind, int keyCode) {
  SDL_Event event{};
  switch (kind) {
    case TestEvent::KeyDown:
    case TestEvent::KeyRepeat:
    case TestEvent::KeyUp: {
      const SDL_Scancode scancode = ScancodeOf(keyCode);
      // A code no key produces cannot arrive from the window system.
      if (scancode == SDL_SCANCODE_UNKNOWN) return;
      const bool up = kind == TestEvent::KeyUp;
      event.type = up ? SDL_KEYUP : SDL_KEYDOWN;
      event.key.state = up ? SDL_RELEASED : SDL_PRESSED;
      // A repeat is sent as a key-down with this mark, which KeyDown ignores, so it adds no hit.
      event.key.repeat = kind == TestEvent::KeyRepeat ? 1 : 0;
      event.key.keysym.scancode = scancode;
      break;
    }
    case TestEvent::FocusLost:
    case TestEvent::FocusGained:
    case TestEvent::CloseRequest:
      event.type = SDL_WINDOWEVENT;
      event.window.event = kind == TestEvent::FocusLost     ? SDL_WINDOWEVENT_FOCUS_LOST
                           : kind == TestEvent::FocusGained ? SDL_WINDOWEVENT_FOCUS_GAINED
                                                            : SDL_WINDOWEVENT_CLOSE;
      break;
    case TestEvent::Quit:
      event.type = SDL_QUIT;
      break;
  }
  // Through SDL's own queue, as real events come; bring the queue up if
  // nothing has yet. Without it the event is handled here and now, which is
  // what the next KeyHit would have done with it.
  if (SDL_WasInit(SDL_INIT_EVENTS) != 0 || SDL_InitSubSystem(SDL_INIT_EVENTS) == 0) {
    event.common.timestamp = SDL_GetTicks();
    if (SDL_PushEvent(&event) == 1) return;
  }
  HandleEvent(event);
}
