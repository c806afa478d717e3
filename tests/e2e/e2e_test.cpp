// The program as a user meets it, on private X servers: the window, what it
// shows, the keys, the sound it plays, standard output, the exit status, the
// message when the sound cannot be loaded (on a server with core fonts and
// on one without), the libraries it maps, a display that goes away, and a
// long source.
//
// E2E_KEEP=DIR keeps screenshots of the finished window, the busy window and
// the message boxes in DIR. On a failure, screenshots of every window titled
// like the program go to E2E_FAILURE_DIR when it is set.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "checks.h"
#include "fixtures/wav_bytes.h"
#include "harness.h"

namespace e2e {
namespace {

constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xFFFFFF;

// The in-window message box's colours: a grey face, a dark blue caption bar
// with white text, black text and a yellow warning sign.
constexpr uint32_t kBoxFace = 0xD4D0C8;
constexpr uint32_t kBoxCaption = 0x0A246A;
constexpr uint32_t kWarningYellow = 0xFFCC00;

std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (size_t n = 0; n < lines && at > 0; ++n) {
    const size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at == 0 ? 0 : at + 1);
}

std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("Xvfb")) MissingTool("Xvfb (package xvfb)");
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::cout << "--- diagnostics" << std::endl;
    for (const auto& run : runs_) {
      std::cout << "-- " << run->dir() << std::endl;
      std::cout << "stderr (last lines):\n" << Tail(run->Stderr(), 20) << std::endl;
      std::cout << "stdout (last lines):\n" << Tail(run->Stdout(), 5) << std::endl;
    }
    if (x_ && x_->up()) {
      const char* dir = std::getenv("E2E_FAILURE_DIR");
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      int n = 0;
      for (const auto& t : x_->TitledWindows()) {
        std::cout << "window " << t.id << " \"" << t.title << "\" " << t.w << "x" << t.h << " at (" << t.x << ", "
                  << t.y << ")" << (t.viewable ? "" : " (not viewable)") << std::endl;
        if (dir != nullptr && *dir != '\0' && t.viewable) {
          SaveShot(x_->Grab(t.id, t.w, t.h), std::filesystem::path(dir) / (std::string(info->test_suite_name()) +
                                                                           "." + info->name() + "-" +
                                                                           std::to_string(n++) + ".png"));
        }
      }
    } else if (x_) {
      std::cout << "Xvfb log:\n" << Tail(x_->log(), 20) << std::endl;
    }
  }

  // The test set-up installs every tool, so in CI a missing one is a failure.
  void MissingTool(const std::string& what) {
    if (std::getenv("CI") != nullptr) {
      GTEST_FAIL() << "missing " << what;
    } else {
      GTEST_SKIP() << "missing " << what;
    }
  }

  void StartX(std::vector<std::string> extraArgs = {}) {
    x_ = std::make_unique<XServer>(scratch_.path(), std::move(extraArgs));
    ASSERT_TRUE(x_->up()) << "Xvfb did not start:\n" << x_->log();
  }

  // Core fonts of the kind SDL's X11 message box asks for.
  int CoreFonts() const {
    return x_->CoreFonts("-*-*-medium-r-normal--*-120-*-*-*-*-*-*");
  }

  ProgramRun& NewRun(const std::string& name) {
    runs_.push_back(std::make_unique<ProgramRun>(scratch_.path() / name));
    return *runs_.back();
  }

  // The 800x600 window of the latest run, viewable (not one a run that has
  // just ended may still have on the server); fails the test after `seconds`.
  std::optional<TopWindow> WaitWindow(double seconds) {
    std::optional<TopWindow> win;
    const long pid = runs_.empty() ? 0 : runs_.back()->pid();
    if (!Poll(seconds, [&] { return (win = x_->MainWindow(pid)).has_value(); })) {
      ADD_FAILURE() << "no viewable 800x600 window titled \"" << kTitle << "\" after " << seconds << " s";
      return std::nullopt;
    }
    Log("window " + std::to_string(win->id) + " is up");
    return win;
  }

  Shot Screenshot(const TopWindow& win) const { return x_->Grab(win.id, win.w, win.h); }

  void Keep(const Shot& shot, const std::string& name) const {
    const char* dir = std::getenv("E2E_KEEP");
    if (dir != nullptr && *dir != '\0') SaveShot(shot, std::filesystem::path(dir) / (name + ".png"));
  }

  // Waits for the first frame: the status line shows either text.
  std::optional<Shot> WaitFirstFrame(const TopWindow& win, double seconds, double interval = 0.1) {
    Shot shot;
    if (!Poll(seconds, [&] { return StatusOf(shot = Screenshot(win)) != "none"; }, interval)) return std::nullopt;
    return shot;
  }

  std::optional<Shot> WaitStatus(const TopWindow& win, const std::string& state, double seconds) {
    Shot shot;
    if (!Poll(seconds, [&] { return StatusOf(shot = Screenshot(win)) == state; })) return std::nullopt;
    return shot;
  }

  // CheckShot, and the screenshot kept in E2E_FAILURE_DIR when it fails.
  void LookAt(const Shot& shot, int64_t frames, const std::string& state) {
    const bool failedBefore = HasFailure();
    CheckShot(shot, frames, state);
    const char* dir = std::getenv("E2E_FAILURE_DIR");
    if (!failedBefore && HasFailure() && dir != nullptr && *dir != '\0') {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      SaveShot(shot, std::filesystem::path(dir) /
                         (std::string(info->test_suite_name()) + "." + info->name() + "-" + state + ".png"));
    }
  }

  ScratchDir scratch_;
  std::unique_ptr<XServer> x_;
  std::vector<std::unique_ptr<ProgramRun>> runs_;
};

