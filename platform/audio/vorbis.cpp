// Ogg Vorbis loader on libvorbisfile, reading through the byte source.
//
// In order: walk every page with libogg (damage, a cut, a missing
// end-of-stream page, broken headers, and more frames than allowed are
// refused here, with their reason, reading no further than needed and
// holding at most one page); then let the library open the stream, check
// every link's layout and the exact length from the pages; only then decode.
// The decoded frames must be exactly those the pages promise: a hole, a
// damaged packet or a lost page is refused, never passed off as a shorter
// recording.
#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/audio/audio.h"

namespace {

struct TReadState {
  TByteSource* source = nullptr;
  uint64_t pos = 0;
  bool readError = false;
};

size_t ReadSource(void* out, size_t size, size_t count, void* data) {
  auto* file = static_cast<TReadState*>(data);
  const uint64_t total = file->source->Size();
  if (size == 0 || file->pos >= total) return 0;
  const uint64_t left = total - file->pos;
  const size_t items = count < left / size ? count : static_cast<size_t>(left / size);
  const size_t got = file->source->ReadAt(file->pos, out, items * size);
  if (got < items * size) file->readError = true;
  file->pos += got;
  return got / size;
}

int SeekSource(void* data, ogg_int64_t offset, int whence) {
  auto* file = static_cast<TReadState*>(data);
  const auto size = static_cast<ogg_int64_t>(file->source->Size());
  ogg_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<ogg_int64_t>(file->pos);
  if (whence == SEEK_END) base = size;
  // Compared before adding so a hostile offset cannot overflow.
  if (offset < -base || offset > size - base) return -1;
  file->pos = static_cast<uint64_t>(base + offset);
  return 0;
}

long TellSource(void* data) { return static_cast<long>(static_cast<TReadState*>(data)->pos); }

std::string Num(long long v) { return std::to_string(v); }

TAudioSampleRef Refuse(std::string reason) {
  NoteAudioLoadFailure("Ogg Vorbis: " + std::move(reason));
  return nullptr;
}

// A stream of another codec that is itself broken: refused under the name of
// the codec it holds, not ours.
TAudioSampleRef RefuseAs(const std::string& codec, std::string reason) {
  NoteAudioLoadFailure("Ogg " + codec + ": " + std::move(reason));
  return nullptr;
}

// The codec a stream's first header packet names, from its opening bytes;
// empty when it is none we know.
std::string CodecOfFirstPacket(const unsigned char* body, long length) {
  const auto starts = [&](const char* magic, long n) {
    return length >= n && std::memcmp(body, magic, static_cast<size_t>(n)) == 0;
  };
  if (starts("\x01vorbis", 7)) return "Vorbis";
  if (starts("OpusHead", 8)) return "Opus";
  if (starts("\x7f" "FLAC", 5)) return "FLAC";
  if (starts("Speex   ", 8)) return "Speex";
  if (starts("\x80theora", 7)) return "Theora";
  return {};
}

// A whole Ogg stream this reader does not decode (another codec, more
// channels): another loader may read it.
TAudioSampleRef PassOn(std::string reason) {
  NoteAudioLoadPassOn("Ogg Vorbis: " + std::move(reason));
  return nullptr;
}

const char kNoVorbisAudio[] = "the Ogg stream holds no Vorbis audio";

// What the library's error codes mean for this file.
std::string ErrorText(long code) {
  switch (code) {
    case OV_HOLE: return "a page is missing or damaged (a hole in the stream)";
    case OV_EREAD: return "read error";
    case OV_EFAULT: return "the decoder failed";
    case OV_EIMPL: return "the stream uses a feature the decoder lacks";
    case OV_ENOTVORBIS: return "the Ogg stream holds no Vorbis audio";
    case OV_EBADHEADER: return "a Vorbis header is damaged or invalid";
    case OV_EVERSION: return "the Vorbis version is not supported";
    case OV_ENOTAUDIO: return "a packet is not audio";
    case OV_EBADPACKET: return "a packet is damaged";
    case OV_EBADLINK: return "the stream is damaged between two links";
    default: return "the decoder reports error " + Num(code);
  }
}

// Reads the three headers of one Vorbis link as its pages pass, so that a
// broken link is refused before the library's own open sees it.
class THeaderCheck {
 public:
  enum Result { kMore, kWhole, kNotVorbis, kDamaged };
  THeaderCheck() = default;
  THeaderCheck(const THeaderCheck&) = delete;
  THeaderCheck& operator=(const THeaderCheck&) = delete;
  ~THeaderCheck() { Stop(); }

