// Shared by the window and keyboard code; not part of the platform interface.
#pragma once

// Handles every pending window message (keys and focus), then sets all key
// hit counts and down flags back to zero. Used when the window opens.
void ResetKeyboard();
