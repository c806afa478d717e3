/*
 * Turns job counts and a millisecond clock into progress text, drawn over one terminal line from
 * two sides: the calls that report a change and a background thread that wakes about every 100 ms.
 * Both reach Draw with lock_ held; it asks TTimeLeft for an estimate, has ProgressLine fit the
 * text to the width and writes the result. For each file Begin comes first, since it sets the
 * label and clock, and Stretching must precede Progress, since it sets the total. End empties the
 * label, which keeps the thread quiet until the next Begin. ProgressText shares none of this
 * state.
 */
#include "app/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/system/system.h"
#include "platform/system/terminal.h"

namespace {

std::string Clock(int32_t ms) {
  // Whole seconds, rounded down; minutes run on past an hour, so 3725000 ms gives "62:05".
  const int32_t s = ms / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
  return text;
}

// A terminal that does not say its width is taken as the usual 80 columns.
constexpr int kDefaultColumns = 80;
constexpr int kLongestBar = 40;
constexpr int kShortestBar = 8;

// The name cut to `room` characters, its end kept ("...g.flac").
std::string Shortened(const std::string& label, size_t room) {
  if (label.size() <= room) return label;
  if (room <= 3) return label.substr(0, room);
  return "..." + label.substr(label.size() - (room - 3));
}

}  // namespace

int32_t TTimeLeft::Update(int32_t done, int32_t total, int32_t nowMs) {
  if (total <= 0 || done >= total) return 0;
  if (done <= 0) return kNoTimeLeft;
  if (!started_) {
    started_ = true;
    startMs_ = lastMs_ = nowMs;
    startDone_ = done;
    return kNoTimeLeft;
  }
  const int32_t spent = nowMs - startMs_;
  const int32_t ended = done - startDone_;
  // Capped before the cast, as a very slow rate could give a value beyond int32_t.
  const auto shown = [this] { return static_cast<int32_t>(std::min(leftMs_, 1e9)); };
  // Either one at zero would leave no usable rate to divide by, so the last estimate stands.
  if (spent <= 0 || ended <= 0) return shown_ ? shown() : kNoTimeLeft;
  const double rate = static_cast<double>(ended) / spent;
  const double now = (total - done) / rate;
  if (!shown_) {
    // Silent only while both tests hold. With 41 jobs and the clock started at 1 done, 10 more
    // jobs are enough (10 * 4 = 40), even before 3 seconds are up.
    if (spent < kRestMs && ended * kRestPart < total - startDone_) return kNoTimeLeft;
    shown_ = true;
    leftMs_ = now;
  } else {
    const double step = std::max(0, nowMs - lastMs_);
    // First the time since the last call is taken off, then the rest moves towards the new
    // estimate by a share that grows with the step: about 3% after 100 ms, 63% after 3000 ms. The
    // share depends on time, so extra redraws do not speed it up.
    leftMs_ = std::max(0.0, leftMs_ - step);
    leftMs_ += (now - leftMs_) * (1.0 - std::exp(-step / kSmoothingMs));
  }
  lastMs_ = nowMs;
  return shown();
}

std::string ProgressLine(const std::string& label, TProgressPhase phase, int32_t done, int32_t total,
                         int32_t elapsedMs, int columns, int64_t bytes, int32_t leftMs) {
  if (columns <= 0) columns = kDefaultColumns;
  // The last column stays empty: some terminals wrap as soon as it is written.
  const size_t room = static_cast<size_t>(columns > 1 ? columns - 1 : 0);
  const std::string elapsed = Clock(elapsedMs);
  std::vector<std::string> tails;
  bool withBar = false;
  if (phase == TProgressPhase::Stretching) {
    withBar = true;
    const double part = total > 0 ? static_cast<double>(done) / total : 1.0;
    std::string left = "--:--";
    if (leftMs >= 0) {
      left = Clock(leftMs);
    } else if (leftMs == kTimeLeftFromRate && done > 0) {
      // done > 0 keeps part above zero for the division. One job of 4 after 2000 ms gives 2000 *
      // 0.75 / 0.25 = 6000 ms, "0:06".
      left = Clock(static_cast<int32_t>(elapsedMs * (1.0 - part) / part));
    }
    char percent[48];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(part * 100.0));
    if (bytes >= 0) {
      const size_t used = std::strlen(percent);
      if (bytes >= 1000000000) {
        std::snprintf(percent + used, sizeof percent - used, "  %.1f GB", static_cast<double>(bytes) / 1e9);
      } else {
        std::snprintf(percent + used, sizeof percent - used, "  %lld MB", static_cast<long long>(bytes / 1000000));
      }
    }
    // Longest first: the loop below takes the first that fits, and the last one is the fallback.
    tails = {std::string(percent) + "  " + elapsed + " elapsed, " + left + " left",
             std::string(percent) + " " + left + " left", std::string(percent)};
  } else {
    const std::string word = phase == TProgressPhase::Reading ? "reading" : "writing";
    tails = {word + "  " + elapsed + " elapsed", word + " " + elapsed, word};
  }
  const auto barOf = [&](int width) {
    const double part = total > 0 ? static_cast<double>(done) / total : 1.0;
    // Clamped because a done beyond total would make width - filled negative, a huge count once
    // cast to size_t.
    const int filled = std::clamp(static_cast<int>(part * width), 0, width);
    std::string bar;
    bar.reserve(static_cast<size_t>(width) + 3);
    bar += '[';
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    bar += "] ";
    return bar;
  };
  // The most that fits: the whole name first, then a bar as wide as the room
  // left, then fewer words; the name is shortened last.
  for (const std::string& tail : tails) {
    const size_t fixed = label.size() + 1 + tail.size();
    if (!withBar) {
      if (fixed <= room) return label + " " + tail;
      continue;
    }
    // "[" + bar + "] "
    if (fixed + 3 + kShortestBar <= room) {
      // The test above keeps this unsigned subtraction from wrapping. At 80 columns room is 79; a
      // 13-character label and a 29-character tail make fixed 43, so the bar gets 33.
      const int width = static_cast<int>(std::min<size_t>(kLongestBar, room - fixed - 3));
      return label + " " + barOf(width) + tail;
    }
  }
  const std::string& tail = tails.back();
  // A shortened name before no bar at all, while a few of its letters fit.
  constexpr size_t kShortestName = 8;
  const size_t barRoom = 3 + kShortestBar + tail.size() + 1;
  if (withBar && barRoom + kShortestName <= room) {
    return Shortened(label, room - barRoom) + " " + barOf(kShortestBar) + tail;
  }
  // Needs room for at least one character of the name and the space; below that only the tail is
  // left, cut to fit.
  if (tail.size() + 2 <= room) return Shortened(label, room - tail.size() - 1) + " " + tail;
  return tail.substr(0, room);
}