// ------------------------------------------------------------------ the window at work

struct WindowCase {
  int64_t frames;
  int rate, channels, bits;
  bool key1Twice;  // two presses a few frames apart: the playbacks overlap and mix
  const char* keepName;
};

class Window : public E2E {
 protected:
  // Size, place and caption; the status line and what the window shows once
  // the work is done; a window manager's close request; keys 1 and 2
  // (captured by SDL's disk audio driver); Escape, the exit status and the
  // lines on standard output.
  void Run(const WindowCase& c) {
    const TestSound sound = MakeSound(c.frames, c.rate, c.channels, c.bits);
    const int64_t jobs = JobsFor(c.frames);
    const int64_t outLen = 4 * c.frames + 1;
    const int64_t stride = kDeviceRate / c.rate;
    ProgramRun& run = NewRun("run");
    WriteFile(run.dir() / "dhm.wav", WavFile(sound));
    Log(std::to_string(c.frames) + " frames at " + std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) +
        " channel(s), " + std::to_string(c.bits) + "-bit -> " + std::to_string(jobs) + " jobs");
    StartX();
    run.Start(x_->name());
    const auto win = WaitWindow(30);
    ASSERT_TRUE(win);

    // 800x600 client area, centred, fixed size, caption.
    const int wantX = kScreenW / 2 - kWidth / 2, wantY = kScreenH / 2 - kHeight / 2;
    Log("window at (" + std::to_string(win->x) + ", " + std::to_string(win->y) + "), " + std::to_string(win->w) +
        "x" + std::to_string(win->h));
    EXPECT_EQ(win->w, 800);
    EXPECT_EQ(win->h, 600);
    EXPECT_EQ(win->x, wantX) << "not centred on the " << kScreenW << "x" << kScreenH << " screen";
    EXPECT_EQ(win->y, wantY) << "not centred on the " << kScreenW << "x" << kScreenH << " screen";
    std::string hints;
    EXPECT_TRUE(x_->FixedSize(win->id, 800, 600, &hints)) << "window is resizable (size hints: " << hints << ")";
    EXPECT_EQ(x_->WmName(win->id), kTitle) << "caption (WM_NAME)";

