// Sound files of every other kind through libsndfile, read through the byte
// source with its virtual I/O.
//
// Runs after the program's own readers: it sees a file only when they found
// it whole but not theirs (another encoding, layout or codec). What it hands
// on is 16-bit frames at the file's rate: mono or stereo as stored, more
// channels mixed down to mono by the mean of all channels. Every sample is
// read as a double (exact for integer samples up to 32 bits), scaled to 16-bit
// full scale, rounded to nearest (halves away from zero) and clipped; no dither.
// A file deeper than 16 bits or of three to 64 channels also hands on every
// channel as floats (TAudioSample::deep), which the user's sound is stretched
// from at full precision; the 16-bit frames serve the demo's conversion.
//
// Lengths are honest. Where the file promises a frame count (a container's
// data size, FLAC's stream info, an MP3's frame-count header), the limit is
// checked from it before anything is decoded, and exactly that many frames
// must decode. An MP3 without a frame-count header promises nothing: it is
// decoded to the end, with the limit checked as frames arrive.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/audio/audio.h"

namespace {

std::string Num(long long v) { return std::to_string(v); }

TAudioSampleRef Refuse(std::string reason) {
  NoteAudioLoadFailure("sound file: " + std::move(reason));
  return nullptr;
}

// ---- The byte source as libsndfile's virtual file --------------------------

struct TVirtualFile {
  TByteSource* source = nullptr;
  uint64_t pos = 0;
  bool readError = false;
  // The file's end is not told to the MP3 decoder, which would otherwise
  // guess a length from the file size and stop reading there.
  bool hideEnd = false;
};

sf_count_t FileLength(void* data) { return static_cast<sf_count_t>(static_cast<TVirtualFile*>(data)->source->Size()); }

sf_count_t Seek(sf_count_t offset, int whence, void* data) {
  auto* file = static_cast<TVirtualFile*>(data);
  const auto size = static_cast<sf_count_t>(file->source->Size());
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<sf_count_t>(file->pos);
  if (whence == SEEK_END) {
    if (file->hideEnd) return -1;
    base = size;
  }
  // Compared before adding, so that a hostile offset cannot overflow. A
  // position past the end is allowed, as with a file; reads there give nothing.
  if (offset < -base || offset > INT64_MAX / 2 - base) return -1;
  file->pos = static_cast<uint64_t>(base + offset);
  return base + offset;
}

sf_count_t Read(void* out, sf_count_t count, void* data) {
  auto* file = static_cast<TVirtualFile*>(data);
  const uint64_t size = file->source->Size();
  if (count <= 0 || file->pos >= size) return 0;
  const uint64_t left = size - file->pos;
  const size_t want = static_cast<uint64_t>(count) < left ? static_cast<size_t>(count) : static_cast<size_t>(left);
  const size_t got = file->source->ReadAt(file->pos, out, want);
  if (got < want) file->readError = true;
  file->pos += got;
  return static_cast<sf_count_t>(got);
}

sf_count_t Write(const void*, sf_count_t, void*) { return 0; }

sf_count_t Tell(void* data) { return static_cast<sf_count_t>(static_cast<TVirtualFile*>(data)->pos); }

// ---- MP3 frame-count headers -----------------------------------------------

enum class TMpegCount { kNotMpeg, kCounted, kUncounted };

uint32_t Big32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Where the bytes after any ID3v2 tags at the start begin (fewer than 10 of
// them hold no tag), or the size when the tags run to the end or cannot be read.
uint64_t AfterId3Tags(TByteSource& source) {
  const uint64_t size = source.Size();
  uint64_t pos = 0;
  uint8_t head[10];
  // ID3v2 tags, one after another: "ID3", version, flags, a 28-bit size.
  for (int tags = 0; tags < 16; ++tags) {
    if (size - pos < 10) break;
    if (source.ReadAt(pos, head, 10) != 10) return size;
    if (std::memcmp(head, "ID3", 3) != 0) break;
    const uint64_t body = uint64_t{head[6] & 0x7Fu} << 21 | uint64_t{head[7] & 0x7Fu} << 14 |
                          uint64_t{head[8] & 0x7Fu} << 7 | (head[9] & 0x7Fu);
    pos += 10 + body + ((head[5] & 0x10) ? 10 : 0);
    if (pos >= size) return size;
  }
  return pos;
}

// Whether the bytes start (after any ID3v2 tags) with an MPEG audio frame,
// and whether that first frame carries a frame count: a Xing or Info header
// with its frame field, or a VBRI header.
TMpegCount MpegFrameCount(TByteSource& source) {
  const uint64_t size = source.Size();
  const uint64_t pos = AfterId3Tags(source);
  if (size - pos < 10) return TMpegCount::kNotMpeg;
  uint8_t frame[4 + 32 + 8];
  const size_t got = source.ReadAt(pos, frame, size - pos < sizeof frame ? static_cast<size_t>(size - pos) : sizeof frame);
  if (got < 4) return TMpegCount::kNotMpeg;
  const uint32_t header = Big32(frame);
  const unsigned version = header >> 19 & 3;  // 0 MPEG 2.5, 1 reserved, 2 MPEG 2, 3 MPEG 1
  const unsigned layer = header >> 17 & 3;    // 1 layer III, 2 layer II, 3 layer I
  const unsigned bitrate = header >> 12 & 15;
  const unsigned rate = header >> 10 & 3;
  if ((header & 0xFFE00000u) != 0xFFE00000u || version == 1 || layer == 0 || bitrate == 15 || rate == 3) {
    return TMpegCount::kNotMpeg;
  }
  if (layer != 1) return TMpegCount::kUncounted;
  const bool mono = (header >> 6 & 3) == 3;
  const size_t sideInfo = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const uint8_t* xing = frame + 4 + sideInfo;
  if (got >= 4 + sideInfo + 8 && (std::memcmp(xing, "Xing", 4) == 0 || std::memcmp(xing, "Info", 4) == 0) &&
      (Big32(xing + 4) & 1) != 0) {
    return TMpegCount::kCounted;
  }
  if (got >= 4 + 32 + 4 && std::memcmp(frame + 4 + 32, "VBRI", 4) == 0) return TMpegCount::kCounted;
  return TMpegCount::kUncounted;
}

// ---- A WAV metadata walk that never ends ----------------------------------

// libsndfile 1.2 walks the sub-chunks of a WAV or RF64 file's LIST and INFO
// chunks with a 32-bit count of the bytes read so far. An unknown sub-chunk's
// size is added to that count unchecked, so a size near 4 GiB wraps it to a
// small number, the walk "skips" backwards and reads the same sub-chunk again,
// forever (a file of 85 bytes is enough). Such a size is damage in any case:
// the loader finds it first and refuses the file. The walk is followed from
// every "LIST" and "INFO" in the file, wherever the library's chunk walk may
// find one; a chance match inside sound data ends at its first sub-chunk.

uint32_t Word32(const uint8_t* p, bool big) {
  return big ? Big32(p) : static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint32_t Tag(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(t[3]));
}

// The size of the sub-chunk at which libsndfile's walk through the LIST or
// INFO chunk whose header starts at `at` would wrap its count, or 0. `steps`
// bounds the work over all walks of one file.
uint32_t WrappingSubChunk(TByteSource& source, uint64_t at, bool big, uint64_t& steps) {
  const uint64_t size = source.Size();
  uint8_t word[8];
  if (source.ReadAt(at + 4, word, 4) != 4) return 0;
  uint32_t length = Word32(word, big);
  if (length <= 8) return 0;
  uint64_t pos = at + 8;
  if (pos > size) return 0;
  if (pos + length > size) length = static_cast<uint32_t>(size - pos);
  uint32_t bytesRead = 0;
  while (bytesRead < length && steps > 0) {
    --steps;
    if (source.ReadAt(pos, word, 8) < 4) return 0;
    const uint32_t marker = Big32(word);  // markers are compared as bytes
    pos += 4;
    bytesRead += 4;
    if (marker == Tag("adtl") || marker == Tag("INFO")) continue;
    // Four zero bytes, a data chunk, the sub-chunks whose sizes are bounded
    // before use, and exif: the walk ends there or does not add sizes.
    if (marker == 0 || marker == Tag("data") || marker == Tag("exif") || marker == Tag("DISP") ||
        marker == Tag("ltxt") || marker == Tag("note") || marker == Tag("labl")) {
      return 0;
    }
    if (source.ReadAt(pos, word + 4, 4) != 4) return 0;
    uint32_t sub = Word32(word + 4, big);
    pos += 4;
    bytesRead += 4;
    sub += sub & 1;  // the pad byte, in 32 bits as there
    // The text sub-chunks the library knows are bounded to 2048 bytes first.
    static constexpr uint32_t kText[] = {Tag("ISFT"), Tag("ICOP"), Tag("IARL"), Tag("IART"), Tag("ICMT"),
                                         Tag("ICRD"), Tag("IENG"), Tag("IGNR"), Tag("INAM"), Tag("IPRD"),
                                         Tag("ISBJ"), Tag("ISRC"), Tag("IAUT"), Tag("ITRK")};
    const bool text = std::find(std::begin(kText), std::end(kText), marker) != std::end(kText);
    if (text && sub >= 2048) return 0;
    if (uint64_t{bytesRead} + sub > UINT32_MAX) {
      if (static_cast<uint32_t>(bytesRead + sub) <= length) return sub;
      return 0;
    }
    if (bytesRead + sub > length) return 0;
    bytesRead += sub;
    pos += sub;
  }
  return 0;
}

// A reason to refuse a RIFF, RIFX or RF64 WAVE file whose LIST or INFO chunk
// would send libsndfile's walk round for ever, or an empty string.
std::string EndlessListWalk(TByteSource& source) {
  const uint64_t size = source.Size();
  uint8_t head[12];
  if (size < 12 || source.ReadAt(0, head, 12) != 12 || std::memcmp(head + 8, "WAVE", 4) != 0) return {};
  const bool big = std::memcmp(head, "RIFX", 4) == 0;
  if (!big && std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) return {};
  uint64_t steps = uint64_t{1} << 20;
  // Read 64 KiB at a time (with the 3 bytes after, for a name across the
  // seam), in a buffer no larger than the file.
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(65536 + 3, size - 12)));
  for (uint64_t base = 12; base < size && steps > 0; base += 65536) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - base));
    const size_t got = source.ReadAt(base, block.data(), want);
    for (size_t i = 0; i + 4 <= got && i < 65536; ++i) {
      if (block[i] != 'L' && block[i] != 'I') continue;
      if (std::memcmp(&block[i], "LIST", 4) != 0 && std::memcmp(&block[i], "INFO", 4) != 0) continue;
      if (const uint32_t sub = WrappingSubChunk(source, base + i, big, steps)) {
        return "the " + std::string(reinterpret_cast<const char*>(&block[i]), 4) + " chunk at byte " + Num(static_cast<long long>(base + i)) +
               " holds a sub-chunk of " + Num(sub) + " bytes, past its end";
      }
    }
    if (got < want) break;
  }
  return {};
}

