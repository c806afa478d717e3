// What happens when the connection to the display breaks.
#pragma once

// Makes a broken X connection end the process as every other way out does:
// one line on standard error and exit status 0, without running static
// destructors under worker threads that may still be inside a job. Without
// it Xlib's default handler calls exit(1). A request the display refuses is
// reported on standard error and otherwise ignored, where Xlib's default
// would end the process with status 1 too. No effect where there is no X11.
void WatchX11Display();

// SDL reads a dropped file's name from the window's PRIMARY property and
// leaves it there; a later drop whose data never arrives (its source gave
// up, or refused) would read the earlier name again. Removes the property
// once a drop has been taken. `display` and `window` are the X11 ones (void
// where there is no X11).
void ForgetX11DropData(void* display, unsigned long window);

// What the handler does once the display is gone (exposed for tests).
[[noreturn]] void EndOnLostDisplay();

// True when a Wayland compositor answers and offers no input seat, which
// SDL 2.26 cannot cope with (it crashes setting up the mouse). False with no
// compositor, or where there is no Wayland.
bool WaylandWithoutSeat();
