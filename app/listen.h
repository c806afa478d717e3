// Pieces of a sound for the window to play from anywhere and to loop: the
// frames from a chosen moment, or a range made into a loop whose join has
// no click.
#pragma once

#include <cstdint>

#include "engine/stretch.h"

#include "platform/audio/audio.h"

// Frames first .. first + count - 1 of `whole` (clipped to it) as a new 16-bit
// sample of the same channels and rate; null when nothing is left or there
// is not the memory for it.
TAudioSampleRef SamplePiece(const TAudioSample& whole, int64_t first, int64_t count);

// The same range made to loop: its first `fadeFrames` frames are faded in
// over the frames that follow the loop's end, so the last frame runs into the
// first as the sound itself runs on (a linear crossfade; where the
// sound has too few frames after the range, the loop ends that many frames
// earlier). A range too short to fade is looped as it is.
TAudioSampleRef LoopPiece(const TAudioSample& whole, int64_t first, int64_t count, int64_t fadeFrames);

// F: one moment of a stretch's source held. Windows that all read the source
// at `sourceFrame`, each with phases of its own, half a window apart, as the
// stretch's jobs make them (its settings, the user's level): an endless
// sustain of that moment, as a loop of about `seconds` (at least a few
// windows) in 16-bit, stereo where the source has two channels or more.
// Null when there is not the memory for it.
TAudioSampleRef FreezeMoment(const TStretch& run, int64_t sourceFrame, int32_t rate, double seconds);
