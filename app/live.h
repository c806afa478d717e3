// A play made as it is heard: the stretched sound (or the original) of a
// source from any moment, its frames made by a feeder thread of its own a
// little ahead of the device and pulled by the mixer as it plays. The
// stretch is not waited for: its jobs go to the pool's first lane from the
// play's moment on, so sound starts as soon as the first of them are done,
// whatever the stretch's length. While it plays, the setting or the moment
// may change: a new stretch takes over from the moment being made, and the
// two are crossfaded. It may loop a range of the source, each join
// crossfaded and the range's start made ready ahead of it, or hold the
// moment it is at (the stretch's windows of that moment with fresh phases,
// endlessly) until it goes on from there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/frames.h"
#include "engine/settings.h"
#include "platform/audio/audio.h"
#include "platform/system/threads.h"

// What starts a pulled stream playing: the current output by default.
using TStreamPlayer = std::function<std::shared_ptr<TChannel>(std::shared_ptr<TPulledStream>)>;

// Source frames [first, end).
using TSourceRange = std::pair<int64_t, int64_t>;

// How a play starts: in a loop of a range (from its start when `from` is
// outside it), or holding its first moment.
struct TPlayStart {
  std::optional<TSourceRange> loop;
  bool hold = false;
};

class TLivePlay {
 public:
  // `source` from source frame `from`: stretched with `settings` (the
  // user's kind), or as it is when there are none. `hertz`: the source's
  // rate. `shares`: for a source of more than two channels, each channel's
  // share of the left and the right (else empty: one channel plays mono,
  // two in stereo).
  TLivePlay(TFrameSourceRef source, std::optional<TStretchSettings> settings, int64_t from, int32_t hertz,
            std::shared_ptr<TThreadPoolExecutor> pool, std::vector<std::pair<float, float>> shares = {},
            const TStreamPlayer& player = PlayStream, const TPlayStart& start = {});
  // Stops the play and waits for its feeder.
  ~TLivePlay();
  TLivePlay(const TLivePlay&) = delete;
  TLivePlay& operator=(const TLivePlay&) = delete;

  // The play goes on from the moment being made with new settings.
  void Change(const TStretchSettings& settings);
  // The play goes on from source frame `frame`.
  void JumpTo(int64_t frame);
  // Source frames [first, end) in a loop (from its start at once when the
  // play is outside them), or, without a range, on past its end as usual.
  using Range = TSourceRange;
  void Loop(std::optional<Range> range);
  // Holds the moment being made (a stretched play only), or goes on from
  // the moment held.
  void Freeze(bool on);
  void Stop();

  // The channel the stream plays on (its Frame() counts the stream's frames).
  const std::shared_ptr<TChannel>& channel() const { return channel_; }
  bool Playing() const { return channel_->Playing(); }
  // The source frame heard now, or -1 before the first.
  int64_t MomentHeard() const;
  // Frames of silence played because the feeder was late.
  int64_t underruns() const { return stream_->underruns(); }
  // The frames this play has handed to the device so far.
  int64_t framesMade() const;
  // How many changes and jumps the play has started fading into.
  int64_t changesTaken() const;

  // How far ahead of the device the feeder keeps the stream at least (and
  // twice the most the device takes at a call, where that is more), and
  // the crossfade's length at a change, in seconds.
  static constexpr double kLeadSeconds = 0.12;
  static constexpr double kFadeSeconds = 0.04;
  // Frames of what was queued that a change leaves to be heard (the next
  // few the device takes); the rest is replaced by the crossfade.
  static constexpr int64_t kKeptFrames = 256;

  // Where a play's frames come from (live.cpp).
  class Feed;

 private:
  struct Request {
    std::optional<TStretchSettings> settings;
    std::optional<int64_t> jumpTo;
    std::optional<std::optional<Range>> loop;
    std::optional<bool> freeze;
  };
  // Stream frames from `streamAt` on are the feed's frames from `feedAt` on,
  // `perSource` of them to a source frame.
  struct Segment {
    int64_t streamAt = 0;
    int64_t feedAt = 0;
    double perSource = 1.0;
    // A held moment's: the source frame it holds, else -1.
    int64_t holds = -1;
  };
  // Adds to the request the feeder takes next.
  template <typename Fill>
  void Ask(const Fill& fill);
  void Run();
  // The crossfade's length in frames.
  int64_t FadeFrames() const;
  // A new segment from the next frame written; those already heard whole
  // go (a loop adds one at every join).
  void Mark(const Segment& segment);
  std::unique_ptr<Feed> MakeFeed(int64_t moment) const;
  // Frames of the feed (`channels` interleaved) as the stream plays them:
  // its channels, at 16-bit scale.
  void ToPlayed(const float* frames, int64_t count, size_t channels, float* to) const;
  // Played frames rounded to 16 bits, into out_.
  void ToShorts(const float* played, int64_t count);
  // Played frames into the stream, rounded to 16 bits.
  void Write(const float* played, int64_t count);

  const TFrameSourceRef source_;
  std::optional<TStretchSettings> settings_;  // the feeder's own
  std::optional<Range> loop_;                 // the feeder's own
  bool frozen_ = false;                       // the feeder's own
  const int32_t hertz_;
  const std::shared_ptr<TThreadPoolExecutor> pool_;
  const std::vector<std::pair<float, float>> shares_;
  std::shared_ptr<TPulledStream> stream_;
  std::shared_ptr<TChannel> channel_;
  int64_t from_ = 0;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;               // under lock_
  std::optional<Request> request_;      // under lock_
  std::vector<Segment> segments_;       // under lock_
  int64_t written_ = 0;                 // under lock_
  int64_t changesTaken_ = 0;            // under lock_
  std::vector<int16_t> out_;            // the feeder's own
  std::thread feeder_;
};
