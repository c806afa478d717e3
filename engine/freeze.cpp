#include "engine/freeze.h"

#include <algorithm>
#include <bit>

#include "engine/plan.h"
#include "engine/sink.h"
#include "engine/stretch.h"
#include "engine/task.h"
#include "platform/system/threads.h"

// The held moment's windows add into a ring of a few windows per channel:
// the frames are taken in order, and each place is cleared as it is taken.
class THeldMomentSink : public TOutputSink {
 public:
  THeldMomentSink(size_t channels, int64_t length, int64_t capacity)
      : length_(length), mask_(capacity - 1), rings_(channels, std::vector<float>(static_cast<size_t>(capacity))) {}
  int64_t length() const override { return length_; }
  // Only the frozen moment's own thread adds.
  bool locksItself() const override { return true; }
  void Add(int64_t pos, const TJobFrames& frames, int64_t first, int64_t last, const double*) override {
    const size_t count = std::min(frames.count, rings_.size());
    for (size_t c = 0; c < count; ++c) {
      std::vector<float>& ring = rings_[c];
      const float* frame = frames.channels[c];
      for (int64_t i = first; i < last; ++i) ring[static_cast<size_t>((pos + i) & mask_)] += frame[i];
    }
  }
  // Frame `at` of channel `c`, its place cleared.
  float Take(size_t c, int64_t at) {
    float& v = rings_[c][static_cast<size_t>(at & mask_)];
    const float taken = v;
    v = 0.0f;
    return taken;
  }

 private:
  const int64_t length_;
  const int64_t mask_;
  std::vector<std::vector<float>> rings_;
};

namespace {

TStretchSettings HeldSettings(TStretchSettings settings) {
  // The user's level whatever the sound: no running factor to carry over.
  settings.kind = StretchKind::User;
  // At the speed of a key: the fast transform, whatever the stretch used.
  settings.engine = TransformEngine::Fft;
  // Its windows follow each other by hand, one band's: the moment is held
  // with the lowest band's window over the whole spectrum.
  settings.bands = 1;
  return settings;
}

}  // namespace

TFrozenMoment::TFrozenMoment(TFrameSourceRef source, const TStretchSettings& settings, int64_t moment)
    : channels_(source->channels()), moment_(std::clamp<int64_t>(moment, 0, source->length())) {
  const TStretchSettings held = HeldSettings(settings);
  window_ = std::max<int32_t>(held.window, 2);
  const auto capacity = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(4 * window_)));
  sink_ = std::make_shared<THeldMomentSink>(channels_, UserStretchedLength(source->length(), held), capacity);
  stretch_ = std::make_shared<TStretch>(std::move(source), held, sink_);
  lock_ = TMutex::Create();
  // The windows are written from a whole window in, past the stretch's own
  // fade at its start, and taken from the first one's middle, where two
  // windows always overlap.
  made_ = taken_ = window_ + window_ / 2;
}

TFrozenMoment::~TFrozenMoment() = default;

void TFrozenMoment::Take(std::span<float> piece) {
  const int64_t hop = window_ / 2;
  // Each window centred on the moment.
  const int64_t readpos = moment_ - window_ / 2;
  const int64_t frames = static_cast<int64_t>(piece.size() / std::max<size_t>(channels_, 1));
  for (int64_t done = 0; done < frames;) {
    if (taken_ == made_) {
      // Window k adds from window_ + k * hop on; once it has, every frame
      // before its middle is whole.
      const auto job = static_cast<int32_t>(windows_ & 0x3fffffff);
      // The kernel's order of turns (a seeded stretch's jobs may add in
      // order): each window is the next one's turn.
      stretch_->StartTurnsAt(job);
      ProcessWindow(*stretch_, readpos, window_ + windows_ * hop, *lock_, job);
      ++windows_;
      made_ = window_ + windows_ * hop;
    }
    const int64_t count = std::min(frames - done, made_ - taken_);
    for (int64_t i = 0; i < count; ++i) {
      for (size_t c = 0; c < channels_; ++c) {
        piece[static_cast<size_t>(done + i) * channels_ + c] = sink_->Take(c, taken_ + i);
      }
    }
    taken_ += count;
    done += count;
  }
}
