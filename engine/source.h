// Loading the source sound and planning the stretch jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/state.h"

// Loads "dhm.wav", fills SourceSample, InputSignal and a zeroed OutputSignal,
// then queues one job per analysis window on WorkerPool and returns without
// waiting. A fatal problem shows a message and ends the process.
void LoadAndPlan();
// The same with another source; a relative name is taken from the current
// directory.
void LoadAndPlan(const std::string& fileName);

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

// Longest output made: 2^28 samples (over 100 minutes at 44100 Hz, 1 GiB of
// floats); a source that would stretch beyond it is refused.
inline constexpr int32_t kMaxOutputSamples = 1 << 28;

// A source as loaded and converted, not yet in use.
struct TLoadedSource {
  TAudioSampleRef sample;  // format 2
  FloatSignalRef input;
};
// Loads and converts a source without touching the program's state; nothing
// (with a one-line reason on standard error, also put in `reason`) if it
// cannot be loaded.
std::optional<TLoadedSource> ReadSource(const char* fileName, std::string* reason = nullptr);
// Makes it SourceSample and InputSignal, with a new zeroed OutputSignal.
void UseSource(TLoadedSource source);
// Both: false, and SourceSample cleared, if it cannot be loaded.
bool LoadSource(const char* fileName);

// Queues one TTask per window of InputSignal on WorkerPool, in input order,
// all of one new run (CurrentRun), and counts them in PlannedJobs.
void PlanJobs();
