// The user's wait, measured as the user sees it: from launching the real
// program on a one-second sound to the moment its window shows the
// instructions line, under a private Xvfb, polling the window every 2 ms.
// Beside it, in the same run, the same stretch done in this process with the
// plain scalar kernel run the way the program runs it (four workers on the
// machine's cores, 2 ms pause after each job) and on one thread without
// pauses, and for reference with the dispatched kernel. Prints each figure,
// the ratios scalar stretch / wait, and where the wait goes: start-up, the
// first frames, the stretch, its pauses, and what is left (frame
// granularity: the last job ends between two frames).
//
//   timestretch_wait_bench [--program PATH] [--runs N] [--scalar-runs N] [--seconds S]
//
// PATH defaults to the timestretch beside this executable. The program is
// copied into a scratch directory with a generated dhm.wav (mono, 16-bit,
// 44100 Hz), started there with SDL's dummy audio driver, and ended with
// Escape once the instructions show.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/tone_wav.h"
#include "app/session.h"
#include "engine/source.h"
#include "engine/signal.h"
#include "engine/task.h"
#include "engine/transform.h"
#include "hwy/targets.h"
#include "platform/audio/audio.h"
#include "platform/system/system.h"
#include "platform/system/threads.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Timestretch audio in Quillon";
constexpr int kWidth = 800;
constexpr int kHeight = 600;
// Status line: 8x16 text at (10, 10). "Working, wait...." ends at x = 146;
// the instructions run on to x = 522.
constexpr int kBusyEnd = 10 + 8 * 17;
constexpr int kIdleEnd = 10 + 8 * 64;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Die(const std::string& what) {
  std::fprintf(stderr, "timestretch_wait_bench: %s\n", what.c_str());
  std::exit(1);
}

// A private X server; returns its pid and sets DISPLAY.
pid_t StartXvfb() {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) Die("Xvfb did not start (package xvfb)");
  setenv("DISPLAY", (":" + number).c_str(), 1);
  unsetenv("XAUTHORITY");
  return pid;
}

bool xError = false;
int IgnoreXError(Display*, XErrorEvent*) {
  xError = true;
  return 0;
}

// The program's 800x600 window, viewable, or 0.
Window FindWindow(Display* dpy) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return 0;
  for (unsigned k = 0; k < count && !found; ++k) {
    char* name = nullptr;
    xError = false;
    if (XFetchName(dpy, children[k], &name) && name) {
      XWindowAttributes a;
      if (std::strcmp(name, kTitle) == 0 && XGetWindowAttributes(dpy, children[k], &a) && !xError &&
          a.width == kWidth && a.height == kHeight && a.map_state == IsViewable) {
        found = children[k];
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

enum class LineState { kNone, kBusy, kIdle };

// White pixels of the status line before and after where the busy text ends.
LineState ReadStatus(Display* dpy, Window w) {
  xError = false;
  XImage* img = XGetImage(dpy, w, 0, 10, kIdleEnd, 16, AllPlanes, ZPixmap);
  XSync(dpy, False);
  if (!img || xError) {
    if (img) XDestroyImage(img);
    return LineState::kNone;
  }
  int head = 0, tail = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 10; x < kIdleEnd; ++x) {
      if ((XGetPixel(img, x, y) & 0xFFFFFF) == 0xFFFFFF) ++(x < kBusyEnd ? head : tail);
    }
  }
  XDestroyImage(img);
  return tail > 200 ? LineState::kIdle : head > 60 && tail == 0 ? LineState::kBusy : LineState::kNone;
}

struct LaunchTimes {
  double window = -1, busy = -1, instructions = -1, exit = -1;
  int status = -1;
};

LaunchTimes Launch(Display* dpy, const fs::path& program) {
  LaunchTimes t;
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    if (chdir("/") != 0) _exit(127);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Window w = 0;
  while (Seconds(t0, Clock::now()) < 60) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) Die("the program ended before showing its instructions");
    if (!w) {
      w = FindWindow(dpy);
      if (w) t.window = Seconds(t0, Clock::now());
    }
    if (w) {
      const LineState s = ReadStatus(dpy, w);
      if (s == LineState::kBusy && t.busy < 0) t.busy = Seconds(t0, Clock::now());
      if (s == LineState::kIdle) {
        t.instructions = Seconds(t0, Clock::now());
        break;
      }
    }
    usleep(2000);
  }
  if (t.instructions < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    Die("no instructions line within 60 s");
  }
  // Escape, with the focus on the window as a user's click would give it.
  const auto tEsc = Clock::now();
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  const KeyCode esc = XKeysymToKeycode(dpy, XK_Escape);
  XTestFakeKeyEvent(dpy, esc, True, 0);
  XTestFakeKeyEvent(dpy, esc, False, 0);
  XFlush(dpy);
  while (Seconds(tEsc, Clock::now()) < 10) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      t.exit = Seconds(tEsc, Clock::now());
      t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return t;
    }
    usleep(2000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return t;
}

