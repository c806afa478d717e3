// Choosing the output driver, and the silent one used when no device opens.
#include <cstdio>
#include <cstdlib>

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

}  // namespace

std::unique_ptr<TAudioDriver> CreateSilentAudioDriver() { return std::make_unique<TSilentAudioDriver>(); }

std::unique_ptr<TAudioDriver> CreateSystemAudioDriver() {
#ifdef TIMESTRETCH_HAVE_PULSE
  if (std::getenv("SDL_AUDIODRIVER") == nullptr) {
    if (auto pulse = CreatePulseAudioDriver(shape)) return pulse;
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
