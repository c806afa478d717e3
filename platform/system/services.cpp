#include "platform/system/system.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <mmsystem.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "platform/system/mix.h"

#ifdef _WIN32

// Sleep's granularity is the system timer period, 15.6 ms unless asked for
// 1 ms, which lasts as long as the process.
void Delay(int ms) {
  static const bool fineTimer = timeBeginPeriod(1) == TIMERR_NOERROR;
  (void)fineTimer;
  if (ms <= 0) return;
  Sleep(static_cast<DWORD>(ms));
}

// The performance counter runs from system start at a fixed frequency, with a
// finer grain than GetTickCount's timer ticks.
int32_t Millisecs() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  // Whole seconds and the rest apart, so the product cannot overflow.
  const uint64_t ms = ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
  // Wraps like a 32-bit tick counter.
  return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

#else

void Delay(int ms) {
  if (ms <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int32_t Millisecs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Wraps like a 32-bit tick counter.
  return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

#endif

namespace {
std::mutex rndLock;
std::mt19937_64 rndEngine{0x5eed};
std::atomic<uint64_t> rndDraws{0};
}  // namespace

void SeedRnd(int32_t seed) {
  std::lock_guard<std::mutex> hold(rndLock);
  rndEngine.seed(static_cast<uint64_t>(static_cast<uint32_t>(seed)));
}

namespace {

// 64 random bits as a value in [min, max).
double Uniform(uint64_t bits, double min, double max) {
  // 53 random bits give u in [0, 1) exactly.
  const double u = static_cast<double>(bits >> 11) * 0x1.0p-53;
  const double v = min + (max - min) * u;
  // The sum can round up to max when u is just below 1; keep the bound open.
  if (v >= max && min < max) return std::nextafter(max, min);
  return v;
}

}  // namespace

double Rnd(double min, double max) {
  uint64_t bits;
  {
    std::lock_guard<std::mutex> hold(rndLock);
    bits = rndEngine();
  }
  rndDraws.fetch_add(1, std::memory_order_relaxed);
  return Uniform(bits, min, max);
}

void RndFillKeyed(double min, double max, double* out, size_t count) {
  uint64_t key;
  {
    std::lock_guard<std::mutex> hold(rndLock);
    key = rndEngine();
  }
  rndDraws.fetch_add(count, std::memory_order_relaxed);
  // SplitMix64: a Weyl sequence through a 64-bit mixer, each output giving
  // two values of 32 bits (finer than the single-precision phases they
  // become). Below the largest value under max.
  const double top = min < max ? std::nextafter(max, min) : max;
  SplitMixUniform(key, 0, min, max - min, top, out, count);
}

TRandomStream::TRandomStream(uint64_t seed, uint64_t stream) {
  // All 128 bits of seed and stream number go in; seed_seq mixes them.
  std::seed_seq mix{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(stream),
                    static_cast<uint32_t>(stream >> 32)};
  engine_.seed(mix);
}

double TRandomStream::Rnd(double min, double max) {
  rndDraws.fetch_add(1, std::memory_order_relaxed);
  return Uniform(engine_(), min, max);
}

uint64_t RndDrawCount() { return rndDraws.load(std::memory_order_relaxed); }

uint64_t AvailableMemoryBytes() {
#ifdef _WIN32
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullAvailPhys;
#else
  // MemAvailable counts the page cache the kernel would give up; free pages
  // alone would refuse long sources on any machine that has read files.
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    }
    std::fclose(f);
    if (found) return static_cast<uint64_t>(kib) * 1024u;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  return pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
#endif
}

namespace {
std::mutex stdoutLock;
std::atomic<bool> stdoutQuiet{false};
std::mutex titleLock;
std::string appTitle;
}  // namespace

void SetStdoutQuiet(bool quiet) { stdoutQuiet.store(quiet, std::memory_order_relaxed); }

void WriteStdout(const std::string& text) {
  if (stdoutQuiet.load(std::memory_order_relaxed)) return;
  std::string line;
  line.reserve(text.size() + 2);
  line += text;
  line += "\r\n";
  std::lock_guard<std::mutex> hold(stdoutLock);
#ifdef _WIN32
  // A text-mode stream would turn our LF into a second CR LF. Set on every
  // line, as stdout may have been reopened since (no stream: nothing to set).
  const int fd = _fileno(stdout);
  if (fd >= 0) _setmode(fd, _O_BINARY);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
#else
  // Anything written through stdio goes out first; the line itself is one
  // system call, nothing kept back (the planner writes tens of thousands).
  std::fflush(stdout);
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = write(STDOUT_FILENO, at, left);
    if (n < 0 && errno == EINTR) continue;
    // A closed or broken stdout loses the line, as a failed fwrite would.
    if (n <= 0) break;
    at += n;
    left -= static_cast<size_t>(n);
  }
#endif
}

void SetAppTitle(const std::string& title) {
  std::lock_guard<std::mutex> hold(titleLock);
  appTitle = title;
}

std::string AppTitle() {
  std::lock_guard<std::mutex> hold(titleLock);
  return appTitle;
}

namespace {
bool stdoutClosed = false;
}  // namespace

void OpenStandardDescriptors() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as the lower ones are open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
    if (fd == 1) stdoutClosed = true;
  }
#endif
}

bool StandardOutputWasClosed() { return stdoutClosed; }

bool ChangeToProgramDirectory() {
  std::error_code ec;
#ifdef _WIN32
  // The full name of the program file, in UTF-16; the buffer grows until it fits.
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return false;
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    if (name.size() >= 32768) return false;  // longer than any Windows path
    name.resize(name.size() * 2);
  }
  const std::filesystem::path exe(name);
#else
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
#endif
  std::filesystem::current_path(exe.parent_path(), ec);
  return !ec;
}

bool StderrIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

std::string HomeFolder() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
#else
  const char* home = std::getenv("HOME");
#endif
  return home != nullptr ? home : "";
}

std::string CacheFolder() {
  std::filesystem::path base;
#ifdef _WIN32
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') base = local;
#else
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const std::string home = HomeFolder(); !home.empty()) {
    base = std::filesystem::path(home) / ".cache";
  }
#endif
  if (base.empty()) return "";
  const std::filesystem::path folder = base / "timestretch";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return "";
  return folder.string();
}
