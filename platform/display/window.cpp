// The SDL window that shows the back buffer, the display's start-up and the
// modal message.
#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/display/file_chooser.h"
#include "platform/display/watch.h"
#include "platform/display/graphics.h"
#include "platform/display/message_box.h"
#include "platform/system/system.h"
#include "platform/display/window_internal.h"

namespace {

// Only the main thread opens, shows and closes the window.
bool started = false;
bool videoUp = false;
SDL_Window* window = nullptr;
// Where the window system offers no window surface (native Wayland), frames
// go through a renderer and a streaming texture instead.
SDL_Renderer* renderer = nullptr;
SDL_Texture* texture = nullptr;
// Set when the window was asked for and nothing could show it: why.
std::string unseen;
FramePacer pacer;
// Set once the window may be resized (the program in tool mode): the frame
// then scales to whatever size the window has.
bool resizable = false;
bool answerInput = false;

void CloseWindow() {
  if (texture != nullptr) SDL_DestroyTexture(texture);
  if (renderer != nullptr) SDL_DestroyRenderer(renderer);
  if (window != nullptr) SDL_DestroyWindow(window);
  texture = nullptr;
  renderer = nullptr;
  window = nullptr;
}

// A renderer for the window with a texture of the frame's size; false (and
// nothing kept) when the window system has none.
bool OpenRenderer() {
  renderer = SDL_CreateRenderer(window, -1, 0);
  if (renderer != nullptr) {
    // Scaled to the window with sharp pixels, bars where the shape differs.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    SDL_RenderSetLogicalSize(renderer, kFrameWidth, kFrameHeight);
    texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, kFrameWidth,
                                kFrameHeight);
  }
  if (texture != nullptr) return true;
  if (renderer != nullptr) SDL_DestroyRenderer(renderer);
  renderer = nullptr;
  return false;
}

void ShowThroughRenderer() {
  // Our pixels are 0x00RRGGBB words, SDL's RGB888.
  SDL_UpdateTexture(texture, nullptr, BackBuffer().pixels, kFrameWidth * static_cast<int>(sizeof(uint32_t)));
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);
  SDL_RenderCopy(renderer, texture, nullptr, nullptr);
  SDL_RenderPresent(renderer);
}

// The frame scaled into a surface of another size: the largest rectangle of
// its shape, centred, each pixel taken from the frame pixel under its centre,
// the bars left and right or above and below black.
void ShowScaled(SDL_Surface* surface) {
  const FrameBox box = FitFrame(surface->w, surface->h);
  SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
  if (box.w <= 0 || box.h <= 0) return;
  const Uint32 format = surface->format->format;
  if (format != SDL_PIXELFORMAT_RGB888 && format != SDL_PIXELFORMAT_ARGB8888) {
    // Another layout: SDL's own nearest-pixel blit converts on the way.
    SDL_Surface* frame = SDL_CreateRGBSurfaceWithFormatFrom(BackBuffer().pixels, kFrameWidth, kFrameHeight, 32,
                                                            kFrameWidth * 4, SDL_PIXELFORMAT_RGB888);
    if (frame == nullptr) return;
    SDL_Rect to{box.x, box.y, box.w, box.h};
    SDL_BlitScaled(frame, nullptr, surface, &to);
    SDL_FreeSurface(frame);
    return;
  }
  if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
  std::vector<int> columns(static_cast<size_t>(box.w));
  for (int x = 0; x < box.w; ++x) columns[x] = static_cast<int>((2LL * x + 1) * kFrameWidth / (2LL * box.w));
  const uint32_t opaque = format == SDL_PIXELFORMAT_ARGB8888 ? 0xFF000000u : 0u;
  for (int y = 0; y < box.h; ++y) {
    const int row = static_cast<int>((2LL * y + 1) * kFrameHeight / (2LL * box.h));
    const uint32_t* from = BackBuffer().pixels + static_cast<ptrdiff_t>(row) * kFrameWidth;
    auto* to = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                           static_cast<ptrdiff_t>(box.y + y) * surface->pitch) +
               box.x;
    for (int x = 0; x < box.w; ++x) to[x] = from[columns[x]] | opaque;
  }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
}