    // Every job starts, then the status line turns to the instructions.
    // (Before a worker has taken the first job the loop already counts as
    // idle, so the instructions alone do not mean the work is done.)
    bool seenBusy = false;
    Shot finished;
    const bool idle = Poll(120, [&] {
      finished = Screenshot(*win);
      const std::string state = StatusOf(finished);
      if (state == "busy") seenBusy = true;
      return state == "idle" && static_cast<int64_t>(run.HereLines()) >= jobs;
    });
    ASSERT_TRUE(idle) << "status line never showed the instructions after all " << jobs << " jobs started ("
                      << run.HereLines() << " started)";
    Log(std::string("idle: all jobs done (\"Working, wait....\" seen: ") + (seenBusy ? "yes" : "no") + ")");
    ASSERT_TRUE(run.Running()) << "program ended on its own";
    // That frame may have drawn the waveforms just before the last job added
    // its part: the window is looked at once two shots a few frames apart
    // agree and both show the instructions.
    const bool settled = Poll(10, [&] {
      Sleep(0.25);
      const Shot again = Screenshot(*win);
      const bool same = again.px == finished.px && StatusOf(again) == "idle";
      finished = again;
      return same;
    }, 0.0);
    EXPECT_TRUE(settled) << "the finished window keeps changing";
    Keep(finished, c.keepName);
    {
      SCOPED_TRACE("finished window");
      LookAt(finished, c.frames, "idle");
    }

    // A window manager's close request (close button, Alt+F4) is ignored.
    x_->CloseRequest(win->id);
    Sleep(0.5);
    ASSERT_TRUE(run.Running() && x_->MainWindow()) << "the close request ended the program or closed its window";
    Log("close request ignored");

    // Key 1, then key 2 once the source is over. SDL opens the disk device at
    // the first sound, so the capture starts with key 1. In the 44100 Hz
    // case key 1 is pressed twice, a few frames apart: the two playbacks
    // overlap and mix. A new voice joins at the device's next buffer (8192
    // frames, 186 ms), so the second press comes 0.1 s after the first: some
    // frames later, and far enough inside the 0.5 s source that a busy
    // machine delaying it by a buffer or two still gives an overlap.
    x_->Focus(win->id);
    x_->Key("1");
    const bool twice = c.key1Twice;
    int64_t key1Len = stride * c.frames;
    if (twice) {
      Sleep(0.1);
      x_->Key("1");
      key1Len = 2 * c.frames;  // the second press lands well within the first playback
    }
    ASSERT_TRUE(Poll(30, [&] { return static_cast<int64_t>(run.CapturedSamples()) >= key1Len + 8820; }))
        << "key 1: capture stays at " << run.CapturedSamples() << " samples";
    const size_t key2From = run.CapturedSamples();
    x_->Key("2");
    EXPECT_TRUE(Poll(60, [&] { return static_cast<int64_t>(run.CapturedSamples()) >= int64_t(key2From) + stride * outLen + 8820; }))
        << "key 2: capture stays at " << run.CapturedSamples() << " samples";

    // Escape ends the program with status 0.
    x_->Key("Escape");
    const auto status = run.WaitExit(10);
    ASSERT_TRUE(status) << "program still running 10 s after Escape";
    Log(DescribeStatus(*status));
    EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
    EXPECT_FALSE(Contains(run.Stderr(), "Cant load audio")) << "the sound did not load";
    {
      SCOPED_TRACE("standard output");
      CheckStdout(run.Stdout(), c.frames, false);
    }
    {
      SCOPED_TRACE("played sound");
      CheckAudio(ReadCapture(run.audioFile()), sound, key2From, twice);
    }
  }
};

// 0.5 s, 44100 Hz, 16-bit mono: 36 jobs.
TEST_F(Window, mono16) { Run({22050, 44100, 1, 16, true, "e2e-window"}); }
// 0.5 s, 22050 Hz, 8-bit stereo: 14 jobs; keys 1 and 2 both at the file's rate.
TEST_F(Window, stereo8_22050hz) { Run({11025, 22050, 2, 8, false, "e2e-window-stereo8"}); }
// 4000 samples: no job at all.
TEST_F(Window, short_no_jobs) { Run({4000, 44100, 1, 16, false, "e2e-window-short"}); }

