#include "app/live.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <span>

#include "engine/freeze.h"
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
// How far ahead of a loop's join its start is made ready: its first jobs
// are queued behind those of the frames up to the join.
constexpr int64_t kReadyAhead = kQueuedAhead;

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
  // The source frame being made.
  virtual int64_t moment() const { return static_cast<int64_t>(static_cast<double>(at) / perSource()); }
  // The feed's frame of source frame `frame`.
  int64_t FrameOf(int64_t frame) const {
    return std::clamp<int64_t>(static_cast<int64_t>(std::floor(static_cast<double>(frame) * perSource())), 0,
                               length());
  }
  // A held moment's source frame, else -1.
  virtual int64_t holds() const { return -1; }
  // Its first frames are started on ahead of time (they are taken later).
  virtual void Prepare() {}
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
  void Prepare() override {
    const std::span<float> none;
    stream_->TryTake(at, none);
  }

 private:
  const int64_t length_;
  const double perSource_;
  const size_t channels_;
  std::unique_ptr<TStreamedStretch> stream_;
};

// One moment held: frames without end, on the stretch's scale.
class TFreezeFeed : public TLivePlay::Feed {
 public:
  TFreezeFeed(TFrameSourceRef source, const TStretchSettings& settings, int64_t moment)
      : held_(std::move(source), settings, moment) {}
  size_t channels() const override { return held_.channels(); }
  int64_t length() const override { return INT64_MAX; }
  double perSource() const override { return 1.0; }
  float scale() const override { return kStretchScale; }
  int64_t Take(std::span<float> piece, bool) override {
    const int64_t count = static_cast<int64_t>(piece.size() / held_.channels());
    held_.Take(piece.first(static_cast<size_t>(count) * held_.channels()));
    at += count;
    return count;
  }
  int64_t moment() const override { return held_.moment(); }
  int64_t holds() const override { return held_.moment(); }

 private:
  TFrozenMoment held_;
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
                     const TStreamPlayer& player, const TPlayStart& start)
    : source_(std::move(source)),
      settings_(std::move(settings)),
      loop_(start.loop),
      frozen_(start.hold && settings_.has_value()),
      hertz_(std::max(hertz, 1)),
      pool_(std::move(pool)),
      shares_(std::move(shares)),
      from_(from) {
  if (settings_) settings_->kind = StretchKind::User;
  if (loop_ && loop_->second <= loop_->first) loop_.reset();
  if (loop_ && (from_ < loop_->first || from_ >= loop_->second)) from_ = loop_->first;
  const size_t channels = source_->channels();
  const int played = channels == 1 ? 1 : 2;
  // Room for a lead of half a second, beyond any device's call.
  stream_ = std::make_shared<TPulledStream>(played, hertz_, hertz_ / 2 + kChunk);
  out_.resize(static_cast<size_t>(stream_->capacity()) * static_cast<size_t>(played));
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

template <typename Fill>
void TLivePlay::Ask(const Fill& fill) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Joined with what was asked and not yet taken.
    Request request = request_.value_or(Request{});
    fill(request);
    request_ = request;
  }
  wake_.notify_all();
}

void TLivePlay::Change(const TStretchSettings& settings) {
  Ask([&](Request& request) {
    request.settings = settings;
    request.settings->kind = StretchKind::User;
  });
}

void TLivePlay::JumpTo(int64_t frame) {
  Ask([&](Request& request) { request.jumpTo = frame; });
}

void TLivePlay::Loop(std::optional<Range> range) {
  Ask([&](Request& request) { request.loop = range; });
}

void TLivePlay::Freeze(bool on) {
  Ask([&](Request& request) { request.freeze = on; });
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
  if (segment->holds >= 0) return segment->holds;
  const double frame = static_cast<double>(segment->feedAt + (heard - segment->streamAt));
  return static_cast<int64_t>(frame / segment->perSource);
}

void TLivePlay::Mark(const Segment& segment) {
  const int64_t heard = channel_->Frame();
  std::lock_guard<std::mutex> hold(lock_);
  while (segments_.size() > 1 && segments_[1].streamAt <= heard) segments_.erase(segments_.begin());
  segments_.push_back(segment);
  segments_.back().streamAt = written_;
}