// Copies the back buffer into the window's own surface and shows it. The
// surface is the window system's shared-memory image, not a GL texture, so
// no GL library is loaded and the window is never created a second time.
void ShowBackBuffer() {
  if (window == nullptr) return;
  if (renderer != nullptr) {
    ShowThroughRenderer();
    return;
  }
  // Asked for every frame: the window system may replace the surface.
  SDL_Surface* surface = SDL_GetWindowSurface(window);
  if (surface == nullptr) return;
  if (resizable && (surface->w != kFrameWidth || surface->h != kFrameHeight)) {
    ShowScaled(surface);
    SDL_UpdateWindowSurface(window);
    return;
  }
  const int width = std::min(surface->w, kFrameWidth);
  const int height = std::min(surface->h, kFrameHeight);
  if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
  // Our pixels are 0x00RRGGBB words, SDL's RGB888; a surface of another
  // format is converted on the way.
  SDL_ConvertPixels(width, height, SDL_PIXELFORMAT_RGB888, BackBuffer().pixels,
                    kFrameWidth * static_cast<int>(sizeof(uint32_t)), surface->format->format, surface->pixels,
                    surface->pitch);
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  SDL_UpdateWindowSurface(window);
}

// A program nobody can see or stop with a key must not run on: once the
// frame loop (or a message) finds no window, the program says why and ends
// as Escape would.
void EndUnseen() {
  std::fprintf(stderr, "platform: %s; ending\n", unseen.c_str());
  EndProcess();
}

// The dummy and offscreen drivers have no screen, so nothing there can be
// looked at or dismissed.
bool HeadlessVideoDriver() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0);
}

// A headless driver SDL fell back on by itself, not one asked for through
// SDL_VIDEODRIVER (as the tests do).
bool HeadlessUnasked() {
  if (!HeadlessVideoDriver()) return false;
  const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  return asked == nullptr || std::strstr(asked, SDL_GetCurrentVideoDriver()) == nullptr;
}

// SDL would try a Wayland compositor: asked for one, or left to choose with
// no X display named. Without a runtime directory no compositor is reachable
// by name (and asking would only print libwayland's complaint).
bool MayUseWayland() {
  const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  const char* x = std::getenv("DISPLAY");
  const bool mayTry = asked != nullptr && *asked != '\0' ? std::strstr(asked, "wayland") != nullptr
                                                           : x == nullptr || *x == '\0';
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return mayTry && ((runtime != nullptr && *runtime != '\0') || (name != nullptr && name[0] == '/'));
}

}  // namespace

void StartDisplay() {
  if (started) return;
  started = true;
  // Ctrl+C in a terminal ends the program (with status 0, as every end)
  // instead of becoming a quit event, which the program ignores.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The window and the chooser close before the process ends.
  AtProcessEnd([] {
    CloseFileChooser();
    CloseWindow();
  });
  SDL_SetHint(SDL_HINT_WINDOWS_NO_CLOSE_ON_ALT_F4, "1");
  // The window surface stays a plain shared-memory image: with this on, SDL
  // would back it with a GL renderer, load the whole GL stack and create the
  // window twice.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (MayUseWayland() && WaylandWithoutSeat()) {
    // SDL would crash on this compositor: X11 if there is one, else nothing.
    const char* x = std::getenv("DISPLAY");
    if (x == nullptr || *x == '\0') {
      unseen = "the Wayland compositor has no input seat, which SDL cannot use";
      SDL_InitSubSystem(SDL_INIT_EVENTS);
      return;
    }
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
  }
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0 && HeadlessUnasked()) {
    // With no display SDL settles on its offscreen driver, whose window
    // nobody sees: as good as no video at all, unless asked for by name.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    SDL_SetError("only SDL's offscreen driver started");
    unseen = std::string("no display to show the window on (") + SDL_GetError() + ")";
    SDL_InitSubSystem(SDL_INIT_EVENTS);
  } else if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
    videoUp = true;
    if (std::strcmp(SDL_GetCurrentVideoDriver(), "x11") == 0) WatchX11Display();
  } else {
    // No display: drawing and the keyboard logic work without a window; the
    // program itself ends when it finds none open (EndUnseen).
    unseen = std::string("no display to show the window on (") + SDL_GetError() + ")";
    SDL_InitSubSystem(SDL_INIT_EVENTS);
  }
}

