// Audio samples, loaders, format conversion and playback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Sample formats; bytes per frame in the comments.
enum : int32_t {
  kFormatMono8 = 1,       // unsigned 8-bit (1)
  kFormatMono16 = 2,      // signed 16-bit little-endian (2)
  kFormatMono16BE = 3,    // signed 16-bit big-endian (2)
  kFormatStereo8 = 4,     // unsigned 8-bit, left then right (2)
  kFormatStereo16 = 5,    // signed 16-bit little-endian (4)
  kFormatStereo16BE = 6,  // signed 16-bit big-endian (4)
};

// Bytes per frame of a format, 0 for an unknown one.
int BytesPerFrame(int32_t format);
// Channels per frame of a format (1 or 2), 0 for an unknown one.
int ChannelCount(int32_t format);
// One channel of one frame as a signed 16-bit value: 8-bit u becomes
// u * 257 - 32768, big-endian values are byte-swapped. The format must be known
// and the frame inside the samples.
int16_t ChannelValue16(const void* samples, int32_t format, int64_t frame, int channel);

// The most memory one sample (or one sound's copy of it) may own. Sizes come
// from file headers, so anything larger is refused instead of allocated.
inline constexpr int64_t kMaxSampleBytes = int64_t{1} << 30;

class TAudioSample;
using TAudioSampleRef = std::shared_ptr<TAudioSample>;

// A sound's frames as the file holds them, beside its 16-bit picture: every
// channel, interleaved, at the file's precision as floats (full scale 1.0),
// and the depth output depths would give it: 24 for 24-bit samples, 32 for
// 32-bit integers and floats, 16 for anything else.
struct TDeepFrames {
  int channels = 0;
  int bits = 16;
  std::vector<float> frames;
};

class TAudioSample {
 public:
  void* samples = nullptr;  // frames; a stereo frame holds left, then right
  int32_t length = 0;       // frames
  int32_t hertz = 0;        // frames per second
  int32_t format = 0;
  int64_t capacity = -1;    // bytes owned; -1 for the caller's memory, never freed
  // Set by a loader for a file deeper than 16 bits or of more than two
  // channels; not copied by Convert.
  std::shared_ptr<const TDeepFrames> deep;

  TAudioSample() = default;
  TAudioSample(const TAudioSample&) = delete;
  TAudioSample& operator=(const TAudioSample&) = delete;
  ~TAudioSample();

  // A zero-filled sample owning its memory; null if the size is unreasonable
  // (negative length, unknown format, more than kMaxSampleBytes).
  static TAudioSampleRef Create(int32_t length, int32_t hertz, int32_t format);
  // A sample over the caller's memory, not copied; null for a negative length.
  static TAudioSampleRef CreateStatic(void* samples, int32_t length, int32_t hertz, int32_t format);
  // A new sample in the given format with the same length and rate, owning its
  // memory (a plain copy when the format is unchanged). Only conversions to
  // format 2 and plain copies exist; others throw std::runtime_error
  // ("Unimplemented sample format conversion"). Null if the result would be
  // larger than kMaxSampleBytes.
  TAudioSampleRef Convert(int32_t format) const;
};

// Random access to the bytes of a sound file, on disk or in memory, so a
// loader reads only what it needs: a file it refuses from its header costs
// the header alone.
class TByteSource {
 public:
  virtual ~TByteSource() = default;
  // Bytes in the file when it was opened.
  virtual uint64_t Size() const = 0;
  // Copies up to `count` bytes starting at `offset` and returns how many
  // arrived: fewer only at the end of the bytes or on a read error.
  virtual size_t ReadAt(uint64_t offset, void* out, size_t count) = 0;
};

// No limit on the frame count beyond what a sample may hold.
inline constexpr int32_t kAnyFrameCount = INT32_MAX;

// A file format reader. Returns null for anything it does not accept, never
// throws, never reads outside the bytes. A file whose header gives more than
// `maxFrames` frames is refused before any frame is read or decoded.
class TAudioSampleLoader {
 public:
  virtual ~TAudioSampleLoader() = default;
  virtual TAudioSampleRef LoadAudioSample(TByteSource& source, int32_t maxFrames) = 0;
  // The same over bytes in memory.
  TAudioSampleRef LoadAudioSample(std::span<const uint8_t> bytes, int32_t maxFrames = kAnyFrameCount);
};

// A loader calls this when it refuses bytes that are its format but damaged:
// the refusal is final, no later loader is asked (a damaged file must not load
// short through another reader), and the one line written gives the reason.
void NoteAudioLoadFailure(std::string reason);
// A loader calls this when the bytes are its kind of file but in an encoding
// or layout it does not read (another format tag, bit depth or channel
// count, another codec in the container): later loaders still try, and the
// reason is the one written if none of them accepts or explains the file.
void NoteAudioLoadPassOn(std::string reason);