// ---- FLAC metadata blocks that run past the end -----------------------------

// The FLAC decoder allocates each metadata block at the length its header
// states (up to 16 MiB) before it reads a byte of it: a few bytes claiming
// a block of 16 MiB cost that much memory and the time to map it, for every
// such file. A block that runs past the end of the file cannot be whole, so
// such a file is refused before the library sees it: the decoder is never
// asked for more than the file holds. A reason to refuse, or an empty string.
std::string FlacBlockPastEnd(TByteSource& source) {
  const uint64_t size = source.Size();
  uint64_t pos = AfterId3Tags(source);
  uint8_t head[4];
  if (size - pos < 4 || source.ReadAt(pos, head, 4) != 4 || std::memcmp(head, "fLaC", 4) != 0) return {};
  pos += 4;
  // Real files hold a handful of blocks; the walk stops after many more.
  for (int blocks = 0; blocks < 4096 && size - pos >= 4; ++blocks) {
    if (source.ReadAt(pos, head, 4) != 4) return {};
    const uint64_t length = uint64_t{head[1]} << 16 | uint64_t{head[2]} << 8 | head[3];
    if (length > size - pos - 4) {
      return "the FLAC metadata block at byte " + Num(static_cast<long long>(pos)) + " says " +
             Num(static_cast<long long>(length)) + " bytes, which run past the end of the file";
    }
    pos += 4 + length;
    if (head[0] & 0x80) break;  // the last block
  }
  return {};
}

