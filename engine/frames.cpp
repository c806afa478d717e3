/*
 * Hands frames of audio to callers as one float array per channel, whether the sound sits in
 * memory or in a file. ReadFrames pads whatever lies outside the source with silence and passes
 * the rest to the source's Read. One source copies straight from signals; the other decodes blocks
 * into a list ordered by last use and copies from those. Its threads share that list, the decoding
 * buffer and the failure text, all under one mutex.
 */
#include "engine/frames.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>

#include "engine/source.h"
#include "platform/audio/audio.h"

// With 100 source frames, first = -10 and count = 50, from is 10 and to is 50: ten frames of
// silence, then source frames 0 to 39. With first = 120 both are 0, so everything is silence and
// the source is not called.
void ReadFrames(TFrameSource& source, int64_t first, int64_t count, float* const* out) {
  const size_t channels = source.channels();
  const int64_t from = std::clamp<int64_t>(-first, 0, count);
  const int64_t to = std::clamp<int64_t>(source.length() - first, from, count);
  for (size_t c = 0; c < channels; ++c) {
    std::fill(out[c], out[c] + from, 0.0f);
    std::fill(out[c] + to, out[c] + count, 0.0f);
  }
  if (to <= from) return;
  // One array of pointers per thread, since several may read at once; it keeps its memory between
  // calls.
  thread_local std::vector<float*> inside;
  inside.resize(channels);
  for (size_t c = 0; c < channels; ++c) inside[c] = out[c] + from;
  source.Read(first + from, to - from, inside.data());
}

namespace {

class TSignalFrames : public TFrameSource {
 public:
  explicit TSignalFrames(std::vector<FloatSignalRef> signals) : signals_(std::move(signals)) {}
  int64_t length() const override { return signals_.empty() ? 0 : signals_[0]->size(); }
  size_t channels() const override { return signals_.size(); }
  void Read(int64_t first, int64_t count, float* const* out) override {
    for (size_t c = 0; c < signals_.size(); ++c) {
      signals_[c]->CopyOut(static_cast<int32_t>(first), static_cast<int32_t>(count), out[c]);
    }
  }

 private:
  std::vector<FloatSignalRef> signals_;
};

// Frames of a block of the cache.
constexpr int64_t kBlock = 1 << 16;
// The cache holds about this many bytes, and at least kFewestBlocks blocks.
constexpr size_t kCacheBytes = size_t{8} << 20;
constexpr size_t kFewestBlocks = 8;

class TFileFrames : public TFrameSource {
 public:
  explicit TFileFrames(std::shared_ptr<TSoundReader> reader) : reader_(std::move(reader)) {
    const auto count = static_cast<size_t>(std::max(reader_->channels, 1));
    // Two channels take 512 KiB a block, so 16 blocks; eight channels would get 4, which is raised
    // to 8.
    most_ = std::max(kFewestBlocks, kCacheBytes / (static_cast<size_t>(kBlock) * count * sizeof(float)));
    raw_.resize(static_cast<size_t>(kBlock) * count * (reader_->deep ? sizeof(float) : sizeof(int16_t)));
    // Every block is made here, so that the jobs' threads allocate nothing
    // (a tight address-space limit is then met here, by the caller).
    for (size_t b = 0; b < most_; ++b) {
      blocks_.emplace_back();
      // Written only when a block is read into: no zeros written up front.
      blocks_.back().values = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(kBlock) * count);
    }
  }
  int64_t length() const override { return reader_->frames; }
  size_t channels() const override { return static_cast<size_t>(reader_->channels); }

  void Read(int64_t first, int64_t count, float* const* out) override {
    const size_t channels = this->channels();
    // Held for the whole read: the block Find returns could otherwise be refilled by another
    // thread during the copy.
    std::lock_guard<std::mutex> hold(lock_);
    for (int64_t done = 0; done < count;) {
      const int64_t at = first + done;
      const int64_t index = at / kBlock;
      const TBlock& block = Find(index);
      const int64_t offset = at - index * kBlock;
      // A read may cross blocks: 1000 frames from 65000 take 536 from block 0 and 464 from block
      // 1.
      const int64_t n = std::min(count - done, block.frames - offset);
      // Without this, a position past the block's last frame would loop forever.
      if (n <= 0) break;
      for (size_t c = 0; c < channels; ++c) {
        const float* from = block.values.get() + c * kBlock + offset;
        std::copy(from, from + n, out[c] + done);
      }
      done += n;
    }
  }

  std::string failure() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return failure_;
  }

 private:
  struct TBlock {
    // Matches no real block, so an unused entry is never found.
    int64_t index = -1;
    int64_t frames = 0;
    std::unique_ptr<float[]> values;  // kBlock per channel, channel after channel
  };

  // The block, decoded and converted if not kept; the one used last comes
  // first in the list.
  const TBlock& Find(int64_t index) {
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->index != index) continue;
      // Relinks the entry without moving its samples.
      blocks_.splice(blocks_.begin(), blocks_, it);
      return blocks_.front();
    }
    // The one used longest ago is used again.
    blocks_.splice(blocks_.begin(), blocks_, std::prev(blocks_.end()));
    TBlock& block = blocks_.front();
    const size_t channels = this->channels();
    // Set before the read, so a block that fails stays cached as silence and is not tried again
    // until its entry is reused.
    block.index = index;
    // The last block is usually short: of 100000 frames, block 1 holds 34464.
    block.frames = std::min(kBlock, reader_->frames - index * kBlock);
    // Clears what the entry held before, which a failed read or a short block would otherwise
    // leave behind.
    std::fill_n(block.values.get(), static_cast<size_t>(kBlock) * channels, 0.0f);
    if (!reader_->Read(index * kBlock, block.frames, raw_.data())) {
      // Silence, and the reason for whoever writes the stretch.
      if (failure_.empty()) failure_ = reader_->error();
      // Keeps failure() from looking like success when the reader gives no reason.
      if (failure_.empty()) failure_ = "read error";
      return block;
    }
    for (int64_t i = 0; i < block.frames; ++i) {
      for (size_t c = 0; c < channels; ++c) {
        // The file's samples are interleaved, the block's are not: in stereo, frame 5 of channel 1
        // is raw sample 11 and goes to value 65541.
        const size_t at = static_cast<size_t>(i) * channels + c;
        float v;
        if (reader_->deep) {
          float f;
          std::memcpy(&f, raw_.data() + at * sizeof(float), sizeof f);
          v = static_cast<float>(-0.8 * static_cast<double>(f));
        } else {
          int16_t s;
          std::memcpy(&s, raw_.data() + at * sizeof(int16_t), sizeof s);
          v = SampleToSignal(s);
        }
        block.values[c * kBlock + static_cast<size_t>(i)] = v;
      }
    }
    return block;
  }

  std::shared_ptr<TSoundReader> reader_;
  // Mutable so that the const failure() can lock it.
  mutable std::mutex lock_;
  std::list<TBlock> blocks_;
  size_t most_ = kFewestBlocks;
  std::vector<unsigned char> raw_;
  std::string failure_;
};

}  // namespace

TFrameSourceRef SignalFrames(std::vector<FloatSignalRef> signals) {
  return std::make_shared<TSignalFrames>(std::move(signals));
}

TFrameSourceRef FileFrames(std::shared_ptr<TSoundReader> reader) {
  return std::make_shared<TFileFrames>(std::move(reader));
}
