// Writing sound files: mono 16-bit frames (the demo's sound), and float
// frames of any channel count (the user's sound), in any format libsndfile
// writes, into a file or onto a stream, with text tags.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/tags.h"

enum class TSoundFileType { None, Wav, Flac, Aiff, Mp3, Vorbis, Opus };

// By the name's extension, in any case: .wav, .flac, .aiff (.aif), .mp3,
// .ogg and .oga (Vorbis), .opus.
TSoundFileType SoundFileTypeFor(const std::string& path);
// The extensions the writer knows, for messages: ".wav, .flac, ...".
const char* SoundFileExtensions();
// True when `path` (or where a link there leads) is a device or a FIFO: the
// file writers then write into it as onto a stream, never replacing it.
bool OutputIsStream(const std::string& path);
// Lossy types take no bit depth.
bool IsLossy(TSoundFileType type);

struct TWriteResult {
  bool ok = false;
  bool nameTaken = false;  // refused because a file of that name exists (replace false)
  std::string reason;      // why not, for one line of text
  int64_t clipped = 0;     // samples beyond full scale, clipped on the way to integers
  // What became of tags the format could not hold as they were, one line
  // each (see FitTags); the write went on.
  std::vector<std::string> notes;
};

// How a sound is written, beyond its frames.
struct TWriteOptions {
  TSoundFileType type = TSoundFileType::None;  // None: by the name's extension
  bool replace = true;                         // false: an existing file is never replaced
  // Text tags, where the format holds them, and pictures: FLAC's PICTURE
  // blocks, MP3's ID3v2 APIC frames (in front of the first MPEG frame),
  // Ogg Vorbis's and Opus's METADATA_BLOCK_PICTURE comments; WAV and AIFF
  // hold none.
  const TSoundTags* tags = nullptr;
  // Counts the bytes sent to the file (or the scratch file of a stream) as
  // they go, for a progress display on the same thread as the fill.
  int64_t* bytesWritten = nullptr;
  // A fill that cannot make its frames says why here: the write then fails
  // with that reason and leaves nothing under the name.
  const std::string* fillError = nullptr;
  // The float writer's 16 and 24-bit integer outputs: TPDF dither (the
  // difference of two uniform values of one step each) added before rounding,
  // so that a quiet sound's rounding error becomes steady noise (about
  // -96 dBFS RMS at 16 bits) instead of distortion. One dither value per
  // frame, shared by its channels: a sound equal in every channel stays
  // equal. Off: rounded to nearest as before. The 16-bit writers of the
  // demo's sound never dither.
  bool dither = false;
  // The dither's noise from this seed (the same bytes every time; another
  // stream than the stretch's own), else from the system's entropy. The
  // seed also numbers an Ogg output's stream (libsndfile's is random), so
  // that its bytes are the same every time as well.
  std::optional<uint64_t> ditherSeed;
};

// Writes mono signed 16-bit frames at `hertz` to `path` in the format its
// extension names (lossy types take them as floats, s / 32767). The file is
// written under a new name beside it and renamed onto `path` once complete,
// so a failure never leaves a half-written file under that name; the
// partial file is removed (also when its folder moved meanwhile), and
// partial files of earlier runs that were killed are removed from the
// folder. A link at `path` is kept and its target written; a device or FIFO
// is written into as a stream. With replace false an existing file is never
// replaced.
TWriteResult WriteSoundFile(const std::string& path, std::span<const int16_t> frames, int32_t hertz, bool replace);

// The same, with the frames made piece by piece as they are written: fill is
// called with consecutive pieces (first frame, room for the piece) until
// count frames are written, so a long sound needs no second copy in memory.
using TFrameFill = std::function<void(int64_t first, std::span<int16_t> piece)>;
TWriteResult WriteSoundFile(const std::string& path, int64_t count, const TFrameFill& fill, int32_t hertz,
                            bool replace);

TWriteResult WriteSoundFile(const std::string& path, int64_t count, const TFrameFill& fill, int32_t hertz,
                            const TWriteOptions& options);