  bool Active() const { return active_; }
  // The link's first packet was a Vorbis identification header.
  bool SawVorbis() const { return packets_ > 0; }
  void Start(int serial) {
    Stop();
    ogg_stream_init(&stream_, serial);
    vorbis_info_init(&info_);
    vorbis_comment_init(&comment_);
    packets_ = 0;
    bytes_ = 0;
    active_ = true;
  }
  void Stop() {
    if (!active_) return;
    ogg_stream_clear(&stream_);
    vorbis_comment_clear(&comment_);
    vorbis_info_clear(&info_);
    active_ = false;
  }
  Result Page(ogg_page& page) {
    // Headers are a few kilobytes; a link whose headers never end is not
    // buffered without bound.
    bytes_ += static_cast<uint64_t>(page.header_len + page.body_len);
    if (bytes_ > kMaxHeaderBytes) return kDamaged;
    if (ogg_stream_pagein(&stream_, &page) != 0) return kDamaged;
    for (;;) {
      ogg_packet packet;
      const int out = ogg_stream_packetout(&stream_, &packet);
      if (out == 0) return kMore;
      if (out < 0) return kDamaged;
      if (packets_ == 0 && !vorbis_synthesis_idheader(&packet)) return kNotVorbis;
      if (vorbis_synthesis_headerin(&info_, &comment_, &packet) != 0) return kDamaged;
      if (++packets_ == 3) return kWhole;
    }
  }

