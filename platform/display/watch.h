// What happens when the connection to the display breaks.
#pragma once

// Makes a broken X connection end the process as every other way out does:
// one line on standard error and exit status 0, without running static
// destructors under worker threads that may still be inside a job. Without
// it Xlib's default handler calls exit(1). A request the display refuses is
// reported on standard error and otherwise ignored, where Xlib's default
// would end the process with status 1 too. No effect where there is no X11.
void WatchX11Display();

// What the handler does once the display is gone (exposed for tests).
[[noreturn]] void EndOnLostDisplay();

// True when a Wayland compositor answers and offers no input seat, which
// SDL 2.26 cannot cope with (it crashes setting up the mouse). False with no
// compositor, or where there is no Wayland.
bool WaylandWithoutSeat();
