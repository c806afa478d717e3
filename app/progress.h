// The progress bar of render mode: one line on a terminal's standard error,
// fitted to its width and redrawn in place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

enum class TProgressPhase { Reading, Stretching, Writing };

// The line for one moment, at most columns - 1 characters so that it never
// wraps: "2/5 song.flac [####......]  40%  0:02 elapsed, 0:03 left", with
// fewer words, a shorter bar and a shortened name as the width shrinks.
// Reading and writing show the phase and the time so far instead of a bar.
// With bytes (0 or more), the bytes written so far follow the percentage:
// "40%  12 MB".
std::string ProgressLine(const std::string& label, TProgressPhase phase, int32_t done, int32_t total,
                         int32_t elapsedMs, int columns, int64_t bytes = -1);

class TProgressBar {
 public:
  // Shown only when standard error is a terminal; then a thread of its own
  // redraws it ten times a second, also while a file is read.
  TProgressBar();
  ~TProgressBar();
  TProgressBar(const TProgressBar&) = delete;
  TProgressBar& operator=(const TProgressBar&) = delete;

  // A new file: its label, the reading phase, and the clock from zero.
  void Begin(const std::string& label);
  void Stretching(int32_t total);
  void Progress(int32_t done);
  // The bytes written so far, shown beside the bar.
  void Bytes(int64_t bytes);
  void Writing();
  // Draws the last state and ends the line (nothing when not shown).
  void End();

 private:
  void Loop();
  void Draw();

  bool shown_ = false;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool lineOpen_ = false;
  std::string label_;
  TProgressPhase phase_ = TProgressPhase::Reading;
  int32_t done_ = 0;
  int32_t total_ = 0;
  int64_t bytes_ = -1;
  int32_t start_ = 0;
  std::thread thread_;
};
