// RIFF WAVE loader: 8- or 16-bit PCM, mono or stereo.
//
// Layout: "RIFF", a size (ignored), "WAVE", then at once a "fmt " chunk, then
// chunks until "data". Only the headers are read until the "data" chunk is
// found and accepted; its frames are then read straight into the sample.
// Every size comes from the file, so all offsets are 64-bit and checked
// against the file's size before anything is read.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/audio/audio.h"

namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool IsId(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// Chunk ids are four printable ASCII characters.
bool LooksLikeId(const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    if (p[i] < 0x20 || p[i] > 0x7E) return false;
  }
  return true;
}

// A chunk id as it appears in a message: quoted, other bytes as \xNN.
std::string Quoted(const uint8_t* id) {
  std::string out = "\"";
  for (int i = 0; i < 4; ++i) {
    if (id[i] >= 0x20 && id[i] <= 0x7E && id[i] != '"' && id[i] != '\\') {
      out += static_cast<char>(id[i]);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[id[i] >> 4];
      out += kHex[id[i] & 15];
    }
  }
  return out + "\"";
}

std::string Num(uint64_t v) { return std::to_string(v); }

TAudioSampleRef Refuse(std::string reason) {
  NoteAudioLoadFailure("RIFF WAVE: " + std::move(reason));
  return nullptr;
}

// A whole file in an encoding or layout this reader does not take: another
// loader may read it.
TAudioSampleRef PassOn(std::string reason) {
  NoteAudioLoadPassOn("RIFF WAVE: " + std::move(reason));
  return nullptr;
}

std::string TagName(uint16_t tag) {
  switch (tag) {
    case 2: return " (ADPCM)";
    case 3: return " (floating point)";
    case 6: return " (A-law)";
    case 7: return " (mu-law)";
    case 0x55: return " (MP3)";
    case 0xFFFE: return " (extensible)";
    default: return "";
  }
}