// ---- What the header log says -----------------------------------------------

// libsndfile fits a data chunk (or a Wave64 file's "riff" size) that runs
// past the end of the file to the bytes present and only notes it in its log,
// as "data : 88200 (should be 52902)": such a file is cut short. The same goes
// for an AIFF file whose "COMM" frame count differs from its sound data, and
// an RF64 file whose "ds64" frame count does.
std::string CutInLog(SNDFILE* file) {
  std::vector<char> log(16384);
  sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  log.back() = '\0';
  const char* text = log.data();
  while (*text != '\0') {
    const char* end = std::strchr(text, '\n');
    std::string line(text, end ? static_cast<size_t>(end - text) : std::strlen(text));
    text = end ? end + 1 : text + line.size();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    if (line.find("not equal to frame count") != std::string::npos ||
        line.find("does not match value from 'ds64'") != std::string::npos) {
      return line;
    }
    for (const char* name : {"data", "SSND", "BODY", "riff", "Data Size"}) {
      long long said = 0;
      long long real = 0;
      if (line.rfind(name, 0) != 0) continue;
      const std::string pattern = std::string(name) + " : %lld (should be %lld)";
      if (std::sscanf(line.c_str(), pattern.c_str(), &said, &real) == 2 && said > real) return line;
    }
  }
  return {};
}

