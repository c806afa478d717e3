// One run of the sample loaders over untrusted bytes, shared by the libFuzzer
// target and the corpus replay that every build runs.
#pragma once

#include <cstdint>
#include <span>

// Loads the bytes with the default loaders and, when they are accepted,
// converts the sample to mono 16-bit and reads every byte of both. Aborts
// with a message when a result breaks what the program relies on; returns a
// checksum of the converted frames (0 when the bytes are refused).
uint64_t CheckAudioBytes(std::span<const uint8_t> bytes);
