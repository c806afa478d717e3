// The program as a tool, in its window on a private X server: a sound named
// on the command line relative to the folder it was started in, key S saving
// the stretched sound (the same bytes as a render with the same seed), files
// dropped on the window through XDND as a file manager sends them, the arrow
// keys, the playheads and Space, the resized window, and key O with zenity.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "checks.h"
#include "fixtures/wav_bytes.h"
#include "harness.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace e2e {
namespace {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;
// The bottom line in tool mode, and the playheads.
constexpr uint32_t kGrey = 0xA0A0A0;
constexpr uint32_t kYellow = 0xFFFF00;
constexpr const char* kKeysLine = "O open     stretch     window  S save  Space stop";

// The bottom line as tool mode draws it: the settings, then the keys (the
// arrows drawn in the cells left blank for them).
bool BottomLineReads(const Shot& shot, const std::string& settings) {
  return TextAt(shot, settings + "   " + kKeysLine, 10, 580, kGrey);
}

// The frame without its bottom line, for the checks of the demo's picture.
Shot WithoutBottomLine(Shot shot) {
  for (int y = 576; y < shot.h; ++y) {
    for (int x = 0; x < shot.w; ++x) shot.px[static_cast<size_t>(y) * static_cast<size_t>(shot.w) + x] = kBlack;
  }
  return shot;
}

// Columns holding a playhead's yellow, in the band around `centre`.
std::vector<int> PlayheadColumns(const Shot& shot, int centre) {
  std::vector<int> columns;
  for (int x = 0; x < shot.w; ++x) {
    for (int y = centre - 100; y < centre + 100; ++y) {
      if (shot.at(x, y) == kYellow) {
        columns.push_back(x);
        break;
      }
    }
  }
  return columns;
}

// Text typed as a keyboard would, Shift held for the characters that need it.
void TypeText(Display* dpy, const std::string& text) {
  const KeyCode shift = XKeysymToKeycode(dpy, XStringToKeysym("Shift_L"));
  for (const char ch : text) {
    const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(ch));
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    if (code == 0) {
      ADD_FAILURE() << "no key types '" << ch << "'";
      continue;
    }
    const bool shifted = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    XFlush(dpy);
    Sleep(0.03);
  }
}

// Resident memory of a process, in KiB (0 once it is gone).
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The most resident memory a process has had, in KiB (0 once it is gone).
long PeakResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// True when column x of the band around `centre` shows a sound: white rows
// 30 pixels away from its centre line on both sides.
bool BandDrawnAt(const Shot& shot, int x, int centre) {
  return shot.at(x, centre - 30) == kWhite && shot.at(x, centre + 30) == kWhite;
}

