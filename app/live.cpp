#include "app/live.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <span>

#include "engine/plan.h"
#include "engine/stream.h"

namespace {

// The source's channels hold -0.8 times its values (full scale 1); a
// stretch's frames are at full scale 1.
constexpr float kSourceScale = -32767.0f / 0.8f;
constexpr float kStretchScale = 32767.0f;
// Frames the feeder makes at a time: a few milliseconds.
constexpr int64_t kChunk = 256;
// Frames of a stretch whose jobs are queued ahead of the feeder: a second
// at the usual rates, enough to ride over a busy moment of the workers.
constexpr int64_t kQueuedAhead = 1 << 16;

}  // namespace

// Where the frames come from: a stretch made from a moment on, or the
// source itself. Frames are counted on the feed's own scale (a stretch's
// output frames, or source frames).
class TLivePlay::Feed {
 public:
  virtual ~Feed() = default;
  virtual size_t channels() const = 0;
  virtual int64_t length() const = 0;
  // The feed's frames to one source frame.
  virtual double perSource() const = 0;
  virtual float scale() const = 0;
  // The next frames (as many as `piece` holds, interleaved) from `at` on:
  // how many there were (fewer at the end, the rest left silent), or -1,
  // and nothing taken, when they are not made yet and `wait` is false.
  virtual int64_t Take(std::span<float> piece, bool wait) = 0;
  int64_t at = 0;
};

namespace {

class TStretchFeed : public TLivePlay::Feed {
 public:
  TStretchFeed(TFrameSourceRef source, const TStretchSettings& settings, std::shared_ptr<TThreadPoolExecutor> pool,
               int64_t moment)
      : length_(UserStretchedLength(source->length(), settings)),
        perSource_(source->length() > 0 ? static_cast<double>(length_) / static_cast<double>(source->length())
                                        : 1.0),
        channels_(source->channels()) {
    at = std::clamp<int64_t>(static_cast<int64_t>(std::floor(static_cast<double>(moment) * perSource_)), 0, length_);
    stream_ = std::make_unique<TStreamedStretch>(std::move(source), settings, std::move(pool), TStreamStart{at, true, kQueuedAhead});
  }
  size_t channels() const override { return channels_; }
  int64_t length() const override { return length_; }
  double perSource() const override { return perSource_; }
  float scale() const override { return kStretchScale; }
  int64_t Take(std::span<float> piece, bool wait) override {
    std::fill(piece.begin(), piece.end(), 0.0f);
    const int64_t count = std::min<int64_t>(static_cast<int64_t>(piece.size() / channels_), length_ - at);
    if (count <= 0) return 0;
    const std::span<float> part = piece.first(static_cast<size_t>(count) * channels_);
    if (wait) {
      stream_->Take(at, part);
    } else if (!stream_->TryTake(at, part)) {
      return -1;
    }
    at += count;
    return count;
  }

 private:
  const int64_t length_;
  const double perSource_;
  const size_t channels_;
  std::unique_ptr<TStreamedStretch> stream_;
};

class TSourceFeed : public TLivePlay::Feed {
 public:
  TSourceFeed(TFrameSourceRef source, int64_t moment) : source_(std::move(source)) {
    at = std::clamp<int64_t>(moment, 0, source_->length());
    const size_t channels = source_->channels();
    planes_.resize(channels * static_cast<size_t>(kChunk));
    for (size_t c = 0; c < channels; ++c) pointers_.push_back(planes_.data() + c * static_cast<size_t>(kChunk));
  }
  size_t channels() const override { return source_->channels(); }
  int64_t length() const override { return source_->length(); }
  double perSource() const override { return 1.0; }
  float scale() const override { return kSourceScale; }
  int64_t Take(std::span<float> piece, bool) override {
    std::fill(piece.begin(), piece.end(), 0.0f);
    const size_t channels = source_->channels();
    const int64_t count = std::clamp<int64_t>(source_->length() - at, 0, static_cast<int64_t>(piece.size() / channels));
    for (int64_t done = 0; done < count;) {
      const int64_t run = std::min(count - done, kChunk);
      ReadFrames(*source_, at + done, run, pointers_.data());
      for (int64_t i = 0; i < run; ++i) {
        for (size_t c = 0; c < channels; ++c) piece[static_cast<size_t>(done + i) * channels + c] = pointers_[c][i];
      }
      done += run;
    }
    at += count;
    return count;
  }

 private:
  TFrameSourceRef source_;
  std::vector<float> planes_;
  std::vector<float*> pointers_;
};

}  // namespace