// The whole stretch of the source in this process: planning, then `workers`
// workers (each pausing `pauseMs` after a job) until the pool is idle again.
// The kernel is the plain scalar one when `scalar` is set.
double StretchInProcess(const fs::path& wav, bool scalar, int workers, int pauseMs) {
  hwy::SetSupportedTargetsForTest(scalar ? HWY_SCALAR : 0);
  const char* target = FourierTransformTarget();
  WindowSize = static_cast<int32_t>(WindowLength);
  InputHop = (0.5f * WindowLength) / StretchFactor;
  PlanReadPos = 0;
  SoundSettings.pauseMs = pauseMs;
  if (!TTask::mutex) TTask::mutex = TMutex::Create();
  WorkerPool = TThreadPoolExecutor::newFixedThreadPool(workers);
  SeedRnd(12345);
  RegisterDefaultAudioSampleLoaders();
  if (!LoadSource(wav.c_str())) Die("cannot load " + wav.string());
  // The jobs' diagnostic lines go nowhere.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  const auto t0 = Clock::now();
  PlanJobs();
  while (WorkerPool->threadsWorking() != 0 || !WorkerPool->pendingJobs().empty()) Delay(1);
  const double s = Seconds(t0, Clock::now());
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  hwy::SetSupportedTargetsForTest(0);
  SoundSettings.pauseMs = 2;
  std::printf("  in-process stretch, %s kernel, %d worker%s, %d ms pauses: %.3f s\n", target, workers,
              workers == 1 ? "" : "s", pauseMs, s);
  std::fflush(stdout);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "timestretch";
  int runs = 3, scalarRuns = 1;
  double seconds = 1.0;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--program" && k + 1 < argc) program = argv[++k];
    else if (a == "--runs" && k + 1 < argc) runs = std::max(1, std::atoi(argv[++k]));
    else if (a == "--scalar-runs" && k + 1 < argc) scalarRuns = std::max(1, std::atoi(argv[++k]));
    else if (a == "--seconds" && k + 1 < argc) seconds = std::atof(argv[++k]);
    else Die("usage: timestretch_wait_bench [--program PATH] [--runs N] [--scalar-runs N] [--seconds S]");
  }
  if (!fs::exists(program)) Die(program.string() + " not found");

  char tmpl[] = "/tmp/timestretch-wait.XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  const fs::path dir = tmpl;
  const int32_t frames = static_cast<int32_t>(std::lround(seconds * 44100));
  if (!WriteToneWav(dir / "dhm.wav", frames)) Die("cannot write " + (dir / "dhm.wav").string());
  fs::copy_file(program, dir / "timestretch");
  fs::permissions(dir / "timestretch", fs::perms::owner_all);

  const pid_t xvfb = StartXvfb();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) Die("cannot open the display");
  XSetErrorHandler(IgnoreXError);
  int ev, er, major, minor;
  if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) Die("no XTEST extension");

  std::printf("source: %d frames (%.2f s at 44100 Hz), mono 16-bit; program %s\n", frames, frames / 44100.0,
              program.c_str());
  std::printf("dispatched kernel on this processor: %s\n", FourierTransformTarget());
  std::fflush(stdout);

  // Interleaved so that the machine's load affects both alike.
  std::vector<double> waits, windows, busies, scalars, scalarSingles, dispatched, unpaused, singles;
  for (int r = 0; r < std::max(runs, scalarRuns); ++r) {
    if (r < scalarRuns) scalars.push_back(StretchInProcess(dir / "dhm.wav", true, 4, 2));
    if (r < runs) {
      const LaunchTimes t = Launch(dpy, dir / "timestretch");
      std::printf("  launch %d: window %.3f s, \"Working, wait....\" %.3f s, instructions %.3f s; "
                  "Escape to exit %.3f s, status %d\n",
                  r + 1, t.window, t.busy, t.instructions, t.exit, t.status);
      std::fflush(stdout);
      waits.push_back(t.instructions);
      windows.push_back(t.window);
      busies.push_back(t.busy);
    }
    if (r < scalarRuns) {
      dispatched.push_back(StretchInProcess(dir / "dhm.wav", false, 4, 2));
      unpaused.push_back(StretchInProcess(dir / "dhm.wav", false, 4, 0));
      singles.push_back(StretchInProcess(dir / "dhm.wav", false, 1, 0));
      scalarSingles.push_back(StretchInProcess(dir / "dhm.wav", true, 1, 0));
    }
  }
  XCloseDisplay(dpy);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  fs::remove_all(dir);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
  };
  const double wait = median(waits), scalar = median(scalars), fast = median(dispatched);
  const double scalarSingle = median(scalarSingles), fastUnpaused = median(unpaused), single = median(singles);
  const double window = median(windows), busy = median(busies);
  const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("launch to instructions (median of %zu): %.3f s\n", waits.size(), wait);
  std::printf("scalar stretch in process, 4 workers, 2 ms pauses (median of %zu): %.3f s\n", scalars.size(), scalar);
  std::printf("scalar stretch in process, 1 thread (median of %zu): %.3f s\n", scalarSingles.size(), scalarSingle);
  std::printf("dispatched stretch in process, 4 workers, 2 ms pauses (median of %zu): %.3f s\n", dispatched.size(),
              fast);
  std::printf("ratio scalar stretch as the program runs it / launch to instructions: %.2f\n", scalar / wait);
  std::printf("ratio single-threaded scalar stretch / launch to instructions: %.2f\n", scalarSingle / wait);
  // Medians of each part, so they need not add up exactly.
  std::printf("where the wait goes (medians, %ld cores):\n", cores);
  std::printf("  launch to window: %.3f s\n", window);
  std::printf("  window to \"Working, wait....\" (loading, planning, first frame): %.3f s\n", busy - window);
  std::printf("  \"Working, wait....\" to instructions: %.3f s, of which\n", wait - busy);
  std::printf("    transforms and adds, one thread's time over the cores: %.3f s\n", single / static_cast<double>(cores));
  std::printf("    four workers on the cores instead: %+.3f s\n", fastUnpaused - single / static_cast<double>(cores));
  std::printf("    the 2 ms pauses: %+.3f s\n", fast - fastUnpaused);
  std::printf("    frames and the rest (the last job ends between frames): %+.3f s\n", wait - busy - fast);
  return 0;
}
