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
// "40%  12 MB". The time left is leftMs (kNoTimeLeft: "--:--"), or by
// default the part done over the time elapsed.
inline constexpr int32_t kNoTimeLeft = -1;
inline constexpr int32_t kTimeLeftFromRate = -2;
std::string ProgressLine(const std::string& label, TProgressPhase phase, int32_t done, int32_t total,
                         int32_t elapsedMs, int columns, int64_t bytes = -1, int32_t leftMs = kTimeLeftFromRate);

// The time a stretch has left, as the bar shows it. The clock starts when
// the first job ends, so that neither reading the source nor the first
// job's set-up count as work; nothing is said until the rate rests on a
// few seconds of jobs or on a quarter of them, and from then on the
// estimate counts down and follows each new rate smoothly, so that jobs
// ending in bursts do not make it jump.
class TTimeLeft {
 public:
  // done of total jobs at nowMs (any clock in milliseconds); the time left
  // in milliseconds, or kNoTimeLeft.
  int32_t Update(int32_t done, int32_t total, int32_t nowMs);

  static constexpr int32_t kRestMs = 3000;     // this long after the first job ended,
  static constexpr int32_t kRestPart = 4;      // or a quarter of the jobs ended since
  static constexpr double kSmoothingMs = 3000;  // how slowly it follows a new rate

 private:
  bool started_ = false;
  int32_t startMs_ = 0;
  int32_t startDone_ = 0;
  bool shown_ = false;
  double leftMs_ = 0.0;
  int32_t lastMs_ = 0;
};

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
  TTimeLeft left_;
  std::thread thread_;
};

// How far a piece of work is, for the window's bottom line: "42%, 0:12
// left" (the time left at the pace so far), "0%" before anything is done.
std::string ProgressText(int64_t done, int64_t total, int64_t elapsedMs);
