// Output on the system's default device through SDL. SDL's audio thread pulls
// frames from the mixer in its callback.
#include <SDL.h>

#include <cstdio>

#include "platform/playback/mixer.h"
#include "platform/system/system.h"

namespace {

class TSdlAudioDriver : public TAudioDriver {
 public:
  explicit TSdlAudioDriver(TPlaybackShape shape) : shape_(shape) {}

  ~TSdlAudioDriver() override {
    // Closing waits for a running callback to return, so the mixer outlives it.
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    if (mixer_) mixer_->EndAll();
    if (started_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  // Opens the device; false if it cannot be opened.
  bool Open() {
#ifdef __linux__
    // A running sound server is normally served by our own PulseAudio
    // output; this one is for SDL_AUDIODRIVER and for machines without one.
    // Sound servers still first: PipeWire desktops serve PulseAudio clients
    // as well, and SDL's PulseAudio driver keeps about half our buffer
    // queued there, where its PipeWire driver keeps one server period and
    // drops sound as soon as the machine is busy. SDL_AUDIODRIVER, when set,
    // still decides.
    SDL_SetHint(SDL_HINT_AUDIODRIVER, "pulseaudio,pipewire,alsa,jack,sndio,oss");
#endif
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      std::fprintf(stderr, "audio: SDL audio does not start: %s\n", SDL_GetError());
      return false;
    }
    started_ = true;
    // The sound device is closed before the process ends, so that what it
    // was given is written out. SDL's video teardown is left to the end of
    // the process: on X11 it puts Xlib's own error handler back and then
    // reads the connections' last replies, and an event SDL sent to the
    // window just before it was destroyed comes back as an error, which that
    // handler answers with exit(1). Ending the process closes the
    // connections just as well.
    static bool closesAtEnd = false;
    if (!closesAtEnd) {
      closesAtEnd = true;
      AtProcessEnd([] {
        if (SDL_WasInit(SDL_INIT_AUDIO) != 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
      });
    }
    // 44100 Hz 16-bit, mono for the demo and stereo for a user's sound, is
    // what the program plays; a device that takes it gets exactly the mixed
    // samples. Rate and channel count may differ if
    // the device insists (the mixer follows), the sample type never (SDL
    // converts it).
    SDL_AudioSpec desired{};
    desired.freq = 44100;
    desired.format = AUDIO_S16SYS;
    desired.channels = static_cast<Uint8>(shape_.channels >= 2 ? 2 : 1);
    // A deep queue at the sound server (PulseAudio keeps about 110 ms of
    // it, PipeWire's PulseAudio layer about 75 ms) rides out the pauses a
    // busy desktop gives a program's threads; with 1024 frames (17 ms
    // queued) short runs of silence broke into the sound. A key press
    // sounds that much later at most.
    desired.samples = 8192;
    desired.callback = Callback;
    desired.userdata = this;
    SDL_AudioSpec obtained{};
    device_ = SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained,
                                  SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (device_ == 0) {
      std::fprintf(stderr, "audio: no output device: %s\n", SDL_GetError());
      return false;
    }
    // The device opens paused and calls back only once unpaused, so the mixer
    // is in place before the first callback.
    mixer_ = std::make_shared<TMixer>(obtained.freq, obtained.channels, shape_.limit);
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }

  std::shared_ptr<TSound> LoadSound(const TAudioSample& sample, int flags) override {
    return mixer_->LoadSound(sample, flags);
  }
  std::shared_ptr<TChannel> PlayStream(std::shared_ptr<TPulledStream> stream) override {
    return mixer_->StartStream(std::move(stream));
  }

  bool Lost() const override { return SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED; }

 private:
  static void Callback(void* userdata, Uint8* stream, int len) {
    auto* driver = static_cast<TSdlAudioDriver*>(userdata);
    const size_t values = static_cast<size_t>(len) / sizeof(int16_t);
    driver->mixer_->Render(std::span<int16_t>(reinterpret_cast<int16_t*>(stream), values));
  }

  const TPlaybackShape shape_;
  bool started_ = false;
  SDL_AudioDeviceID device_ = 0;
  std::shared_ptr<TMixer> mixer_;
};

}  // namespace

std::unique_ptr<TAudioDriver> CreateSdlAudioDriver(TPlaybackShape shape) {
  auto driver = std::make_unique<TSdlAudioDriver>(shape);
  if (!driver->Open()) return nullptr;
  return driver;
}
