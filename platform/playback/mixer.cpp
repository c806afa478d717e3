// Voices, the mixing function and the mixer that devices pull frames from.
#include "platform/playback/mixer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>

namespace {
std::atomic<uint64_t> playbacksStarted{0};
void CountPlayback() { playbacksStarted.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t PlaybacksStarted() { return playbacksStarted.load(std::memory_order_relaxed); }

namespace {

int16_t Clip16(int32_t value) { return static_cast<int16_t>(std::clamp<int32_t>(value, -32768, 32767)); }

uint64_t EndOf(const TVoice& voice) { return static_cast<uint64_t>(voice.data->frames()) << 32; }

// Channel `c` of the voice at its position, between two source frames by
// linear interpolation. Past the last frame a looping voice continues from
// the first and any other holds the last.
int32_t Tap(const TVoice& voice, int c) {
  const int channels = voice.data->channels;
  const int16_t* s = voice.data->samples.data();
  const int64_t frames = voice.data->frames();
  const auto index = static_cast<int64_t>(voice.position >> 32);
  const auto fraction = static_cast<int64_t>(voice.position & 0xFFFFFFFFu);
  const int32_t a = s[index * channels + c];
  if (fraction == 0) return a;
  int64_t next = index + 1;
  if (next >= frames) {
    if (!voice.loop) return a;
    next = 0;
  }
  const int32_t b = s[next * channels + c];
  return a + static_cast<int32_t>(((b - a) * fraction) >> 32);
}

class TSilentChannel : public TChannel {
 public:
  bool Playing() const override { return false; }
};

class TSilentSound : public TSound {
 public:
  std::shared_ptr<TChannel> Play(TChannel*) override {
    CountPlayback();
    return std::make_shared<TSilentChannel>();
  }
};

class TMixerSound : public TSound {
 public:
  TMixerSound(std::shared_ptr<TMixer> mixer, std::shared_ptr<const TVoiceData> data, bool loop)
      : mixer_(std::move(mixer)), data_(std::move(data)), loop_(loop) {}
  std::shared_ptr<TChannel> Play(TChannel*) override {
    CountPlayback();
    return mixer_->Start(data_, loop_);
  }

 private:
  const std::shared_ptr<TMixer> mixer_;
  const std::shared_ptr<const TVoiceData> data_;
  const bool loop_;
};

}  // namespace

std::shared_ptr<const TVoiceData> MakeVoiceData(const TAudioSample& sample) {
  const int channels = ChannelCount(sample.format);
  if (channels == 0) {
    std::fprintf(stderr, "audio: cannot play a sample in unknown format %d\n", static_cast<int>(sample.format));
    return nullptr;
  }
  if (sample.hertz <= 0 || sample.length < 0 || (sample.length > 0 && !sample.samples)) {
    std::fprintf(stderr, "audio: cannot play a sample of %d frames at %d Hz\n", static_cast<int>(sample.length),
                 static_cast<int>(sample.hertz));
    return nullptr;
  }
  const int64_t values = int64_t{sample.length} * channels;
  if (values * 2 > kMaxSampleBytes) {
    std::fprintf(stderr, "audio: cannot play a sample of %d frames: too large\n", static_cast<int>(sample.length));
    return nullptr;
  }
  auto data = std::make_shared<TVoiceData>();
  data->channels = channels;
  data->hertz = sample.hertz;
  try {
    data->samples.resize(static_cast<size_t>(values));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "audio: cannot play a sample of %d frames: out of memory\n", static_cast<int>(sample.length));
    return nullptr;
  }
  for (int64_t i = 0; i < sample.length; ++i) {
    for (int c = 0; c < channels; ++c) {
      data->samples[i * channels + c] = ChannelValue16(sample.samples, sample.format, i, c);
    }
  }
  return data;
}

TVoice StartVoice(std::shared_ptr<const TVoiceData> data, bool loop, int32_t deviceHertz) {
  TVoice voice;
  // Source frames per device frame, 32 fraction bits; exactly 1.0 at equal rates.
  if (deviceHertz > 0) voice.step = std::max<uint64_t>(1, (static_cast<uint64_t>(data->hertz) << 32) / deviceHertz);
  voice.data = std::move(data);
  voice.loop = loop;
  return voice;
}

void MixVoices(std::vector<TVoice>& voices, std::span<int16_t> out, int deviceChannels) {
  std::fill(out.begin(), out.end(), int16_t{0});
  std::erase_if(voices, [](const TVoice& voice) {
    const bool stopped = voice.channel && voice.channel->stopped.load(std::memory_order_acquire);
    if (stopped) voice.channel->playing.store(false, std::memory_order_release);
    return stopped;
  });
  if (deviceChannels <= 0) return;
  const size_t frames = out.size() / static_cast<size_t>(deviceChannels);
  for (size_t i = 0; i < frames; ++i) {
    // 32-bit sums: clipping happens once, after every voice is in.
    int32_t left = 0;
    int32_t right = 0;
    for (TVoice& voice : voices) {
      const uint64_t end = EndOf(voice);
      if (voice.position >= end) continue;
      const int32_t l = Tap(voice, 0);
      const int32_t r = voice.data->channels == 2 ? Tap(voice, 1) : l;
      if (deviceChannels == 1) {
        left += voice.data->channels == 2 ? (l + r) / 2 : l;
      } else {
        left += l;
        right += r;
      }
      voice.position += voice.step;
      if (voice.loop && voice.position >= end) voice.position %= end;
    }
    int16_t* frame = out.data() + i * static_cast<size_t>(deviceChannels);
    frame[0] = Clip16(left);
    if (deviceChannels > 1) frame[1] = Clip16(right);
  }
  std::erase_if(voices, [](const TVoice& voice) {
    const bool done = voice.position >= EndOf(voice);
    if (voice.channel) voice.channel->frame.store(static_cast<int64_t>(voice.position >> 32), std::memory_order_relaxed);
    if (done && voice.channel) voice.channel->playing.store(false, std::memory_order_release);
    return done;
  });
}

std::shared_ptr<TSound> TMixer::LoadSound(const TAudioSample& sample, int flags) {
  std::shared_ptr<const TVoiceData> data = MakeVoiceData(sample);
  if (!data) return CreateSilentSound();
  return std::make_shared<TMixerSound>(shared_from_this(), std::move(data), (flags & 1) != 0);
}

TMixer::TMixer(int32_t deviceHertz, int deviceChannels) : hertz_(deviceHertz), channels_(deviceChannels) {
  // Room for many overlapping voices, so the device thread does not
  // allocate as presses add up.
  voices_.reserve(64);
}

std::shared_ptr<TChannel> TMixer::Start(std::shared_ptr<const TVoiceData> data, bool loop) {
  TVoice voice = StartVoice(std::move(data), loop, hertz_);
  auto channel = std::make_shared<TVoiceChannel>();
  voice.channel = channel;
  std::lock_guard<std::mutex> hold(handoff_);
  starting_.push_back(std::move(voice));
  return channel;
}

void TMixer::Render(std::span<int16_t> out) {
  if (handoff_.try_lock()) {
    std::lock_guard<std::mutex> hold(handoff_, std::adopt_lock);
    for (TVoice& voice : starting_) voices_.push_back(std::move(voice));
    starting_.clear();
    playing_.store(voices_.size(), std::memory_order_relaxed);
  }
  MixVoices(voices_, out, channels_);
  playing_.store(voices_.size(), std::memory_order_relaxed);
}

size_t TMixer::VoiceCount() const {
  std::lock_guard<std::mutex> hold(handoff_);
  return starting_.size() + playing_.load(std::memory_order_relaxed);
}

std::shared_ptr<TSound> CreateSilentSound() { return std::make_shared<TSilentSound>(); }
