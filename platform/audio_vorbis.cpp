// Ogg Vorbis loader on libvorbisfile, reading from the bytes in memory.
#include <vorbis/vorbisfile.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace {

// Decoding stops with a refusal past this many bytes of 16-bit output, so a
// small hostile file cannot make the decoder allocate without bound.
constexpr size_t kMaxDecodedBytes = size_t{256} << 20;

struct TMemoryFile {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};

size_t ReadMemory(void* out, size_t size, size_t count, void* source) {
  auto* file = static_cast<TMemoryFile*>(source);
  if (size == 0) return 0;
  const size_t left = file->bytes.size() - file->pos;
  const size_t items = count < left / size ? count : left / size;
  if (items > 0) std::memcpy(out, file->bytes.data() + file->pos, items * size);
  file->pos += items * size;
  return items;
}

int SeekMemory(void* source, ogg_int64_t offset, int whence) {
  auto* file = static_cast<TMemoryFile*>(source);
  const auto size = static_cast<ogg_int64_t>(file->bytes.size());
  ogg_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<ogg_int64_t>(file->pos);
  if (whence == SEEK_END) base = size;
  // Compared before adding so a hostile offset cannot overflow.
  if (offset < -base || offset > size - base) return -1;
  file->pos = static_cast<size_t>(base + offset);
  return 0;
}

long TellMemory(void* source) { return static_cast<long>(static_cast<TMemoryFile*>(source)->pos); }

TAudioSampleRef Refuse(std::string reason) {
  NoteAudioLoadFailure("Ogg Vorbis: " + std::move(reason));
  return nullptr;
}

// Decodes the whole stream to 16-bit little-endian frames. The caller owns
// `vf` and clears it.
TAudioSampleRef Decode(OggVorbis_File& vf) {
  const vorbis_info* info = ov_info(&vf, -1);
  if (!info) return Refuse("no stream information");
  const int channels = info->channels;
  const long rate = info->rate;
  if (channels != 1 && channels != 2) return Refuse(std::to_string(channels) + " channels are not supported");
  if (rate <= 0 || rate > INT32_MAX) return Refuse("bad sample rate " + std::to_string(rate));

  std::vector<uint8_t> pcm;
  char buffer[8192];
  int link = 0;
  for (;;) {
    const long got = ov_read(&vf, buffer, sizeof buffer, /*bigendianp=*/0, /*word=*/2, /*sgned=*/1, &link);
    if (got == 0) break;
    // A hole is a lost page in the middle; the stream goes on after it.
    if (got == OV_HOLE) continue;
    if (got < 0) return Refuse("corrupt stream (error " + std::to_string(got) + ")");
    // Chained streams may change layout between links; one sample cannot.
    const vorbis_info* now = ov_info(&vf, link);
    if (!now || now->channels != channels || now->rate != rate) return Refuse("chained streams differ in layout");
    if (pcm.size() + static_cast<size_t>(got) > kMaxDecodedBytes) return Refuse("decodes to too many samples");
    pcm.insert(pcm.end(), buffer, buffer + got);
  }

  const int frameBytes = 2 * channels;
  const size_t frames = pcm.size() / static_cast<size_t>(frameBytes);
  TAudioSampleRef sample = TAudioSample::Create(static_cast<int32_t>(frames), static_cast<int32_t>(rate),
                                                channels == 1 ? kFormatMono16 : kFormatStereo16);
  if (!sample) return Refuse("cannot hold " + std::to_string(frames) + " frames");
  if (sample->capacity > 0) std::memcpy(sample->samples, pcm.data(), static_cast<size_t>(sample->capacity));
  return sample;
}

class TVorbisLoader : public TAudioSampleLoader {
 public:
  TAudioSampleRef LoadAudioSample(std::span<const uint8_t> bytes) override {
    // Not an Ogg stream: refused before the library sees it.
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "OggS", 4) != 0) return nullptr;
    TMemoryFile file{bytes};
    OggVorbis_File vf;
    const ov_callbacks callbacks{ReadMemory, SeekMemory, /*close_func=*/nullptr, TellMemory};
    // On failure the library has already released what it allocated.
    const int opened = ov_open_callbacks(&file, &vf, nullptr, 0, callbacks);
    if (opened != 0) return Refuse("not a Vorbis stream (error " + std::to_string(opened) + ")");
    TAudioSampleRef sample;
    try {
      sample = Decode(vf);
    } catch (const std::bad_alloc&) {
      sample = Refuse("out of memory");
    }
    ov_clear(&vf);
    return sample;
  }
};

}  // namespace

std::shared_ptr<TAudioSampleLoader> CreateVorbisLoader() { return std::make_shared<TVorbisLoader>(); }