// RIFF WAVE with 8- or 16-bit PCM, mono or stereo.
std::shared_ptr<TAudioSampleLoader> CreateWavLoader();
// Ogg Vorbis, mono or stereo, decoded to 16-bit. Refuses a stream that is cut
// short, damaged or decodes to other than the frames its pages promise.
std::shared_ptr<TAudioSampleLoader> CreateVorbisLoader();

// Every other sound file libsndfile reads (FLAC, Ogg Opus, MP3, AIFF, CAF,
// W64, RF64, AU, every WAV encoding), read through the byte source and handed
// on as 16-bit frames at the file's rate: mono or stereo as stored, more
// channels mixed down to mono by their mean, wider and floating-point samples
// rounded to the nearest 16-bit value and clipped (no dither). A file deeper
// than 16 bits or of 3 to 64 channels also keeps its frames as floats (deep).
// A file whose header promises a frame count must decode to exactly that
// many frames.
std::shared_ptr<TAudioSampleLoader> CreateSndfileLoader();

void RegisterAudioSampleLoader(std::shared_ptr<TAudioSampleLoader> loader);
// Registers the RIFF WAVE and Ogg Vorbis loaders once.
void RegisterDefaultAudioSampleLoaders();
// Registers the default loaders, then the libsndfile loader after them, once:
// every sound file a user may hand the program.
void RegisterEveryAudioSampleLoader();

// The first non-null result of the registered loaders, or null (missing,
// unreadable or unacceptable file, or more than `maxFrames` frames, with a
// one-line reason on standard error).
TAudioSampleRef LoadAudioSample(const std::string& fileName, int32_t maxFrames = kAnyFrameCount);
// The reason given in the last such line ("no such file", ...).
std::string LastAudioLoadRefusal();
TAudioSampleRef LoadAudioSampleFromMemory(std::span<const uint8_t> bytes, int32_t maxFrames = kAnyFrameCount);

// A regular file opened to be read in place, or null with the reason.
std::unique_ptr<TByteSource> OpenByteSource(const std::string& fileName, std::string* reason);

// Takes a sound's frames a piece at a time, in order: 16-bit frames as the
// loaders make them, or, for a sound whose loader keeps them (see
// TAudioSample::deep), the deep frames as floats. False stops the reading.
class TFramePieces {
 public:
  virtual ~TFramePieces() = default;
  virtual bool Take16(const int16_t* frames, int64_t count, int channels) = 0;
  virtual bool TakeDeep(const float* frames, int64_t count, int channels) = 0;
  int64_t taken = 0;  // frames in all, set by the loader at the end
};
// The loaders' pieces' taker on this thread while LoadAudioSampleInPieces
// runs, else null.
TFramePieces* CurrentFramePieces();
// Decodes the bytes through the registered loaders, handing every frame to
// `pieces` instead of holding them, with no limit on the length: the
// sample returned (null if no loader takes the bytes) tells the format and
// rate, and its deep, if set, the channels and depth of the deep frames.
TAudioSampleRef LoadAudioSampleInPieces(TByteSource& source, TFramePieces& pieces, const std::string& what);

// A sound file read a piece at a time, from anywhere in it: a lossless file
// libsndfile seeks in exactly is read in place; any other (lossy, or one a
// loader of ours reads) is decoded once into a scratch file, whose
// frames are then read back. The frames are those the whole-file loaders
// give: 16-bit values of 1 or 2 channels, or, for a deep sound, floats of
// every channel.
class TSoundReader {
 public:
  virtual ~TSoundReader() = default;
  int64_t frames = 0;
  int32_t hertz = 0;
  int channels = 0;  // channels of a frame as read
  bool deep = false;  // frames as floats (else 16-bit values)
  int bits = 16;      // the depth an output keeps by default
  bool floating = false;  // float samples, which may pass full scale
  // `count` frames from `first` (both inside the sound), interleaved, into
  // `out` (int16_t or float, as `deep` says). Safe from any thread; false
  // on a read error, with the reason in error().
  virtual bool Read(int64_t first, int64_t count, void* out) = 0;
  virtual std::string error() const = 0;
};
// The named file ready to be read, or null with a one-line reason.
std::unique_ptr<TSoundReader> OpenSoundReader(const std::string& fileName, std::string* reason);
// The lossless file libsndfile seeks in, opened to be read in place, or null
// (not such a file, or damaged: then `reason` is set).
std::unique_ptr<TSoundReader> OpenSeekingSoundReader(std::unique_ptr<TByteSource> source, std::string* reason);

class TChannel {
 public:
  virtual ~TChannel() = default;
  virtual bool Playing() const = 0;
  // The frame of the sound being mixed for the device now (counted from 0),
  // or -1 where nobody knows.
  virtual int64_t Frame() const { return -1; }
  // Ends the play: Playing is false from now on and the device stops mixing
  // it at its next call.
  virtual void Stop() {}
};

class TSound {
 public:
  virtual ~TSound() = default;
  // Starts at once on a new channel (full volume, centre pan, the sample's
  // rate), mixing with anything still playing; a sound plays to its end even
  // after the caller drops it. The channel argument may be null; every call
  // starts a new channel whatever it is.
  virtual std::shared_ptr<TChannel> Play(TChannel* channel = nullptr) = 0;
};

