// The ring a feeder thread fills and the device thread empties.
#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/audio/audio.h"

TPulledStream::TPulledStream(int channels, int32_t hertz, int64_t capacity)
    : channels_(std::clamp(channels, 1, 2)), hertz_(hertz) {
  const auto frames = std::bit_ceil(static_cast<uint64_t>(std::max<int64_t>(capacity, 2)));
  mask_ = static_cast<int64_t>(frames) - 1;
  // Allocated here, on the feeder's side: the device thread never does.
  ring_ = std::make_unique<int16_t[]>(frames * static_cast<uint64_t>(channels_));
}

int64_t TPulledStream::Room() const {
  return capacity() - (written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
}

int64_t TPulledStream::Held() const {
  return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
}

int64_t TPulledStream::Write(const int16_t* frames, int64_t count) {
  const int64_t at = written_.load(std::memory_order_relaxed);
  count = std::clamp<int64_t>(count, 0, Room());
  for (int64_t done = 0; done < count;) {
    const int64_t slot = (at + done) & mask_;
    const int64_t run = std::min(count - done, mask_ + 1 - slot);
    std::memcpy(ring_.get() + slot * channels_, frames + done * channels_,
                static_cast<size_t>(run * channels_) * sizeof(int16_t));
    done += run;
  }
  // Release: a reader that sees the count sees the frames.
  written_.store(at + count, std::memory_order_release);
  return count;
}

namespace {

// Holds `flag` for its scope. The other side holds it only for a few
// loads and stores, so a wait is short; `tries` bounds it for the device's
// thread, which plays silence rather than wait on a feeder that was
// interrupted while holding it.
class TBriefHold {
 public:
  TBriefHold(std::atomic_flag& flag, int64_t tries) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      if (--tries == 0) return;
    }
    held_ = true;
  }
  ~TBriefHold() {
    if (held_) flag_.clear(std::memory_order_release);
  }
  TBriefHold(const TBriefHold&) = delete;
  TBriefHold& operator=(const TBriefHold&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic_flag& flag_;
  bool held_ = false;
};

}  // namespace

void TPulledStream::CopyOut(int64_t from, int64_t count, int16_t* frames) const {
  for (int64_t done = 0; done < count;) {
    const int64_t slot = (from + done) & mask_;
    const int64_t run = std::min(count - done, mask_ + 1 - slot);
    std::memcpy(frames + done * channels_, ring_.get() + slot * channels_,
                static_cast<size_t>(run * channels_) * sizeof(int16_t));
    done += run;
  }
}

int64_t TPulledStream::Peek(int16_t* frames, int64_t keep, int64_t* from) const {
  // Only this side writes slots, and the device only reads them.
  const int64_t end = written_.load(std::memory_order_relaxed);
  *from = std::min(read_.load(std::memory_order_acquire) + std::max<int64_t>(keep, 0), end);
  CopyOut(*from, end - *from, frames);
  return end - *from;
}

int64_t TPulledStream::Rewrite(int64_t from, const int16_t* frames, int64_t count) {
  const TBriefHold hold(reading_, -1);
  const int64_t read = read_.load(std::memory_order_acquire);
  const int64_t skip = std::clamp<int64_t>(read - from, 0, std::max<int64_t>(count, 0));
  // The device stays below `read` until the hold ends.
  const int64_t last = std::min(from + count, read + capacity());
  for (int64_t at = from + skip; at < last;) {
    const int64_t slot = at & mask_;
    const int64_t run = std::min(last - at, mask_ + 1 - slot);
    std::memcpy(ring_.get() + slot * channels_, frames + (at - from) * channels_,
                static_cast<size_t>(run * channels_) * sizeof(int16_t));
    at += run;
  }
  const int64_t end = std::max(last, read);
  written_.store(end, std::memory_order_release);
  return end;
}

int64_t TPulledStream::Read(int16_t* frames, int64_t count) {
  const TBriefHold hold(reading_, 1 << 16);
  if (!hold.held()) return 0;
  const int64_t at = read_.load(std::memory_order_relaxed);
  count = std::clamp<int64_t>(count, 0, written_.load(std::memory_order_acquire) - at);
  CopyOut(at, count, frames);
  // Release: the writer reuses the slots only after the copy.
  read_.store(at + count, std::memory_order_release);
  return count;
}

std::shared_ptr<TChannel> PlayStream(std::shared_ptr<TPulledStream> stream) {
  return CurrentAudioDriver().PlayStream(std::move(stream));
}
