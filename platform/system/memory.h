// Large zero-filled arrays: the sound samples and the stretch's signals.
#pragma once

#include <cstddef>

// `bytes` of zeros, or null when the memory cannot be had. Nothing is written
// up front: the pages arrive zeroed on first use. Blocks of 2 MiB and more
// are aligned to 2 MiB and offered to the system for huge pages, so a large
// array costs one page fault per 2 MiB instead of one per 4 KiB (a fault is
// dear in a virtual machine). Free with FreeZeroed and the same size.
void* AllocateZeroed(size_t bytes);
void FreeZeroed(void* memory, size_t bytes);

// How much more memory this process may take now, and what sets that bound:
// the smallest of the memory the system has available, the address-space
// and data-segment limits (ulimit -v, -d) less what the process already
// uses of them, and its control group's memory.max (and its parents') less
// the group's use. bytes 0 when nothing is known.
struct TMemoryRoom {
  unsigned long long bytes = 0;
  const char* limit = "free memory";
};
TMemoryRoom MemoryRoom();
