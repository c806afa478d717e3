/*
 * Reduces sound to the least and greatest value per bucket of frames, in a pyramid of levels each
 * 16 times coarser than the one below. Two feeders fill such a table through Put: one sums
 * overlapping job frames in tiles and hands over a tile when its last addition is in, the other
 * reads a source piece by piece on its own thread. Both cut their chunks to multiples of the
 * bucket, since Put needs aligned starts. The values are relaxed atomics, so Range can run beside
 * the one writer and may see a mix of old and new buckets.
 */
#include "engine/peaks.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

constexpr int64_t kMostBuckets = int64_t{1} << 20;

// Rounds up so a partial last bucket counts: 100 frames at shift 6 give 2. The floor of 1 gives an
// empty table a level too.
int64_t BucketsFor(int64_t length, int shift) {
  return std::max<int64_t>(1, (length + (int64_t{1} << shift) - 1) >> shift);
}

}  // namespace

TPeakTable::TPeakTable(int64_t length) : length_(std::max<int64_t>(length, 0)) {
  while ((length_ >> shift_) > kMostBuckets) ++shift_;
  // Levels are added until one bucket covers everything: 100000 frames give 1563, 98, 7 and 1
  // buckets at shifts 6, 10, 14 and 18.
  for (int shift = shift_;; shift += kFanShift) {
    Level level;
    level.shift = shift;
    level.count = BucketsFor(length_, shift);
    level.low = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(level.count));
    level.high = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(level.count));
    for (int64_t b = 0; b < level.count; ++b) {
      level.low[b].store(0.0f, std::memory_order_relaxed);
      level.high[b].store(0.0f, std::memory_order_relaxed);
    }
    const bool last = level.count == 1;
    levels_.push_back(std::move(level));
    if (last) break;
  }
}

void TPeakTable::Put(int64_t first, const float* values, int64_t count) {
  count = std::min(count, length_ - first);
  // A start at or past the end has already made count zero or negative, so this test drops it
  // along with empty input.
  if (first < 0 || count <= 0) return;
  Level& base = levels_[0];
  const int64_t size = bucket();
  for (int64_t at = 0; at < count; at += size) {
    const int64_t n = std::min(size, count - at);
    float low = values[at], high = values[at];
    // A NaN start would survive every comparison below, so the bucket starts from 0 instead, and
    // its range then includes 0.
    if (!(low == low)) low = high = 0.0f;
    for (int64_t i = 1; i < n; ++i) {
      // Comparisons leave a NaN out.
      const float v = values[at + i];
      if (v < low) low = v;
      if (v > high) high = v;
    }
    const int64_t b = (first + at) >> shift_;
    base.low[b].store(low, std::memory_order_relaxed);
    base.high[b].store(high, std::memory_order_relaxed);
  }
  // Each coarser bucket over the range again from the 16 below it.
  for (size_t l = 1; l < levels_.size(); ++l) {
    const Level& below = levels_[l - 1];
    Level& level = levels_[l];
    // Both ends are inclusive. A coarse bucket only partly covered by this call is still rebuilt
    // from all its children, which keeps what earlier calls put there.
    const int64_t from = first >> level.shift, to = (first + count - 1) >> level.shift;
    for (int64_t b = from; b <= to; ++b) {
      // The last bucket may have fewer than 16 children: with 98 below, bucket 6 reads only 96 and
      // 97.
      const int64_t c0 = b << kFanShift, c1 = std::min(below.count, c0 + (int64_t{1} << kFanShift));
      float low = below.low[c0].load(std::memory_order_relaxed);
      float high = below.high[c0].load(std::memory_order_relaxed);
      for (int64_t c = c0 + 1; c < c1; ++c) {
        low = std::min(low, below.low[c].load(std::memory_order_relaxed));
        high = std::max(high, below.high[c].load(std::memory_order_relaxed));
      }
      level.low[b].store(low, std::memory_order_relaxed);
      level.high[b].store(high, std::memory_order_relaxed);
    }
  }
}

std::pair<float, float> TPeakTable::Range(int64_t first, int64_t end) const {
  first = std::clamp<int64_t>(first, 0, length_);
  // Using first as the lower bound turns a reversed range into an empty one.
  end = std::clamp<int64_t>(end, first, length_);
  if (end <= first) return {0.0f, 0.0f};
  float low = INFINITY, high = -INFINITY;
  const auto scan = [&](const Level& level, int64_t from, int64_t to) {
    for (int64_t b = from; b < to; ++b) {
      low = std::min(low, level.low[b].load(std::memory_order_relaxed));
      high = std::max(high, level.high[b].load(std::memory_order_relaxed));
    }
  };
  // The buckets of the range, the finest at its edges and the coarsest
  // that lie whole inside it between them.
  int64_t from = first >> shift_, to = ((end - 1) >> shift_) + 1;
  constexpr int64_t kFan = int64_t{1} << kFanShift;
  for (size_t l = 0;; ++l) {
    // With 32 or more buckets left, at least one whole coarser bucket lies inside, so the range
    // passed up is never empty.
    if (l + 1 == levels_.size() || to - from < 2 * kFan) {
      scan(levels_[l], from, to);
      break;
    }
    // Rounds inwards: buckets 5 to 99 scan 5 to 15 and 96 to 99 here, leaving 1 to 5 of the next
    // level.
    const int64_t inFrom = (from + kFan - 1) >> kFanShift, inTo = to >> kFanShift;
    scan(levels_[l], from, inFrom << kFanShift);
    scan(levels_[l], inTo << kFanShift, to);
    from = inFrom;
    to = inTo;
  }
  return {low, high};
}

