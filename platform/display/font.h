// The built-in 8x16 font (private to the drawing code). The table is made at
// build time from a PSF console font by tools/make_font_table.
#pragma once

#include <cstdint>

constexpr int kFontFirstCode = 32;
constexpr int kFontLastCode = 127;
constexpr int kFontGlyphCount = kFontLastCode - kFontFirstCode + 1;
constexpr int kFontGlyphWidth = 8;
constexpr int kFontGlyphHeight = 16;

// One byte per row, top row first; bit 7 is the leftmost pixel.
extern const uint8_t kFontGlyphs[kFontGlyphCount][kFontGlyphHeight];

// Every other character the font holds: code points in ascending order, and
// the glyph of each.
extern const int kFontExtraCount;
extern const uint32_t kFontExtraCodes[];
extern const uint8_t kFontExtraGlyphs[][kFontGlyphHeight];

// Drawn for a character the font lacks and for bytes that are not UTF-8.
extern const uint8_t kFontMissingGlyph[kFontGlyphHeight];

// The glyph drawn for a code point: its own, or the stand-in.
const uint8_t* FontGlyph(uint32_t code);
