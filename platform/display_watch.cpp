#include "platform/display_watch.h"

#include <cstdio>
#include <cstdlib>

#ifdef TIMESTRETCH_HAVE_X11
#include <X11/Xlib.h>
#endif

void EndOnLostDisplay() {
  std::fputs("platform: lost the connection to the display; ending\n", stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  // Nothing may touch the dead connection again (closing the window would),
  // and workers may still be running jobs: end here, at once.
  std::_Exit(0);
}

#ifdef TIMESTRETCH_HAVE_X11
namespace {

// Xlib calls this on the thread whose request found the connection broken;
// it must not return, or Xlib exits with status 1.
int OnXIOError(Display*) { EndOnLostDisplay(); }

}  // namespace

void WatchX11Display() {
  // SDL loads the same libX11 at run time, so this handler serves its
  // connection too.
  XSetIOErrorHandler(OnXIOError);
}
#else
void WatchX11Display() {}
#endif