TPeakOutput::TPeakOutput(size_t channels, const TStretchPlan& plan)
    : channels_(channels), table_(plan.outputLength()) {
  // Set in the body because table_ is initialised after tileShift_. A tile is at least 4096 frames
  // and at least a bucket, so its start is aligned for Put.
  tileShift_ = std::max(12, static_cast<int>(std::countr_zero(static_cast<uint64_t>(table_.bucket()))));
  const int64_t length = table_.length();
  const int64_t tile = int64_t{1} << tileShift_;
  remaining_.assign(static_cast<size_t>((length + tile - 1) >> tileShift_), 0);
  for (int32_t job = 0; job < plan.jobs(); ++job) {
    const int64_t w = plan.Writepos(job);
    // Each job adds its own band's window (the whole window with one band).
    const int32_t window = plan.bands() > 1 ? plan.BandWindow(plan.BandJob(job).band) : plan.window();
    // Clipped to the output, since a first job may write from before frame 0. Overlaps count once
    // per job, so a tile covered twice waits for 8192 additions if it holds 4096 frames.
    const int64_t a = std::max<int64_t>(w, 0), b = std::min<int64_t>(w + window, length);
    for (int64_t at = a; at < b;) {
      const int64_t t = at >> tileShift_;
      const int64_t next = std::min(b, (t + 1) << tileShift_);
      remaining_[static_cast<size_t>(t)] += static_cast<int32_t>(next - at);
      at = next;
    }
  }
}

// Calls must not overlap, as the tile maps and counters have no lock, and the frames added must
// match the plan's count for a tile to complete.
void TPeakOutput::Add(int64_t pos, const TJobFrames& frames, int64_t first, int64_t last, const double* factor) {
  (void)factor;
  if (first >= last || frames.count == 0) return;
  const float* shown = channels_ > 1 && frames.mean != nullptr ? frames.mean : frames.channels[0];
  const int64_t tile = int64_t{1} << tileShift_;
  for (int64_t i = first; i < last;) {
    const int64_t t = (pos + i) >> tileShift_;
    const int64_t start = t << tileShift_;
    // In the job's own indices: with pos 4000 and 4096-frame tiles, the first tile takes frames 0
    // to 95.
    const int64_t end = std::min(last, start + tile - pos);
    auto it = open_.find(t);
    if (it == open_.end()) {
      std::vector<float> sums;
      if (!spare_.empty()) {
        sums = std::move(spare_.back());
        spare_.pop_back();
      } else {
        sums.assign(static_cast<size_t>(tile), 0.0f);
      }
      it = open_.emplace(t, std::move(sums)).first;
    }
    float* sums = it->second.data() + (pos + i - start);
    for (int64_t k = i; k < end; ++k) sums[k - i] += shown[k];
    int32_t& remaining = remaining_[static_cast<size_t>(t)];
    remaining -= static_cast<int32_t>(end - i);
    if (remaining <= 0) {
      const int64_t n = std::min(tile, table_.length() - start);
      table_.Put(start, it->second.data(), n);
      // Tiles may complete out of order, so this total need not be a leading run of frames.
      done_.fetch_add(n, std::memory_order_relaxed);
      // Cleared before reuse, because a spare tile is taken above without being zeroed again.
      std::fill(it->second.begin(), it->second.end(), 0.0f);
      // A few tiles kept for reuse; the jobs in flight never need more.
      if (spare_.size() < 16) spare_.push_back(std::move(it->second));
      open_.erase(it);
    }
    i = end;
  }
}

TPeakPass::TPeakPass(TFrameSourceRef source) : source_(std::move(source)), table_(source_->length()) {
  // Started last, when every member Run uses has been constructed.
  thread_ = std::thread([this] { Run(); });
}

TPeakPass::~TPeakPass() {
  stop_.store(true, std::memory_order_relaxed);
  // Waits for the piece in progress, as stop_ is tested only between pieces.
  thread_.join();
}

void TPeakPass::Run() {
  const int64_t length = table_.length();
  const size_t channels = std::max<size_t>(source_->channels(), 1);
  // Both sizes are powers of two, so the larger is a multiple of the bucket and every piece starts
  // aligned.
  const int64_t piece = std::max<int64_t>(int64_t{1} << 16, table_.bucket());
  std::vector<float> values(static_cast<size_t>(piece) * channels);
  std::vector<float*> out(channels);
  for (size_t c = 0; c < channels; ++c) out[c] = values.data() + c * static_cast<size_t>(piece);
  std::vector<float> mean(static_cast<size_t>(piece));
  const float share = 1.0f / static_cast<float>(channels);
  for (int64_t first = 0; first < length && !stop_.load(std::memory_order_relaxed); first += piece) {
    const int64_t n = std::min(piece, length - first);
    ReadFrames(*source_, first, n, out.data());
    const float* shown = out[0];
    if (channels > 1) {
      std::fill_n(mean.data(), n, 0.0f);
      for (size_t c = 0; c < channels; ++c) {
        for (int64_t i = 0; i < n; ++i) mean[static_cast<size_t>(i)] += out[c][i];
      }
      for (int64_t i = 0; i < n; ++i) mean[static_cast<size_t>(i)] *= share;
      shown = mean.data();
    }
    table_.Put(first, shown, n);
    // Advanced only after Put, so a pass stopped early stays below the length and done() stays
    // false.
    read_.store(first + n, std::memory_order_relaxed);
  }
}