// Names in a folder that hold `part`.
std::vector<std::string> NamesWith(const std::filesystem::path& folder, const std::string& part) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One file dropped on `target` as a drag source does it: XdndEnter and
// XdndPosition, then, once the target accepts, XdndDrop; the target asks for
// the selection as text/uri-list, which we answer, and says it has finished.
// True once the target sent XdndFinished. With give false the source refuses
// to hand the data over, as one that gave up on the drag does.
bool DropFile(Display* dpy, XWindowId target, const std::filesystem::path& file, bool give = true) {
  const auto atom = [&](const char* name) { return XInternAtom(dpy, name, False); };
  const Atom aware = atom("XdndAware"), enter = atom("XdndEnter"), position = atom("XdndPosition"),
             status = atom("XdndStatus"), drop = atom("XdndDrop"), finished = atom("XdndFinished"),
             selection = atom("XdndSelection"), copy = atom("XdndActionCopy"), uriList = atom("text/uri-list");
  // The target says which protocol version it speaks.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, target, aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &rest, &data) !=
          Success ||
      data == nullptr || count == 0) {
    ADD_FAILURE() << "the window does not take drops (no XdndAware)";
    return false;
  }
  const long version = std::min<long>(5, static_cast<long>(*reinterpret_cast<Atom*>(data)));
  XFree(data);

  const Window source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, selection, source, CurrentTime);
  const auto send = [&](Atom kind, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = kind;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(source);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(dpy, target, False, NoEventMask, &ev);
    XFlush(dpy);
  };
  int rootX = 0, rootY = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, target, DefaultRootWindow(dpy), 400, 300, &rootX, &rootY, &child);
  send(enter, version << 24, static_cast<long>(uriList), 0, 0);
  send(position, 0, (static_cast<long>(rootX) << 16) | rootY, CurrentTime, static_cast<long>(copy));
  Log("drop of " + file.string());

  const std::string uri = "file://" + file.string() + "\r\n";
  bool accepted = false, dropped = false, done = false;
  const bool ok = Poll(10, [&] {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ClientMessage && ev.xclient.window == source) {
        if (ev.xclient.message_type == status && (ev.xclient.data.l[1] & 1) != 0) accepted = true;
        if (ev.xclient.message_type == finished) done = true;
      } else if (ev.type == SelectionRequest && ev.xselectionrequest.owner == source) {
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = req.requestor;
        reply.xselection.selection = req.selection;
        reply.xselection.target = req.target;
        reply.xselection.time = req.time;
        reply.xselection.property = 0;
        if (req.target == uriList && give) {
          const Atom property = req.property != 0 ? req.property : req.target;
          XChangeProperty(dpy, req.requestor, property, uriList, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uri.data()), static_cast<int>(uri.size()));
          reply.xselection.property = property;
        }
        XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
        XFlush(dpy);
      }
    }
    if (accepted && !dropped) {
      send(drop, 0, CurrentTime, 0, 0);
      dropped = true;
    }
    return done;
  }, 0.02);
  XDestroyWindow(dpy, source);
  XFlush(dpy);
  if (!accepted) ADD_FAILURE() << "the window never accepted the drag";
  return ok;
}

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("Xvfb")) {
      if (std::getenv("CI") != nullptr) GTEST_FAIL() << "missing Xvfb (package xvfb)";
      GTEST_SKIP() << "missing Xvfb (package xvfb)";
    }
    x_ = std::make_unique<XServer>(scratch_.path());
    ASSERT_TRUE(x_->up()) << "Xvfb did not start:\n" << x_->log();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& run : runs_) {
      std::cout << "-- " << run->dir() << "\nstderr:\n" << run->Stderr() << std::endl;
    }
  }

  ProgramRun& NewRun(const std::string& name) {
    runs_.push_back(std::make_unique<ProgramRun>(scratch_.path() / name));
    return *runs_.back();
  }

  std::optional<TopWindow> WaitWindow() {
    std::optional<TopWindow> win;
    if (!Poll(30, [&] { return (win = x_->MainWindow()).has_value(); })) return std::nullopt;
    return win;
  }

  // A failure while the window runs: the whole reason on standard error
  // (`reason`, when given, is what it must say), and the bottom line shows
  // it in white (its end, when longer than the line); no other window opens
  // and the window goes on drawing.
  void ExpectFailureLine(ProgramRun& run, const TopWindow& win, const std::string& stderrText,
                         const std::optional<std::string>& line = std::nullopt) {
    EXPECT_TRUE(Poll(10, [&] { return run.Stderr().find(stderrText) != std::string::npos; })) << run.Stderr();
    EXPECT_TRUE(Poll(10, [&] {
      const Shot shot = x_->Grab(win.id, win.w, win.h);
      if (line) return TextAt(shot, *line, 10, 580, kWhite);
      for (int x = 10; x < 200; ++x) {
        for (int y = 580; y < 596; ++y) {
          if (shot.at(x, y) == kWhite) return true;
        }
      }
      return false;
    })) << "the failure does not show at the bottom of the window";
    for (const TopWindow& t : x_->TitledWindows()) {
      EXPECT_FALSE(t.viewable && t.id != win.id) << "a window " << t.w << "x" << t.h << " opened beside it";
    }
    EXPECT_TRUE(run.Running());
  }

  // Idle, with every one of `jobs` jobs started.
  bool WaitIdle(ProgramRun& run, const TopWindow& win, size_t jobs, Shot* shot = nullptr) {
    Shot s;
    const bool idle = Poll(120, [&] {
      s = x_->Grab(win.id, win.w, win.h);
      return StatusOf(s) == "idle" && run.HereLines() >= jobs;
    });
    // The frame may have been drawn just before the last job added its part.
    Sleep(0.5);
    if (shot != nullptr) *shot = x_->Grab(win.id, win.w, win.h);
    return idle;
  }

  // Key S, pressed again until the stretch is done and `saved` appears.
  bool SaveAs(const TopWindow& win, const std::filesystem::path& saved) {
    x_->Focus(win.id);
    return Poll(180, [&] {
      x_->Key("s");
      return Poll(1.5, [&] { return std::filesystem::exists(saved); });
    }, 0.0);
  }

  // The render of `file` in `folder` with these options, as bytes.
  std::string Render(const std::filesystem::path& folder, const std::string& file,
                     const std::vector<std::string>& options) {
    ProgramRun& render = NewRun("render" + std::to_string(runs_.size()));
    std::vector<std::string> args = {"-q", "-o", "rendered.wav"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    std::filesystem::remove(folder / "rendered.wav");
    render.Start("", args, folder);
    const auto status = render.WaitExit(180);
    EXPECT_TRUE(status && ExitedWithZero(*status)) << render.Stderr();
    return ReadFile(folder / "rendered.wav");
  }

  ScratchDir scratch_;
  std::unique_ptr<XServer> x_;
  std::vector<std::unique_ptr<ProgramRun>> runs_;
};

// Started in the user's folder with a relative name and a seed: the window
// stretches that file. Key S saves "<name>-x<factor>.wav" beside it, then
// "-2" rather than over it, says so at the bottom of the window, and the file
// holds the same bytes as a render with the same seed.
TEST_F(Tool, relative_file_and_key_s_equal_the_render) {
  const int64_t frames = 30000;
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  WriteFile(music / "song.wav", WavFile(MakeSound(frames, 22050)));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {"--seed", "9", "-s", "3", "song.wav"}, music);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  // The user's sound: jobs at half-window steps over the whole output.
  const auto jobs = static_cast<size_t>(ToolJobsFor(frames, 3));
  ASSERT_TRUE(WaitIdle(run, *win, jobs)) << run.HereLines() << " of " << jobs << " jobs started";
  EXPECT_EQ(Count(run.Stdout(), "task::new\r\n"), jobs);

  x_->Focus(win->id);
  x_->Key("s");
  const std::filesystem::path saved = music / "song-x3.wav";
  ASSERT_TRUE(Poll(10, [&] { return std::filesystem::exists(saved); })) << "key S saved nothing";
  Shot shot;
  const std::string notice = "Saved " + saved.string();
  const bool shown = Poll(3, [&] {
    shot = x_->Grab(win->id, win->w, win->h);
    return TextAt(shot, notice, 10, 580, kWhite);
  });
  EXPECT_TRUE(shown) << "no \"" << notice << "\" at the bottom of the window";
  // The same stretch again: the line names the file it is already in.
  x_->Key("s");
  const std::string again = "Already saved as " + saved.string();
  EXPECT_TRUE(Poll(5, [&] { return TextAt(x_->Grab(win->id, win->w, win->h), again, 10, 580, kWhite); }))
      << "no \"" << again << "\" at the bottom of the window";
  EXPECT_FALSE(std::filesystem::exists(music / "song-x3-2.wav")) << "the same stretch was written twice";
  // The line goes after a few seconds.
  EXPECT_TRUE(Poll(8, [&] { return !TextAt(x_->Grab(win->id, win->w, win->h), "Saved", 10, 580, kWhite); }));
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);

  ProgramRun& render = NewRun("render");
  render.Start("", {"-q", "--seed", "9", "-s", "3", "-o", "rendered.wav", "song.wav"}, music);
  const auto rendered = render.WaitExit(120);
  ASSERT_TRUE(rendered);
  ASSERT_TRUE(ExitedWithZero(*rendered)) << DescribeStatus(*rendered) << render.Stderr();
  const std::string bytes = ReadFile(saved);
  // The samples, after the header and the tags' LIST chunk.
  const size_t data = bytes.find("data", 36);
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(bytes.size() - data - 8, 2u * (3u * frames + 1u));
  EXPECT_NE(bytes.find("stretched x3, window 4096, seed 9"), std::string::npos);
  EXPECT_TRUE(bytes == ReadFile(music / "rendered.wav")) << "key S and the render differ";
}

