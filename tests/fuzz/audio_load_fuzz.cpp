// libFuzzer entry: bytes as a sound file would hold them, through every sample
// loader and the conversion to mono 16-bit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tests/fuzz/audio_load_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every byte is read and compared inside, so the checksum need not be kept.
  (void)CheckAudioBytes(std::span<const uint8_t>(data, size));
  return 0;
}
