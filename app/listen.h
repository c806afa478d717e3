// Pieces of a sound for the window to play from anywhere: the frames from a
// chosen moment.
#pragma once

#include <cstdint>

#include "platform/audio/audio.h"

// Frames first .. first + count - 1 of `whole` (clipped to it) as a new 16-bit
// sample of the same channels and rate; null when nothing is left or there
// is not the memory for it.
TAudioSampleRef SamplePiece(const TAudioSample& whole, int64_t first, int64_t count);
