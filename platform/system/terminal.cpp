/*
 * Keeps a second descriptor for standard error, so progress text still reaches the terminal while
 * descriptor 2 points at the null device, and makes and fills temporary files. The width query,
 * the terminal writer and TQuietStderr share one cached duplicate under terminalLock; it has to be
 * taken before descriptor 2 is redirected. Scratch files are tried folder by folder, and each
 * attempt either leaves an open stream with a usable path or adds its reason to the final message.
 * CopyStream then fills such a file in blocks, checking size and free space as it goes.
 */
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <mutex>
#include <random>
#include <vector>

#include "platform/system/escape.h"
#include "platform/system/signals.h"

namespace {

std::mutex terminalLock;
// A copy of standard error made before anything silenced it; -1 until needed.
int terminalFd = -1;

// The duplicate is made on first use and kept for the life of the process. A failed attempt leaves
// -1, so the next call tries again.
int TerminalFd() {
  // Called with terminalLock held.
  if (terminalFd < 0) {
#ifdef _WIN32
    terminalFd = ::_dup(2);
#else
    // Asking for 3 or higher keeps the copy out of the standard slots even if one of them is
    // closed.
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
  // Both window edges are inclusive, hence the + 1: columns 0 to 79 give 80.
  return info.srWindow.Right - info.srWindow.Left + 1;
#else
  int fd;
  {
    // The lock covers only the cached descriptor; the size query runs after it is released.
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
  // A write may accept only part of the text, so the loop advances by what was taken. An
  // interrupted write is retried on POSIX; any other failure silently drops the rest.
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
    // Made after the redirection, the cached copy would refer to the null device and terminal
    // output would stay lost even after this object is gone.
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
  // An end signal's line still reaches the user while a source loads.
  if (saved_ >= 0) SetSignalLineDescriptor(saved_);
  // Redirect only when a saved copy exists, since otherwise the destructor could not restore
  // standard error.
  if (null >= 0 && saved_ >= 0) ::dup2(null, 2);
  if (null >= 0) ::close(null);
#endif
}

TQuietStderr::~TQuietStderr() {
  // Flushed while descriptor 2 is still redirected, so buffered library text does not appear after
  // the restore.
  std::fflush(stderr);
  if (saved_ < 0) return;
#ifdef _WIN32
  ::_dup2(saved_, 2);
  ::_close(saved_);
#else
  ::dup2(saved_, 2);
  // Cleared before the close, so the signal code is not left with a number that a later open could
  // reuse.
  SetSignalLineDescriptor(-1);
  ::close(saved_);
#endif
}

TScratchFile::~TScratchFile() {
  // Closed before removal, because Windows does not normally delete a file that is still open.
  if (file_ != nullptr) std::fclose(file_);
  if (!removeAtClose_.empty()) std::remove(removeAtClose_.c_str());
}

namespace {

// Where scratch files go: $TMPDIR (TMP, TEMP on Windows) when set, then the
// system's own folder, as tmpfile conventions have it.
std::vector<std::string> TemporaryFolders() {
  std::vector<std::string> folders;
#ifdef _WIN32
  std::error_code ec;
  const std::filesystem::path system = std::filesystem::temp_directory_path(ec);
  if (!ec) folders.push_back(system.string());
  folders.push_back(".");
#else
  if (const char* set = std::getenv("TMPDIR"); set != nullptr && *set != '\0') folders.push_back(set);
  // Avoids trying the same folder twice: TMPDIR=/tmp gives one entry, TMPDIR=/var/tmp gives two.
  if (folders.empty() || folders.front() != "/tmp") folders.push_back("/tmp");
#endif
  return folders;
}

}  // namespace

std::string TemporaryFolder() {
  for (const std::string& folder : TemporaryFolders()) {
#ifdef _WIN32
    return folder;
#else
    struct stat seen {};
    if (::stat(folder.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode) && ::access(folder.c_str(), W_OK | X_OK) == 0) {
      return folder;
    }
#endif
  }
  // No folder passed the check, so the last candidate is returned unchecked.
  return TemporaryFolders().back();
}

bool TScratchFile::Create(std::string* reason) {
  std::string tried;
  for (const std::string& folder : TemporaryFolders()) {
    std::string why;
    if (CreateIn(folder, &why)) return true;
    // Failures join into one sentence, such as "/a (Permission denied), nor in /tmp (No space left
    // on device)".
    tried += (tried.empty() ? "" : ", nor in ") + why;
  }
  *reason = "cannot make a temporary file in " + tried;
  return false;
}

bool TScratchFile::CreateIn(const std::string& folderName, std::string* reason) {
  const std::filesystem::path folder(folderName);
  folder_ = folderName;
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "timestretch-%08x.tmp", static_cast<unsigned>(entropy()));
    const std::string full = (folder / name).string();
#ifdef _WIN32
    const int fd = ::_open(full.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // O_EXCL makes the open fail if the name already exists, so no other file is reused; mode 0600
    // limits access to the owner.
    const int fd = ::open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
      // Only a name collision earns another random name, up to 100 attempts; other errors give up
      // on this folder.
      if (errno == EEXIST) continue;
      *reason = folderName + " (" + std::strerror(errno) + ")";
      return false;
    }
#ifdef _WIN32
    file_ = ::_fdopen(fd, "w+b");
    if (file_ == nullptr) ::_close(fd);
    removeAtClose_ = full;
    path_ = full;
#else
    file_ = ::fdopen(fd, "w+b");
    // On success the stream owns the descriptor and fclose closes it; on failure it must be closed
    // here.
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
      // The name was removed above, so the file is created afresh, again exclusively.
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
      *reason = folderName + " (" + std::strerror(errno) + ")";
      if (!removeAtClose_.empty()) std::remove(removeAtClose_.c_str());
      removeAtClose_.clear();
      return false;
    }
    return true;
  }
  *reason = folderName + " (" + std::strerror(EEXIST) + ")";
  return false;
}