// The same onto an open stream that may not seek (a pipe): the file is made
// whole in a scratch file first, then copied out, so a failure before the
// copy sends nothing. `name` names the stream in the reason; options.type
// must name the format.
TWriteResult WriteSoundStream(std::FILE* out, const std::string& name, int64_t count, const TFrameFill& fill,
                              int32_t hertz, const TWriteOptions& options);
// What the float writer makes: channels (1 to MostChannels) and, for the lossless
// types, the depth: 16 or 24-bit integers or 32-bit float (FLAC: 16 or 24).
// Full scale is 1.0; integer samples are rounded to nearest (after the
// dither, when options.dither asks for it) and values beyond full scale
// clipped. The lossy types are encoded at fixed qualities:
// MP3 as VBR at LAME's quality 2 (about 190 kb/s for stereo music), Ogg
// Vorbis at quality 6 of 10 (about 190 kb/s), Opus at libsndfile's default
// bit rate for the channel count. A .wav longer than 4 GiB of data becomes
// RF64 (the WAV layout with 64-bit sizes).
struct TSoundFormat {
  int channels = 1;
  int bits = 16;
};
// The tags as `type` holds them, into `fitted`, and a line in `notes` for
// each tag changed; never a reason to fail. Every value goes in, up to what
// the format holds: FLAC's comment block its 16 MiB, WAV's and AIFF's text
// chunks as libsndfile writes them 32 KiB together (it leaves out larger
// ones), MP3's ID3 tag and Ogg's comments 16 MiB. Beyond that the longest
// value is cut short at a character's end, or left out when nothing of it
// fits. A field with several values keeps each where the format repeats
// fields (FLAC: the first through libsndfile, the others returned here as
// "NAME=value" entries for the comment block); elsewhere libsndfile writes
// one value per field, so they are joined by "; " into one. MP3's tags
// are written in Latin-1: a character beyond it becomes '?'.
std::vector<std::string> FitTags(TSoundFileType type, const TSoundTags& tags, TSoundTags* fitted,
                                 std::vector<std::string>* notes);

// The share of a channel at `speaker` (libsndfile's SF_CHANNEL_MAP_...) in
// the left and right of a stereo down-mix, with the usual (ITU-R BS.775)
// coefficients: the front pair as it is, the centre and each surround at
// -3 dB into its side, the low-frequency channel left out; a speaker with no
// side (a rear or top centre, one not known) at -6 dB into both.
std::pair<float, float> StereoShare(int speaker);
// The low-frequency speaker's number.
int LowFrequencySpeaker();
// The speakers of a file of this many channels that says none, WAV's
// defaults: 4 quad, 5 5.0, 6 5.1, 7 6.1, 8 7.1 (3 its first three), every
// channel beyond 8 a centre one.
std::vector<int> DefaultSpeakers(int channels);

// The most channels the writer makes in this type: 2 in MP3, 8 in FLAC,
// Ogg Vorbis and Opus (their own layouts), 64 in WAV and AIFF.
int MostChannels(TSoundFileType type);

// The rates Opus holds (8, 12, 16, 24 and 48 kHz). The float writer makes
// an Opus file of any other rate at kOpusResampledRate, resampled on the way
// (libsoxr, the same frames every time), with a note saying so.
bool OpusHolds(int32_t hertz);
inline constexpr int32_t kOpusResampledRate = 48000;

// Why this type cannot hold this format at this rate, or empty when it can.
std::string SoundFormatProblem(TSoundFileType type, const TSoundFormat& format, int32_t hertz);

// Interleaved frames: piece holds piece.size() / channels whole frames from
// frame `first` on.
using TFloatFill = std::function<void(int64_t first, std::span<float> piece)>;
TWriteResult WriteSoundFile(const std::string& path, int64_t frames, const TFloatFill& fill, int32_t hertz,
                            const TSoundFormat& format, bool replace);
// With the type, replace and tags of `options`: tags go in before the first
// frame.
TWriteResult WriteSoundFile(const std::string& path, int64_t frames, const TFloatFill& fill, int32_t hertz,
                            const TSoundFormat& format, const TWriteOptions& options);
TWriteResult WriteSoundStream(std::FILE* out, const std::string& name, int64_t frames, const TFloatFill& fill,
                              int32_t hertz, const TSoundFormat& format, const TWriteOptions& options);
