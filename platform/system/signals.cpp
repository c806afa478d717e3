// The end signals. A handler may only use calls that are safe in one: open,
// read, write, unlink, kill, _Exit; everything it reads was written before
// a lock-free flag that it reads first.
#include "platform/system/signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/system/system.h"
#include "platform/system/escape.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

constexpr size_t kNameRoom = 4096;
char temporaryName[kNameRoom];
char finalName[kNameRoom];
// The folder's descriptor the name is removed through, or -1: by the whole
// name; and where the name's last part starts.
int folderFd = -1;
size_t baseAt = 0;
// Where the end's line goes; -1: standard error.
std::atomic<int> lineFd{-1};
// kFree: nothing to remove; kClaimed: the create is under way on thread
// `claimer`; kHeld: the file under temporaryName is ours.
enum : int { kFree, kClaimed, kHeld };
std::atomic<int> state{kFree};
std::atomic<long> claimer{0};
// A signal taken on the claiming thread while the create was under way: the
// end is finished by SettleTemporaryName.
std::atomic<int> deferredSignal{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free);

long ThisThread() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentThreadId());
#else
  return static_cast<long>(syscall(SYS_gettid));
#endif
}
// Render mode: the end is reported and its status is 128 + the signal.
std::atomic<bool> renderMode{false};

void Say(const char* text) {
#ifdef _WIN32
  (void)text;
#else
  size_t left = std::strlen(text);
  const int fd = lineFd.load(std::memory_order_relaxed);
  while (left > 0) {
    const ssize_t n = write(fd >= 0 ? fd : STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
#endif
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifndef _WIN32
    case SIGHUP: return "SIGHUP";
#endif
    default: return "a signal";
  }
}

// Our own temporary file, by the name we made; true if it was there.
bool RemoveHeldFile() {
  if (state.load(std::memory_order_acquire) != kHeld) return false;
#ifdef _WIN32
  return std::remove(temporaryName) == 0;
#else
  if (folderFd >= 0) return unlinkat(folderFd, temporaryName + baseAt, 0) == 0;
  return unlink(temporaryName) == 0;
#endif
}

// A message box may be showing in a child process of the main thread (the
// X11 box SDL forks, zenity); it goes too, instead of staying on screen.
#ifdef __linux__
void EndChildren() {
  char path[64] = "/proc/self/task/";
  // The main thread's id is the process id.
  char digits[16];
  int n = 0;
  unsigned pid = static_cast<unsigned>(getpid());
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/children", 10);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char list[512];
  const ssize_t got = read(fd, list, sizeof list - 1);
  close(fd);
  pid_t child = 0;
  for (ssize_t i = 0; i < got; ++i) {
    if (list[i] >= '0' && list[i] <= '9') {
      child = child * 10 + (list[i] - '0');
    } else {
      if (child > 0) kill(child, SIGTERM);
      child = 0;
    }
  }
}
#else
void EndChildren() {}
#endif

// Interrupting or stopping the program ends it as Escape does, with status
// 0, whatever it is doing (a job, a frame, a message waiting); only a save
// it cuts changes that. The workers are dropped as at any end.
void End(int sig) {
  const bool cut = RemoveHeldFile();
  if (renderMode.load(std::memory_order_relaxed)) {
    Say("timestretch: stopped by ");
    Say(SignalName(sig));
    if (cut) {
      Say("; ");
      Say(finalName);
      Say(" was not written");
    }
    Say("\n");
    std::_Exit(128 + sig);
  }
  EndChildren();
  if (cut) {
    Say("timestretch: the save was cut by ");
    Say(SignalName(sig));
    Say("; ");
    Say(finalName);
    Say(" was not saved\n");
    std::_Exit(1);
  }
  std::_Exit(0);
}

extern "C" void EndOnSignal(int sig) {
  if (state.load(std::memory_order_acquire) == kClaimed) {
    // The create is under way: on its own thread the end waits for Settle;
    // on another, this waits until the create has settled.
    if (claimer.load(std::memory_order_relaxed) == ThisThread()) {
      deferredSignal.store(sig, std::memory_order_relaxed);
      return;
    }
    while (state.load(std::memory_order_acquire) == kClaimed) {
    }
  }
  End(sig);
}

void Catch(bool render) {
  renderMode.store(render, std::memory_order_relaxed);
#ifdef _WIN32
  std::signal(SIGINT, EndOnSignal);
  std::signal(SIGTERM, EndOnSignal);
#else
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // A reader that goes away (`| head`) makes writes fail instead of ending
  // the program; WriteStdout then loses the lines.
  sigaction(SIGPIPE, &ignore, nullptr);
  // A file past the size limit (ulimit -f): the write fails with EFBIG.
  sigaction(SIGXFSZ, &ignore, nullptr);
  struct sigaction end {};
  end.sa_handler = EndOnSignal;
  // One end at a time: the others wait while a handler runs.
  sigemptyset(&end.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&end.sa_mask, sig);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &end, nullptr);
#endif
}

}  // namespace

void CatchEndSignals() { Catch(false); }

void CatchRenderSignals() { Catch(true); }

void ClaimTemporaryName(const char* temporary, const char* final, int folder) {
  state.store(kFree, std::memory_order_release);
  // The name as the line shows it: no control characters reach the terminal.
  const std::string shown = TerminalSafe(final);
  if (std::strlen(temporary) >= kNameRoom || shown.size() >= kNameRoom) return;
  std::memcpy(temporaryName, temporary, std::strlen(temporary) + 1);
  std::memcpy(finalName, shown.c_str(), shown.size() + 1);
  folderFd = folder;
  const char* slash = std::strrchr(temporaryName, '/');
  baseAt = slash != nullptr ? static_cast<size_t>(slash - temporaryName) + 1 : 0;
  claimer.store(ThisThread(), std::memory_order_relaxed);
  state.store(kClaimed, std::memory_order_release);
}

void SettleTemporaryName(bool created) {
  int expected = kClaimed;
  state.compare_exchange_strong(expected, created ? kHeld : kFree, std::memory_order_acq_rel);
  if (const int sig = deferredSignal.exchange(0, std::memory_order_relaxed); sig != 0) End(sig);
}

void ReleaseTemporaryFile() { state.store(kFree, std::memory_order_release); }

void SetSignalLineDescriptor(int fd) { lineFd.store(fd, std::memory_order_relaxed); }
