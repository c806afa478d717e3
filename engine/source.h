// Loading the source sound and planning the stretch jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/signal.h"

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

// Longest source accepted: 2^27 frames (46 minutes at 48 kHz, 50 at
// 44.1 kHz). The output then holds 2^29 samples, indexed by 32-bit ints, and
// the planner's positions stay exact (see PlanJobs).
inline constexpr int32_t kMaxSourceFrames = 1 << 27;

// The longest source a machine with this much memory available can stretch
// by this factor: kMaxSourceFrames, or fewer when memory is short (any when
// it is unknown, 0). Per frame and channel a stretch holds at most the
// sample as read (up to 4 bytes) and the input (4); a mono source its 16-bit
// copy (2), several channels their mean (4); and where the output is held,
// 4 bytes times the factor for each channel and for the mean. A stretch
// written as it goes (holdOutput false) holds only a few windows of it.
int32_t MaxSourceFrames(uint64_t availableBytes, float stretchFactor, int channels = 1, bool holdOutput = true);

// Longest output made: 2^29 samples (over 3 hours at 48 kHz, 2 GiB of
// floats; the longest source stretched four times); a source that would
// stretch beyond it is refused.
inline constexpr int32_t kMaxOutputSamples = 1 << 29;

// The longest source whose stretch by this factor stays within
// kMaxOutputSamples, to a frame (kMaxSourceFrames at most).
int32_t MaxFramesForOutput(float stretchFactor);

// A source as loaded and converted, with its zeroed output, not yet in use.
struct TLoadedSource {
  TAudioSampleRef sample;  // format 2; as loaded when the channels are kept
  FloatSignalRef input;    // the only channel, or the channels' mean
  std::vector<FloatSignalRef> channels;  // with several channels kept: each
  int bits = 16;                         // the depth an output keeps by default
};
// Loads and converts a source without touching the program's state; nothing
// (with a one-line reason on standard error, also put in `reason`) if it
// cannot be loaded.
// With keepChannels (the user's sound), a stereo source keeps both channels,
// each converted as a mono one is, and a deeper source or one of up to 8
// channels keeps its samples' precision: float sample v becomes -0.8 * v, the
// 16-bit conversion's scale and polarity.
// With streamed (render mode's user sound, written as it goes) the output's
// length has no bound here and only the source must fit in memory.
std::optional<TLoadedSource> ReadSource(const char* fileName, std::string* reason = nullptr,
                                        bool keepChannels = false, bool streamed = false);
// Makes it SourceSample and InputSignal, with a new zeroed OutputSignal, and
// the channels InputChannels with as many new OutputChannels. With several
// channels OutputSignal is a signal of its own for their mean when
// `showMean`, else the first channel. The user's sound's output is
// UserStretchedLength frames long (engine/stream.h), the demo's
// StretchedLength.
void UseSource(TLoadedSource source, bool showMean = true);
// The same without an output, for a stretch written as it goes
// (TStreamedStretch): OutputSignal and OutputChannels are left empty.
void UseSourceWithoutOutput(TLoadedSource source);
// Both: false, and SourceSample cleared, if it cannot be loaded.
bool LoadSource(const char* fileName);

// Queues one TTask per window of InputSignal on WorkerPool, in input order,
// all of one new run (CurrentRun), and counts them in PlannedJobs. Job k
// reads from trunc(k * InputHop), worked out in double: for the default hop
// of 512 that is the single-precision step of the original planner to the
// bit (multiples of 512 are exact in single precision up to 2^33), and every
// other hop, whole or not, stays exact or within a rounding of k * hop, where
// single-precision steps would lose a fraction at every job or, for a small
// hop on a long source, stop advancing. The end test compares with the
// input's exact length.
void PlanJobs();

// The settings a run planned now takes.
struct TRunSettings;
TRunSettings CurrentRunSettings();

// The user's sound: job j (from 0) adds into the output from
// (j - 1) * N/2 and reads the window centred on the source position its
// centre stands for, floor(j * InputHop); windows reach past either end of
// the source and read silence there. Jobs go on while they start inside the
// output, so every output sample is covered by two frames.
int32_t WholeOutputReadpos(int32_t job);
int64_t WholeOutputWritepos(int32_t job);