FrameBox FitFrame(int width, int height) {
  FrameBox box;
  // Compared in 64 bits: the width is the whole window's, or the height is.
  if (static_cast<int64_t>(width) * kFrameHeight >= static_cast<int64_t>(height) * kFrameWidth) {
    box.h = height;
    box.w = static_cast<int>(static_cast<int64_t>(height) * kFrameWidth / kFrameHeight);
  } else {
    box.w = width;
    box.h = static_cast<int>(static_cast<int64_t>(width) * kFrameHeight / kFrameWidth);
  }
  box.x = (width - box.w) / 2;
  box.y = (height - box.h) / 2;
  return box;
}

void AllowWindowResize() {
  if (resizable) return;
  resizable = true;
  if (window == nullptr) return;
  SDL_SetWindowMinimumSize(window, kFrameWidth, kFrameHeight);
  SDL_SetWindowResizable(window, SDL_TRUE);
}

void AnswerInputAtOnce() { answerInput = true; }

void WindowToFrame(int* x, int* y) {
  // The renderer maps the mouse to the frame by itself.
  if (window == nullptr || renderer != nullptr || !resizable) return;
  int width = 0, height = 0;
  SDL_GetWindowSize(window, &width, &height);
  if (width == kFrameWidth && height == kFrameHeight) return;
  const FrameBox box = FitFrame(width, height);
  if (box.w <= 0 || box.h <= 0) return;
  *x = static_cast<int>(static_cast<int64_t>(*x - box.x) * kFrameWidth / box.w);
  *y = static_cast<int>(static_cast<int64_t>(*y - box.y) * kFrameHeight / box.h);
}

void OpenWindow(int width, int height, int depth, int refresh, int flags, int x, int y) {
  (void)flags;
  StartDisplay();
  CloseWindow();
  // Black, whatever the clear colour is.
  std::fill(std::begin(BackBuffer().pixels), std::end(BackBuffer().pixels), Rgb(0, 0, 0));
  if (videoUp) {
    // depth 0 is a desktop window; any other asks for the full screen.
    const Uint32 windowFlags = SDL_WINDOW_SHOWN | (depth != 0 ? SDL_WINDOW_FULLSCREEN : 0) |
                               (resizable ? SDL_WINDOW_RESIZABLE : 0);
    // Centred: left = desktop width div 2 - width div 2, the same as
    // SDL's (desktop width - width) div 2 for the even widths we open.
    const int left = x == -1 ? SDL_WINDOWPOS_CENTERED : x;
    const int top = y == -1 ? SDL_WINDOWPOS_CENTERED : y;
    window = SDL_CreateWindow(AppTitle().c_str(), left, top, width, height, windowFlags);
    if (window != nullptr && (SDL_GetWindowSurface(window) != nullptr || OpenRenderer())) {
      unseen.clear();
      if (resizable) SDL_SetWindowMinimumSize(window, kFrameWidth, kFrameHeight);
      ShowBackBuffer();
    } else {
      unseen = std::string("cannot show the window (") + SDL_GetError() + ")";
      CloseWindow();
    }
  }
  pacer.Start(refresh, Millisecs());
  ResetKeyboard();
}

void PresentFrame(int sync) {
  if (window == nullptr && !unseen.empty()) EndUnseen();
  WatchAudioDevice();
  if (sync == -1) {
    const int32_t wait = pacer.NextWait(Millisecs());
    if (wait > 0 && answerInput && SDL_WasInit(SDL_INIT_EVENTS) != 0) {
      // Left in the queue for the next frame to take.
      SDL_WaitEventTimeout(nullptr, wait);
    } else if (wait > 0) {
      Delay(wait);
    }
  }
  ShowBackBuffer();
}

