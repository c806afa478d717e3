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

int64_t TPulledStream::Read(int16_t* frames, int64_t count) {
  const int64_t at = read_.load(std::memory_order_relaxed);
  count = std::clamp<int64_t>(count, 0, written_.load(std::memory_order_acquire) - at);
  for (int64_t done = 0; done < count;) {
    const int64_t slot = (at + done) & mask_;
    const int64_t run = std::min(count - done, mask_ + 1 - slot);
    std::memcpy(frames + done * channels_, ring_.get() + slot * channels_,
                static_cast<size_t>(run * channels_) * sizeof(int16_t));
    done += run;
  }
  // Release: the writer reuses the slots only after the copy.
  read_.store(at + count, std::memory_order_release);
  return count;
}

std::shared_ptr<TChannel> PlayStream(std::shared_ptr<TPulledStream> stream) {
  return CurrentAudioDriver().PlayStream(std::move(stream));
}