class TWavLoader : public TAudioSampleLoader {
 public:
  TAudioSampleRef LoadAudioSample(TByteSource& source, int32_t maxFrames) override {
    const uint64_t size = source.Size();
    uint8_t head[36] = {};
    const size_t want = size < sizeof head ? static_cast<size_t>(size) : sizeof head;
    const size_t got = source.ReadAt(0, head, want);
    // Not ours at all: stay quiet and let the next loader try.
    if (got < 4 || !IsId(head, "RIFF")) return nullptr;
    if (got < want) return Refuse("read error in the header");
    if (size < 12) {
      // Too short to tell the form; refused only if what there is fits "WAVE".
      if (size > 8 && std::memcmp(head + 8, "WAVE", static_cast<size_t>(size - 8)) != 0) return nullptr;
      return Refuse("the file ends inside its 12-byte RIFF header, after " + Num(size) + " bytes");
    }
    if (!IsId(head + 8, "WAVE")) return nullptr;

    // Other writers put chunks of their own first (broadcast WAV's "bext",
    // a "JUNK" reserve): a layout this reader does not walk.
    if (size >= 16 && !IsId(head + 12, "fmt ")) {
      return PassOn("the first chunk is " + Quoted(head + 12) + ", not \"fmt \"");
    }
    if (size < 20) return Refuse("the file ends inside the \"fmt \" chunk header, after " + Num(size) + " bytes");
    const uint64_t fmtSize = Read32(head + 16);
    if (fmtSize < 16) {
      return Refuse("the \"fmt \" chunk has " + Num(fmtSize) + " bytes, fewer than the 16 of the PCM fields");
    }
    if (fmtSize > size - 20) {
      return Refuse("the file ends inside the \"fmt \" chunk (" + Num(size - 20) + " of its " + Num(fmtSize) +
                    " bytes present)");
    }
    const uint8_t* fmt = head + 20;
    const uint16_t tag = Read16(fmt);
    const uint16_t channels = Read16(fmt + 2);
    const uint32_t rate = Read32(fmt + 4);
    const uint16_t bits = Read16(fmt + 14);
    // An encoding this reader does not decode is left to the next loader,
    // but only once the chunks are known to be whole: a cut or damaged file
    // is refused here whatever its encoding, so that no other reader loads
    // it short.
    std::string notMine;
    if (tag != 1) {
      notMine = "format tag " + Num(tag) + TagName(tag) + " is not PCM (1)";
    } else if (channels != 1 && channels != 2) {
      notMine = Num(channels) + " channels are not supported (only 1 or 2)";
    } else if (bits != 8 && bits != 16) {
      notMine = Num(bits) + "-bit samples are not supported (only 8 or 16)";
    } else if (rate == 0 || rate > INT32_MAX) {
      return Refuse("a sample rate of " + Num(rate) + " Hz is not usable");
    }
    const int32_t format = bits == 8 ? (channels == 1 ? kFormatMono8 : kFormatStereo8)
                                     : (channels == 1 ? kFormatMono16 : kFormatStereo16);

    const TDataChunk data = FindDataChunk(source, 20, fmtSize);
    if (!data.error.empty()) return Refuse(data.error);
    const uint64_t body = data.at + 8;
    const uint64_t chunkSize = data.size;
    // A file that ends before its data chunk does is refused, like any other
    // file that ends early: a cut-off recording is not passed off as a whole
    // one.
    if (chunkSize > size - body) {
      return Refuse("the file ends inside the \"data\" chunk (" + Num(size - body) + " of its " + Num(chunkSize) +
                    " bytes present)");
    }
    if (!notMine.empty()) return PassOn(notMine);
    const uint64_t frameBytes = static_cast<uint64_t>(BytesPerFrame(format));
    const uint64_t frames = chunkSize / frameBytes;
    // Refused from the header alone, before a byte of it is read.
    if (maxFrames < 0 || frames > static_cast<uint64_t>(maxFrames)) {
      return Refuse("the \"data\" chunk holds " + Num(frames) + " frames, more than the " + Num(maxFrames) +
                    " allowed");
    }
    if (static_cast<int64_t>(frames * frameBytes) > kMaxSampleBytes) {
      return Refuse("the \"data\" chunk holds " + Num(frames * frameBytes) + " bytes of frames, more than the " +
                    Num(kMaxSampleBytes) + " a sample may hold");
    }
    TAudioSampleRef sample = TAudioSample::Create(static_cast<int32_t>(frames), static_cast<int32_t>(rate), format);
    if (!sample) return Refuse("not enough memory for " + Num(frames) + " frames");
    const auto bytes = static_cast<size_t>(sample->capacity);
    if (bytes > 0 && source.ReadAt(body, sample->samples, bytes) != bytes) {
      return Refuse("read error inside the \"data\" chunk");
    }
    return sample;
  }

 private:
  // Where the "data" chunk header is, and its stated size; or why there is none.
  struct TDataChunk {
    uint64_t at = 0;
    uint64_t size = 0;
    std::string error;
  };