namespace {

bool DismissesMessage(SDL_Scancode key) {
  return key == SDL_SCANCODE_RETURN || key == SDL_SCANCODE_KP_ENTER || key == SDL_SCANCODE_SPACE ||
         key == SDL_SCANCODE_ESCAPE;
}

}  // namespace

int ShowMessageInWindow(const std::string& text) {
  if (window == nullptr) return 0;
  Framebuffer& frame = BackBuffer();
  // The frame the box covers comes back when it is dismissed.
  const auto beneath = std::make_unique<Framebuffer>(frame);
  const MessageBoxLayout box = LayOutMessageBox(AppTitle(), text);
  bool okHeld = false;
  bool dismissed = false;
  int handled = 0;
  while (!dismissed) {
    frame = *beneath;
    DrawMessageBox(frame, box, okHeld);
    ShowBackBuffer();
    // Shown again at least ten times a second, so the box comes back after
    // anything covered the window, whatever the window system tells us.
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, 100) == 0) continue;
    do {
      ++handled;
      switch (event.type) {
        case SDL_KEYDOWN:
          if (event.key.repeat == 0 && DismissesMessage(event.key.keysym.scancode)) dismissed = true;
          break;
        case SDL_MOUSEBUTTONDOWN:
          // Our only window; the mouse may not have entered it yet, which
          // leaves the event's window id 0.
          if (event.button.button == SDL_BUTTON_LEFT) {
            int x = event.button.x, y = event.button.y;
            WindowToFrame(&x, &y);
            okHeld = box.InsideOk(x, y);
          }
          break;
        case SDL_MOUSEBUTTONUP:
          if (event.button.button == SDL_BUTTON_LEFT) {
            int x = event.button.x, y = event.button.y;
            WindowToFrame(&x, &y);
            if (okHeld && box.InsideOk(x, y)) dismissed = true;
            okHeld = false;
          }
          break;
        case SDL_DROPFILE:
        case SDL_DROPTEXT:
          // A drop waits for the box to go, then is taken as any other.
          if (event.type == SDL_DROPFILE) KeepDroppedFile(event.drop.file);
          SDL_free(event.drop.file);
          ForgetDropData();
          break;
        default:
          // Close and quit requests are ignored here as everywhere.
          break;
      }
    } while (!dismissed && SDL_PollEvent(&event) == 1);
  }
  frame = *beneath;
  ShowBackBuffer();
  // Keys pressed to dismiss the box are not hits for the program.
  ResetKeyboard();
  return handled;
}

void ForgetDropData() {
  if (window == nullptr) return;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return;
#if defined(SDL_VIDEO_DRIVER_X11)
  if (info.subsystem == SDL_SYSWM_X11) ForgetX11DropData(info.info.x11.display, info.info.x11.window);
#endif
}

void PushTestClick(int x, int y) {
  if (SDL_WasInit(SDL_INIT_EVENTS) == 0 && SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return;
  for (const Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    SDL_Event event{};
    event.type = type;
    event.button.timestamp = SDL_GetTicks();
    event.button.windowID = window != nullptr ? SDL_GetWindowID(window) : 0;
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.button.clicks = 1;
    event.button.x = x;
    event.button.y = y;
    SDL_PushEvent(&event);
  }
}

void ShowMessage(const std::string& text, int serious) {
  (void)serious;  // every message is a warning with one OK button
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // No display, or one nobody can see: nothing to show it on.
  if (!videoUp || HeadlessVideoDriver()) return;
  // The system's box does not wrap a long line: it would grow past the screen.
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, AppTitle().c_str(), WrapMessageText(text).c_str(), window) ==
      0) {
    return;
  }
  // The system's box cannot be shown (SDL's X11 box needs core fonts, which
  // many desktops do not have): show it in our own window instead.
  std::fprintf(stderr, "platform: no system message box (%s); showing it in the window\n", SDL_GetError());
  std::fflush(stderr);
  (void)ShowMessageInWindow(text);
}