std::unique_ptr<TLivePlay::Feed> TLivePlay::MakeFeed(int64_t moment) const {
  if (settings_ && frozen_) return std::make_unique<TFreezeFeed>(source_, *settings_, moment);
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

void TLivePlay::ToShorts(const float* played, int64_t count) {
  const auto samples = static_cast<size_t>(std::max<int64_t>(count, 0)) * static_cast<size_t>(stream_->channels());
  for (size_t i = 0; i < samples; ++i) {
    out_[i] = static_cast<int16_t>(std::lrint(std::clamp(played[i], -32768.0f, 32767.0f)));
  }
}

void TLivePlay::Write(const float* played, int64_t count) {
  if (count <= 0) return;
  ToShorts(played, count);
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
    segments_.push_back(Segment{0, current->at, current->perSource(), current->holds()});
  }
  const auto least = static_cast<int64_t>(kLeadSeconds * hertz_);
  const auto lead = [&] {
    return std::min(std::max(least, 2 * stream_->deviceCall() + kChunk), stream_->capacity() - kChunk);
  };
  const int64_t fade = FadeFrames();
  const size_t channels = source_->channels();
  const auto played = static_cast<size_t>(stream_->channels());
  const auto most = static_cast<size_t>(stream_->capacity());
  std::vector<float> frames(most * channels);
  std::vector<float> old(most * played), fresh(old.size());
  std::vector<int16_t> queued(static_cast<size_t>(stream_->capacity()) * played);
  // Whether `next` is the loop's start, to be joined at the range's end,
  // and that join's crossfade once under way.
  bool joining = false;
  int64_t joinFade = 0, faded = 0;
  const auto newFeed = [&](int64_t moment) {
    try {
      return MakeFeed(moment);
    } catch (const std::bad_alloc&) {
      return std::unique_ptr<Feed>();
    }
  };
  // The next `count` frames of `feed` as they are played, into `to`
  // (silence past its end); how many there were.
  const auto take = [&](Feed& feed, int64_t count, bool wait, float* to) {
    const int64_t got = feed.Take(std::span<float>(frames).first(static_cast<size_t>(count) * channels), wait);
    if (got >= 0) ToPlayed(frames.data(), count, channels, to);
    return got;
  };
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
      // The moment the newest feed has reached.
      const Feed& newest = next && joining && faded > 0 ? *next : *current;
      std::optional<int64_t> moment;
      if (request->jumpTo) {
        moment = *request->jumpTo;
      } else if (request->settings || (request->freeze && settings_ && *request->freeze != frozen_)) {
        moment = newest.moment();
      }
      if (request->settings && settings_) settings_ = *request->settings;
      if (request->freeze && settings_) frozen_ = *request->freeze;
      if (request->loop) {
        loop_ = *request->loop;
        if (loop_ && loop_->second <= loop_->first) loop_.reset();
        // A join made ready for the range before is not the new range's.
        if (joining && faded == 0) {
          next.reset();
          joining = false;
        }
        // Outside the range, the loop starts at once.
        const int64_t at = moment.value_or(newest.moment());
        if (loop_ && !frozen_ && (at < loop_->first || at >= loop_->second)) moment = loop_->first;
      }
      if (moment) {
        // A join under way ends where it is; a change not yet heard is
        // replaced.
        if (next && joining && faded > 0) current = std::move(next);
        next = newFeed(*moment);
        joining = false;
        faded = 0;
      }
    }
    if (next && !joining) {
      // A change is heard as soon as the new feed's first frames are made:
      // what was queued beyond a few frames is replaced, in one step, by
      // the crossfade out of it (and of the old feed after it, where that
      // was less) into the new feed, and the new feed's frames after it.
      const int64_t startedAt = next->at;
      // A lead's worth of them, so that the device is not left waiting
      // for the rest while the new stretch catches up.
      const int64_t want =
          std::clamp<int64_t>(lead() - kKeptFrames, fade, stream_->capacity() - kKeptFrames - kChunk);
      const int64_t taken = take(*next, want, false, fresh.data());
      if (taken >= 0) {
        int64_t from = 0;
        const int64_t back = stream_->Peek(queued.data(), kKeptFrames, &from);
        const int64_t fading = std::min(fade, taken);
        const int64_t fromBack = std::min(back, fading);
        for (size_t i = 0; i < static_cast<size_t>(fromBack) * played; ++i) old[i] = queued[i];
        if (fromBack < fading) {
          take(*current, fading - fromBack, true, old.data() + static_cast<size_t>(fromBack) * played);
        }
        // Equal power: the two are unrelated sounds (fresh phases), whose
        // powers add.
        for (int64_t i = 0; i < fading; ++i) {
          const double t = (static_cast<double>(i) + 0.5) / static_cast<double>(fade);
          const auto gainOld = static_cast<float>(std::cos(t * 1.5707963267948966));
          const auto gainNew = static_cast<float>(std::sin(t * 1.5707963267948966));
          for (size_t c = 0; c < played; ++c) {
            float& v = fresh[static_cast<size_t>(i) * played + c];
            v = gainOld * old[static_cast<size_t>(i) * played + c] + gainNew * v;
          }
        }
        ToShorts(fresh.data(), taken);
        const int64_t end = stream_->Rewrite(from, out_.data(), taken);
        {
          std::lock_guard<std::mutex> hold(lock_);
          written_ = from;
          ++changesTaken_;
          std::erase_if(segments_, [&](const Segment& s) { return s.streamAt >= written_; });
        }
        Mark(Segment{0, startedAt, next->perSource(), next->holds()});
        {
          std::lock_guard<std::mutex> hold(lock_);
          written_ = end;
        }
        current = std::move(next);
        if (taken == 0) {
          stream_->Finish();
          break;
        }
        continue;
      }
    }
    if (stream_->Held() >= lead() || stream_->Room() < kChunk) continue;
    // A loop: as the moment made nears the range's end, its start is made
    // ready; the two are crossfaded over the range's last frames.
    int64_t joinAt = 0, end = 0, loopFade = 1;
    if (loop_ && !frozen_ && (!next || joining)) {
      end = current->FrameOf(loop_->second);
      const int64_t span = end - current->FrameOf(loop_->first);
      loopFade = std::clamp<int64_t>(fade, 1, std::max<int64_t>(span / 2, 1));
      joinAt = end - loopFade;
      if (!next && span >= 2 && joinAt - current->at <= kReadyAhead) {
        next = newFeed(loop_->first);
        if (next) {
          next->Prepare();
          joining = true;
        }
      }
    }
    if (next && joining) {
      if (faded == 0 && current->at < joinAt) {
        // Up to the join.
        const int64_t count = take(*current, std::min(kChunk, joinAt - current->at), true, old.data());
        Write(old.data(), count);
        continue;
      }
      if (faded == 0) {
        // Over the range's last frames; a play already past them (a change
        // just ended there) fades as long all the same.
        joinFade = std::clamp<int64_t>(end - current->at, std::max<int64_t>(loopFade / 2, 1), loopFade);
        Mark(Segment{0, next->at, next->perSource(), next->holds()});
      }
      const int64_t piece = std::min(kChunk, joinFade - faded);
      const int64_t taken = take(*next, piece, true, fresh.data());
      const int64_t had = take(*current, piece, true, old.data());
      // Linear: two weights that add to one never step further than the
      // sounds they mix. (At equal power, the two ends of a loop of a tone
      // would swell where their phases meet, and step further.)
      for (int64_t i = 0; i < std::max(had, taken); ++i) {
        const double t = (static_cast<double>(faded + i) + 0.5) / static_cast<double>(joinFade);
        const auto gainOld = static_cast<float>(1.0 - t);
        const auto gainNew = static_cast<float>(t);
        for (size_t c = 0; c < played; ++c) {
          float& v = old[static_cast<size_t>(i) * played + c];
          v = gainOld * v + gainNew * fresh[static_cast<size_t>(i) * played + c];
        }
      }
      Write(old.data(), std::max(had, taken));
      faded += piece;
      if (faded >= joinFade) {
        current = std::move(next);
        joining = false;
        faded = 0;
      }
      continue;
    }
    const int64_t count = take(*current, kChunk, true, old.data());
    if (count == 0 && !next) {
      stream_->Finish();
      break;
    }
    if (count == 0) {
      // The end, with the next feed's first frames still being made.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    Write(old.data(), count);
  }
  // The feeds' unfinished jobs are abandoned here, on the feeder's thread.
}
