// The SDL window that shows the back buffer, platform start-up, the modal
// message and the end of the process.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/audio.h"
#include "platform/graphics.h"
#include "platform/system.h"
#include "platform/window_internal.h"

namespace {

// Only the main thread opens, shows and closes the window.
bool started = false;
bool videoUp = false;
SDL_Window* window = nullptr;
SDL_Renderer* renderer = nullptr;
SDL_Texture* texture = nullptr;
FramePacer pacer;

void CloseWindow() {
  if (texture != nullptr) SDL_DestroyTexture(texture);
  if (renderer != nullptr) SDL_DestroyRenderer(renderer);
  if (window != nullptr) SDL_DestroyWindow(window);
  texture = nullptr;
  renderer = nullptr;
  window = nullptr;
}

void ShowBackBuffer() {
  if (texture == nullptr) return;
  SDL_UpdateTexture(texture, nullptr, BackBuffer().pixels, kFrameWidth * static_cast<int>(sizeof(uint32_t)));
  SDL_RenderCopy(renderer, texture, nullptr, nullptr);
  SDL_RenderPresent(renderer);
}

// The dummy and offscreen drivers have no screen, so nothing there can be
// looked at or dismissed.
bool HeadlessVideoDriver() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0);
}

}  // namespace

void StartPlatform() {
  if (started) return;
  started = true;
  // Ctrl+C in a terminal ends the program as usual instead of becoming a
  // quit event, which the program ignores.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_WINDOWS_NO_CLOSE_ON_ALT_F4, "1");
  SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0) {
    videoUp = true;
  } else {
    // No display: drawing and the keyboard logic go on without a window.
    std::fprintf(stderr, "platform: no video (%s); running without a window\n", SDL_GetError());
    SDL_InitSubSystem(SDL_INIT_EVENTS);
  }
  RegisterDefaultAudioSampleLoaders();
}

void OpenWindow(int width, int height, int depth, int refresh, int flags, int x, int y) {
  (void)flags;
  StartPlatform();
  CloseWindow();
  // Black, whatever the clear colour is.
  std::fill(std::begin(BackBuffer().pixels), std::end(BackBuffer().pixels), Rgb(0, 0, 0));
  if (videoUp) {
    // depth 0 is a desktop window; any other asks for the full screen.
    const Uint32 windowFlags = SDL_WINDOW_SHOWN | (depth != 0 ? SDL_WINDOW_FULLSCREEN : 0);
    // Centred: left = desktop width div 2 - width div 2, the same as
    // SDL's (desktop width - width) div 2 for the even widths we open.
    const int left = x == -1 ? SDL_WINDOWPOS_CENTERED : x;
    const int top = y == -1 ? SDL_WINDOWPOS_CENTERED : y;
    window = SDL_CreateWindow(AppTitle().c_str(), left, top, width, height, windowFlags);
    if (window != nullptr) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (renderer != nullptr) {
      texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, kFrameWidth,
                                  kFrameHeight);
    }
    if (texture != nullptr) {
      // Our pixels carry no alpha: copy them as they are.
      SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
      ShowBackBuffer();
    } else {
      std::fprintf(stderr, "platform: cannot open the window (%s)\n", SDL_GetError());
    }
  }
  pacer.Start(refresh, Millisecs());
  ResetKeyboard();
}

void PresentFrame(int sync) {
  if (sync == -1) {
    const int32_t wait = pacer.NextWait(Millisecs());
    if (wait > 0) Delay(wait);
  }
  ShowBackBuffer();
}

void ShowMessage(const std::string& text, int serious) {
  (void)serious;  // every message is a warning with one OK button
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (videoUp && HeadlessVideoDriver()) return;
  // Fails at once where there is no display to show it on.
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, AppTitle().c_str(), text.c_str(), window);
}

void EndProcess() {
  std::fflush(stdout);
  std::fflush(stderr);
  CloseWindow();
  if (SDL_WasInit(0) != 0) SDL_Quit();
  // Workers may still be running jobs: end without running static
  // destructors under them.
  std::_Exit(0);
}