// ---- Decoding ----------------------------------------------------------------

bool Accepted(int major) {
  switch (major) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_CAF:
    case SF_FORMAT_AU:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_MPEG: return true;
    default: return false;
  }
}

std::string FormatName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) return info.name;
  return "format 0x" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(info.format));
    return std::string(hex);
  }();
}

// One sample value at 16-bit full scale, rounded and clipped.
int16_t To16(double x) {
  const double v = std::round(x * 32768.0);
  if (!(v > -32768.0)) return v != v ? 0 : -32768;  // NaN gives silence
  if (v > 32767.0) return 32767;
  return static_cast<int16_t>(v);
}

TAudioSampleRef Decode(SNDFILE* file, const SF_INFO& info, bool counted, int32_t maxFrames) {
  const int channels = info.channels;
  const int outChannels = channels == 2 ? 2 : 1;
  const int64_t promised = counted ? info.frames : -1;
  const int64_t byteLimit = kMaxSampleBytes / (2 * outChannels);
  // Whichever limit is lower; a promise beyond it was refused before.
  // Frames handed on a piece at a time are not held: no limit then.
  TFramePieces* pieces = CurrentFramePieces();
  const int64_t limit = pieces ? INT64_MAX : maxFrames < byteLimit ? maxFrames : byteLimit;

  std::vector<int16_t> out;
  // The frames as floats too, for a file deeper than 16 bits or of more
  // than two channels (up to 64, the most the writer makes).
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  const int bits = subtype == SF_FORMAT_PCM_24                                                 ? 24
                   : subtype == SF_FORMAT_PCM_32 || subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE ? 32
                                                                                               : 16;
  std::shared_ptr<TDeepFrames> deep;
  if ((bits > 16 || channels > 2) && channels <= 64) {
    deep = std::make_shared<TDeepFrames>();
    deep->channels = channels;
    deep->bits = bits;
  }
  // The promised length may be a lie; memory grows only with what decodes.
  const int64_t reserveFrames = promised >= 0 && promised < (int64_t{1} << 16) ? promised : (int64_t{1} << 16);
  out.reserve(static_cast<size_t>(reserveFrames) * static_cast<size_t>(outChannels));
  // About 4 Ki values a read, whatever the channel count.
  const sf_count_t chunk = channels < 4096 ? 4096 / channels : 1;
  std::vector<double> buffer(static_cast<size_t>(chunk) * static_cast<size_t>(channels));
  std::vector<float> deepPiece;
  int64_t frames = 0;
  for (;;) {
    const sf_count_t got = sf_readf_double(file, buffer.data(), chunk);
    if (got <= 0) break;
    if (got > limit - frames) {
      return Refuse("the file holds more than the " + Num(limit) + " frames allowed (found while decoding)");
    }
    if (deep && pieces) {
      deepPiece.resize(static_cast<size_t>(got * channels));
      for (sf_count_t i = 0; i < got * channels; ++i) {
        const float f = static_cast<float>(buffer[static_cast<size_t>(i)]);
        deepPiece[static_cast<size_t>(i)] = std::isfinite(f) ? f : 0.0f;
      }
      if (!pieces->TakeDeep(deepPiece.data(), got, channels)) return Refuse("its frames could not be kept");
      frames += got;
      if (got < chunk) break;
      continue;
    }
    if (deep) {
      // Checked against the same byte limit as the 16-bit frames, per value.
      if (static_cast<int64_t>(deep->frames.size()) + got * channels > kMaxSampleBytes / 4) {
        return Refuse("the file holds more than " + Num(kMaxSampleBytes / 4) + " samples as floats");
      }
      for (sf_count_t i = 0; i < got * channels; ++i) {
        const double v = buffer[static_cast<size_t>(i)];
        // Not a number, or beyond what a float holds: silence, as the
        // 16-bit frames take it.
        const float f = static_cast<float>(v);
        deep->frames.push_back(std::isfinite(f) ? f : 0.0f);
      }
    }
    for (sf_count_t i = 0; i < got; ++i) {
      const double* frame = buffer.data() + i * channels;
      if (channels <= 2) {
        for (int c = 0; c < channels; ++c) out.push_back(To16(frame[c]));
      } else {
        double sum = 0;
        for (int c = 0; c < channels; ++c) sum += frame[c];
        out.push_back(To16(sum / channels));
      }
    }
    if (pieces) {
      if (!pieces->Take16(out.data(), got, outChannels)) return Refuse("its frames could not be kept");
      out.clear();
    }
    frames += got;
    if (got < chunk) break;
  }
  if (const int error = sf_error(file); error != SF_ERR_NO_ERROR) {
    return Refuse("the decoder reports \"" + std::string(sf_strerror(file)) + "\" after " + Num(frames) + " frames");
  }
  if (promised >= 0 && frames != promised) {
    return Refuse("the file decodes to " + Num(frames) + " frames, not the " + Num(promised) +
                  " its header promises: it is cut short or damaged");
  }
  if (promised < 0 && frames == 0) return Refuse("no audio frame decodes");
  if (pieces) {
    pieces->taken = frames;
    TAudioSampleRef sample =
        TAudioSample::Create(0, info.samplerate, outChannels == 1 ? kFormatMono16 : kFormatStereo16);
    if (sample) sample->deep = std::move(deep);
    return sample;
  }
  TAudioSampleRef sample = TAudioSample::Create(static_cast<int32_t>(frames), info.samplerate,
                                                outChannels == 1 ? kFormatMono16 : kFormatStereo16);
  if (!sample) return Refuse("not enough memory for " + Num(frames) + " frames");
  if (sample->capacity > 0) std::memcpy(sample->samples, out.data(), static_cast<size_t>(sample->capacity));
  sample->deep = std::move(deep);
  return sample;
}