 private:
  static constexpr uint64_t kMaxHeaderBytes = uint64_t{16} << 20;
  ogg_stream_state stream_{};
  vorbis_info info_{};
  vorbis_comment comment_{};
  int packets_ = 0;
  uint64_t bytes_ = 0;
  bool active_ = false;
};

// One pass over every page of the file, holding at most one page (and one
// link's headers): finds damaged pages, a cut, a missing end-of-stream page
// and broken headers, and stops as soon as the pages show more than
// `maxFrames` frames. Empty when all is well, else the reason. `otherCodec`
// names the codec of the first stream when it is not Vorbis and no Vorbis
// stream was found.
std::string WalkPages(TByteSource& source, int64_t maxFrames, std::string* otherCodec) {
  // Small enough that a refusal on length reads little past the point
  // where the pages pass the limit.
  constexpr size_t kChunk = 16 * 1024;
  // Bytes after the last page that are no page (a tag some programs append).
  constexpr uint64_t kMaxTrailingBytes = 1 << 20;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  struct TClear {
    ogg_sync_state* sync;
    ~TClear() { ogg_sync_clear(sync); }
  } clear{&sync};
  THeaderCheck headers;

  const uint64_t size = source.Size();
  uint64_t fed = 0;     // bytes handed to the sync layer
  uint64_t offset = 0;  // file position of the next byte the sync layer returns
  int64_t junkAt = -1;  // first bytes that were no page
  int links = 0;        // Vorbis links seen
  bool inLink = false;  // a Vorbis link has begun and not yet ended
  int linkSerial = 0;
  // Frames the pages vouch for at least: each ended link's granule span,
  // plus the one under way. A stream may start past granule 0, so the span
  // from its first granule is a lower bound of what it decodes to.
  int64_t framesDone = 0;
  int64_t firstGranule = -1;
  int64_t span = 0;
  bool lastPageEnds = false;
  bool codecSeen = false;

  for (;;) {
    ogg_page page;
    const long seek = ogg_sync_pageseek(&sync, &page);
    if (seek < 0) {
      // Bytes skipped: a page whose checksum fails, or no page at all.
      if (junkAt < 0) junkAt = static_cast<int64_t>(offset);
      offset += static_cast<uint64_t>(-seek);
      // Inside the stream that is damage whatever follows, so the walk ends
      // here rather than read on through what may be a huge file.
      if (inLink || links == 0) {
        return "damaged page at byte " + Num(junkAt) + " (its checksum fails, or it is not a page)";
      }
      // After the end only a tag of modest size is left alone.
      if (offset - static_cast<uint64_t>(junkAt) > kMaxTrailingBytes) {
        return "more than " + Num(kMaxTrailingBytes) +
               " bytes that are no Ogg pages follow the end of the stream at byte " + Num(junkAt);
      }
      continue;
    }
    if (seek == 0) {
      if (fed >= size) break;
      const size_t want = size - fed < kChunk ? static_cast<size_t>(size - fed) : kChunk;
      char* buffer = ogg_sync_buffer(&sync, static_cast<long>(want));
      if (!buffer) return "out of memory";
      const size_t got = source.ReadAt(fed, buffer, want);
      if (got != want) return "read error at byte " + Num(static_cast<long long>(fed + got));
      ogg_sync_wrote(&sync, static_cast<long>(got));
      fed += got;
      continue;
    }
    const uint64_t pageAt = offset;
    offset += static_cast<uint64_t>(seek);
    if (junkAt >= 0) return "damaged page at byte " + Num(junkAt) + " (its checksum fails, or it is not a page)";
    const int serial = ogg_page_serialno(&page);
    if (ogg_page_bos(&page) && !codecSeen) {
      codecSeen = true;
      *otherCodec = CodecOfFirstPacket(page.body, page.body_len);
      if (*otherCodec == "Vorbis") otherCodec->clear();
    }
    if (ogg_page_bos(&page) && !inLink) {
      headers.Start(serial);
      inLink = true;
      linkSerial = serial;
      firstGranule = -1;
      span = 0;
      ++links;
    }
    lastPageEnds = ogg_page_eos(&page) != 0;
    // Pages of other streams multiplexed beside ours are only checked whole.
    if (!inLink || serial != linkSerial) continue;
    // Header pages carry granule 0 whatever frame the audio starts at.
    const bool headerPage = headers.Active();
    if (headerPage) {
      const THeaderCheck::Result check = headers.Page(page);
      // The reasons from here on are about Vorbis.
      if (headers.SawVorbis()) otherCodec->clear();
      switch (check) {
        case THeaderCheck::kMore: break;
        case THeaderCheck::kWhole: headers.Stop(); break;
        case THeaderCheck::kNotVorbis:
          // A link after a Vorbis one must be Vorbis too (the library cannot
          // open such a chain, and leaks when it tries).
          if (links > 1) {
            return "link " + Num(links) + " of the chained stream is not Vorbis audio (page at byte " +
                   Num(static_cast<long long>(pageAt)) + ")";
          }
          // Some other codec's stream before any Vorbis one: wait for one.
          headers.Stop();
          inLink = false;
          --links;
          continue;
        case THeaderCheck::kDamaged:
          return "link " + Num(links) + ": a Vorbis header is damaged or invalid (page at byte " +
                 Num(static_cast<long long>(pageAt)) + ")";
      }
    }
    const int64_t granule = ogg_page_granulepos(&page);
    if (granule >= 0 && !headerPage) {
      if (firstGranule < 0) firstGranule = granule;
      if (granule > firstGranule) span = granule - firstGranule;
      if (span > maxFrames - framesDone) {
        return "the stream holds more than the " + Num(maxFrames) + " frames allowed (its pages pass that by byte " +
               Num(static_cast<long long>(offset)) + ")";
      }
    }
    if (lastPageEnds) {
      if (headers.Active()) return "link " + Num(links) + " ends inside its Vorbis headers";
      framesDone += span;
      inLink = false;
    }
  }

  // What is left could not complete a page.
  const bool leftover = offset < size;
  uint8_t capture[4] = {};
  const size_t seen = leftover ? source.ReadAt(offset, capture, size - offset < 4 ? size - offset : 4) : 0;
  // The rest starts like a page: the file is cut inside it.
  const bool cutPage = leftover && seen > 0 && std::memcmp(capture, "OggS", seen) == 0;
  const std::string where = Num(static_cast<long long>(offset));
  if (links == 0) {
    if (cutPage && offset == 0) return "the file ends inside its first page";
    if (cutPage) return "the file is cut inside a page at byte " + where;
    // Another codec's stream is judged by the same Ogg rules: one cut at a
    // page boundary would otherwise decode short.
    if (offset > 0 && !lastPageEnds) return "the stream ends without its end-of-stream page: it is cut short";
    return kNoVorbisAudio;
  }
  if (headers.Active()) {
    return cutPage ? "the file is cut inside a page at byte " + where + ", within the Vorbis headers"
                   : "the file ends inside the Vorbis headers";
  }
  if (inLink || !lastPageEnds) {
    if (cutPage) {
      return "the file is cut inside a page at byte " + where + ": the stream ends without its end-of-stream page";
    }
    if (junkAt >= 0) {
      return "damaged page at byte " + Num(junkAt) + ": the stream ends without its end-of-stream page";
    }
    return "the stream ends without its end-of-stream page: it is cut short";
  }
  if (cutPage) return "the file is cut inside a page at byte " + where + ", after the end of a link";
  // Bytes after a whole stream that are no page (a tag some programs
  // append) are left alone.
  return {};
}

// Decodes the whole opened stream to 16-bit little-endian frames. The caller
// owns `vf` and clears it.
TAudioSampleRef Decode(OggVorbis_File& vf, TReadState& file, int32_t maxFrames) {
  const vorbis_info* info = ov_info(&vf, 0);
  if (!info) return Refuse("no stream information");
  const int channels = info->channels;
  const long rate = info->rate;
  if (channels != 1 && channels != 2) return PassOn(Num(channels) + " channels are not supported (only 1 or 2)");
  if (rate <= 0 || rate > INT32_MAX) return Refuse("a sample rate of " + Num(rate) + " Hz is not usable");
  // Chained streams may change layout between links; one sample cannot.
  const long links = ov_streams(&vf);
  for (long link = 1; link < links; ++link) {
    const vorbis_info* now = ov_info(&vf, static_cast<int>(link));
    if (!now || now->channels != channels || now->rate != rate) {
      return Refuse("link " + Num(link + 1) + " of the chained stream differs in channels or rate from the first");
    }
  }

  // The length from the pages alone, before any audio is decoded.
  const ogg_int64_t total = ov_pcm_total(&vf, -1);
  if (total < 0) return Refuse("the stream's length cannot be found from its pages");
  // Frames handed on a piece at a time are not held: no limit then.
  TFramePieces* pieces = CurrentFramePieces();
  if (!pieces && (maxFrames < 0 || total > maxFrames)) {
    return Refuse("the stream holds " + Num(total) + " frames, more than the " + Num(maxFrames) + " allowed");
  }
  const int frameBytes = 2 * channels;
  if (!pieces && total * frameBytes > kMaxSampleBytes) {
    return Refuse("the stream holds " + Num(total * frameBytes) + " bytes of frames, more than the " +
                  Num(kMaxSampleBytes) + " a sample may hold");
  }

  // Opening leaves the library at the start of the data, but from there it
  // skips the whole first link of a short chained stream; a seek to frame 0
  // starts every stream at its first frame.
  if (const int seek = ov_pcm_seek(&vf, 0); seek != 0) {
    return Refuse("cannot go to the first frame: " + ErrorText(file.readError ? OV_EREAD : seek));
  }

  const auto totalBytes = static_cast<size_t>(total) * static_cast<size_t>(frameBytes);
  std::vector<uint8_t> pcm;
  // The promised length may be a lie; memory grows only with what decodes.
  if (!pieces) pcm.reserve(totalBytes < (size_t{1} << 20) ? totalBytes : (size_t{1} << 20));
  char buffer[8192];
  int link = 0;
  int64_t handed = 0;
  std::vector<int16_t> piece;
  for (;;) {
    if (pieces) {
      const long got = ov_read(&vf, buffer, sizeof buffer, /*bigendianp=*/0, /*word=*/2, /*sgned=*/1, &link);
      if (got == 0) break;
      if (got < 0) {
        return Refuse(ErrorText(file.readError ? OV_EREAD : got) + ", after " + Num(static_cast<long long>(handed)) +
                      " frames");
      }
      const int64_t count = got / frameBytes;
      if (handed + count > total) {
        return Refuse("the stream decodes to more than the " + Num(total) + " frames its pages promise");
      }
      piece.resize(static_cast<size_t>(count * channels));
      for (size_t i = 0; i < piece.size(); ++i) {
        const auto* b = reinterpret_cast<const uint8_t*>(buffer) + 2 * i;
        piece[i] = static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8));
      }
      if (!pieces->Take16(piece.data(), count, channels)) return Refuse("its frames could not be kept");
      handed += count;
      continue;
    }
    const long got = ov_read(&vf, buffer, sizeof buffer, /*bigendianp=*/0, /*word=*/2, /*sgned=*/1, &link);
    if (got == 0) break;
    if (got < 0) {
      return Refuse(ErrorText(file.readError ? OV_EREAD : got) + ", after " +
                    Num(static_cast<long long>(pcm.size() / frameBytes)) + " frames");
    }
    if (pcm.size() + static_cast<size_t>(got) > totalBytes) {
      return Refuse("the stream decodes to more than the " + Num(total) + " frames its pages promise");
    }
    pcm.insert(pcm.end(), buffer, buffer + got);
  }
  if (pieces) {
    if (handed != total) {
      return Refuse("the stream decodes to " + Num(static_cast<long long>(handed)) + " frames, not the " + Num(total) +
                    " its pages promise: a packet is damaged");
    }
    pieces->taken = handed;
    return TAudioSample::Create(0, static_cast<int32_t>(rate), channels == 1 ? kFormatMono16 : kFormatStereo16);
  }
  const size_t frames = pcm.size() / static_cast<size_t>(frameBytes);
  if (frames != static_cast<size_t>(total)) {
    return Refuse("the stream decodes to " + Num(static_cast<long long>(frames)) + " frames, not the " + Num(total) +
                  " its pages promise: a packet is damaged");
  }
  TAudioSampleRef sample = TAudioSample::Create(static_cast<int32_t>(frames), static_cast<int32_t>(rate),
                                                channels == 1 ? kFormatMono16 : kFormatStereo16);
  if (!sample) return Refuse("not enough memory for " + Num(static_cast<long long>(frames)) + " frames");
  if (sample->capacity > 0) std::memcpy(sample->samples, pcm.data(), static_cast<size_t>(sample->capacity));
  return sample;
}

