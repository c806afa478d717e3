/*
 * Gives out large zero-filled blocks and works out how much more memory the process may take. On
 * Linux, allocation and release both pick between a private mapping and the C heap from the byte
 * count alone, so a block must be freed with the size it was asked for. The room query starts from
 * the system's available memory, then lowers that figure with each process limit and control group
 * bound it can read, keeping the name of the tightest one.
 */
#include "platform/system/memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/system/system.h"

#if defined(__linux__)
#include <sys/resource.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

bool MappedAlone(size_t bytes) { return bytes >= kHugePage; }
// Rounds up to whole huge pages: 3 MiB becomes 4 MiB. Near SIZE_MAX the sum wraps, which
// AllocateZeroed checks for.
size_t MappedSize(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace
#endif

void* AllocateZeroed(size_t bytes) {
#if defined(__linux__)
  if (MappedAlone(bytes)) {
    const size_t size = MappedSize(bytes);
    // The first test catches a rounding that wrapped, the second keeps size + kHugePage below from
    // wrapping.
    if (size < bytes || size > SIZE_MAX - kHugePage) return nullptr;
    // One huge page more than needed, then the unaligned ends given back.
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    // With 4 MiB wanted and a mapping from 5 to 11 MiB, aligned is 6 MiB and end 10 MiB, so one
    // MiB goes back on each side.
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t end = aligned + size;
    const uintptr_t mappedEnd = start + size + kHugePage;
    if (mappedEnd > end) munmap(reinterpret_cast<void*>(end), mappedEnd - end);
    // Only advice: where huge pages are off, the block is ordinary pages.
    (void)madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }
#endif
  // calloc may return null for zero bytes, which callers would take for a failure.
  return std::calloc(bytes > 0 ? bytes : 1, 1);
}

void FreeZeroed(void* memory, size_t bytes) {
  if (memory == nullptr) return;
#if defined(__linux__)
  if (MappedAlone(bytes)) {
    munmap(memory, MappedSize(bytes));
    return;
  }
#else
  (void)bytes;
#endif
  std::free(memory);
}

namespace {

#if defined(__linux__)
// "VmSize:" or "VmData:" of /proc/self/status, in bytes; 0 if unknown.
unsigned long long StatusBytes(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  const size_t keyLength = std::string(key).size();
  while (std::fgets(line, sizeof line, f)) {
    if (std::string(line).compare(0, keyLength, key) == 0) {
      std::sscanf(line + keyLength, "%llu", &kib);
      break;
    }
  }
  std::fclose(f);
  return kib * 1024u;
}

// A number from a control group file; false for "max", a missing file or junk.
bool GroupNumber(const std::string& file, unsigned long long* value) {
  std::FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return false;
  const bool read = std::fscanf(f, "%llu", value) == 1;
  std::fclose(f);
  return read;
}

// Keeps the smaller bound; on a tie the earlier name stays. A limit of 8 GiB with 3 GiB used
// leaves 5 GiB, which replaces 6 GiB but not 4 GiB.
void Narrow(TMemoryRoom* room, unsigned long long limit, unsigned long long used, const char* name) {
  // Use can exceed the limit, and the unsigned difference would then wrap to a huge room.
  const unsigned long long left = limit > used ? limit - used : 0;
  // At least one byte: 0 would mean "unknown".
  const unsigned long long bytes = left > 0 ? left : 1;
  if (room->bytes == 0 || bytes < room->bytes) {
    room->bytes = bytes;
    room->limit = name;
  }
}
#endif

}  // namespace

TMemoryRoom MemoryRoom() {
  TMemoryRoom room;
  room.bytes = AvailableMemoryBytes();
#if defined(__linux__)
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    Narrow(&room, limit.rlim_cur, StatusBytes("VmSize:"), "the address-space limit (ulimit -v)");
  }
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    Narrow(&room, limit.rlim_cur, StatusBytes("VmData:"), "the data-segment limit (ulimit -d)");
  }
  // cgroup v2: "0::/path"; every group up to the root may set a bound.
  if (std::FILE* f = std::fopen("/proc/self/cgroup", "r")) {
    char line[4096];
    std::string group;
    while (std::fgets(line, sizeof line, f)) {
      const std::string text(line);
      if (text.compare(0, 3, "0::") == 0) {
        group = text.substr(3);
        while (!group.empty() && (group.back() == '\n' || group.back() == '\r')) group.pop_back();
        break;
      }
    }
    std::fclose(f);
    // For "/a/b" this reads "/a/b", then "/a", then stops; without a "0::" line, group is empty
    // and nothing is read.
    for (std::string at = group; !at.empty() && at != "/";) {
      const std::string folder = "/sys/fs/cgroup" + at;
      unsigned long long most = 0, used = 0;
      // A group without a numeric bound is skipped, but its parents are still tried.
      if (GroupNumber(folder + "/memory.max", &most) && GroupNumber(folder + "/memory.current", &used)) {
        Narrow(&room, most, used, "the control group's memory.max");
      }
      const size_t slash = at.find_last_of('/');
      at = slash == std::string::npos || slash == 0 ? "" : at.substr(0, slash);
    }
  }
#endif
  return room;
}
