// One moment of a sound held: windows of the source all read at the same
// frame, each resynthesised by the stretch's own job kernel with phases of
// its own, overlap-added half a window apart. An endless sustain of that
// moment, made as it is taken, in the same memory however long it lasts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/frames.h"
#include "engine/settings.h"

class TStretch;
class THeldMomentSink;
class TMutex;

class TFrozenMoment {
 public:
  // `source` held at source frame `moment` with `settings` (the user's
  // kind, level and shaping; the window's first band over the whole
  // spectrum, by the fast transform). A seeded one draws the same phases
  // each time.
  TFrozenMoment(TFrameSourceRef source, const TStretchSettings& settings, int64_t moment);
  ~TFrozenMoment();
  TFrozenMoment(const TFrozenMoment&) = delete;
  TFrozenMoment& operator=(const TFrozenMoment&) = delete;

  size_t channels() const { return channels_; }
  int64_t moment() const { return moment_; }
  int32_t window() const { return window_; }
  // The next frames, interleaved: as many whole frames as `piece` holds.
  void Take(std::span<float> piece);

 private:
  const size_t channels_;
  const int64_t moment_;
  int32_t window_ = 0;
  std::shared_ptr<THeldMomentSink> sink_;
  std::shared_ptr<TStretch> stretch_;
  std::shared_ptr<TMutex> lock_;
  int64_t made_ = 0;   // frames every window that adds to them has added to
  int64_t taken_ = 0;  // frames taken
  int64_t windows_ = 0;
};
