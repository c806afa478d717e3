// Writes the built-in 8x16 font as C++ source, taken from an uncompressed PSF
// (version 1 or 2) console font at build time: the glyphs of codes 32..127,
// then every other character the font's Unicode table maps (Latin, Greek,
// Cyrillic, ... as the font holds them), sorted by code point, and the
// glyph drawn for characters the font lacks. Glyphs are looked up through
// the Unicode table when the font has one, so fonts whose glyph order is not
// ASCII work too. DEL stays blank; a missing printable ASCII character is an
// error.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace {

constexpr int kFirstCode = 32;
constexpr int kLastCode = 127;
constexpr int kWidth = 8;
constexpr int kHeight = 16;

struct Font {
  std::vector<std::vector<uint8_t>> glyphs;  // kHeight rows each, MSB leftmost
  std::map<uint32_t, int> glyphOfCode;       // Unicode code point -> glyph index
  bool hasTable = false;
};

uint32_t ReadLE32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool Fail(const char* why) {
  std::fprintf(stderr, "make_font_table: %s\n", why);
  return false;
}

bool ParsePsf1(const std::vector<uint8_t>& b, Font& font) {
  if (b.size() < 4) return Fail("truncated PSF1 header");
  const int mode = b[2];
  const int height = b[3];
  if (height != kHeight) return Fail("the font is not 16 pixels high");
  const size_t count = (mode & 0x01) ? 512 : 256;
  size_t at = 4;
  if (b.size() < at + count * height) return Fail("truncated PSF1 glyphs");
  for (size_t g = 0; g < count; ++g, at += height) {
    font.glyphs.emplace_back(b.begin() + at, b.begin() + at + height);
  }
  // Unicode table: per glyph, 16-bit entries up to 0xFFFF; 0xFFFE starts
  // combining sequences, which we do not need.
  if (!(mode & 0x06)) return true;
  font.hasTable = true;
  for (size_t g = 0; g < count; ++g) {
    bool inSequence = false;
    for (;;) {
      if (at + 2 > b.size()) return Fail("truncated PSF1 Unicode table");
      const uint32_t u = b[at] | (b[at + 1] << 8);
      at += 2;
      if (u == 0xFFFF) break;
      if (u == 0xFFFE) inSequence = true;
      if (!inSequence) font.glyphOfCode.emplace(u, static_cast<int>(g));
    }
  }
  return true;
}

