// Voices, the mixing function and the mixer that devices pull frames from.
#include "platform/playback/mixer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <new>

namespace {
// Counts every play, silent ones included. It is a plain tally that publishes no other data, so
// relaxed order is enough.
std::atomic<uint64_t> playbacksStarted{0};
void CountPlayback() { playbacksStarted.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t PlaybacksStarted() { return playbacksStarted.load(std::memory_order_relaxed); }

namespace {

int16_t Clip16(int32_t value) { return static_cast<int16_t>(std::clamp<int32_t>(value, -32768, 32767)); }

// Positions are fixed point, the source frame in the upper 32 bits and the fraction in the lower
// 32: three frames end at 3 << 32. Needs `data`, which a pulled voice does not have.
uint64_t EndOf(const TVoice& voice) { return static_cast<uint64_t>(voice.data->frames()) << 32; }

// Channel `c` of the voice at its position, between two source frames by
// linear interpolation. Past the last frame a looping voice continues from
// the first and any other holds the last.
int32_t Tap(const TVoice& voice, int c) {
  // The caller has checked that the position is below EndOf, so `index` names an existing frame.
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
  // The product is formed in 64 bits, since a difference of up to 65535 times a 32-bit fraction
  // overflows 32. With a = 100, b = 200 and fraction 0x80000000 the result is 150.
  return a + static_cast<int32_t>(((b - a) * fraction) >> 32);
}

// The pulled voice's next frame into `to`; false when the ring is empty,
// and then the voice has ended if its stream was finished before looking.
bool PullFrame(TVoice& voice, int16_t* to) {
  // Asked before the read on purpose. The other way round, the stream could add its last frames
  // and finish between an empty read and the question, and the voice would end with those frames
  // unheard.
  const bool finished = voice.stream->finished();
  int16_t frame[2] = {0, 0};
  if (voice.stream->Read(frame, 1) == 1) {
    to[0] = frame[0];
    // A mono stream fills both sides, so the interpolation in TapPulled needs no case for it.
    to[1] = voice.stream->channels() == 2 ? frame[1] : frame[0];
    ++voice.pulled;
    return true;
  }
  if (finished) voice.ended = true;
  return false;
}

// The pulled voice's frame now, its position advanced; false for silence
// (an empty ring, counted as an underrun unless the stream has ended).
bool TapPulled(TVoice& voice, int32_t& l, int32_t& r) {
  // `now` holds the current frame while `primed` is set, `next` the one after it while `haveNext`
  // is set. The position of a pulled voice is only the way from one to the other, not a place in
  // the whole stream.
  if (voice.ended) return false;
  if (!voice.primed) {
    if (!PullFrame(voice, voice.now)) {
      // Before the first frame the play has not begun: no underrun yet.
      if (!voice.ended && voice.pulled > 0) voice.stream->CountUnderrun();
      return false;
    }
    voice.primed = true;
    // After the ring ran dry in the middle of a step, whole frames may still be owed. They are
    // dropped here and only the fraction stays, so the new frame is not skipped.
    voice.position &= 0xFFFFFFFFu;
  }
  const auto fraction = static_cast<int64_t>(voice.position & 0xFFFFFFFFu);
  l = voice.now[0];
  r = voice.now[1];
  if (fraction != 0) {
    // Read ahead only when between two frames: at equal rates the fraction stays 0 and no frame is
    // taken early. If none has arrived, the current one is held.
    if (!voice.haveNext) voice.haveNext = PullFrame(voice, voice.next);
    if (voice.haveNext) {
      l += static_cast<int32_t>(((voice.next[0] - l) * fraction) >> 32);
      r += static_cast<int32_t>(((voice.next[1] - r) * fraction) >> 32);
    }
  }
  voice.position += voice.step;
  // One turn for each source frame passed. From position 0 with a step of 2.5, two frames are
  // pulled, the second replaces the first, and 0.5 remains.
  while (voice.position >= (uint64_t{1} << 32)) {
    voice.position -= uint64_t{1} << 32;
    if (voice.haveNext) {
      std::copy_n(voice.next, 2, voice.now);
      voice.haveNext = false;
    } else if (!PullFrame(voice, voice.now)) {
      // Primed again by the next frame that arrives.
      voice.primed = false;
      break;
    }
  }
  // True even if the refill failed, because l and r were taken before the advance.
  return true;
}

// Frames of the stream the device has played.
int64_t PlayedOf(const TVoice& voice) {
  // Frames held in `now` and `next` are pulled but not yet done with: 10 pulled with both held
  // gives 8.
  return voice.pulled - (voice.primed ? 1 : 0) - (voice.haveNext ? 1 : 0);
}

// A looping voice is wrapped below its end after each step, so it gets here only when its data is
// empty: the end is then 0 and it is removed at once.
bool Ended(const TVoice& voice) { return voice.stream ? voice.ended : voice.position >= EndOf(voice); }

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

// Every Play starts a separate voice over the same converted samples, so plays overlap. The sound
// shares ownership of the mixer, which therefore lives at least as long as the sound.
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
  // Widened before multiplying, so a long stereo sample cannot overflow before the size check.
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

TVoice StartPulledVoice(std::shared_ptr<TPulledStream> stream, int32_t deviceHertz) {
  TVoice voice;
  if (deviceHertz > 0) voice.step = std::max<uint64_t>(1, (static_cast<uint64_t>(stream->hertz()) << 32) / deviceHertz);
  voice.stream = std::move(stream);
  return voice;
}

TLimiter::TLimiter(int32_t hertz) {
  // About 63% of the way back to full gain in 150 ms.
  const double frames = 0.15 * std::max<int32_t>(hertz, 1);
  // Each frame closes this share of the gap to full gain, so after `frames` frames e^-1 of it,
  // about 37%, is left.
  recovery_ = static_cast<float>(1.0 - std::exp(-1.0 / frames));
}

// Scales one frame's sums in place, with one gain for both channels so that the stereo balance
// holds. `voices` is the number sounding in this frame.
void TLimiter::Apply(int32_t* sums, int count, int voices) {
  // Nothing sounding: nothing to turn down, and the next sound starts at
  // full gain.
  if (voices == 0) {
    gain_ = 1.0f;
    return;
  }
  int32_t peak = 0;
  bool clips = false;
  for (int c = 0; c < count; ++c) {
    peak = std::max(peak, std::abs(sums[c]));
    clips = clips || sums[c] > 32767 || sums[c] < -32768;
  }
  if (clips || (voices >= 2 && peak > kCeiling)) {
    const float needed = static_cast<float>(kCeiling) / static_cast<float>(peak);
    // The gain drops at once, for this very frame, and rises only through the recovery below.
    // `peak` is measured before any gain, so `needed` can be compared with `gain_` directly.
    gain_ = std::min(gain_, needed);
  }
  if (gain_ < 1.0f) {
    for (int c = 0; c < count; ++c) {
      sums[c] = static_cast<int32_t>(std::lrint(static_cast<float>(sums[c]) * gain_));
    }
    gain_ += (1.0f - gain_) * recovery_;
    // Close enough to 1 that no 16-bit value changes any more.
    if (gain_ > 1.0f - 1.0f / 65536.0f) gain_ = 1.0f;
  }
}

void MixVoices(std::vector<TVoice>& voices, std::span<int16_t> out, int deviceChannels, TLimiter* limiter) {
  // Silence first: frames without a voice, channels beyond the second and the early return below
  // all rely on it.
  std::fill(out.begin(), out.end(), int16_t{0});
  // Stops are looked at once per call, so a stopped voice falls silent at the next buffer and not
  // within one.
  std::erase_if(voices, [](const TVoice& voice) {
    const bool stopped = voice.channel && voice.channel->stopped.load(std::memory_order_acquire);
    if (stopped) voice.channel->playing.store(false, std::memory_order_release);
    return stopped;
  });
  if (deviceChannels <= 0) return;
  const size_t frames = out.size() / static_cast<size_t>(deviceChannels);
  for (TVoice& voice : voices) {
    if (voice.stream) voice.stream->NoteDeviceCall(static_cast<int64_t>(frames));
  }
  for (size_t i = 0; i < frames; ++i) {
    // 32-bit sums: clipping happens once, after every voice is in.
    int32_t left = 0;
    int32_t right = 0;
    int sounding = 0;
    for (TVoice& voice : voices) {
      if (voice.stream) {
        int32_t l = 0, r = 0;
        if (!TapPulled(voice, l, r)) continue;
        ++sounding;
        if (deviceChannels == 1) {
          left += voice.stream->channels() == 2 ? (l + r) / 2 : l;
        } else {
          left += l;
          right += r;
        }
        continue;
      }
      const uint64_t end = EndOf(voice);
      // A voice that ended earlier in this buffer stays in the list, silent, until the sweep at
      // the end. For empty data this also keeps the modulo below from dividing by 0.
      if (voice.position >= end) continue;
      ++sounding;
      const int32_t l = Tap(voice, 0);
      const int32_t r = voice.data->channels == 2 ? Tap(voice, 1) : l;
      if (deviceChannels == 1) {
        left += voice.data->channels == 2 ? (l + r) / 2 : l;
      } else {
        left += l;
        right += r;
      }
      voice.position += voice.step;
      // The remainder keeps the fraction, and copes with a step longer than the whole loop: with
      // an end of 3.0, 3.5 becomes 0.5.
      if (voice.loop && voice.position >= end) voice.position %= end;
    }
    if (limiter != nullptr) {
      int32_t sums[2] = {left, right};
      limiter->Apply(sums, deviceChannels > 1 ? 2 : 1, sounding);
      left = sums[0];
      right = sums[1];
    }
    int16_t* frame = out.data() + i * static_cast<size_t>(deviceChannels);
    frame[0] = Clip16(left);
    if (deviceChannels > 1) frame[1] = Clip16(right);
  }
  std::erase_if(voices, [](const TVoice& voice) {
    const bool done = Ended(voice);
    const int64_t frame = voice.stream ? PlayedOf(voice) : static_cast<int64_t>(voice.position >> 32);
    // Stored before `playing` is released, so a thread that acquires the false value also sees the
    // final frame.
    if (voice.channel) voice.channel->frame.store(frame, std::memory_order_relaxed);
    if (done && voice.channel) voice.channel->playing.store(false, std::memory_order_release);
    return done;
  });
}

std::shared_ptr<TSound> TMixer::LoadSound(const TAudioSample& sample, int flags) {
  std::shared_ptr<const TVoiceData> data = MakeVoiceData(sample);
  if (!data) return CreateSilentSound();
  // shared_from_this needs a mixer that is already owned by a shared_ptr, as both device drivers
  // create it.
  return std::make_shared<TMixerSound>(shared_from_this(), std::move(data), (flags & 1) != 0);
}

TMixer::TMixer(int32_t deviceHertz, int deviceChannels, bool limit)
    : limiter_(limit ? std::make_unique<TLimiter>(deviceHertz) : nullptr), hertz_(deviceHertz), channels_(deviceChannels) {
  // Room for many overlapping voices, so the device thread does not
  // allocate as presses add up.
  voices_.reserve(64);
}

std::shared_ptr<TChannel> TMixer::Start(std::shared_ptr<const TVoiceData> data, bool loop) {
  TVoice voice = StartVoice(std::move(data), loop, hertz_);
  auto channel = std::make_shared<TVoiceChannel>();
  voice.channel = channel;
  // The voice is built before locking, so the lock is held only for the push and Render seldom
  // finds it taken.
  std::lock_guard<std::mutex> hold(handoff_);
  starting_.push_back(std::move(voice));
  return channel;
}

std::shared_ptr<TChannel> TMixer::StartStream(std::shared_ptr<TPulledStream> stream) {
  // Counted here because no TSound stands in front of a stream; for loaded sounds Play does it.
  CountPlayback();
  TVoice voice = StartPulledVoice(std::move(stream), hertz_);
  auto channel = std::make_shared<TVoiceChannel>();
  voice.channel = channel;
  std::lock_guard<std::mutex> hold(handoff_);
  starting_.push_back(std::move(voice));
  return channel;
}

void TMixer::Render(std::span<int16_t> out) {
  // The device thread must not wait for another thread. If the lock is taken, new voices simply
  // start with a later buffer.
  if (handoff_.try_lock()) {
    std::lock_guard<std::mutex> hold(handoff_, std::adopt_lock);
    for (TVoice& voice : starting_) voices_.push_back(std::move(voice));
    starting_.clear();
    // Updated under the lock, so VoiceCount does not miss voices that have just left `starting_`.
    playing_.store(voices_.size(), std::memory_order_relaxed);
  }
  MixVoices(voices_, out, channels_, limiter_.get());
  playing_.store(voices_.size(), std::memory_order_relaxed);
}

size_t TMixer::VoiceCount() const {
  std::lock_guard<std::mutex> hold(handoff_);
  // `voices_` itself cannot be read here, as Render changes it without the lock; `playing_` stands
  // in for its size.
  return starting_.size() + playing_.load(std::memory_order_relaxed);
}

// Call only once the device no longer calls Render, which uses `voices_` outside the lock. Both
// device drivers stop their output first.
void TMixer::EndAll() {
  std::lock_guard<std::mutex> hold(handoff_);
  for (std::vector<TVoice>* list : {&starting_, &voices_}) {
    for (const TVoice& voice : *list) {
      if (voice.channel) voice.channel->playing.store(false, std::memory_order_release);
    }
    list->clear();
  }
  playing_.store(0, std::memory_order_relaxed);
}

// What a driver without an override does, such as the silent one: the play is counted and the
// caller gets a channel that never reports playing.
std::shared_ptr<TChannel> TAudioDriver::PlayStream(std::shared_ptr<TPulledStream> stream) {
  (void)stream;
  CountPlayback();
  return std::make_shared<TSilentChannel>();
}

std::shared_ptr<TSound> CreateSilentSound() { return std::make_shared<TSilentSound>(); }
