// libFuzzer entry: bytes as an ID3v2 tag, through the APIC reader. Every
// picture it gives must be a whole FLAC PICTURE body: each length inside
// it within the body, the image last and not empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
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
  std::vector<std::string> pictures;
  Id3Pictures(std::span<const unsigned char>(data, size), &pictures);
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