class TVorbisLoader : public TAudioSampleLoader {
 public:
  TAudioSampleRef LoadAudioSample(TByteSource& source, int32_t maxFrames) override {
    // Not an Ogg stream: refused quietly before the library sees it.
    uint8_t magic[4];
    if (source.Size() < 4 || source.ReadAt(0, magic, 4) != 4 || std::memcmp(magic, "OggS", 4) != 0) return nullptr;
    // Our own walk first: damage, a cut, broken headers or too many frames
    // are refused with their reason before the library opens the stream.
    std::string otherCodec;
    // Frames handed on a piece at a time are not held: no limit then.
    const int64_t most = CurrentFramePieces() ? INT64_MAX : int64_t{maxFrames};
    if (const std::string problem = WalkPages(source, most, &otherCodec); !problem.empty()) {
      if (problem == kNoVorbisAudio) return PassOn(problem);
      return otherCodec.empty() ? Refuse(problem) : RefuseAs(otherCodec, problem);
    }
    TReadState file{&source};
    OggVorbis_File vf;
    const ov_callbacks callbacks{ReadSource, SeekSource, /*close_func=*/nullptr, TellSource};
    // On failure the library has already released what it allocated.
    const int opened = ov_open_callbacks(&file, &vf, nullptr, 0, callbacks);
    if (opened != 0) {
      if (file.readError) return Refuse(ErrorText(OV_EREAD));
      // The library says "read error" when it cannot make out the links.
      if (opened == OV_EREAD) return Refuse("the links of the chained stream cannot be made out");
      return Refuse(ErrorText(opened));
    }
    TAudioSampleRef sample;
    try {
      sample = Decode(vf, file, maxFrames);
    } catch (const std::bad_alloc&) {
      sample = Refuse("out of memory");
    }
    ov_clear(&vf);
    return sample;
  }
};

}  // namespace

std::shared_ptr<TAudioSampleLoader> CreateVorbisLoader() { return std::make_shared<TVorbisLoader>(); }