// A name with letters beyond ASCII (Latin, Cyrillic, Greek) is drawn with
// the font's own glyphs for them, the keys and their arrows stay in their
// cells after it, and key S's message names the file as it is on disk.
TEST_F(Tool, name_beyond_ascii_draws_its_letters_and_the_save_names_the_file) {
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  const std::string name = "my song \xc3\xa9 \xd0\xb6 \xce\xbb";  // é ж λ
  WriteFile(music / (name + ".wav"), WavFile(MakeSound(12000)));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {"--fft", name + ".wav"}, music);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  Shot shot;
  ASSERT_TRUE(WaitIdle(run, *win, ToolJobsFor(12000), &shot));
  const std::string settings = name + ".wav   x4   window 4096   FFT";
  EXPECT_TRUE(BottomLineReads(shot, settings)) << "the bottom line does not read \"" << settings << "\"";
  // The up arrow's shaft in the ninth cell of the keys, three cells after
  // the settings' characters (one cell each, whatever their bytes).
  const auto characters = std::count_if(settings.begin(), settings.end(), [](char c) { return (c & 0xC0) != 0x80; });
  const int keysLeft = 10 + 8 * (static_cast<int>(characters) + 3);
  EXPECT_EQ(shot.at(keysLeft + 8 * 8 + 3, 580 + 8), kGrey) << "the up arrow is not in its cell";
  EXPECT_EQ(shot.at(keysLeft + 8 * 20 + 3, 580 + 8), kGrey) << "the left arrow is not in its cell";
  const std::string saved = name + "-x4.wav";
  ASSERT_TRUE(SaveAs(*win, music / saved)) << "key S saved no " << saved;
  const std::string message = "Saved " + (music / saved).string();
  const std::string shown = message.size() <= 98 ? message : "..." + message.substr(message.size() - 95);
  EXPECT_TRUE(Poll(10, [&] { return TextAt(x_->Grab(win->id, win->w, win->h), shown, 10, 580, kWhite); }))
      << "the message does not read \"" << shown << "\"";
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// A float source of peak 1e20 and a factor typed with decimals: key S saves
// it under the factor as typed, floor(frames * 3.333) + 1 frames of finite
// floats (the loud source brought into range for the stretch and its scale
// given back), the same bytes as the render.
TEST_F(Tool, key_s_of_a_loud_float_source_at_a_decimal_factor_equals_the_render) {
  const int64_t frames = 3000;
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  WavSpec spec;
  spec.tag = 3;
  spec.bits = 32;
  spec.rate = 22050;
  for (int64_t i = 0; i < frames; ++i) {
    const float v = 1e20f * std::sin(0.05f * static_cast<float>(i));
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    spec.data.insert(spec.data.end(), b, b + 4);
  }
  WriteFile(music / "loud.wav", WavBytes(spec));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {"--seed", "4", "-s", "3.333", "loud.wav"}, music);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  const std::filesystem::path saved = music / "loud-x3.333.wav";
  ASSERT_TRUE(SaveAs(*win, saved)) << "key S saved nothing";
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);

  const std::string bytes = ReadFile(saved);
  const size_t data = bytes.find("data", 36);
  ASSERT_NE(data, std::string::npos);
  // 3000 * 3.333 is 9999 exactly: a rounded product would give one less.
  ASSERT_EQ(bytes.size() - data - 8, 4u * 10000u);
  float peak = 0.0f;
  for (size_t at = data + 8; at + 4 <= bytes.size(); at += 4) {
    float v;
    std::memcpy(&v, bytes.data() + at, 4);
    ASSERT_TRUE(std::isfinite(v)) << "sample " << (at - data - 8) / 4;
    peak = std::max(peak, std::fabs(v));
  }
  EXPECT_GT(peak, 1e18f);
  EXPECT_TRUE(bytes == Render(music, "loud.wav", {"--seed", "4", "-s", "3.333"})) << "key S and the render differ";
}

