// The stretched sound the window holds: its samples, channels, depth and
// rate, for key 2, key S and render mode's held output.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/signal.h"
#include "platform/audio/audio.h"
#include "platform/audio/write.h"

// True when the current stretch is of the user's sound (it keeps its level
// and may pass full scale), false for the demo's.
bool StretchedIsUsers();

// OutputSignal as the 16-bit samples key 2 plays. The demo's: each value
// times 32767 in single precision, truncated toward zero, low 16 bits kept.
// The user's: clipped at full scale and rounded.
std::vector<int16_t> StretchedSamples();
// The same conversion for the frames first .. first + out.size() - 1 only.
void StretchedSamplesInto(int64_t first, std::span<int16_t> out);
// The stretched sound's channels, one signal each (OutputChannels).
std::vector<FloatSignalRef> StretchedChannels();
// The depth a lossless output is written at: --bits, else the source's, as
// far as the type holds it (FLAC: 24 for a float source).
int OutputBits(int requested, TSoundFileType type);
// The same for a source of `sourceBits`.
int OutputBits(int requested, TSoundFileType type, int sourceBits);
// The rate the stretched sound plays and is saved at: the source's own.
int32_t StretchedRate();

// Key 2's sound of the stretch: made once the stretch is done and kept, so
// every later press plays the same frames again and memory stays flat
// however often the key is pressed; made anew for another output or another
// output device, and each time while the stretch is still being made. The
// user's sound plays in stereo (a sound of more channels mixed down to it
// with the usual shares for its speakers), the demo's in mono. Null when
// there is not the memory for it.
std::shared_ptr<TSound> StretchedSound(bool done);
// Frames first .. first + count - 1 of the stretched sound (clipped to it),
// as key 2 plays them, as a sample of their own; null when nothing is left or
// there is not the memory for it.
TAudioSampleRef StretchedPiece(int64_t first, int64_t count);
// Key 2's sound once made for a finished stretch: the signal it was made
// from and the output device it was made for.
struct TKeptSound {
  std::shared_ptr<TSound> sound;
  std::weak_ptr<FloatSignal> from;
  uint64_t driver = 0;
};
extern TKeptSound KeptStretchedSound;
// Key 2's kept sound goes (the sound it came from is replaced).
void ForgetStretchedSound();
// Key 1's sound: the source as loaded (the demo's mono, a user's mono or
// stereo sound), or a user's sound of more channels mixed down to stereo as
// key 2's is. Null when there is not the memory for it.
std::shared_ptr<TSound> SourceSound();
// Frames first .. first + count - 1 of the original as key 1 plays them (a
// sound of more than two channels mixed down to stereo), as a sample of their
// own; null when nothing is left or there is not the memory for it.
TAudioSampleRef SourcePiece(int64_t first, int64_t count);
// The most frames key 1 plays of a sound read from its file (SourceFrames)
// at once.
int64_t MostFilePlayFrames();
