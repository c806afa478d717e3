// Shared by the window and keyboard code; not part of the platform interface.
#pragma once

// Handles every pending window message (keys and focus), then sets all key
// hit counts and down flags back to zero. Used when the window opens.
void ResetKeyboard();

// The modal loop behind ShowMessage when the system's own box cannot be
// shown: draws the box over the current frame, keeps presenting it and
// returns when Return, keypad Enter, Space or Escape is pressed or OK is
// clicked; close requests are ignored. Then the frame comes back as it was.
// Needs the open window (returns 0 at once without one). Returns how many
// window events it read, the one that dismissed it included.
#include <string>
int ShowMessageInWindow(const std::string& text);

// After a drop was taken: its data goes from the window (see
// ForgetX11DropData), so that it never comes back with a later drop.
void ForgetDropData();

// A file dropped while a message was open: kept for TakeDroppedFile, in the
// order the drops came, instead of being lost.
void KeepDroppedFile(const char* file);

// A left click at (x, y) in the window, as the window system would deliver
// it (for headless tests of the message box).
void PushTestClick(int x, int y);
// A file dropped on the window, the same way.
void PushTestDrop(const std::string& file);

// A point in the window as the point of the frame shown there, when the frame
// is scaled to the window; unchanged otherwise.
void WindowToFrame(int* x, int* y);
