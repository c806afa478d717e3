// Choosing the output driver, and the silent one used when no device opens.
#include <cstdio>

#include "platform/audio_mixer.h"

namespace {

// Picks the output driver on first use and sends the free LoadSound through it; when no device
// opens, a fallback driver ignores the sample and flags and returns silent sounds.
class TSilentAudioDriver : public TAudioDriver {
 public:
  std::shared_ptr<TSound> LoadSound(const TAudioSample&, int) override { return CreateSilentSound(); }
};

}  // namespace

std::unique_ptr<TAudioDriver> CreateSilentAudioDriver() { return std::make_unique<TSilentAudioDriver>(); }

TAudioDriver& CurrentAudioDriver() {
  // Initialised once, even when threads race here, so the fallback, once chosen, stays for the
  // rest of the run.
  static const std::unique_ptr<TAudioDriver> driver = [] {
    std::unique_ptr<TAudioDriver> device = CreateSdlAudioDriver();
    if (device) return device;
    std::fprintf(stderr, "audio: no output device opens; sounds will be silent\n");
    return CreateSilentAudioDriver();
  }();
  return *driver;
}

std::shared_ptr<TSound> LoadSound(const TAudioSample& sample, int flags) {
  return CurrentAudioDriver().LoadSound(sample, flags);
}