// A good file dropped on the window: the program starts over with it (new
// jobs, both bands from the new sound). A file that cannot be loaded: the
// bottom line says so for a few seconds, the sound stays, and the program
// goes on.
TEST_F(Tool, drop_good_then_bad_file) {
  const int64_t first = 22050, second = 44100;
  ProgramRun& run = NewRun("program");
  WriteFile(run.dir() / "dhm.wav", WavFile(MakeSound(first)));
  const std::filesystem::path other = scratch_.path() / "other.wav";
  WriteFile(other, WavFile(MakeSound(second)));
  const std::filesystem::path noise = scratch_.path() / "noise.wav";
  WriteFile(noise, std::vector<uint8_t>(3000, 0x5a));
  run.Start(x_->name());
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  ASSERT_TRUE(WaitIdle(run, *win, JobsFor(first)));

  ASSERT_TRUE(DropFile(x_->dpy(), win->id, other));
  // The demo's sound, then the user's.
  const size_t jobs = JobsFor(first) + ToolJobsFor(second);
  Shot shot;
  ASSERT_TRUE(WaitIdle(run, *win, jobs, &shot)) << run.HereLines() << " of " << jobs << " jobs started";
  EXPECT_EQ(Count(run.Stdout(), "task::new\r\n"), jobs);
  {
    SCOPED_TRACE("window after the drop");
    // A drop puts the window in tool mode: the settings at the bottom.
    EXPECT_TRUE(BottomLineReads(shot, "other.wav   x4   window 4096   FFT")) << "no bottom line after the drop";
    CheckShot(WithoutBottomLine(shot), second, "idle", true);
  }

  ASSERT_TRUE(DropFile(x_->dpy(), win->id, noise));
  // Render mode's reason, which says what to do.
  const std::string message = "Cant load audio: " + noise.string() +
                              ": not a supported sound file; check that it plays, or convert it to WAV or FLAC";
  ExpectFailureLine(run, *win, message, message.size() <= 98 ? message : "..." + message.substr(message.size() - 95));
  // The settings come back once the failure has shown for a few seconds.
  EXPECT_TRUE(Poll(10, [&] {
    return BottomLineReads(x_->Grab(win->id, win->w, win->h), "other.wav   x4   window 4096   FFT");
  })) << "the failure stays";
  // Nothing new was planned and the sound from the good file is still shown.
  EXPECT_EQ(Count(run.Stdout(), "task::new\r\n"), jobs);
  ASSERT_TRUE(WaitIdle(run, *win, jobs, &shot));
  {
    SCOPED_TRACE("window after the bad drop");
    EXPECT_TRUE(BottomLineReads(shot, "other.wav   x4   window 4096   FFT"));
    CheckShot(WithoutBottomLine(shot), second, "idle", true);
  }
  ASSERT_TRUE(run.Running());
  x_->Focus(win->id);
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// A save cut by a signal: its temporary file goes, nothing is saved, the
// program says so and ends with status 1 (a finished save or none: 0).
TEST_F(Tool, key_s_cut_by_a_signal_leaves_nothing) {
  // 60 s stretched by 40: a 200 MB file, a save long enough to cut.
  const int64_t frames = 60 * 44100;
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  WriteFile(music / "long.wav", WavFile(MakeSound(frames)));
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    ProgramRun& run = NewRun("program" + std::to_string(sig));
    run.Start(x_->name(), {"--fft", "-q", "-s", "40", "long.wav"}, music);
    // This run's window: the last run's is gone (see the end of the loop).
    const auto win = WaitWindow();
    ASSERT_TRUE(win) << "no window";
    ASSERT_TRUE(Poll(120, [&] { return StatusOf(x_->Grab(win->id, win->w, win->h)) == "idle"; }))
        << "the stretch never finished";
    x_->Focus(win->id);
    x_->Key("s");
    ASSERT_TRUE(Poll(20, [&] { return !NamesWith(music, ".part-").empty(); }, 0.002)) << "no save began";
    ASSERT_EQ(kill(run.pid(), sig), 0);
    const auto status = run.WaitExit(10);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << DescribeStatus(*status);
    EXPECT_NE(run.Stderr().find("the save was cut by SIG"), std::string::npos) << run.Stderr();
    EXPECT_TRUE(NamesWith(music, ".part-").empty()) << "a temporary file is left";
    EXPECT_TRUE(NamesWith(music, "-x40").empty()) << "a cut save has a name";
    // The server may show the ended program's window a moment longer: the
    // next run waits for it to go.
    EXPECT_TRUE(Poll(10, [&] { return !x_->MainWindow().has_value(); })) << "the window stays";
  }
}

