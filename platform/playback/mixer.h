// Software mixing of playing sounds into device frames, apart from any device
// so that it can be tested on its own. Private to the audio code and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/audio.h"

// A sound's frames as signed 16-bit values, copied once and shared by every
// voice playing it.
struct TVoiceData {
  std::vector<int16_t> samples;  // interleaved, `channels` values per frame
  int channels = 1;              // 1 or 2
  int32_t hertz = 0;
  int64_t frames() const { return static_cast<int64_t>(samples.size()) / channels; }
};

// The frames of a sample in known format, or null (with a one-line reason on
// standard error) when it cannot be played: unknown format, rate not above 0,
// or too large.
std::shared_ptr<const TVoiceData> MakeVoiceData(const TAudioSample& sample);

// What Play hands back; the mixer clears it when the voice ends.
class TVoiceChannel : public TChannel {
 public:
  bool Playing() const override {
    return playing.load(std::memory_order_acquire) && !stopped.load(std::memory_order_acquire);
  }
  int64_t Frame() const override { return frame.load(std::memory_order_relaxed); }
  void Stop() override { stopped.store(true, std::memory_order_release); }
  std::atomic<bool> playing{true};
  std::atomic<bool> stopped{false};
  // The voice's source frame after the device's last call.
  std::atomic<int64_t> frame{0};
};

// One playing instance of a sound. The position in the source is fixed point
// with 32 fraction bits; it advances by `step` per device frame.
struct TVoice {
  std::shared_ptr<const TVoiceData> data;
  // A pulled voice's frames come from this instead of `data`: `now` and
  // `next` hold the two frames the position lies between (its fraction in
  // `position`'s low 32 bits), `pulled` how many frames it has taken.
  std::shared_ptr<TPulledStream> stream;
  int16_t now[2] = {0, 0};
  int16_t next[2] = {0, 0};
  int64_t pulled = 0;
  bool primed = false;  // `now` holds a frame
  bool haveNext = false;
  bool ended = false;
  std::shared_ptr<TVoiceChannel> channel;
  bool loop = false;
  uint64_t position = 0;
  uint64_t step = uint64_t{1} << 32;
};

// A voice from the first frame of `data`, resampled from its rate to the
// device's (identity when they are equal).
TVoice StartVoice(std::shared_ptr<const TVoiceData> data, bool loop, int32_t deviceHertz);
// A voice from the stream's next frame, resampled the same way.
TVoice StartPulledVoice(std::shared_ptr<TPulledStream> stream, int32_t deviceHertz);

// Holds a sum of overlapping voices below full scale, smoothly, instead of
// clipping it. Nothing changes while one voice plays alone (no 16-bit sound
// can clip on its own) or while overlapping voices stay below the ceiling.
// Where two or more voices together pass the ceiling, or any sum passes full
// scale, the gain drops at once to just what holds that frame at the ceiling
// and then recovers slowly, so a run of loud overlaps is turned down as a
// whole rather than cut at each peak; with nothing playing it is back at 1.
class TLimiter {
 public:
  // The ceiling: -1 dBFS.
  static constexpr int32_t kCeiling = 29204;
  explicit TLimiter(int32_t hertz);
  // Scales one frame's sums (`count` of them) made of `voices` voices.
  void Apply(int32_t* sums, int count, int voices);
  float gain() const { return gain_; }

 private:
  float gain_ = 1.0f;
  float recovery_ = 0.0f;  // share of the way back to 1 per frame
};

// Fills `out` (interleaved frames of `deviceChannels` values) with the sum of
// all voices, limited by `limiter` when there is one, clipped to 16 bits, and
// advances them. Rates between source
// frames are interpolated linearly. A stereo voice on a mono device plays
// (L + R) / 2; a mono voice on a stereo device plays on both sides; devices
// with more channels get left and right on the first two. A pulled voice
// whose ring is empty plays silence (an underrun) and ends once its stream
// is finished and played out. Finished voices are
// removed and their channels stop reporting Playing; so are stopped voices,
// before anything is mixed. Each channel learns its voice's new frame.
void MixVoices(std::vector<TVoice>& voices, std::span<int16_t> out, int deviceChannels,
               TLimiter* limiter = nullptr);

// The voices playing on one output. The thread that starts sounds hands new
// voices over under a lock that the device thread only tries: a device
// thread never waits for a thread that may itself be waiting for a
// processor, so a busy machine cannot make it late. A voice started while
// the device thread finds the lock taken joins at its next call.
class TMixer : public std::enable_shared_from_this<TMixer> {
 public:
  // With `limit`, sums of overlapping voices go through a TLimiter.
  TMixer(int32_t deviceHertz, int deviceChannels, bool limit = false);

  // A sound whose voices play through this mixer; it keeps the mixer alive.
  std::shared_ptr<TSound> LoadSound(const TAudioSample& sample, int flags);
  std::shared_ptr<TChannel> Start(std::shared_ptr<const TVoiceData> data, bool loop);
  // A voice pulling the stream's frames as the device asks for them.
  std::shared_ptr<TChannel> StartStream(std::shared_ptr<TPulledStream> stream);
  // Fills `out` with the next frames; called by the device thread.
  void Render(std::span<int16_t> out);
  // Voices started and not yet ended.
  size_t VoiceCount() const;
  // Ends every voice (their channels stop reporting Playing); for a device
  // whose thread no longer calls Render.
  void EndAll();
  int32_t hertz() const { return hertz_; }
  int channels() const { return channels_; }

 private:
  mutable std::mutex handoff_;
  std::vector<TVoice> starting_;  // under handoff_
  std::vector<TVoice> voices_;    // the device thread's own
  std::atomic<size_t> playing_{0};
  std::unique_ptr<TLimiter> limiter_;  // the device thread's own
  const int32_t hertz_;
  const int channels_;
};

// A sound that plays nothing, for samples that cannot be played and for the
// silent driver.
std::shared_ptr<TSound> CreateSilentSound();
// The driver used when no output device opens: its sounds play nothing.
std::unique_ptr<TAudioDriver> CreateSilentAudioDriver();
// What an output is opened for: the demo's mono sound as it is, or every
// channel (stereo) with overlapping sounds limited.
struct TPlaybackShape {
  int channels = 1;
  bool limit = false;
};
// The system's default output device through SDL, or null if it cannot be
// opened. It asks for 44100 Hz 16-bit with the shape's channels and takes
// what the device offers.
std::unique_ptr<TAudioDriver> CreateSdlAudioDriver(TPlaybackShape shape = {});
// The default sink of a PulseAudio server (or PipeWire's PulseAudio layer),
// or null if no server answers, with the reason in `reason` when given.
// Linux only.
std::unique_ptr<TAudioDriver> CreatePulseAudioDriver(TPlaybackShape shape = {}, std::string* reason = nullptr);
// The output a sound plays on: a sound server where one runs (unless the
// user chose SDL's driver with SDL_AUDIODRIVER), else SDL's default device;
// null if nothing opens.
std::unique_ptr<TAudioDriver> CreateSystemAudioDriver();
