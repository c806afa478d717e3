// Whether a Wayland compositor offers an input seat, asked before SDL
// connects: SDL 2.26 crashes in its Wayland mouse set-up without one (a
// headless compositor, for one).
#include "platform/display/watch.h"

#ifdef TIMESTRETCH_HAVE_WAYLAND
#include <wayland-client.h>

#include <cstring>

namespace {

void OnGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  if (std::strcmp(interface, "wl_seat") == 0) *static_cast<bool*>(data) = true;
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kListener = {OnGlobal, OnGlobalRemove};

}  // namespace

bool WaylandWithoutSeat() {
  // The compositor SDL would reach: WAYLAND_DISPLAY, or its default name.
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return false;  // none there: SDL will not use it
  bool seat = false;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &seat);
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return answered && !seat;
}
#else
bool WaylandWithoutSeat() { return false; }
#endif