// Frames handed from a feeder thread to the device thread as they are
// made, for a sound that is never held whole: a ring of 16-bit frames with
// one writer (the feeder) and one reader (the device). Neither ever waits
// for the other: the writer writes what there is room for, and a device
// that finds the ring empty plays silence and counts it as an underrun.
class TPulledStream {
 public:
  // `channels` 1 or 2; room for at least `capacity` frames.
  TPulledStream(int channels, int32_t hertz, int64_t capacity);
  TPulledStream(const TPulledStream&) = delete;
  TPulledStream& operator=(const TPulledStream&) = delete;

  int channels() const { return channels_; }
  int32_t hertz() const { return hertz_; }
  int64_t capacity() const { return mask_ + 1; }

  // The feeder's side: frames there is room for now; copies up to `count`
  // interleaved frames and returns how many went in.
  int64_t Room() const;
  int64_t Write(const int16_t* frames, int64_t count);
  // No more frames come: the play ends once the ring is played out.
  void Finish() { finished_.store(true, std::memory_order_release); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // The device's side: up to `count` frames out, returns how many; never
  // blocks or allocates.
  int64_t Read(int16_t* frames, int64_t count);
  // Frames the ring holds now.
  int64_t Held() const;
  // The feeder's side, for a change that should be heard before what was
  // queued: copies the frames queued beyond the next `keep`, oldest first,
  // into `frames` (room for capacity() frames) and returns how many; `*from`
  // is the first one's place (frames since the start).
  int64_t Peek(int16_t* frames, int64_t keep, int64_t* from) const;
  // Then the frames from place `from` on become `count` new ones, and what
  // was queued after them is gone, in one step: the device never finds the
  // ring empty for it. New frames whose places the device has taken
  // meanwhile are left out, so each keeps its place. Returns the frames
  // written since the start.
  int64_t Rewrite(int64_t from, const int16_t* frames, int64_t count);
  // The most frames the device has taken in one call: a feeder keeps more
  // than that ahead.
  int64_t deviceCall() const { return deviceCall_.load(std::memory_order_relaxed); }
  void NoteDeviceCall(int64_t frames) {
    if (frames > deviceCall_.load(std::memory_order_relaxed)) deviceCall_.store(frames, std::memory_order_relaxed);
  }
  // Frames of silence the device played because the ring was empty before
  // the stream was finished (underruns).
  int64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  void CountUnderrun() { underruns_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // `count` frames from the ring's frame `from` on (counted since the start).
  void CopyOut(int64_t from, int64_t count, int16_t* frames) const;

  const int channels_;
  const int32_t hertz_;
  int64_t mask_ = 0;
  std::unique_ptr<int16_t[]> ring_;
  std::atomic<int64_t> written_{0};  // frames written since the start
  std::atomic<int64_t> read_{0};     // frames read since the start
  // Held by a Read and by a Rewrite, each for a moment: a rewrite never
  // changes a frame a read in progress is copying.
  std::atomic_flag reading_;
  std::atomic<bool> finished_{false};
  std::atomic<int64_t> underruns_{0};
  std::atomic<int64_t> deviceCall_{0};
};

class TAudioDriver {
 public:
  virtual ~TAudioDriver() = default;
  // Copies the frames before returning. Flags bit 0 loops. Never null: a
  // sample that cannot be played gives a sound that plays nothing.
  virtual std::shared_ptr<TSound> LoadSound(const TAudioSample& sample, int flags) = 0;
  // True once the device behind it is gone (its sound server ended).
  virtual bool Lost() const { return false; }
  // Plays the stream's frames as they come, mixed with anything else
  // playing, until it is finished and played out or the channel is stopped.
  // The channel's Frame() counts the stream's frames played. Without a
  // device the channel does not play.
  virtual std::shared_ptr<TChannel> PlayStream(std::shared_ptr<TPulledStream> stream);
};

// The driver, chosen at first use: the default output device, or a silent
// driver if none opens. After the device was lost, the next use tries to
// open one again.
TAudioDriver& CurrentAudioDriver();
// Notices a lost output device: one line on standard error, and the driver
// is let go so that the next sound opens a device anew. Called every frame.
void WatchAudioDevice();

// How many times an output driver was made: a sound made before the last
// one belongs to a device that is gone.
uint64_t AudioDriversOpened();

// How many playbacks any sound has started since the process began.
uint64_t PlaybacksStarted();

// From now on outputs are opened for a user's sound: every channel a sound
// has (stereo, which the sound server down-mixes only where its device has
// fewer channels), and overlapping sounds limited smoothly below full scale
// instead of clipped. An output already open for the demo's mono sound is
// closed (what it plays ends); the next sound opens the new one.
void UseFullPlayback();

// Plays a pulled stream through the current driver.
std::shared_ptr<TChannel> PlayStream(std::shared_ptr<TPulledStream> stream);

// Creates a sound through the current driver.
std::shared_ptr<TSound> LoadSound(const TAudioSample& sample, int flags);
