// Loading the source sound and planning the stretch jobs.
#pragma once

#include <cstdint>

// Loads "dhm.wav", fills SourceSample, InputSignal and a zeroed OutputSignal,
// then queues one job per analysis window on WorkerPool and returns without
// waiting. A fatal problem shows a message and ends the process.
void LoadAndPlan();

// The pieces, in the order LoadAndPlan runs them.

// True when trunc(length) AND trunc(length - 1) is 0, with the subtraction in
// single precision.
bool WindowLengthIsPowerOfTwo(float windowLength);

// One 16-bit sample as the engine's float: polarity inverted, full scale 0.8.
float SampleToSignal(int16_t s);

// Length of the output for an input of the given length:
// trunc(float(length) * StretchFactor + 1), in single precision.
int32_t StretchedLength(int32_t inputLength);

// Longest source accepted: 2^27 frames (46 minutes at 48 kHz, 50 at
// 44.1 kHz). The output then holds 2^29 samples, indexed by 32-bit ints, and
// the planner's positions stay exact (see PlanJobs).
inline constexpr int32_t kMaxSourceFrames = 1 << 27;

// What a stretch holds per source frame at most while loading: the sample as
// read (up to 4 bytes), its mono 16-bit copy (2), the input (4) and the
// output (16).
inline constexpr uint64_t kBytesPerSourceFrame = 26;

// The longest source a machine with this much memory available can stretch:
// kMaxSourceFrames, or fewer when memory is short (any when it is unknown, 0).
int32_t MaxSourceFrames(uint64_t availableBytes);

// Loads and converts the source; false if it cannot be loaded.
bool LoadSource(const char* fileName);

// Queues one TTask per window of InputSignal on WorkerPool, in input order.
// Positions are worked out in double precision: for the program's hop of
// 512 every position is a multiple of 512, which single precision holds
// exactly up to 2^33, so this is the single-precision rule to the bit; a hop
// that is not such a multiple would lose its fraction in single precision
// past 2^24 and, past 2^25, stall. The end test compares with the input's
// exact length.
void PlanJobs();