uint64_t FreeSpaceMargin(uint64_t total) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // For example, 10 GiB keeps 512 MiB, 100 MiB is raised to 16 MiB and 100 GiB is held to 1 GiB.
  return std::clamp<uint64_t>(total / 20, 16 * kMiB, 1024 * kMiB);
}

namespace {

// "640 kB", "812 MB", "3.4 GB".
std::string Bytes(uint64_t bytes) {
  char text[32];
  const double v = static_cast<double>(bytes);
  // Units are decimal and chosen before rounding, so 999,999,999 prints as "1000 MB".
  if (v >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", v / 1e9);
  } else if (v >= 1e6) {
    std::snprintf(text, sizeof text, "%.0f MB", v / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.0f kB", v / 1e3);
  }
  return text;
}

}  // namespace

bool CopyStream(std::FILE* in, std::FILE* out, std::string* reason, const TCopyBound* bound) {
  std::vector<char> buffer(1 << 16);
  uint64_t copied = 0;
  // Zero makes the first look happen before anything is read.
  uint64_t nextLook = 0;
  for (;;) {
    if (bound != nullptr && copied >= nextLook) {
      // The free space is looked at every few megabytes: a stream that does
      // not end stops before the folder is full.
      nextLook = copied + (uint64_t{4} << 20);
      if (copied > bound->most) {
        *reason = "it goes on beyond " + Bytes(bound->most) + ", more than any sound this program stretches";
        return false;
      }
      std::error_code ec;
      const std::filesystem::space_info space = std::filesystem::space(bound->folder, ec);
      // The extra 4 MiB covers what may be written before the next look. If the query fails or the
      // space is unknown, this check is skipped and copying goes on.
      if (!ec && space.available != static_cast<std::uintmax_t>(-1) &&
          space.available < FreeSpaceMargin(space.capacity) + (uint64_t{4} << 20)) {
        *reason = "it goes on beyond " + Bytes(copied) + ", more than the temporary folder " + TerminalSafe(bound->folder) +
                  " keeps with " + Bytes(FreeSpaceMargin(space.capacity)) + " left free";
        return false;
      }
    }
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0 && std::fwrite(buffer.data(), 1, n, out) != n) {
      *reason = std::strerror(errno);
      return false;
    }
    copied += n;
    // A short read means an error or the end; if neither flag is set, reading continues.
    if (n < buffer.size()) {
      if (std::ferror(in)) {
        *reason = std::string("read error: ") + std::strerror(errno);
        return false;
      }
      if (std::feof(in)) break;
    }
  }
  // Buffered bytes may reach the disk only now, so a full disk can first show up here.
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