TLivePlay::TLivePlay(TFrameSourceRef source, std::optional<TStretchSettings> settings, int64_t from, int32_t hertz,
                     std::shared_ptr<TThreadPoolExecutor> pool, std::vector<std::pair<float, float>> shares,
                     const TStreamPlayer& player)
    : source_(std::move(source)),
      settings_(std::move(settings)),
      hertz_(std::max(hertz, 1)),
      pool_(std::move(pool)),
      shares_(std::move(shares)),
      from_(from) {
  if (settings_) settings_->kind = StretchKind::User;
  const size_t channels = source_->channels();
  const int played = channels == 1 ? 1 : 2;
  // Room for a lead of half a second, beyond any device's call.
  stream_ = std::make_shared<TPulledStream>(played, hertz_, hertz_ / 2 + kChunk);
  out_.resize(static_cast<size_t>(std::max<int64_t>(kChunk, FadeFrames())) * static_cast<size_t>(played));
  channel_ = player(stream_);
  try {
    feeder_ = std::thread([this] { Run(); });
  } catch (...) {
    // No feeder: the voice must not wait for frames that never come.
    stream_->Finish();
    channel_->Stop();
    throw;
  }
}

TLivePlay::~TLivePlay() {
  Stop();
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  feeder_.join();
}

void TLivePlay::Change(const TStretchSettings& settings) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Request request = request_.value_or(Request{});
    request.settings = settings;
    request.settings->kind = StretchKind::User;
    request_ = request;
  }
  wake_.notify_all();
}

void TLivePlay::JumpTo(int64_t frame) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    Request request = request_.value_or(Request{});
    request.jumpTo = frame;
    request_ = request;
  }
  wake_.notify_all();
}

void TLivePlay::Stop() { channel_->Stop(); }

int64_t TLivePlay::framesMade() const {
  std::lock_guard<std::mutex> hold(lock_);
  return written_;
}

int64_t TLivePlay::changesTaken() const {
  std::lock_guard<std::mutex> hold(lock_);
  return changesTaken_;
}

int64_t TLivePlay::MomentHeard() const {
  const int64_t heard = channel_->Frame();
  std::lock_guard<std::mutex> hold(lock_);
  if (heard < 0 || segments_.empty()) return -1;
  auto segment = segments_.begin();
  for (auto it = segments_.begin(); it != segments_.end(); ++it) {
    if (it->streamAt <= heard) segment = it;
  }
  const double frame = static_cast<double>(segment->feedAt + (heard - segment->streamAt));
  return static_cast<int64_t>(frame / segment->perSource);
}

std::unique_ptr<TLivePlay::Feed> TLivePlay::MakeFeed(int64_t moment) const {
  if (settings_) return std::make_unique<TStretchFeed>(source_, *settings_, pool_, moment);
  return std::make_unique<TSourceFeed>(source_, moment);
}

void TLivePlay::ToPlayed(const float* frames, int64_t count, size_t channels, float* to) const {
  const float scale = settings_ ? kStretchScale : kSourceScale;
  const int played = stream_->channels();
  for (int64_t i = 0; i < count; ++i) {
    const float* frame = frames + static_cast<size_t>(i) * channels;
    float* out = to + static_cast<size_t>(i) * static_cast<size_t>(played);
    if (played == 1) {
      out[0] = frame[0] * scale;
    } else if (channels == 2 || shares_.size() != channels) {
      out[0] = frame[0] * scale;
      out[1] = frame[channels > 1 ? 1 : 0] * scale;
    } else {
      // More channels: each into the left and the right by its share.
      float left = 0.0f, right = 0.0f;
      for (size_t c = 0; c < channels; ++c) {
        left += shares_[c].first * frame[c];
        right += shares_[c].second * frame[c];
      }
      out[0] = left * scale;
      out[1] = right * scale;
    }
  }
}

void TLivePlay::Write(const float* played, int64_t count) {
  if (count <= 0) return;
  const auto samples = static_cast<size_t>(count) * static_cast<size_t>(stream_->channels());
  for (size_t i = 0; i < samples; ++i) {
    out_[i] = static_cast<int16_t>(std::lrint(std::clamp(played[i], -32768.0f, 32767.0f)));
  }
  stream_->Write(out_.data(), count);
  std::lock_guard<std::mutex> hold(lock_);
  written_ += count;
}

int64_t TLivePlay::FadeFrames() const { return std::max<int64_t>(1, static_cast<int64_t>(kFadeSeconds * hertz_)); }