  // The chunks after "fmt " up to "data". After an odd-sized chunk the next
  // header may follow its pad byte or, from writers that leave the pad out,
  // come right after the body; NextChunk guesses which. Should the guess
  // lead nowhere (no "data" chunk, a chunk past the end, a cut header), the
  // other reading is tried, so that neither layout is given up for the other;
  // the reason given is that of the first guesses. A walk goes the same way
  // from wherever it is, so another reading that reaches a chunk header some
  // walk already read ends there: the headers of a file of tiny odd chunks
  // are read about once each, not once for every reading. The other
  // readings are also walked with a bounded number of header reads.
  static TDataChunk FindDataChunk(TByteSource& source, uint64_t fmtBody, uint64_t fmtSize) {
    const uint64_t size = source.Size();
    constexpr size_t kMaxPending = 64;
    constexpr int kOtherReadingReads = 1 << 16;
    // The first walk's headers, in the order read (ascending); as many as
    // the other readings may read, so that what is kept stays bounded.
    constexpr size_t kMaxFirstWalk = kOtherReadingReads;
    std::vector<uint64_t> pending;  // the other readings not yet walked, latest last
    std::vector<uint64_t> firstWalk;
    std::unordered_set<uint64_t> otherWalks;
    const auto walked = [&](uint64_t pos) {
      return std::binary_search(firstWalk.begin(), firstWalk.end(), pos) || otherWalks.contains(pos);
    };
    std::string firstError;
    bool first = true;
    int reads = 0;
    uint64_t pos = Follow(source, fmtBody, fmtSize, pending, kMaxPending);
    for (;;) {
      for (;;) {
        if (!first) {
          if (++reads > kOtherReadingReads) {
            pending.clear();
            break;
          }
          if (walked(pos)) break;
          otherWalks.insert(pos);
        } else if (firstWalk.size() < kMaxFirstWalk) {
          firstWalk.push_back(pos);
        }
        // Only the first walk's reason is given: the others end without one.
        if (pos >= size) {
          if (first) firstError = "no \"data\" chunk";
          break;
        }
        uint8_t header[8];
        if (size - pos < 8) {
          if (first) {
            firstError = "the file ends inside a chunk header at byte " + Num(pos) + ", before any \"data\" chunk";
          }
          break;
        }
        if (source.ReadAt(pos, header, 8) != 8) return {0, 0, "read error at byte " + Num(pos)};
        const uint64_t chunkSize = Read32(header + 4);
        const uint64_t body = pos + 8;
        // A "data" header is the data chunk, whether or not its size fits.
        if (IsId(header, "data")) return {pos, chunkSize, {}};
        if (chunkSize > size - body) {
          if (first) {
            firstError = "the " + Quoted(header) + " chunk at byte " + Num(pos) + " says " + Num(chunkSize) +
                         " bytes, which run past the end of the file";
          }
          break;
        }
        pos = Follow(source, body, chunkSize, pending, kMaxPending);
      }
      first = false;
      if (pending.empty()) return {0, 0, firstError};
      pos = pending.back();
      pending.pop_back();
    }
  }

  // NextChunk's guess; the other reading of an odd-sized chunk's end, if it
  // lies inside the file, goes on the list of readings still to walk.
  static uint64_t Follow(TByteSource& source, uint64_t body, uint64_t chunkSize, std::vector<uint64_t>& pending,
                         size_t maxPending) {
    const uint64_t next = NextChunk(source, body, chunkSize);
    const uint64_t end = body + chunkSize;
    if (chunkSize % 2 == 1 && next <= end + 1 && pending.size() < maxPending) {
      const uint64_t other = next == end ? end + 1 : end;
      if (other < source.Size()) pending.push_back(other);
    }
    return next;
  }

  // Where the chunk header after a chunk body starts. RIFF pads an odd-sized
  // chunk with one byte that its size does not count, but some writers leave
  // it out: the pad byte is taken when a chunk header follows it, and
  // otherwise the next header is read right after the body.
  static uint64_t NextChunk(TByteSource& source, uint64_t body, uint64_t chunkSize) {
    const uint64_t end = body + chunkSize;
    if (chunkSize % 2 == 0) return end;
    const uint64_t size = source.Size();
    if (end >= size) return end;
    // The header right after the body and the one after a pad byte.
    uint8_t next[9] = {};
    const size_t want = size - end < 9 ? static_cast<size_t>(size - end) : 9;
    const size_t got = source.ReadAt(end, next, want);
    const bool bare = got >= 8 && LooksLikeId(next);
    const bool padded = got >= 9 && LooksLikeId(next + 1);
    if (bare && padded) {
      // Both read as ids: the one naming "data" wins, then the one whose
      // chunk fits in the file, then the padded layout RIFF asks for.
      if (IsId(next, "data") != IsId(next + 1, "data")) return IsId(next, "data") ? end : end + 1;
      const bool bareFits = Read32(next + 4) <= size - (end + 8);
      const bool paddedFits = size >= end + 9 && Read32(next + 5) <= size - (end + 9);
      if (bareFits != paddedFits) return bareFits ? end : end + 1;
      return end + 1;
    }
    if (padded) return end + 1;
    if (bare) return end;
    // Nothing but a pad byte left: the file ends after it.
    if (size - end == 1) return size;
    return end;
  }
};

}  // namespace

std::shared_ptr<TAudioSampleLoader> CreateWavLoader() { return std::make_shared<TWavLoader>(); }
