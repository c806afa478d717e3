// Output through a PulseAudio server, which is also how PipeWire desktops
// take a program's sound (pipewire-pulse). The server's queue for our stream
// is kept full in small steps: whatever pause a busy desktop gives this
// process, the server has the whole queue left to play. (SDL's PulseAudio
// driver writes a whole device buffer only once the server has played it
// all, and asks the server to count its own latency into that buffer; under
// PipeWire about half of it is left when it writes.)
#ifdef TIMESTRETCH_HAVE_PULSE

#include <SDL.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <span>
#include <string>

#include "platform/playback/mixer.h"

namespace {

// The sound queued at the server. A stall of the program shorter than this
// (less one step) is not heard; a key press sounds about this much later.
constexpr uint64_t kQueuedMs = 300;
// The same for a user's sound in the window, whose plays are changed while
// they sound (a click jumps, a key changes the stretch): what is queued is
// heard before any change, so less is queued. The sound is mixed on the
// server's thread from frames made ahead on threads of the program's own,
// so a stalled window does not reach it.
constexpr uint64_t kToolQueuedMs = 100;
// The room the server lets fall free before it asks for more: the queue
// never falls more than this below full while the program keeps up.
constexpr uint64_t kStepMs = 20;
// How long opening waits for the server to set up the stream.
constexpr uint64_t kStreamWaitMs = 500;
constexpr uint32_t kHertz = 44100;

class TPulseAudioDriver : public TAudioDriver {
 public:
  explicit TPulseAudioDriver(TPlaybackShape shape) : shape_(shape) {}

  ~TPulseAudioDriver() override {
    // Stopping joins the server thread, so no callback runs after it.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (mixer_) mixer_->EndAll();
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // Connects to the default server's default sink; false if there is none,
  // with the server's reason in `reason`.
  bool Open(std::string* reason) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return Fail(reason, "no main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "timestretch");
    if (context_ == nullptr) return Fail(reason, "no context");
    pa_context_set_state_callback(context_, ContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Fail(reason, pa_strerror(pa_context_errno(context_)));
    }
    pa_threaded_mainloop_lock(loop_);
    started_ = pa_threaded_mainloop_start(loop_) >= 0;
    const bool ok = started_ && ConnectLocked();
    if (!ok) Fail(reason, started_ ? pa_strerror(pa_context_errno(context_)) : "its thread does not start");
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  std::shared_ptr<TSound> LoadSound(const TAudioSample& sample, int flags) override {
    return mixer_->LoadSound(sample, flags);
  }
  std::shared_ptr<TChannel> PlayStream(std::shared_ptr<TPulledStream> stream) override {
    return mixer_->StartStream(std::move(stream));
  }

  bool Lost() const override { return lost_.load(); }

 private:
  static bool Fail(std::string* reason, const char* why) {
    if (reason != nullptr) *reason = why;
    return false;
  }

  // With the loop's lock held: waits for the server, then opens the stream.
  bool ConnectLocked() {
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return false;
      pa_threaded_mainloop_wait(loop_);
    }
    // 44100 Hz 16-bit, mono for the demo and stereo for a user's sound, is
    // what the program plays; the server converts to what its sink takes
    // (down-mixing stereo only where the sink has one channel).
    const auto channels = static_cast<uint8_t>(shape_.channels >= 2 ? 2 : 1);
    const pa_sample_spec spec{PA_SAMPLE_S16NE, kHertz, channels};
    mixer_ = std::make_shared<TMixer>(static_cast<int32_t>(kHertz), channels, shape_.limit);
    stream_ = pa_stream_new(context_, "Sound", &spec, nullptr);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, StreamState, this);
    pa_stream_set_write_callback(stream_, Write, this);
    // The whole queue is ours: the server keeps its own latency apart from it.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    const uint64_t queued = shape_.limit ? kToolQueuedMs : kQueuedMs;
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(queued * 1000, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(kStepMs * 1000, &spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) return false;
    // A server refuses a stream at once; one that is busy may take seconds
    // to set it up (PipeWire's session manager links it to the sink first).
    // The window is not held that long: after kStreamWaitMs the driver is
    // used as it is, its sounds are mixed once the server asks for them,
    // and a stream the server fails later is a lost device.
    const uint64_t deadline = SDL_GetTicks64() + kStreamWaitMs;
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(state)) return false;
      if (SDL_GetTicks64() >= deadline) return true;
      pa_threaded_mainloop_unlock(loop_);
      SDL_Delay(5);
      pa_threaded_mainloop_lock(loop_);
    }
  }

  static void ContextState(pa_context* context, void* self) {
    auto* driver = static_cast<TPulseAudioDriver*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) driver->lost_.store(true);
    pa_threaded_mainloop_signal(driver->loop_, 0);
  }

  static void StreamState(pa_stream* stream, void* self) {
    auto* driver = static_cast<TPulseAudioDriver*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) driver->lost_.store(true);
    pa_threaded_mainloop_signal(driver->loop_, 0);
  }

  // The server asks for `bytes` more: mixed straight into its buffer, on
  // the server thread.
  static void Write(pa_stream* stream, size_t bytes, void* self) {
    auto* driver = static_cast<TPulseAudioDriver*>(self);
    if (!driver->raised_) {
      // As SDL does for its own audio threads: a higher priority where the
      // system grants one (directly or through RealtimeKit), else as it is.
      (void)SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
      driver->raised_ = true;
    }
    while (bytes >= sizeof(int16_t) * static_cast<size_t>(driver->mixer_->channels())) {
      void* data = nullptr;
      size_t size = bytes;
      if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) return;
      const size_t frameBytes = sizeof(int16_t) * static_cast<size_t>(driver->mixer_->channels());
      size -= size % frameBytes;
      if (size == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      driver->mixer_->Render(std::span<int16_t>(static_cast<int16_t*>(data), size / sizeof(int16_t)));
      if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      bytes -= size;
    }
  }

  const TPlaybackShape shape_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  bool raised_ = false;  // the server thread's own
  std::shared_ptr<TMixer> mixer_;
  std::atomic<bool> lost_{false};
};

}  // namespace

std::unique_ptr<TAudioDriver> CreatePulseAudioDriver(TPlaybackShape shape, std::string* reason) {
  auto driver = std::make_unique<TPulseAudioDriver>(shape);
  if (!driver->Open(reason)) return nullptr;
  return driver;
}

#endif  // TIMESTRETCH_HAVE_PULSE
