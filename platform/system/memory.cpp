#include "platform/system/memory.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

bool MappedAlone(size_t bytes) { return bytes >= kHugePage; }
size_t MappedSize(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace
#endif

void* AllocateZeroed(size_t bytes) {
#if defined(__linux__)
  if (MappedAlone(bytes)) {
    const size_t size = MappedSize(bytes);
    if (size < bytes || size > SIZE_MAX - kHugePage) return nullptr;
    // One huge page more than needed, then the unaligned ends given back.
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t end = aligned + size;
    const uintptr_t mappedEnd = start + size + kHugePage;
    if (mappedEnd > end) munmap(reinterpret_cast<void*>(end), mappedEnd - end);
    // Only advice: where huge pages are off, the block is ordinary pages.
    (void)madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }
#endif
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
