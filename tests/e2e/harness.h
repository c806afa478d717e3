// The worlds the end-to-end tests put the program in: a private X server
// (Xvfb) that the test talks to through Xlib and XTest, and the built program
// run from a scratch directory with its sound captured by SDL's disk driver.
//
// Without a window manager the program's window is placed exactly where SDL
// asks (the client area is the whole X window, no frame), nothing gives it
// the focus, and dialogs are neither stacked nor moved; the tests focus a
// window themselves before typing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's own types, without its macros (None, Bool, Status...) in the tests.
typedef struct _XDisplay Display;

namespace e2e {

using XWindowId = unsigned long;

inline constexpr const char* kTitle = "Timestretch audio in Quillon";
inline constexpr int kScreenW = 1280;
inline constexpr int kScreenH = 1024;
inline constexpr int kWidth = 800;
inline constexpr int kHeight = 600;

using Clock = std::chrono::steady_clock;

// Calls `done` every `interval` until it returns true; false after `seconds`
// (one last try at the end).
bool Poll(double seconds, const std::function<bool()>& done, double interval = 0.1);
void Sleep(double seconds);
double SecondsSince(Clock::time_point t0);
// "[hh:mm:ss.mmm] text" on standard output, for the test log.
void Log(const std::string& text);

// True when an executable of that name is on PATH.
bool OnPath(const std::string& name);

// A directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);

// Pixels of a window as 0xRRGGBB values, row by row.
struct Shot {
  int w = 0;
  int h = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]; }
  bool empty() const { return px.empty(); }
};

// A binary PPM and, when ImageMagick's convert is there, a PNG beside it.
void SaveShot(const Shot& shot, const std::filesystem::path& png);

struct TopWindow {
  XWindowId id = 0;
  std::string title;
  int x = 0, y = 0, w = 0, h = 0;  // client area on the root window
  bool viewable = false;
  long pid = 0;  // _NET_WM_PID, 0 when the window does not say
};

// A private Xvfb at 1280x1024x24. -displayfd picks a free display number and
// writes it once the server is ready; the server is killed with the test.
class XServer {
 public:
  // extraArgs, e.g. {"-fp", "built-ins"} for a server without core fonts.
  explicit XServer(const std::filesystem::path& logDir, std::vector<std::string> extraArgs = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool up() const { return dpy_ != nullptr; }
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  Display* dpy() const { return dpy_; }
  std::string log() const;

  // Top-level windows (children of the root) whose _NET_WM_NAME or WM_NAME
  // is `title`.
  std::vector<TopWindow> TitledWindows(const std::string& title = kTitle) const;
  std::optional<TopWindow> Describe(XWindowId w) const;
  // The program's 800x600 window, when it is mapped and viewable; with a
  // pid, only the window of that process (not one a program that just
  // ended still has on the server, nor another test's).
  std::optional<TopWindow> MainWindow(long pid = 0) const;
  Shot Grab(XWindowId w, int width, int height) const;

  // WM_NAME, whatever its encoding (the title is ASCII).
  std::string WmName(XWindowId w) const;
  bool FixedSize(XWindowId w, int width, int height, std::string* seen) const;
  XWindowId TransientFor(XWindowId w) const;
  std::vector<std::string> NetWmState(XWindowId w) const;
  // Names of the core fonts matching an XLFD pattern (at most 100).
  int CoreFonts(const char* pattern) const;

  // Gives the window the keyboard focus and waits a frame for the program to
  // take it in.
  void Focus(XWindowId w) const;
  void Key(const char* keysymName) const;
  // A click of the left button at (x, y) inside the window.
  void Click(XWindowId w, int x, int y) const;
  // A drag of the left button from (x0, y0) to (x1, y1) inside the window,
  // through a few points between.
  void Drag(XWindowId w, int x0, int y0, int x1, int y1) const;
  // WM_DELETE_WINDOW, as a window manager sends for the close button or Alt+F4.
  void CloseRequest(XWindowId w) const;

  // Ends the server with `sig` and waits for it; our own connection is
  // closed first, so Xlib does not end this process with it.
  void Kill(int sig);

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::filesystem::path logPath_;
  Display* dpy_ = nullptr;
};

// The built program, copied into `dir` (where its "dhm.wav" goes), started
// from "/" with the disk audio driver writing into dir/audio.raw.
class ProgramRun {
 public:
  explicit ProgramRun(std::filesystem::path dir);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // An empty display name starts it with no display at all. `args` follow
  // the program's name; it starts in `cwd`.
  void Start(const std::string& display, const std::vector<std::string>& args = {},
             const std::filesystem::path& cwd = "/");
  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for the program to end; the wait status, or nothing after `seconds`.
  std::optional<int> WaitExit(double seconds);
  // Ends it outright when it still runs.
  void Kill();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path audioFile() const { return dir_ / "audio.raw"; }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }
  // 16-bit samples in the capture so far.
  size_t CapturedSamples() const;
  size_t HereLines() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "exit status 0", "exit status 1", "killed by signal 11 (exit code 139)".
std::string DescribeStatus(int status);
bool ExitedWithZero(int status);

// Path of the built program (set by the build; E2E_PROGRAM overrides it).
std::filesystem::path ProgramPath();

}  // namespace e2e