bool ParsePsf2(const std::vector<uint8_t>& b, Font& font) {
  if (b.size() < 32) return Fail("truncated PSF2 header");
  const uint32_t headerSize = ReadLE32(b, 8);
  const uint32_t flags = ReadLE32(b, 12);
  const uint32_t count = ReadLE32(b, 16);
  const uint32_t charSize = ReadLE32(b, 20);
  const uint32_t height = ReadLE32(b, 24);
  const uint32_t width = ReadLE32(b, 28);
  if (width != kWidth || height != kHeight || charSize != kHeight) return Fail("the font is not 8x16");
  if (count > 65536 || headerSize > b.size() || b.size() - headerSize < uint64_t{count} * charSize) {
    return Fail("truncated PSF2 glyphs");
  }
  size_t at = headerSize;
  for (uint32_t g = 0; g < count; ++g, at += charSize) {
    font.glyphs.emplace_back(b.begin() + at, b.begin() + at + charSize);
  }
  if (!(flags & 0x01)) return true;
  font.hasTable = true;
  // Unicode table: per glyph, UTF-8 characters up to 0xFF; 0xFE starts sequences.
  for (uint32_t g = 0; g < count; ++g) {
    bool inSequence = false;
    for (;;) {
      if (at >= b.size()) return Fail("truncated PSF2 Unicode table");
      const uint8_t lead = b[at];
      if (lead == 0xFF) {
        ++at;
        break;
      }
      if (lead == 0xFE) {
        inSequence = true;
        ++at;
        continue;
      }
      const int more = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
      if (at + 1 + more > b.size()) return Fail("truncated PSF2 Unicode table");
      uint32_t u = more == 0 ? lead : lead & (0x3F >> more);
      for (int i = 1; i <= more; ++i) u = (u << 6) | (b[at + i] & 0x3F);
      at += 1 + more;
      if (!inSequence) font.glyphOfCode.emplace(u, static_cast<int>(g));
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FONT.psf OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    Fail("cannot read the font file");
    return 1;
  }

  Font font;
  bool ok;
  if (bytes.size() >= 2 && bytes[0] == 0x36 && bytes[1] == 0x04) {
    ok = ParsePsf1(bytes, font);
  } else if (bytes.size() >= 4 && bytes[0] == 0x72 && bytes[1] == 0xB5 && bytes[2] == 0x4A && bytes[3] == 0x86) {
    ok = ParsePsf2(bytes, font);
  } else {
    ok = Fail("not a PSF font (is it still compressed?)");
  }
  if (!ok) return 1;

  std::string out;
  out += "// Generated at build time by tools/make_font_table from a PSF console font.\n";
  out += "#include \"platform/display/font.h\"\n\n";
  out += "const uint8_t kFontGlyphs[kFontGlyphCount][kFontGlyphHeight] = {\n";
  for (int code = kFirstCode; code <= kLastCode; ++code) {
    int glyph = -1;
    if (font.hasTable) {
      const auto found = font.glyphOfCode.find(static_cast<uint32_t>(code));
      if (found != font.glyphOfCode.end()) glyph = found->second;
    } else if (code < static_cast<int>(font.glyphs.size())) {
      glyph = code;
    }
    // DEL has no picture in most fonts; every other code must be there.
    if (glyph < 0 && code != 127) {
      std::fprintf(stderr, "make_font_table: the font has no glyph for code %d\n", code);
      return 1;
    }
    char line[160];
    int n = std::snprintf(line, sizeof line, "    {");
    for (int row = 0; row < kHeight; ++row) {
      const unsigned bits = glyph < 0 ? 0u : font.glyphs[glyph][row];
      n += std::snprintf(line + n, sizeof line - n, "0x%02X%s", bits, row + 1 < kHeight ? ", " : "");
    }
    std::snprintf(line + n, sizeof line - n, "},  // %d\n", code);
    out += line;
  }
  out += "};\n\n";

  // Every other single character the table maps, by code point.
  std::vector<std::pair<uint32_t, int>> extra;
  for (const auto& [code, glyph] : font.glyphOfCode) {
    if (code > static_cast<uint32_t>(kLastCode) && code <= 0x10FFFF) extra.emplace_back(code, glyph);
  }
  const auto rows = [&](int glyph) {
    std::string text = "{";
    for (int row = 0; row < kHeight; ++row) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X%s", font.glyphs[glyph][row], row + 1 < kHeight ? ", " : "");
      text += hex;
    }
    return text + "}";
  };
  out += "const int kFontExtraCount = " + std::to_string(extra.size()) + ";\n";
  out += "const uint32_t kFontExtraCodes[] = {\n";
  for (const auto& [code, glyph] : extra) out += "    " + std::to_string(code) + ",\n";
  if (extra.empty()) out += "    0,\n";
  out += "};\n";
  out += "const uint8_t kFontExtraGlyphs[][kFontGlyphHeight] = {\n";
  for (const auto& [code, glyph] : extra) out += "    " + rows(glyph) + ",\n";
  if (extra.empty()) out += "    {},\n";
  out += "};\n\n";

  // The stand-in for characters the font lacks: the font's own replacement
  // character where it has one, else a hollow box.
  std::string missing = "{0x00, 0x00, 0x7E, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x7E, 0x00, 0x00, 0x00}";
  if (const auto found = font.glyphOfCode.find(0xFFFD); found != font.glyphOfCode.end()) missing = rows(found->second);
  out += "const uint8_t kFontMissingGlyph[kFontGlyphHeight] = " + missing + ";\n";

  std::FILE* file = std::fopen(argv[2], "wb");
  if (file == nullptr) {
    Fail("cannot write the output file");
    return 1;
  }
  const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  if (std::fclose(file) != 0 || !written) {
    Fail("cannot write the output file");
    return 1;
  }
  return 0;
}