// Ten more presses of key 2 play the one copy of the finished stretch: the
// program's memory stays where the first press left it.
TEST_F(Tool, key_2_pressed_ten_times_keeps_memory_flat) {
  // 60 s stretched by 4: 21 MB of 16-bit frames a copy.
  const int64_t frames = 60 * 44100;
  ProgramRun& run = NewRun("program");
  const std::filesystem::path song = scratch_.path() / "song.wav";
  WriteFile(song, WavFile(MakeSound(frames)));
  run.Start(x_->name(), {"--fft", "-q", song.string()});
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  ASSERT_TRUE(Poll(120, [&] { return StatusOf(x_->Grab(win->id, win->w, win->h)) == "idle"; }))
      << "the stretch never finished";
  x_->Focus(win->id);
  x_->Key("2");
  Sleep(1.0);
  const long first = ResidentKib(run.pid());
  for (int press = 0; press < 10; ++press) {
    x_->Key("2");
    Sleep(0.2);
  }
  Sleep(1.0);
  const long after = ResidentKib(run.pid());
  Log("resident after one press " + std::to_string(first) + " KiB, after eleven " + std::to_string(after) + " KiB");
  ASSERT_GT(first, 0);
  // One more copy would be 20 MiB.
  EXPECT_LT(after - first, 8 * 1024) << "memory grew with the presses";
  ASSERT_TRUE(run.Running());
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// A FILE on the command line that cannot be loaded: the message names it and
// says why (the demo's own sound keeps its short text). A long name makes a
// long line, which the box wraps to stay inside the screen.
TEST_F(Tool, unloadable_file_is_named_with_its_reason) {
  const std::filesystem::path folder = scratch_.path() / std::string(200, 'f');
  std::filesystem::create_directories(folder);
  const std::filesystem::path noise = folder / ("noise-" + std::string(200, 'n') + ".wav");
  WriteFile(noise, std::vector<uint8_t>(3000, 0x5a));
  const std::filesystem::path good = scratch_.path() / "good.wav";
  WriteFile(good, WavFile(MakeSound(12000)));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {noise.string()});
  // The whole reason on standard error; the window opens without a sound,
  // no box over it, and says so on its bottom line.
  const std::string message = "Cant load audio: " + noise.string() + ": not a supported sound file";
  ASSERT_TRUE(Poll(20, [&] { return run.Stderr().find(message) != std::string::npos; })) << run.Stderr();
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  EXPECT_TRUE(Poll(5, [&] {
    return !FindText(x_->Grab(win->id, win->w, win->h), "not a supported sound file", kWhite, std::nullopt, 0, 570, 800, 590)
                .empty();
  })) << "the bottom line does not say why";
  Sleep(0.5);
  for (const TopWindow& t : x_->TitledWindows()) {
    EXPECT_FALSE(t.viewable && t.id != win->id) << "a window besides the program's: a message box";
  }
  // Keys that need a sound do nothing harmful; a sound dropped on it is taken.
  x_->Focus(win->id);
  for (const char* key : {"2", "1", "s", "Up", "l", "f"}) x_->Key(key);
  ASSERT_TRUE(run.Running()) << "a key ended the program without a sound";
  ASSERT_TRUE(DropFile(x_->dpy(), win->id, good));
  EXPECT_TRUE(Poll(30, [&] { return BottomLineReads(x_->Grab(win->id, win->w, win->h), "good.wav   x4   window 4096   FFT"); }))
      << "the dropped sound was not taken";
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// One hour of two tones, 44.1 kHz stereo, as a FLAC made by sox and flac at
// their fastest; false when they are not there.
bool MakeHourFlac(const std::filesystem::path& folder) {
  const std::string cd = "cd '" + folder.string() + "' && ";
  return std::system((cd + "sox -n -r 44100 -c 2 -b 16 ten.wav synth 10 sine 440 sine 660 gain -6 && "
                           "sox ten.wav -t raw - repeat 359 | flac -0 --silent --force-raw-format --endian=little "
                           "--sign=signed --bps=16 --sample-rate=44100 --channels=2 -o hour.flac - && rm ten.wav")
                         .c_str()) == 0;
}

// A one-hour stereo FLAC opens at x8 in the window: read from its file, its
// band drawn to its end from one pass over it while the stretch goes on, all
// in under 300 MB; key 2 says the stretch is too long to play here.
TEST_F(Tool, hour_long_flac_opens_in_flat_memory) {
  if (std::system("command -v sox >/dev/null && command -v flac >/dev/null") != 0) {
    if (std::getenv("CI") != nullptr) GTEST_FAIL() << "missing sox or flac";
    GTEST_SKIP() << "missing sox or flac";
  }
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  ASSERT_TRUE(MakeHourFlac(music));
  ProgramRun& run = NewRun("program");
  const auto start = std::chrono::steady_clock::now();
  run.Start(x_->name(), {"--fft", "-q", "-s", "8", "hour.flac"}, music);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  // The source spans the first 100 columns at x8: its last drawn column.
  ASSERT_TRUE(Poll(120, [&] { return BandDrawnAt(x_->Grab(win->id, win->w, win->h), 98, 200); }))
      << "the source's band never reached its end";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Its first columns of output come in as the jobs end.
  EXPECT_TRUE(Poll(60, [&] { return BandDrawnAt(x_->Grab(win->id, win->w, win->h), 2, 400); }))
      << "no output drawn";
  // Key 2 plays it at once, made as it is heard, while the window's own
  // stretch goes on: its playhead runs in the output band.
  x_->Focus(win->id);
  x_->Key("2");
  EXPECT_TRUE(Poll(5, [&] { return !PlayheadColumns(x_->Grab(win->id, win->w, win->h), 400).empty(); }))
      << "key 2 plays nothing";
  // Key 1 plays the original, read from the file as it plays.
  x_->Key("1");
  EXPECT_TRUE(Poll(5, [&] { return !PlayheadColumns(x_->Grab(win->id, win->w, win->h), 200).empty(); }))
      << "key 1 plays nothing";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long peak = PeakResidentKib(run.pid());
  Log("one hour at x8: source band whole after " + std::to_string(seconds) + " s, peak RSS with keys 2 and 1 playing " +
      std::to_string(peak) + " KiB");
  EXPECT_LT(peak, 300 * 1024) << "peak RSS " << peak << " KiB";
  ASSERT_TRUE(run.Running()) << run.Stderr();
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// 20 s stretched by 1000 (882 million frames) is made and drawn whole in the
// window, kept as peaks, in under 300 MB.
TEST_F(Tool, twenty_seconds_at_x1000_draws_whole_in_flat_memory) {
  const std::filesystem::path song = scratch_.path() / "twenty.wav";
  WriteFile(song, WavFile(MakeSound(20 * 44100, 44100, 2)));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {"--fft", "-q", "-s", "1000", song.string()});
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  Shot shot;
  ASSERT_TRUE(Poll(600, [&] {
    shot = x_->Grab(win->id, win->w, win->h);
    return StatusOf(shot) == "idle";
  })) << "the stretch never finished";
  EXPECT_TRUE(BandDrawnAt(shot, 400, 400) && BandDrawnAt(shot, 796, 400)) << "the output is not drawn to its end";
  const long peak = PeakResidentKib(run.pid());
  Log("20 s at x1000 in the window: peak RSS " + std::to_string(peak) + " KiB");
  EXPECT_LT(peak, 300 * 1024) << "peak RSS " << peak << " KiB";
  x_->Focus(win->id);
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// Key S of a stretch too long to hold (kept as peaks) writes it as it goes,
// its progress on the bottom line, and with a seed the file is the render's,
// byte for byte.
TEST_F(Tool, key_s_of_a_stretch_kept_as_peaks_equals_the_render) {
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  // 2 s of stereo by 300: 26 million frames, past what the window holds.
  WriteFile(music / "two.wav", WavFile(MakeSound(2 * 44100, 44100, 2)));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {"--seed", "6", "--fft", "-q", "-s", "300", "two.wav"}, music);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  x_->Focus(win->id);
  x_->Key("s");
  const std::filesystem::path saved = music / "two-x300.wav";
  bool progress = false;
  const bool done = Poll(300, [&] {
    const Shot shot = x_->Grab(win->id, win->w, win->h);
    if (!FindText(shot, "saving ", kGrey, std::nullopt, 0, 570, 800, 590).empty()) progress = true;
    return TextAt(shot, "Saved " + saved.string(), 10, 580, kWhite);
  });
  EXPECT_TRUE(progress) << "no progress of the save on the bottom line";
  ASSERT_TRUE(done) << "key S never said where it saved";
  ASSERT_TRUE(std::filesystem::exists(saved));
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
  const std::string bytes = ReadFile(saved);
  EXPECT_TRUE(bytes == Render(music, "two.wav", {"--seed", "6", "--fft", "-s", "300"})) << "key S and the render differ";
}

// Escape during key S's save ends the program at once and leaves no file.
TEST_F(Tool, escape_during_key_s_leaves_nothing) {
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  WriteFile(music / "long.wav", WavFile(MakeSound(60 * 44100)));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {"--fft", "-q", "-s", "40", "long.wav"}, music);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  x_->Focus(win->id);
  x_->Key("s");
  ASSERT_TRUE(Poll(60, [&] { return !NamesWith(music, ".part-").empty(); }, 0.01)) << "no save began";
  x_->Key("Escape");
  const auto status = run.WaitExit(20);
  ASSERT_TRUE(status) << "still running after Escape";
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
  EXPECT_TRUE(NamesWith(music, ".part-").empty()) << "a temporary file is left";
  EXPECT_TRUE(NamesWith(music, "-x40").empty()) << "a stopped save has a name";
}

