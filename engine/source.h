// Reading a source sound into the float signals a stretch reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/frames.h"
#include "engine/signal.h"
#include "platform/audio/audio.h"

// True when trunc(length) AND trunc(length - 1) is 0, with the subtraction in
// single precision.
bool WindowLengthIsPowerOfTwo(float windowLength);

// One 16-bit sample as the engine's float: polarity inverted, full scale 0.8.
float SampleToSignal(int16_t s);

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

// The longest source of this many channels that can be loaded in this much
// memory: what the decoder holds while it reads (the 16-bit frames and the
// values as floats, in buffers that grow) and while the channels are made
// from them. kMaxSourceFrames when the memory is unknown (0).
int32_t MaxLoadFrames(uint64_t availableBytes, int channels);

// Longest output made: 2^29 samples (over 3 hours at 48 kHz, 2 GiB of
// floats; the longest source stretched four times); a source that would
// stretch beyond it is refused.
inline constexpr int32_t kMaxOutputSamples = 1 << 29;

// The longest source whose stretch by this factor stays within
// kMaxOutputSamples, to a frame (kMaxSourceFrames at most).
int32_t MaxFramesForOutput(float stretchFactor);

// A source as loaded and converted.
struct TLoadedSource {
  TAudioSampleRef sample;  // format 2; as loaded when the channels are kept
  FloatSignalRef input;    // the only channel, or the channels' mean
  std::vector<FloatSignalRef> channels;  // with several channels kept: each
  int bits = 16;                         // the depth an output keeps by default
};
// Loads and converts a source for a stretch by `factor` (which bounds how
// long a source whose output is held may be); nothing, with a one-line
// reason on standard error, also put in `reason`, if it cannot be loaded.
// With keepChannels (the user's sound), a stereo source keeps both channels,
// each converted as a mono one is, and a deeper source or one of up to 8
// channels keeps its samples' precision: float sample v becomes -0.8 * v, the
// 16-bit conversion's scale and polarity.
// With streamed (render mode's user sound, written as it goes) the output's
// length has no bound here and only the source must fit in memory.
std::optional<TLoadedSource> ReadSource(const char* fileName, float factor, std::string* reason = nullptr,
                                        bool keepChannels = false, bool streamed = false);

// The longest source opened to be read as it is needed: 2^40 frames (over
// 290 days at 44.1 kHz).
inline constexpr int64_t kMostSourceFrames = int64_t{1} << 40;

// The user's sound opened to be read as the stretch needs it (render mode):
// memory does not grow with its length.
struct TOpenedSource {
  TFrameSourceRef frames;
  int32_t hertz = 0;
  int bits = 16;          // the depth an output keeps by default
  bool floating = false;  // float samples, which may pass full scale
};
// The named file opened, or nothing with one plain line in `reason` that
// says what is wrong and what to do (nothing is written to standard error).
// A stretch by `factor` with `window`-frame windows must also be one this
// program can plan.
// With `readable`: set true when the file could be read and is refused for
// its length alone.
std::optional<TOpenedSource> OpenSource(const char* fileName, float factor, int32_t window, std::string* reason,
                                        bool* readable = nullptr);