class TSndfileLoader : public TAudioSampleLoader {
 public:
  TAudioSampleRef LoadAudioSample(TByteSource& source, int32_t maxFrames) override {
    if (const std::string reason = EndlessListWalk(source); !reason.empty()) return Refuse(reason);
    if (const std::string reason = FlacBlockPastEnd(source); !reason.empty()) return Refuse(reason);
    TVirtualFile file{&source};
    const TMpegCount mpeg = MpegFrameCount(source);
    file.hideEnd = mpeg == TMpegCount::kUncounted;
    SF_VIRTUAL_IO io{FileLength, Seek, Read, Write, Tell};
    SF_INFO info{};
    SNDFILE* sound = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sound) {
      const int error = sf_error(nullptr);
      // Not a sound file libsndfile knows: an earlier loader's reason, if
      // any, stands.
      if (error == SF_ERR_UNRECOGNISED_FORMAT) return nullptr;
      if (file.readError) return Refuse("read error");
      return Refuse(sf_strerror(nullptr));
    }
    struct TClose {
      SNDFILE* sound;
      ~TClose() { sf_close(sound); }
    } close{sound};

    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (!Accepted(major)) return Refuse(FormatName(info.format) + " files are not supported");
    if (info.channels < 1) return Refuse(Num(info.channels) + " channels");
    if (info.samplerate <= 0) return Refuse("a sample rate of " + Num(info.samplerate) + " Hz is not usable");
    const bool counted = info.frames >= 0 && info.frames != SF_COUNT_MAX &&
                         !(major == SF_FORMAT_MPEG && mpeg != TMpegCount::kCounted);
    if (counted) {
      if (const std::string cut = CutInLog(sound); !cut.empty()) {
        return Refuse("the file is cut short or damaged (its header log says \"" + cut + "\")");
      }
      // Refused from the header alone, before anything is decoded.
      const bool held = CurrentFramePieces() == nullptr;
      if (held && (maxFrames < 0 || info.frames > maxFrames)) {
        return Refuse("the file holds " + Num(info.frames) + " frames, more than the " + Num(maxFrames) + " allowed");
      }
      const int64_t bytes = info.frames * (info.channels == 2 ? 4 : 2);
      if (held && bytes > kMaxSampleBytes) {
        return Refuse("the file holds " + Num(bytes) + " bytes of 16-bit frames, more than the " +
                      Num(kMaxSampleBytes) + " a sample may hold");
      }
    }
    try {
      TAudioSampleRef sample = Decode(sound, info, counted, maxFrames < 0 ? 0 : maxFrames);
      if (!sample && file.readError) return Refuse("read error");
      return sample;
    } catch (const std::bad_alloc&) {
      return Refuse("out of memory");
    }
  }
};

}  // namespace

