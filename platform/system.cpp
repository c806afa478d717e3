#include "platform/system.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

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

namespace {
std::mutex rndLock;
std::mt19937_64 rndEngine{0x5eed};
std::atomic<uint64_t> rndDraws{0};
}  // namespace

void SeedRnd(int32_t seed) {
  std::lock_guard<std::mutex> hold(rndLock);
  rndEngine.seed(static_cast<uint64_t>(static_cast<uint32_t>(seed)));
}

double Rnd(double min, double max) {
  uint64_t bits;
  {
    std::lock_guard<std::mutex> hold(rndLock);
    bits = rndEngine();
  }
  rndDraws.fetch_add(1, std::memory_order_relaxed);
  // 53 random bits give u in [0, 1) exactly.
  const double u = static_cast<double>(bits >> 11) * 0x1.0p-53;
  const double v = min + (max - min) * u;
  // The sum can round up to max when u is just below 1; keep the bound open.
  if (v >= max && min < max) return std::nextafter(max, min);
  return v;
}

uint64_t RndDrawCount() { return rndDraws.load(std::memory_order_relaxed); }

namespace {
std::mutex stdoutLock;
std::mutex titleLock;
std::string appTitle;
}  // namespace

void WriteStdout(const std::string& text) {
  std::string line;
  line.reserve(text.size() + 2);
  line += text;
  line += "\r\n";
  std::lock_guard<std::mutex> hold(stdoutLock);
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
}

void SetAppTitle(const std::string& title) {
  std::lock_guard<std::mutex> hold(titleLock);
  appTitle = title;
}

std::string AppTitle() {
  std::lock_guard<std::mutex> hold(titleLock);
  return appTitle;
}

bool ChangeToProgramDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  std::filesystem::current_path(exe.parent_path(), ec);
  return !ec;
}
