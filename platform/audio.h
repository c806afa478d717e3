// Audio samples, loaders, format conversion and playback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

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

class TAudioSample;
using TAudioSampleRef = std::shared_ptr<TAudioSample>;

class TAudioSample {
 public:
  void* samples = nullptr;  // frames; a stereo frame holds left, then right
  int32_t length = 0;       // frames
  int32_t hertz = 0;        // frames per second
  int32_t format = 0;
  int64_t capacity = -1;    // bytes owned; -1 for the caller's memory, never freed

  TAudioSample() = default;
  TAudioSample(const TAudioSample&) = delete;
  TAudioSample& operator=(const TAudioSample&) = delete;
  ~TAudioSample();

  // A zero-filled sample owning its memory; null if the size is unreasonable.
  static TAudioSampleRef Create(int32_t length, int32_t hertz, int32_t format);
  // A sample over the caller's memory, not copied.
  static TAudioSampleRef CreateStatic(void* samples, int32_t length, int32_t hertz, int32_t format);
  // A new sample in the given format with the same length and rate, owning its
  // memory (a plain copy when the format is unchanged). Only conversions to
  // format 2 and plain copies exist; others throw std::runtime_error
  // ("Unimplemented sample format conversion").
  TAudioSampleRef Convert(int32_t format) const;
};

// A file format reader. Gets the whole file; returns null for anything it
// does not accept, never throws, never reads outside the bytes.
class TAudioSampleLoader {
 public:
  virtual ~TAudioSampleLoader() = default;
  virtual TAudioSampleRef LoadAudioSample(std::span<const uint8_t> bytes) = 0;
};

void RegisterAudioSampleLoader(std::shared_ptr<TAudioSampleLoader> loader);
// Registers the RIFF WAVE and Ogg Vorbis loaders once.
void RegisterDefaultAudioSampleLoaders();

// The first non-null result of the registered loaders, or null (missing,
// unreadable or unacceptable file, with a one-line reason on standard error).
TAudioSampleRef LoadAudioSample(const std::string& fileName);
TAudioSampleRef LoadAudioSampleFromMemory(std::span<const uint8_t> bytes);

class TChannel {
 public:
  virtual ~TChannel() = default;
  virtual bool Playing() const = 0;
};

class TSound {
 public:
  virtual ~TSound() = default;
  // Starts at once on a new channel (full volume, centre pan, the sample's
  // rate), mixing with anything still playing; a sound plays to its end even
  // after the caller drops it. The channel argument may be null.
  virtual std::shared_ptr<TChannel> Play(TChannel* channel = nullptr) = 0;
};

class TAudioDriver {
 public:
  virtual ~TAudioDriver() = default;
  // Copies the frames before returning. Flags bit 0 loops.
  virtual std::shared_ptr<TSound> LoadSound(const TAudioSample& sample, int flags) = 0;
};

// The driver, chosen at first use: the default output device, or a silent
// driver if none opens.
TAudioDriver& CurrentAudioDriver();

// Creates a sound through the current driver.
std::shared_ptr<TSound> LoadSound(const TAudioSample& sample, int flags);
