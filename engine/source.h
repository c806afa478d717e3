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

// Longest source accepted: 2^24 frames (over six minutes at 44100 Hz), where
// single-precision positions are still exact.
inline constexpr int32_t kMaxSourceFrames = 1 << 24;

// Loads and converts the source; false if it cannot be loaded.
bool LoadSource(const char* fileName);

// Queues one TTask per window of InputSignal on WorkerPool, in input order.
void PlanJobs();