// Escape while the workers are busy: the status line reads "Working,
// wait....", a press of key 2 plays nothing, and Escape ends the program at
// once with status 0, dropping the jobs not yet run.
TEST_F(Window, escape_while_busy) {
  // 8 s of sound: 682 jobs, seconds of work for the four workers even with a
  // fast kernel on more cores.
  const int64_t frames = 352800;
  const int64_t jobs = JobsFor(frames);
  ProgramRun& run = NewRun("run");
  WriteFile(run.dir() / "dhm.wav", WavFile(MakeSound(frames)));
  StartX();
  run.Start(x_->name());
  const auto win = WaitWindow(30);
  ASSERT_TRUE(win);
  const auto busy = WaitStatus(*win, "busy", 30);
  ASSERT_TRUE(busy) << "status line never read \"Working, wait....\" (" << run.HereLines() << " of " << jobs
                    << " jobs started)";

  // Key 2 while busy: consumed, nothing plays (SDL's disk device would open
  // at the first sound and create the capture file). The screenshot after it
  // shows that the press was handled while the workers were still busy.
  x_->Focus(win->id);
  x_->Key("2");
  Sleep(0.5);
  EXPECT_EQ(StatusOf(Screenshot(*win)), "busy") << "work ended before the test could press Escape; use a longer sound";
  EXPECT_FALSE(std::filesystem::exists(run.audioFile())) << "key 2 while busy started a sound";

  const size_t before = run.HereLines();
  const auto t0 = Clock::now();
  x_->Key("Escape");
  const auto status = run.WaitExit(5);
  ASSERT_TRUE(status) << "program still running 5 s after Escape (" << run.HereLines() << " of " << jobs
                      << " jobs started)";
  const size_t after = run.HereLines();
  Log(DescribeStatus(*status) + " " + std::to_string(int(SecondsSince(t0) * 1000)) + " ms after Escape; " +
      std::to_string(before) + " jobs started before it, " + std::to_string(after) + " in all, of " +
      std::to_string(jobs));
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
  Keep(*busy, "e2e-busy");
  {
    SCOPED_TRACE("busy window");
    LookAt(*busy, frames, "busy");
  }
  EXPECT_LT(static_cast<int64_t>(after), jobs) << "all jobs ran although Escape came while they were running";
  {
    SCOPED_TRACE("standard output");
    CheckStdout(run.Stdout(), frames, true);
  }
}

// ------------------------------------------------------------------ no usable sound

// A missing or unusable "dhm.wav": the 800x600 window opens, the reason
// "Cant load audio" goes to standard error, a modal message with the
// program's caption shows until it is dismissed, no job is made, and the
// program then ends with status 0.
struct BadSound {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;  // writes dhm.wav (or not)
};

