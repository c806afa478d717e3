// What the window draws of a sound too long to hold: the least and the
// greatest value of every few frames (a peak table), not the frames.
//  - TPeakTable: those per bucket of frames, and per bucket of 16 buckets
//    and so on, so that a column of any width is read in a few steps.
//  - TPeakOutput: a stretch's sink that keeps only its output's peak table.
//  - TPeakPass: one pass over a source, in a thread of its own, into a table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/frames.h"
#include "engine/plan.h"
#include "engine/sink.h"

class TPeakTable {
 public:
  // A table for `length` frames: a bucket is a power of two of at least 64
  // frames, and there are at most 2^20 of them (8 MB).
  explicit TPeakTable(int64_t length);

  int64_t length() const { return length_; }
  int64_t bucket() const { return int64_t{1} << shift_; }

  // Frames first .. first + count - 1: `first` a multiple of bucket(), and
  // `count` too unless the values run to the end of the table. One writer at
  // a time; readers may read meanwhile. Not-a-number values are left out.
  void Put(int64_t first, const float* values, int64_t count);

  // The least and greatest value of frames [first, end), as far as they were
  // put (frames not yet put count as 0), to a bucket: a bucket that holds
  // part of the range counts whole.
  std::pair<float, float> Range(int64_t first, int64_t end) const;

 private:
  struct Level {
    int shift = 0;  // log2 of its bucket's frames
    int64_t count = 0;
    std::unique_ptr<std::atomic<float>[]> low, high;
  };
  static constexpr int kFanShift = 4;  // 16 buckets make one of the next level

  int64_t length_;
  int shift_ = 6;
  std::vector<Level> levels_;
};

// A stretch's output kept as a peak table: the channels' mean (or the only
// channel), summed in tiles of a few thousand frames that are held only
// while jobs still add to them; a tile once complete goes into the table.
// Memory: the table and the tiles of the jobs in flight, at any length.
class TPeakOutput : public TOutputSink {
 public:
  // `plan`: the plan of the stretch that writes here (it says how many
  // frames each tile gets).
  TPeakOutput(size_t channels, const TStretchPlan& plan);

  const TPeakTable& peaks() const { return table_; }
  // Output frames whose every addition is in the table.
  int64_t framesDone() const { return done_.load(std::memory_order_relaxed); }

  int64_t length() const override { return table_.length(); }
  bool showsMean() const override { return channels_ > 1; }
  void Add(int64_t pos, const TJobFrames& frames, int64_t first, int64_t last, const double* factor) override;

 private:
  size_t channels_;
  int tileShift_;
  TPeakTable table_;
  // Per tile: the frame additions it still waits for.
  std::vector<int32_t> remaining_;
  std::unordered_map<int64_t, std::vector<float>> open_;
  std::vector<std::vector<float>> spare_;
  std::atomic<int64_t> done_{0};
};

// One pass over a source into a peak table (the channels' mean), in a
// thread of its own, from its first frame to its last; the table fills in
// as it goes. Ends early when the pass is destroyed.
class TPeakPass {
 public:
  explicit TPeakPass(TFrameSourceRef source);
  ~TPeakPass();
  TPeakPass(const TPeakPass&) = delete;
  TPeakPass& operator=(const TPeakPass&) = delete;

  const TPeakTable& peaks() const { return table_; }
  // Frames read so far.
  int64_t framesRead() const { return read_.load(std::memory_order_relaxed); }
  bool done() const { return framesRead() >= table_.length(); }

 private:
  void Run();

  TFrameSourceRef source_;
  TPeakTable table_;
  std::atomic<int64_t> read_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
