#include "platform/display/watch.h"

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

// A request the server refused, such as an event sent to our window in the
// moment it is being destroyed at the end. Xlib's default handler would end
// the process with status 1; nothing the program asks of the display is
// worth that, so the error is reported and the program goes on.
int OnXError(Display* display, XErrorEvent* error) {
  char text[160] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "platform: the display refused request %d (%s); going on\n",
               static_cast<int>(error->request_code), text);
  return 0;
}

}  // namespace

void ForgetX11DropData(void* display, unsigned long window) {
  auto* x = static_cast<Display*>(display);
  if (x == nullptr || window == 0) return;
  // Sent ahead of any request SDL makes for the next drop on the same
  // connection, so it cannot remove that drop's data.
  XDeleteProperty(x, static_cast<Window>(window), XInternAtom(x, "PRIMARY", False));
  XFlush(x);
}

void WatchX11Display() {
  // SDL loads the same libX11 at run time, so these handlers serve its
  // connection too.
  XSetIOErrorHandler(OnXIOError);
  XSetErrorHandler(OnXError);
}
#else
void ForgetX11DropData(void*, unsigned long) {}
void WatchX11Display() {}
#endif