void TLivePlay::Run() {
  std::unique_ptr<Feed> current, next;
  try {
    current = MakeFeed(from_);
  } catch (const std::bad_alloc&) {
    stream_->Finish();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    segments_.push_back(Segment{0, current->at, current->perSource()});
  }
  const auto least = static_cast<int64_t>(kLeadSeconds * hertz_);
  const auto lead = [&] {
    return std::min(std::max(least, 2 * stream_->deviceCall() + kChunk), stream_->capacity() - kChunk);
  };
  const int64_t fade = FadeFrames();
  const size_t channels = source_->channels();
  const auto played = static_cast<size_t>(stream_->channels());
  std::vector<float> frames(static_cast<size_t>(std::max(kChunk, fade)) * channels);
  std::vector<float> old(static_cast<size_t>(std::max(kChunk, fade)) * played), fresh(old.size());
  std::vector<int16_t> takenBack(static_cast<size_t>(stream_->capacity()) * played);
  for (;;) {
    std::optional<Request> request;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait_for(hold, std::chrono::milliseconds(3),
                     [&] { return stopping_ || request_ || stream_->Held() < lead(); });
      if (stopping_) break;
      request.swap(request_);
    }
    if (!channel_->Playing() && written_ > 0) break;
    if (request) {
      // A change not yet heard is replaced: the new feed starts from the
      // moment the one playing has reached.
      const int64_t moment =
          request->jumpTo ? *request->jumpTo
                          : static_cast<int64_t>(static_cast<double>(current->at) / current->perSource());
      if (request->settings && settings_) settings_ = *request->settings;
      try {
        next = MakeFeed(moment);
      } catch (const std::bad_alloc&) {
        next.reset();
      }
    }
    if (next) {
      // A change is heard as soon as the new feed's first frames are made,
      // a crossfade's worth: what was queued beyond a few frames is taken
      // back, and the crossfade fades out of it (and of the old feed after
      // it, where that was less), all at once.
      const int64_t startedAt = next->at;
      const int64_t taken = next->Take(std::span<float>(frames).first(static_cast<size_t>(fade) * channels), false);
      if (taken >= 0) {
        ToPlayed(frames.data(), taken, channels, fresh.data());
        const int64_t back = stream_->Withdraw(takenBack.data(), kKeptFrames);
        {
          std::lock_guard<std::mutex> hold(lock_);
          written_ -= back;
          ++changesTaken_;
          std::erase_if(segments_, [&](const Segment& s) { return s.streamAt >= written_; });
          segments_.push_back(Segment{written_, startedAt, next->perSource()});
        }
        const int64_t fromBack = std::min(back, taken);
        for (size_t i = 0; i < static_cast<size_t>(fromBack) * played; ++i) old[i] = takenBack[i];
        if (fromBack < taken) {
          const int64_t had = current->Take(
              std::span<float>(frames).first(static_cast<size_t>(taken - fromBack) * channels), true);
          ToPlayed(frames.data(), had, channels, old.data() + static_cast<size_t>(fromBack) * played);
          std::fill(old.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(fromBack + had) * played),
                    old.end(), 0.0f);
        }
        // Equal power: the two are unrelated sounds (fresh phases), whose
        // powers add.
        for (int64_t i = 0; i < taken; ++i) {
          const double t = (static_cast<double>(i) + 0.5) / static_cast<double>(fade);
          const auto gainOld = static_cast<float>(std::cos(t * 1.5707963267948966));
          const auto gainNew = static_cast<float>(std::sin(t * 1.5707963267948966));
          for (size_t c = 0; c < played; ++c) {
            float& v = old[static_cast<size_t>(i) * played + c];
            v = gainOld * v + gainNew * fresh[static_cast<size_t>(i) * played + c];
          }
        }
        Write(old.data(), taken);
        current = std::move(next);
        if (taken == 0) {
          stream_->Finish();
          break;
        }
        continue;
      }
    }
    if (stream_->Held() >= lead() || stream_->Room() < kChunk) continue;
    const int64_t count = current->Take(std::span<float>(frames).first(static_cast<size_t>(kChunk) * channels), true);
    if (count == 0 && !next) {
      stream_->Finish();
      break;
    }
    if (count == 0) {
      // The end, with the next feed's first frames still being made.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ToPlayed(frames.data(), count, channels, old.data());
    Write(old.data(), count);
  }
  // The feeds' unfinished jobs are abandoned here, on the feeder's thread.
}
