// RIFF WAVE loader: 8- or 16-bit PCM, mono or stereo.
//
// Layout: "RIFF", a size (ignored), "WAVE", then at once a "fmt " chunk, then
// chunks until "data". Every size comes from the file, so all offsets are
// 64-bit and checked against the bytes present before anything is read.
#include <cstring>
#include <string>

#include "platform/audio.h"

namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool IsId(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// RIFF pads an odd-sized chunk with one byte that its size does not count.
uint64_t Padded(uint64_t size) { return size + (size & 1); }

TAudioSampleRef Refuse(std::string reason) {
  NoteAudioLoadFailure("RIFF WAVE: " + std::move(reason));
  return nullptr;
}

class TWavLoader : public TAudioSampleLoader {
 public:
  TAudioSampleRef LoadAudioSample(std::span<const uint8_t> bytes) override {
    const uint8_t* file = bytes.data();
    const uint64_t size = bytes.size();
    // Not ours at all: stay quiet and let the next loader try.
    if (size < 12 || !IsId(file, "RIFF") || !IsId(file + 8, "WAVE")) return nullptr;

    if (size < 20 || !IsId(file + 12, "fmt ")) return Refuse("no \"fmt \" chunk after the header");
    const uint64_t fmtSize = Read32(file + 16);
    if (fmtSize < 16) return Refuse("\"fmt \" chunk too short");
    if (20 + fmtSize > size) return Refuse("\"fmt \" chunk runs past the end of the file");
    const uint8_t* fmt = file + 20;
    const uint16_t tag = Read16(fmt);
    const uint16_t channels = Read16(fmt + 2);
    const uint32_t rate = Read32(fmt + 4);
    const uint16_t bits = Read16(fmt + 14);
    if (tag != 1) return Refuse("format tag " + std::to_string(tag) + " is not PCM");
    if (rate == 0 || rate > INT32_MAX) return Refuse("bad sample rate " + std::to_string(rate));
    int32_t format = 0;
    if (bits == 8 && channels == 1) format = kFormatMono8;
    if (bits == 8 && channels == 2) format = kFormatStereo8;
    if (bits == 16 && channels == 1) format = kFormatMono16;
    if (bits == 16 && channels == 2) format = kFormatStereo16;
    if (format == 0) {
      return Refuse(std::to_string(channels) + " channels of " + std::to_string(bits) + " bits are not supported");
    }

    uint64_t pos = 20 + Padded(fmtSize);
    while (pos + 8 <= size) {
      const uint64_t chunkSize = Read32(file + pos + 4);
      const uint64_t body = pos + 8;
      if (IsId(file + pos, "data")) {
        // A file that ends before its data chunk does is refused, like any
        // other file that ends early: a cut-off recording is not passed off
        // as a whole one.
        if (chunkSize > size - body) return Refuse("\"data\" chunk runs past the end of the file");
        const uint64_t frames = chunkSize / static_cast<uint64_t>(BytesPerFrame(format));
        if (frames > INT32_MAX) return Refuse("too many frames");
        TAudioSampleRef sample = TAudioSample::Create(static_cast<int32_t>(frames), static_cast<int32_t>(rate), format);
        if (!sample) return Refuse("cannot hold " + std::to_string(frames) + " frames");
        if (sample->capacity > 0) std::memcpy(sample->samples, file + body, static_cast<size_t>(sample->capacity));
        return sample;
      }
      if (body + chunkSize > size) return Refuse("a chunk runs past the end of the file");
      pos = body + Padded(chunkSize);
    }
    return Refuse("no \"data\" chunk");
  }
};

}  // namespace

std::shared_ptr<TAudioSampleLoader> CreateWavLoader() { return std::make_shared<TWavLoader>(); }
