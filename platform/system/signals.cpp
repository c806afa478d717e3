// The end signals. A handler may only use calls that are safe in one: open,
// read, write, unlink, kill, _Exit; everything it reads was written before
// a lock-free flag that it reads first.
#include "platform/system/signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/system/system.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

constexpr size_t kNameRoom = 4096;
char temporaryName[kNameRoom];
char finalName[kNameRoom];
std::atomic<bool> holding{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Render mode: the end is reported and its status is 128 + the signal.
std::atomic<bool> renderMode{false};

void Say(const char* text) {
#ifdef _WIN32
  (void)text;
#else
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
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
  if (!holding.load(std::memory_order_acquire)) return false;
#ifdef _WIN32
  return std::remove(temporaryName) == 0;
#else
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
extern "C" void EndOnSignal(int sig) {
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

void HoldTemporaryFile(const char* temporary, const char* final) {
  holding.store(false, std::memory_order_release);
  if (std::strlen(temporary) >= kNameRoom || std::strlen(final) >= kNameRoom) return;
  std::memcpy(temporaryName, temporary, std::strlen(temporary) + 1);
  std::memcpy(finalName, final, std::strlen(final) + 1);
  holding.store(true, std::memory_order_release);
}

void ReleaseTemporaryFile() { holding.store(false, std::memory_order_release); }
