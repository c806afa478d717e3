#include "platform/system/terminal.h"

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

namespace {

std::mutex terminalLock;
// A copy of standard error made before anything silenced it; -1 until needed.
int terminalFd = -1;

int TerminalFd() {
  // Called with terminalLock held.
  if (terminalFd < 0) {
#ifdef _WIN32
    terminalFd = ::_dup(2);
#else
    terminalFd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
#endif
  }
  return terminalFd;
}

}  // namespace

int StderrColumns() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
#else
  int fd;
  {
    std::lock_guard<std::mutex> hold(terminalLock);
    fd = TerminalFd();
  }
  winsize size{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
#endif
}

bool StdoutIsTerminal() {
#ifdef _WIN32
  return ::_isatty(1) != 0;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

bool StdinIsTerminal() {
#ifdef _WIN32
  return ::_isatty(0) != 0;
#else
  return ::isatty(STDIN_FILENO) != 0;
#endif
}

void WriteToTerminal(const std::string& text) {
  std::lock_guard<std::mutex> hold(terminalLock);
  std::fflush(stderr);
  const int fd = TerminalFd();
  if (fd < 0) return;
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
#ifdef _WIN32
    const int n = ::_write(fd, at, static_cast<unsigned>(left));
#else
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) break;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

TQuietStderr::TQuietStderr() {
  {
    // The terminal's copy first, so the bar keeps its way out.
    std::lock_guard<std::mutex> hold(terminalLock);
    TerminalFd();
  }
  std::fflush(stderr);
#ifdef _WIN32
  const int null = ::_open("NUL", _O_WRONLY);
  saved_ = ::_dup(2);
  if (null >= 0 && saved_ >= 0) ::_dup2(null, 2);
  if (null >= 0) ::_close(null);
#else
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (null >= 0 && saved_ >= 0) ::dup2(null, 2);
  if (null >= 0) ::close(null);
#endif
}

TQuietStderr::~TQuietStderr() {
  std::fflush(stderr);
  if (saved_ < 0) return;
#ifdef _WIN32
  ::_dup2(saved_, 2);
  ::_close(saved_);
#else
  ::dup2(saved_, 2);
  ::close(saved_);
#endif
}

TScratchFile::~TScratchFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!removeAtClose_.empty()) std::remove(removeAtClose_.c_str());
}

bool TScratchFile::Create(std::string* reason) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = ".";
  folder_ = folder.string();
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "timestretch-%08x.tmp", static_cast<unsigned>(entropy()));
    const std::string full = (folder / name).string();
#ifdef _WIN32
    const int fd = ::_open(full.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *reason = "cannot make a temporary file in " + folder.string() + ": " + std::strerror(errno);
      return false;
    }
#ifdef _WIN32
    file_ = ::_fdopen(fd, "w+b");
    if (file_ == nullptr) ::_close(fd);
    removeAtClose_ = full;
    path_ = full;
#else
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) ::close(fd);
    // Nameless from now on: nothing is left behind however the process ends.
    // The loaders open it again through its descriptor's link.
    std::remove(full.c_str());
    path_ = "/proc/self/fd/" + std::to_string(fd);
    struct stat seen {};
    if (file_ != nullptr && ::stat(path_.c_str(), &seen) != 0) {
      // No /proc: keep the name and remove it when done.
      std::fclose(file_);
      file_ = nullptr;
      const int again = ::open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (again >= 0) {
        file_ = ::fdopen(again, "w+b");
        if (file_ == nullptr) ::close(again);
        removeAtClose_ = full;
        path_ = full;
      }
    }
#endif
    if (file_ == nullptr) {
      *reason = "cannot make a temporary file: " + std::string(std::strerror(errno));
      if (!removeAtClose_.empty()) std::remove(removeAtClose_.c_str());
      removeAtClose_.clear();
      return false;
    }
    return true;
  }
  *reason = "cannot make a temporary file in " + folder.string();
  return false;
}

bool CopyStream(std::FILE* in, std::FILE* out, std::string* reason) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0 && std::fwrite(buffer.data(), 1, n, out) != n) {
      *reason = std::strerror(errno);
      return false;
    }
    if (n < buffer.size()) {
      if (std::ferror(in)) {
        *reason = std::string("read error: ") + std::strerror(errno);
        return false;
      }
      if (std::feof(in)) break;
    }
  }
  if (std::fflush(out) != 0) {
    *reason = std::strerror(errno);
    return false;
  }
  return true;
}

void BinaryStdio() {
#ifdef _WIN32
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
#endif
}
