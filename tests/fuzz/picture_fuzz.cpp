// libFuzzer entry: the cover art readers. The first byte chooses one, the
// rest is its input: an ID3v2 tag (APIC frames), a Vorbis comment
// (METADATA_BLOCK_PICTURE entries), an Ogg file's first pages (the comment
// header found and read), or base64. Every picture a reader gives must be a
// whole FLAC PICTURE body: each length inside it within the body, the image
// last and not empty; base64 must come back as it went in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/tags.h"

namespace {

uint32_t Be32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "picture check: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const unsigned char> input(data + 1, size - 1);
  std::vector<std::string> pictures;
  switch (data[0] % 4) {
    case 0: Id3Pictures(input, &pictures); break;
    case 1: VorbisCommentPictures(input, &pictures); break;
    case 2: {
      const TByteReader read = [input](int64_t at, size_t count, std::vector<unsigned char>& to) {
        to.clear();
        if (at < 0 || static_cast<uint64_t>(at) > input.size() || count > input.size() - static_cast<size_t>(at)) {
          return false;
        }
        to.assign(input.begin() + at, input.begin() + at + static_cast<ptrdiff_t>(count));
        return true;
      };
      OggPictures(read, &pictures);
      break;
    }
    default: {
      const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
      std::string bytes, back;
      if (Base64Decode(text, input.size(), &bytes) && bytes.size() > input.size() * 3 / 4) {
        Broken("base64 decoded to more than its text holds");
      }
      if (!Base64Decode(Base64Encode(text), input.size(), &back) || back != text) Broken("base64 not back as it went");
      return 0;
    }
  }
  if (pictures.size() > 16) Broken("more than 16 pictures");
  size_t total = 0;
  for (const std::string& p : pictures) {
    total += p.size();
    size_t pos = 4;
    for (int text = 0; text < 2; ++text) {
      if (p.size() - pos < 4) Broken("a text's length cut short");
      const uint32_t n = Be32(p, pos);
      pos += 4;
      if (n > p.size() - pos) Broken("a text beyond the body");
      pos += n;
    }
    if (p.size() - pos < 20) Broken("no room for the sizes");
    const uint32_t image = Be32(p, pos + 16);
    if (image == 0 || image != p.size() - pos - 20) Broken("the image's length is not the rest");
  }
  if (total > (size_t{16} << 20)) Broken("more than 16 MiB of pictures");
  return 0;
}