TProgressBar::TProgressBar() : shown_(StderrIsTerminal()) {
  if (!shown_) return;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    // No thread to redraw it (a process limit): the render goes on without.
    shown_ = false;
  }
}

TProgressBar::~TProgressBar() {
  if (!shown_) return;
  {
    // Released before the join: Loop needs the lock to leave its wait, so holding it here would
    // deadlock.
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (lineOpen_) WriteToTerminal("\n");
}

void TProgressBar::Begin(const std::string& label) {
  if (!shown_) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A name's control characters would move the cursor or break the line.
    label_ = TerminalSafe(label);
    phase_ = TProgressPhase::Reading;
    done_ = total_ = 0;
    bytes_ = -1;
    start_ = Millisecs();
    Draw();
  }
}

void TProgressBar::Stretching(int32_t total) {
  if (!shown_) return;
  std::lock_guard<std::mutex> hold(lock_);
  phase_ = TProgressPhase::Stretching;
  total_ = total;
  done_ = 0;
  // A fresh estimate, so that the previous file's rate and clock do not carry over.
  left_ = TTimeLeft();
}

void TProgressBar::Progress(int32_t done) {
  if (!shown_) return;
  std::lock_guard<std::mutex> hold(lock_);
  // Compared before done_ is overwritten, so only the call that reaches the total draws; the
  // others leave it to the thread.
  const bool finished = done >= total_ && done_ < total_;
  done_ = done;
  // The full bar is seen even when the stretch is over within a redraw.
  if (finished) Draw();
}

void TProgressBar::Bytes(int64_t bytes) {
  if (!shown_) return;
  std::lock_guard<std::mutex> hold(lock_);
  bytes_ = bytes;
}

void TProgressBar::Writing() {
  if (!shown_) return;
  std::lock_guard<std::mutex> hold(lock_);
  phase_ = TProgressPhase::Writing;
  Draw();
}

void TProgressBar::End() {
  if (!shown_) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (!lineOpen_) return;
  Draw();
  WriteToTerminal("\n");
  // Keeps the destructor from ending the line a second time.
  lineOpen_ = false;
  // Nothing more until the next file begins.
  label_.clear();
}

void TProgressBar::Draw() {
  // Called with lock_ held. Drawn over the old line: spaces clear its end.
  const int columns = StderrColumns();
  const int32_t now = Millisecs();
  // Update moves its own state on, so it is asked once per drawing and only while stretching.
  const int32_t left = phase_ == TProgressPhase::Stretching ? left_.Update(done_, total_, now) : kNoTimeLeft;
  std::string line = ProgressLine(label_, phase_, done_, total_, now - start_, columns, bytes_, left);
  const size_t room = static_cast<size_t>((columns > 0 ? columns : 80) - 1);
  if (line.size() < room) line.append(room - line.size(), ' ');
  WriteToTerminal("\r" + line);
  lineOpen_ = true;
}

void TProgressBar::Loop() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_) {
    // The wait gives up the lock, which lets the reporting calls in between redraws.
    wake_.wait_for(hold, std::chrono::milliseconds(100));
    if (!stop_ && !label_.empty()) Draw();
  }
}

std::string ProgressText(int64_t done, int64_t total, int64_t elapsedMs) {
  if (total <= 0) return "100%";
  done = std::clamp<int64_t>(done, 0, total);
  std::string text = std::to_string(done * 100 / total) + "%";
  if (done == 0 || done == total || elapsedMs <= 0) return text;
  const double leftSeconds = static_cast<double>(elapsedMs) / 1000.0 * static_cast<double>(total - done) /
                             static_cast<double>(done);
  // Capped at 99:59:59 and rounded to the nearest second: 42 of 100 after 8700 ms leaves 8.7 * 58
  // / 42, about 12.01, shown as "42%, 0:12 left".
  const int64_t seconds = static_cast<int64_t>(std::min(leftSeconds, 359999.0) + 0.5);
  char left[32];
  if (seconds >= 3600) {
    std::snprintf(left, sizeof left, ", %lld:%02lld:%02lld left", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(left, sizeof left, ", %lld:%02lld left", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text + left;
}