std::shared_ptr<TAudioSampleLoader> CreateSndfileLoader() { return std::make_shared<TSndfileLoader>(); }

namespace {

// A lossless file read in place through libsndfile's exact seeking.
class TSeekingReader : public TSoundReader {
 public:
  ~TSeekingReader() override {
    if (sound_) sf_close(sound_);
  }

  bool Open(std::unique_ptr<TByteSource> source, std::string* reason) {
    source_ = std::move(source);
    for (const std::string& walk : {EndlessListWalk(*source_), FlacBlockPastEnd(*source_)}) {
      if (!walk.empty()) {
        *reason = "sound file: " + walk;
        return false;
      }
    }
    // Only the containers of plain samples: MP3 and Ogg are not sought in.
    if (MpegFrameCount(*source_) != TMpegCount::kNotMpeg) return false;
    file_.source = source_.get();
    SF_VIRTUAL_IO io{FileLength, Seek, ::Read, Write, Tell};
    info_ = SF_INFO{};
    sound_ = sf_open_virtual(&io, SFM_READ, &info_, &file_);
    if (!sound_) return false;
    const int major = info_.format & SF_FORMAT_TYPEMASK;
    const int subtype = info_.format & SF_FORMAT_SUBMASK;
    const bool container = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
                           major == SF_FORMAT_W64 || major == SF_FORMAT_AIFF || major == SF_FORMAT_CAF ||
                           major == SF_FORMAT_AU || major == SF_FORMAT_FLAC;
    const bool plain = subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_16 ||
                       subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32 || subtype == SF_FORMAT_FLOAT ||
                       subtype == SF_FORMAT_DOUBLE;
    if (!container || !plain || !info_.seekable || info_.channels < 1 || info_.samplerate <= 0 || info_.frames <= 0 ||
        info_.frames == SF_COUNT_MAX) {
      return false;
    }
    if (const std::string cut = CutInLog(sound_); !cut.empty()) {
      *reason = "sound file: the file is cut short or damaged (its header log says \"" + cut + "\")";
      return false;
    }
    fileChannels_ = info_.channels;
    bits = subtype == SF_FORMAT_PCM_24                                                              ? 24
           : subtype == SF_FORMAT_PCM_32 || subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE ? 32
                                                                                                     : 16;
    floating = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
    deep = (bits > 16 || fileChannels_ > 2) && fileChannels_ <= 64;
    channels = deep ? fileChannels_ : fileChannels_ == 2 ? 2 : 1;
    // Our own WAV reader takes 8-bit mono and stereo, as u * 257 - 32768.
    wide8_ = major == SF_FORMAT_WAV && subtype == SF_FORMAT_PCM_U8 && fileChannels_ <= 2;
    frames = info_.frames;
    hertz = info_.samplerate;
    // A file cut short (a FLAC stream whose info promises more) fails here,
    // before the stretch, not in its middle.
    const int64_t last = std::min<int64_t>(frames, 4096);
    std::vector<float> probe(static_cast<size_t>(last * channels));
    if (!Read(frames - last, last, probe.data()) || !Read(0, std::min<int64_t>(frames, 1), probe.data())) {
      *reason = "sound file: the file is cut short or damaged (" + error_ + ")";
      return false;
    }
    return true;
  }