// Under an address-space limit (ulimit -v 2000000) a dropped sound whose
// stretch would not fit in it held (12 s by 1000) is taken all the same:
// kept as peaks, it needs little memory; nothing fails.
TEST_F(Tool, drop_too_large_to_hold_under_an_address_space_limit_is_kept_as_peaks) {
  const int64_t first = 11025, big = 12 * 44100;
  ProgramRun& run = NewRun("program");
  const std::filesystem::path small = scratch_.path() / "small.wav";
  WriteFile(small, WavFile(MakeSound(first)));
  const std::filesystem::path large = scratch_.path() / "large.wav";
  WriteFile(large, WavFile(MakeSound(big)));
  run.Start(x_->name(), {"--fft", "-q", "-s", "1000", small.string()});
  const rlimit limit{2000000ull * 1024, 2000000ull * 1024};
  ASSERT_EQ(prlimit(run.pid(), RLIMIT_AS, &limit, nullptr), 0);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  ASSERT_TRUE(Poll(120, [&] { return StatusOf(x_->Grab(win->id, win->w, win->h)) == "idle"; }))
      << "the stretch never finished";
  ASSERT_TRUE(DropFile(x_->dpy(), win->id, large));
  EXPECT_TRUE(Poll(30, [&] {
    return !FindText(x_->Grab(win->id, win->w, win->h), "large.wav   x1000", kGrey, std::nullopt, 0, 570, 800, 590)
                .empty();
  })) << "the dropped sound was not taken";
  Sleep(0.5);
  ASSERT_TRUE(run.Running()) << run.Stderr();
  EXPECT_EQ(run.Stderr().find("Cant load audio"), std::string::npos) << run.Stderr();
  x_->Focus(win->id);
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// Up, Right and Down each start the stretch over with the new settings; key
// S then saves what a render with those settings and the same seed writes,
// byte for byte, and the bottom line names them.
TEST_F(Tool, arrow_keys_restart_the_stretch_as_a_render_would) {
  const int64_t frames = 12000;
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  WriteFile(music / "song.wav", WavFile(MakeSound(frames, 22050)));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {"--seed", "5", "song.wav"}, music);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  x_->Focus(win->id);
  struct Step {
    const char* key;
    const char* saved;
    const char* settings;
    std::vector<std::string> options;
  };
  const Step steps[] = {
      {"Up", "song-x8.wav", "song.wav   x8   window 4096   FFT", {"-s", "8", "-w", "4096"}},
      {"Right", "song-x8-2.wav", "song.wav   x8   window 8192   FFT", {"-s", "8", "-w", "8192"}},
      {"Down", "song-x4.wav", "song.wav   x4   window 8192   FFT", {"-s", "4", "-w", "8192"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    // Pressed while the workers are still busy with the stretch before.
    x_->Key(step.key);
    EXPECT_TRUE(Poll(10, [&] { return BottomLineReads(x_->Grab(win->id, win->w, win->h), step.settings); }))
        << "the bottom line does not read \"" << step.settings << "\"";
    ASSERT_TRUE(SaveAs(*win, music / step.saved)) << "key S saved no " << step.saved;
  }
  // The window manager's close button ends the tool as Escape does.
  x_->CloseRequest(win->id);
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
  for (const Step& step : steps) {
    std::vector<std::string> options = {"--seed", "5"};
    options.insert(options.end(), step.options.begin(), step.options.end());
    const std::string rendered = Render(music, "song.wav", options);
    const std::string saved = ReadFile(music / step.saved);
    EXPECT_FALSE(saved.empty());
    EXPECT_TRUE(saved == rendered) << step.saved << " differs from the render with " << step.settings;
  }
}

// Key 2 plays the stretched sound: a yellow line moves across its band as
// it plays, and Space stops it (the line goes, the capture stops growing).
TEST_F(Tool, playhead_moves_while_key_2_plays_and_space_stops_it) {
  const int64_t frames = 44100;
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  WriteFile(music / "song.wav", WavFile(MakeSound(frames)));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {"song.wav"}, music);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  ASSERT_TRUE(WaitIdle(run, *win, JobsFor(frames)));
  EXPECT_TRUE(PlayheadColumns(x_->Grab(win->id, win->w, win->h), 400).empty()) << "a playhead before any play";
  x_->Focus(win->id);
  x_->Key("2");
  std::vector<int> first, later;
  ASSERT_TRUE(Poll(5, [&] { return !(first = PlayheadColumns(x_->Grab(win->id, win->w, win->h), 400)).empty(); }))
      << "no playhead while key 2 plays";
  EXPECT_LE(first.size(), 2u) << "the playhead is not a thin line";
  EXPECT_TRUE(PlayheadColumns(x_->Grab(win->id, win->w, win->h), 200).empty()) << "a playhead on the other band";
  // A four-second sound crosses the band at 200 pixels a second.
  EXPECT_TRUE(Poll(10, [&] {
    later = PlayheadColumns(x_->Grab(win->id, win->w, win->h), 400);
    return !later.empty() && later.front() >= first.front() + 40;
  })) << "the playhead does not move (from x " << first.front() << ")";
  x_->Key("space");
  EXPECT_TRUE(Poll(3, [&] { return PlayheadColumns(x_->Grab(win->id, win->w, win->h), 400).empty(); }))
      << "the playhead stays after Space";
  // The device gets silence from now on.
  Sleep(0.5);
  const std::vector<int16_t> captured = ReadCapture(run.audioFile());
  Sleep(1.0);
  const std::vector<int16_t> after = ReadCapture(run.audioFile());
  size_t loud = 0;
  for (size_t i = captured.size(); i < after.size(); ++i) loud += after[i] != 0;
  EXPECT_EQ(loud, 0u) << "sound after Space";
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// A file dropped while the failure about the last one shows is taken at
// once: nothing waits for the user, and the program starts over with the new
// file (not the earlier one again, and not nothing).
TEST_F(Tool, drop_while_a_failure_shows_is_taken_at_once) {
  const int64_t first = 22050, second = 33075;
  ProgramRun& run = NewRun("program");
  WriteFile(run.dir() / "dhm.wav", WavFile(MakeSound(first)));
  const std::filesystem::path noise = scratch_.path() / "noise.wav";
  WriteFile(noise, std::vector<uint8_t>(3000, 0x5a));
  const std::filesystem::path other = scratch_.path() / "other.wav";
  WriteFile(other, WavFile(MakeSound(second)));
  run.Start(x_->name());
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  ASSERT_TRUE(WaitIdle(run, *win, JobsFor(first)));
  ASSERT_TRUE(DropFile(x_->dpy(), win->id, noise));
  ExpectFailureLine(run, *win, "Cant load audio: " + noise.string());
  ASSERT_TRUE(DropFile(x_->dpy(), win->id, other)) << "the second drop was not taken";
  const size_t jobs = JobsFor(first) + ToolJobsFor(second);
  Shot shot;
  ASSERT_TRUE(WaitIdle(run, *win, jobs, &shot)) << run.HereLines() << " of " << jobs << " jobs started\n"
                                                << run.Stderr();
  EXPECT_EQ(Count(run.Stdout(), "task::new\r\n"), jobs);
  EXPECT_EQ(Count(run.Stderr(), "Cant load audio"), 1u) << run.Stderr();
  {
    SCOPED_TRACE("window after the drop");
    CheckShot(WithoutBottomLine(shot), second, "idle", true);
  }
  x_->Focus(win->id);
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// In tool mode the window can be resized: at 1200x900 it shows the same
// picture, each pixel the frame's pixel under its centre.
TEST_F(Tool, resized_window_shows_the_picture_scaled) {
  const int64_t frames = 22050;
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  WriteFile(music / "song.wav", WavFile(MakeSound(frames)));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {"song.wav"}, music);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  Shot small;
  ASSERT_TRUE(WaitIdle(run, *win, JobsFor(frames), &small));
  ASSERT_EQ(small.w, kWidth);
  std::string hints;
  EXPECT_FALSE(x_->FixedSize(win->id, kWidth, kHeight, &hints)) << "the window cannot be resized: " << hints;
  // At the corner: a grab sees only what is on the screen.
  XMoveResizeWindow(x_->dpy(), win->id, 0, 0, 1200, 900);
  XSync(x_->dpy(), False);
  Shot large;
  size_t wrong = 0;
  const bool same = Poll(10, [&] {
    const auto now = x_->Describe(win->id);
    if (!now || now->w != 1200 || now->h != 900) return false;
    large = x_->Grab(win->id, 1200, 900);
    if (large.empty()) return false;
    wrong = 0;
    // Every frame pixel shows at the window pixel its centre falls in.
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        wrong += large.at((2 * x + 1) * 1200 / (2 * kWidth), (2 * y + 1) * 900 / (2 * kHeight)) != small.at(x, y);
      }
    }
    return wrong == 0;
  });
  if (!same) {
    SaveShot(small, scratch_.path() / "small.png");
    SaveShot(large, scratch_.path() / "large.png");
  }
  EXPECT_TRUE(same) << wrong << " pixels differ from the 800x600 picture";
  // Wider than the frame's shape: black bars left and right.
  XMoveResizeWindow(x_->dpy(), win->id, 0, 0, 1000, 600);
  XSync(x_->dpy(), False);
  EXPECT_TRUE(Poll(10, [&] {
    const Shot s = x_->Grab(win->id, 1000, 600);
    if (s.empty()) return false;
    size_t bars = 0;
    for (int y = 0; y < 600; ++y) {
      for (int x = 0; x < 100; ++x) bars += s.at(x, y) == kBlack && s.at(999 - x, y) == kBlack;
    }
    return bars == 600u * 100u && TextAt(s, kIdleText, 110, 10, kWhite);
  })) << "no bars beside the picture at 1000x600";
  x_->Focus(win->id);
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// A drop whose data never arrives brings nothing: not the file dropped
// before it again.
TEST_F(Tool, drop_without_data_does_not_bring_back_the_last_one) {
  const int64_t first = 22050, second = 33075;
  ProgramRun& run = NewRun("program");
  WriteFile(run.dir() / "dhm.wav", WavFile(MakeSound(first)));
  const std::filesystem::path other = scratch_.path() / "other.wav";
  WriteFile(other, WavFile(MakeSound(second)));
  run.Start(x_->name());
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  ASSERT_TRUE(WaitIdle(run, *win, JobsFor(first)));
  ASSERT_TRUE(DropFile(x_->dpy(), win->id, other));
  const size_t jobs = JobsFor(first) + ToolJobsFor(second);
  ASSERT_TRUE(WaitIdle(run, *win, jobs));
  ASSERT_TRUE(DropFile(x_->dpy(), win->id, scratch_.path() / "third.wav", /*give=*/false));
  Sleep(2.0);
  EXPECT_EQ(Count(run.Stdout(), "task::new\r\n"), jobs) << "a drop without data started the stretch over";
  ASSERT_TRUE(run.Running());
  x_->Focus(win->id);
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

// Key O with zenity as the only chooser: a path typed into it is loaded
// (the bottom line names it) and key S saves it under its own name.
TEST_F(Tool, key_o_opens_a_file_through_zenity) {
  if (!OnPath("zenity")) {
    if (std::getenv("CI") != nullptr) GTEST_FAIL() << "missing zenity (package zenity)";
    GTEST_SKIP() << "missing zenity (package zenity)";
  }
  const int64_t frames = 11025;
  const std::filesystem::path music = scratch_.path() / "music";
  std::filesystem::create_directories(music);
  WriteFile(music / "song.wav", WavFile(MakeSound(frames)));
  WriteFile(music / "Chosen Sound.wav", WavFile(MakeSound(2 * frames, 22050)));
  ProgramRun& run = NewRun("program");
  run.Start(x_->name(), {"song.wav"}, music);
  const auto win = WaitWindow();
  ASSERT_TRUE(win) << "no window";
  ASSERT_TRUE(WaitIdle(run, *win, JobsFor(frames)));
  x_->Focus(win->id);
  x_->Key("o");
  std::optional<TopWindow> chooser;
  ASSERT_TRUE(Poll(30, [&] {
    for (const TopWindow& t : x_->TitledWindows("Open a sound")) {
      if (t.viewable) chooser = t;
    }
    return chooser.has_value();
  })) << "no chooser window";
  // Out of the way (nothing stacks or moves windows here): the program's
  // window goes on drawing meanwhile.
  XMoveWindow(x_->dpy(), chooser->id, 0, win->y + win->h + 10);
  XSync(x_->dpy(), False);
  EXPECT_TRUE(Poll(5, [&] { return StatusOf(x_->Grab(win->id, win->w, win->h)) == "idle"; }))
      << "the window does not draw while the chooser is open";
  x_->Focus(chooser->id);
  Sleep(0.5);
  // "/" opens the chooser's location field; what is typed before it shows
  // is lost.
  TypeText(x_->dpy(), "/");
  Sleep(1.0);
  TypeText(x_->dpy(), (music / "Chosen Sound.wav").string().substr(1));
  Sleep(0.5);
  x_->Key("Return");
  EXPECT_TRUE(Poll(30, [&] {
    return BottomLineReads(x_->Grab(win->id, win->w, win->h), "Chosen Sound.wav   x4   window 4096   FFT");
  })) << "the chosen file is not loaded";
  x_->Focus(win->id);
  ASSERT_TRUE(SaveAs(*win, music / "Chosen Sound-x4.wav")) << "key S saved nothing under the chosen name";
  x_->Key("Escape");
  const auto status = run.WaitExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ExitedWithZero(*status)) << DescribeStatus(*status);
}

}  // namespace
}  // namespace e2e
