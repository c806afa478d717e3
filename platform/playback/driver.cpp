// Choosing the output driver, and the silent one used when no device opens.
#include <SDL.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/playback/mixer.h"

namespace {

class TSilentAudioDriver : public TAudioDriver {
 public:
  std::shared_ptr<TSound> LoadSound(const TAudioSample&, int) override { return CreateSilentSound(); }
};

// Used by the main thread only.
std::unique_ptr<TAudioDriver> driver;
// Set once the device was lost: each sound tries to open one until one opens.
bool reopening = false;
uint64_t driversOpened = 0;
TPlaybackShape shape;

#ifdef TIMESTRETCH_HAVE_PULSE
// The sound server this session names, empty when it names none: PULSE_SERVER,
// or the socket a PulseAudio server (or PipeWire's PulseAudio layer) makes
// in the runtime directory. Without one, SDL's output is the way, and
// nothing is said.
std::string ExpectedSoundServer() {
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0') return server;
  std::string dir;
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime != nullptr && *runtime != '\0') {
    dir = runtime;
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    dir = std::string(xdg) + "/pulse";
  } else {
    return {};
  }
  const std::string socket = dir + "/native";
  struct stat status {};
  if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return {};
  return socket;
}
#endif

}  // namespace

std::unique_ptr<TAudioDriver> CreateSilentAudioDriver() { return std::make_unique<TSilentAudioDriver>(); }

std::unique_ptr<TAudioDriver> CreateSystemAudioDriver() {
#ifdef TIMESTRETCH_HAVE_PULSE
  if (std::getenv("SDL_AUDIODRIVER") == nullptr) {
    std::string reason;
    if (auto pulse = CreatePulseAudioDriver(shape, &reason)) return pulse;
    // A server this session names is asked again, a little later each time:
    // one that is starting, or slow to answer on a busy machine, gets about
    // a second before its sounds go elsewhere, and the user is told. Once:
    // a server lost later (its socket left behind) is not waited for at
    // every key.
    static bool told = false;
    const std::string server = told ? std::string() : ExpectedSoundServer();
    if (!server.empty()) {
      told = true;
      for (const int pauseMs : {200, 400, 800}) {
        SDL_Delay(pauseMs);
        if (auto pulse = CreatePulseAudioDriver(shape, &reason)) return pulse;
      }
      std::fprintf(stderr, "audio: the sound server at %s cannot be used (%s); trying SDL's audio output instead\n",
                   server.c_str(), reason.c_str());
      std::fflush(stderr);
    }
  }
#endif
  return CreateSdlAudioDriver(shape);
}

void UseFullPlayback() {
  if (shape.channels == 2 && shape.limit) return;
  shape = TPlaybackShape{2, true};
  // An output opened for the demo's mono sound is let go; the next sound
  // opens one of the new shape.
  if (driver) driver.reset();
}

uint64_t AudioDriversOpened() { return driversOpened; }

TAudioDriver& CurrentAudioDriver() {
  if (driver) return *driver;
  ++driversOpened;
  driver = CreateSystemAudioDriver();
  if (driver) {
    reopening = false;
    return *driver;
  }
  if (reopening) {
    // Silent for this sound only: the next one tries again.
    static const std::unique_ptr<TAudioDriver> meanwhile = CreateSilentAudioDriver();
    return *meanwhile;
  }
  std::fprintf(stderr, "audio: no output device opens; sounds will be silent\n");
  driver = CreateSilentAudioDriver();
  return *driver;
}

void WatchAudioDevice() {
  if (!driver || !driver->Lost()) return;
  std::fprintf(stderr, "audio: lost the output device; the next sound opens one again\n");
  std::fflush(stderr);
  driver.reset();
  reopening = true;
}

std::shared_ptr<TSound> LoadSound(const TAudioSample& sample, int flags) {
  return CurrentAudioDriver().LoadSound(sample, flags);
}