std::vector<BadSound> BadSounds() {
  return {
      {"missing", [](const std::filesystem::path&) {}},
      // A RIFF WAVE header that stops inside the "fmt " chunk.
      {"truncated",
       [](const std::filesystem::path& p) {
         WriteFile(p, {'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 0x10, 0, 0, 0, 1, 0});
       }},
      // Well-formed, but 32-bit float samples, which no loader takes.
      {"float",
       [](const std::filesystem::path& p) {
         WavSpec spec;
         spec.tag = 3;
         spec.bits = 32;
         spec.data = MakeSound(8000).data;
         WriteFile(p, WavBytes(spec));
       }},
  };
}

class MissingSound : public E2E {
 protected:
  // Common to both kinds of box, once the program has ended.
  void CheckEnd(ProgramRun& run, const std::optional<int>& status, const std::string& name) {
    ASSERT_TRUE(status) << name << ": program still running after the message was dismissed";
    Log(name + ": " + DescribeStatus(*status));
    EXPECT_TRUE(ExitedWithZero(*status)) << name << ": " << DescribeStatus(*status);
    EXPECT_TRUE(Contains(run.Stderr(), "Cant load audio")) << name << ": no \"Cant load audio\" on standard error";
    EXPECT_FALSE(Contains(run.Stdout(), "task::new")) << name << ": jobs were made";
    // The server closes a client's windows as it takes in the closed connection.
    EXPECT_TRUE(Poll(2, [&] { return x_->TitledWindows().empty(); }))
        << name << ": a window is still open after the program ended";
  }
};

// A server with the core fonts SDL's own message box needs: the system's box
// appears, a separate window owned by the program's window and modal.
TEST_F(MissingSound, native_box_with_core_fonts) {
  StartX();
  if (CoreFonts() == 0) {
    MissingTool("core X fonts (package xfonts-base) on Xvfb's default font path");
    return;
  }
  for (const BadSound& bad : BadSounds()) {
    SCOPED_TRACE(bad.name);
    Log(std::string("case ") + bad.name);
    ProgramRun& run = NewRun(bad.name);
    bad.make(run.dir() / "dhm.wav");
    run.Start(x_->name());
    std::optional<TopWindow> box;
    const bool up = Poll(30, [&] {
      for (const auto& t : x_->TitledWindows()) {
        if (!(t.w == kWidth && t.h == kHeight) && t.viewable) box = t;
      }
      return box.has_value();
    });
    ASSERT_TRUE(up) << bad.name << ": no message box titled \"" << kTitle << "\" after 30 s";
    Log("message box " + std::to_string(box->id) + ": " + std::to_string(box->w) + "x" + std::to_string(box->h) +
        " at (" + std::to_string(box->x) + ", " + std::to_string(box->y) + ")");
    const auto main = x_->MainWindow();
    ASSERT_TRUE(main) << "the 800x600 window is not open under the message box";
    // Owned by the program's window and modal.
    EXPECT_EQ(x_->TransientFor(box->id), main->id) << "message box does not belong to the program's window";
    const auto state = x_->NetWmState(box->id);
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_MODAL"), state.end()) << "message box is not modal";
    EXPECT_TRUE(Contains(run.Stderr(), "Cant load audio")) << "no \"Cant load audio\" on standard error";
    // The system's box, not the one drawn in the program's window.
    Sleep(0.3);
    const Shot beneath = Screenshot(*main);
    EXPECT_TRUE(FindText(beneath, kTitle, kWhite, kBoxCaption).empty()) << "the window draws a message box too";
    EXPECT_TRUE(run.Running()) << "program did not wait for the message box";
    if (std::string(bad.name) == "missing") Keep(x_->Grab(box->id, box->w, box->h), "e2e-message");

    // Nothing gives the box the focus without a window manager.
    x_->Focus(box->id);
    x_->Key("Return");
    auto status = run.WaitExit(5);
    if (!status) {
      Log("Return did not dismiss the box; clicking its button");
      x_->Click(box->id, box->w / 2, box->h - 28);
      status = run.WaitExit(5);
    }
    CheckEnd(run, status, bad.name);
  }
}

// A server without core fonts, where SDL's box cannot be made: the message
// is drawn in the program's own window, over the frame, with the caption, a
// warning sign, the text and an OK button.
TEST_F(MissingSound, in_window_box_without_core_fonts) {
  StartX({"-fp", "built-ins"});
  ASSERT_EQ(CoreFonts(), 0) << "the server has the fonts SDL's message box uses";
  // Each sound once, and every way to dismiss the box: the keys that do it
  // and a click on OK.
  const auto bads = BadSounds();
  const std::vector<std::pair<size_t, const char*>> cases = {
      {0, "Return"}, {1, "click"}, {2, "KP_Enter"}, {0, "space"}, {0, "Escape"}};
  for (size_t k = 0; k < cases.size(); ++k) {
    const BadSound& bad = bads[cases[k].first];
    const std::string how = cases[k].second;
    SCOPED_TRACE(std::string(bad.name) + ", " + how);
    Log(std::string("case ") + bad.name + ", dismissed with " + how);
    ProgramRun& run = NewRun(std::to_string(k) + "-" + bad.name);
    bad.make(run.dir() / "dhm.wav");
    run.Start(x_->name());
    const auto win = WaitWindow(30);
    ASSERT_TRUE(win);
    // The caption, white on the caption bar, appears in the window.
    Shot shot;
    std::vector<TextSpot> caption;
    ASSERT_TRUE(Poll(30, [&] {
      shot = Screenshot(*win);
      caption = FindText(shot, kTitle, kWhite, kBoxCaption);
      return !caption.empty();
    })) << "no message box with the caption \"" << kTitle << "\" in the window after 30 s";
    ASSERT_EQ(caption.size(), 1u);
    EXPECT_TRUE(Contains(run.Stderr(), "Cant load audio")) << "no \"Cant load audio\" on standard error";
    for (const auto& t : x_->TitledWindows()) {
      EXPECT_EQ(t.id, win->id) << "another window titled \"" << kTitle << "\": " << t.w << "x" << t.h;
    }

    // The box: drawn over the black frame, centred in it.
    int left = kWidth, right = -1, top = kHeight, bottom = -1;
    for (int y = 0; y < shot.h; ++y) {
      for (int x = 0; x < shot.w; ++x) {
        if (shot.at(x, y) == kBlack) continue;
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    const int boxW = right - left + 1, boxH = bottom - top + 1;
    Log("box at (" + std::to_string(left) + ", " + std::to_string(top) + "), " + std::to_string(boxW) + "x" +
        std::to_string(boxH));
    EXPECT_NEAR(left + right, kWidth - 1, 2) << "box is not centred across the window";
    EXPECT_NEAR(top + bottom, kHeight - 1, 2) << "box is not centred down the window";
    EXPECT_TRUE(boxW >= 200 && boxW <= kWidth && boxH >= 80 && boxH <= kHeight) << "box is " << boxW << "x" << boxH;
    int64_t face = 0;
    for (int y = top; y <= bottom; ++y) {
      for (int x = left; x <= right; ++x) face += shot.at(x, y) == kBoxFace;
    }
    EXPECT_GT(face, int64_t(boxW) * boxH / 3) << "box face is not mostly grey";

    // Caption bar: its colour along the top of the box, the caption on it.
    const TextSpot cap = caption[0];
    EXPECT_TRUE(cap.y > top && cap.y < top + 24) << "caption is not at the top of the box";
    int barRow = 0;
    for (int x = left; x <= right; ++x) barRow += shot.at(x, cap.y - 1) == kBoxCaption;
    EXPECT_GT(barRow, boxW * 9 / 10) << "no caption bar across the box";

    // The text, black on the face, below the caption; the warning sign left of it.
    const auto text = FindText(shot, "Cant load audio", kBlack, kBoxFace, left, cap.y + 16, right, bottom);
    ASSERT_EQ(text.size(), 1u) << "the text \"Cant load audio\" is not in the box";
    int signL = kWidth, signR = -1, signT = kHeight, signB = -1, yellow = 0;
    for (int y = top; y <= bottom; ++y) {
      for (int x = left; x <= right; ++x) {
        if (shot.at(x, y) != kWarningYellow) continue;
        ++yellow;
        signL = std::min(signL, x), signR = std::max(signR, x), signT = std::min(signT, y), signB = std::max(signB, y);
      }
    }
    EXPECT_GE(yellow, 150) << "no warning sign";
    EXPECT_LT(signR, text[0].x) << "the warning sign is not left of the text";
    EXPECT_TRUE(signT < text[0].y + 16 && signB > text[0].y) << "the warning sign is not beside the text";
    EXPECT_GT(FindText(shot, "!", kBlack, std::nullopt, signL, signT, signR, signB).size(), 0u)
        << "no exclamation mark in the warning sign";

    // The OK button below the text: its label on the face, inside a black edge.
    const auto ok = FindText(shot, "OK", kBlack, kBoxFace, left, text[0].y + 16, right, bottom);
    ASSERT_EQ(ok.size(), 1u) << "no OK button under the text";
    int edgeL = ok[0].x - 1, edgeR = ok[0].x + 16;
    while (edgeL > left && shot.at(edgeL, ok[0].y + 8) != kBlack) --edgeL;
    while (edgeR < right && shot.at(edgeR, ok[0].y + 8) != kBlack) ++edgeR;
    EXPECT_TRUE(edgeL > left && edgeR < right && edgeR - edgeL >= 40) << "the OK label has no button around it";
    EXPECT_NEAR(edgeL + edgeR, left + right, 2) << "the OK button is not centred";
    if (k == 0) Keep(shot, "e2e-message-in-window");

    // Modal: it keeps the program waiting and a close request changes nothing.
    x_->CloseRequest(win->id);
    Sleep(0.5);
    ASSERT_TRUE(run.Running()) << "program did not wait for the message, or a close request ended it";
    EXPECT_EQ(FindText(Screenshot(*win), kTitle, kWhite, kBoxCaption).size(), 1u) << "the box went away";

    if (k == 0) {
      // Other keys leave it up.
      x_->Focus(win->id);
      x_->Key("1");
      Sleep(0.3);
      ASSERT_TRUE(run.Running()) << "key 1 dismissed the message";
    }
    if (how == "click") {
      x_->Click(win->id, ok[0].x + 8, ok[0].y + 8);
    } else {
      x_->Focus(win->id);
      x_->Key(how.c_str());
    }
    CheckEnd(run, run.WaitExit(5), bad.name);
  }
}

// No display at all: nothing to show the message on, so the reason goes to
// standard error and the program ends at once with status 0.
class NoDisplay : public E2E {
 protected:
  void SetUp() override {}  // needs no X server
};

TEST_F(NoDisplay, missing_sound_ends_at_once) {
  ProgramRun& run = NewRun("run");
  run.Start("");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status) << "program still running 10 s after its start without a display";
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
  EXPECT_TRUE(Contains(run.Stderr(), "Cant load audio")) << "no \"Cant load audio\" on standard error";
  EXPECT_FALSE(Contains(run.Stdout(), "task::new")) << "jobs were made";
}

// ------------------------------------------------------------------ libraries

// The window is shown without a GL stack: no GL, EGL, GLX, DRI, Gallium or
// LLVM library is mapped once the window shows its frames and a sound plays.
class Program : public E2E {};

TEST_F(Program, maps_no_gl_library) {
  ProgramRun& run = NewRun("run");
  WriteFile(run.dir() / "dhm.wav", WavFile(MakeSound(4000)));
  StartX();
  run.Start(x_->name());
  const auto win = WaitWindow(30);
  ASSERT_TRUE(win);
  ASSERT_TRUE(WaitStatus(*win, "idle", 30)) << "no idle frame";
  x_->Focus(win->id);
  x_->Key("1");
  ASSERT_TRUE(Poll(10, [&] { return run.CapturedSamples() > 0; })) << "key 1 played nothing";
  Sleep(0.3);
  const std::string maps = ReadFile("/proc/" + std::to_string(run.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  const std::regex gl(R"((^|/)(libGL[^/]*|libEGL[^/]*|libGLX[^/]*|libLLVM[^/]*|[^/]*_dri\.so[^/]*|libgallium[^/]*)$)");
  std::set<std::string> found;
  size_t libraries = 0;
  for (const std::string& line : NonEmptyLines(maps)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (Contains(path, ".so")) ++libraries;
    if (std::regex_search(path, gl)) found.insert(path);
  }
  Log(std::to_string(libraries) + " library mappings");
  std::string list;
  for (const auto& f : found) list += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "GL or LLVM libraries mapped:" << list;
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status) << "program still running 10 s after Escape";
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// ------------------------------------------------------------------ the display goes away

// The X server ends under the program: it says so in one line on standard
// error and ends with status 0, without a crash, whether the workers are
// busy or not.
class LostDisplay : public E2E {
 protected:
  void Run(int64_t frames, const std::string& state, int sig) {
    ProgramRun& run = NewRun("run");
    WriteFile(run.dir() / "dhm.wav", WavFile(MakeSound(frames)));
    StartX();
    run.Start(x_->name());
    const auto win = WaitWindow(30);
    ASSERT_TRUE(win);
    ASSERT_TRUE(WaitStatus(*win, state, 30)) << "the status line never showed the " << state << " state";
    if (state == "idle") Sleep(0.3);  // a few idle frames
    Log("ending the X server with signal " + std::to_string(sig));
    x_->Kill(sig);
    const auto status = run.WaitExit(10);
    ASSERT_TRUE(status) << "program still running 10 s after the X server ended";
    Log(DescribeStatus(*status));
    EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
    const auto lines = NonEmptyLines(run.Stderr());
    std::string all;
    for (const auto& l : lines) all += "\n  " + l;
    ASSERT_EQ(lines.size(), 1u) << "standard error:" << all;
    std::string lower = lines[0];
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_TRUE(Contains(lower, "display")) << "the line does not speak of the display: " << lines[0];
    SCOPED_TRACE("standard output");
    CheckStdout(run.Stdout(), frames, state == "busy");
  }
};

// 8 s of sound: still busy for seconds. The server is killed outright.
TEST_F(LostDisplay, while_busy) { Run(352800, "busy", SIGKILL); }
// No jobs: idle from the first frame. The server is asked to stop.
TEST_F(LostDisplay, while_idle) { Run(4000, "idle", SIGTERM); }

// ------------------------------------------------------------------ a long source

// The longest source the program takes, 2^24 frames (about 6 min 20 s): the
// first frame shows both bands across their full extent, and Escape ends the
// program at once at any moment after that frame, without waiting for jobs.
class LongSource : public E2E {};

TEST_F(LongSource, escape_ends_it_at_once) {
  const int64_t frames = int64_t(1) << 24;
  const int64_t jobs = JobsFor(frames);
  const auto t0 = Clock::now();
  const std::vector<uint8_t> wav = WavFile(MakeSound(frames));
  Log("made a " + std::to_string(wav.size() >> 20) + " MiB sound in " + std::to_string(SecondsSince(t0)) + " s");
  StartX();
  // Escape at the first frame seen, and one and three seconds after it.
  bool shotChecked = false;
  for (const double wait : {0.0, 1.0, 3.0}) {
    SCOPED_TRACE("Escape " + std::to_string(wait) + " s after the first frame");
    ProgramRun& run = NewRun("run" + std::to_string(int(wait * 10)));
    WriteFile(run.dir() / "dhm.wav", wav);
    const auto launched = Clock::now();
    run.Start(x_->name());
    const auto win = WaitWindow(30);
    ASSERT_TRUE(win);
    // Focused before the first frame: the focus change comes first in the
    // program's queue, so the key needs no wait of its own.
    x_->Focus(win->id);
    const auto first = WaitFirstFrame(*win, 60, 0.05);
    ASSERT_TRUE(first) << "no frame within 60 s of the window opening";
    Log("first frame " + std::to_string(SecondsSince(launched)) + " s after launch");
    Sleep(wait);
    const auto pressed = Clock::now();
    x_->Key("Escape");
    const auto status = run.WaitExit(10);
    const double took = SecondsSince(pressed);
    ASSERT_TRUE(status) << "program still running 10 s after Escape";
    Log(DescribeStatus(*status) + " " + std::to_string(int(took * 1000)) + " ms after Escape");
    EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
    // How quickly it ends is measured by tools/time_long_sources.py; here a
    // wait for running jobs or the rest of the queue would show as seconds.
    EXPECT_LE(took, 3.0) << "Escape took " << int(took * 1000) << " ms to end the program";

    // Both bands reach as far as their length puts them. (A first frame may
    // come before any worker has taken a job and read as idle; then a later
    // run's frame is looked at.)
    if (!shotChecked && StatusOf(*first) == "busy") {
      shotChecked = true;
      Keep(*first, "e2e-long-source");
      SCOPED_TRACE("first frame");
      LookAt(*first, frames, "busy");
      SCOPED_TRACE("standard output");
      CheckStdout(run.Stdout(), frames, true);
    }
    EXPECT_LT(static_cast<int64_t>(run.HereLines()), jobs);
    std::error_code ec;
    std::filesystem::remove(run.dir() / "dhm.wav", ec);
  }
  EXPECT_TRUE(shotChecked) << "no first frame showed the workers busy";
}

}  // namespace
}  // namespace e2e