  bool Read(int64_t first, int64_t count, void* out) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!error_.empty()) return false;
    if (sf_seek(sound_, first, SEEK_SET) != first) return Fail("cannot go to frame " + Num(first));
    const sf_count_t chunk = fileChannels_ < 4096 ? 4096 / fileChannels_ : 1;
    buffer_.resize(static_cast<size_t>(chunk) * static_cast<size_t>(fileChannels_));
    auto* deepOut = static_cast<float*>(out);
    auto* out16 = static_cast<int16_t*>(out);
    for (int64_t done = 0; done < count;) {
      const sf_count_t want = std::min<int64_t>(chunk, count - done);
      const sf_count_t got = sf_readf_double(sound_, buffer_.data(), want);
      if (got != want || file_.readError) {
        return Fail(file_.readError ? "read error" : "the file ends at frame " + Num(first + done + std::max<sf_count_t>(got, 0)));
      }
      for (sf_count_t i = 0; i < got; ++i) {
        const double* frame = buffer_.data() + i * fileChannels_;
        if (deep) {
          for (int c = 0; c < fileChannels_; ++c) {
            const float f = static_cast<float>(frame[c]);
            *deepOut++ = std::isfinite(f) ? f : 0.0f;
          }
        } else if (wide8_) {
          for (int c = 0; c < fileChannels_; ++c) {
            const int u = static_cast<int>(std::lround(frame[c] * 128.0)) + 128;
            *out16++ = static_cast<int16_t>(u * 257 - 32768);
          }
        } else if (fileChannels_ <= 2) {
          for (int c = 0; c < fileChannels_; ++c) *out16++ = To16(frame[c]);
        } else {
          double sum = 0;
          for (int c = 0; c < fileChannels_; ++c) sum += frame[c];
          *out16++ = To16(sum / fileChannels_);
        }
      }
      done += got;
    }
    return true;
  }

  std::string error() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return error_;
  }

 private:
  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::unique_ptr<TByteSource> source_;
  TVirtualFile file_;
  SF_INFO info_{};
  SNDFILE* sound_ = nullptr;
  int fileChannels_ = 0;
  bool wide8_ = false;
  mutable std::mutex lock_;
  std::vector<double> buffer_;
  std::string error_;
};

}  // namespace

std::unique_ptr<TSoundReader> OpenSeekingSoundReader(std::unique_ptr<TByteSource> source, std::string* reason) {
  auto reader = std::make_unique<TSeekingReader>();
  if (!reader->Open(std::move(source), reason)) return nullptr;
  return reader;
}
