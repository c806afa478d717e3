// Drawing into the back buffer: colours, filled rectangles and text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hwy/targets.h"
#include "platform/display/band_fill.h"
#include "platform/display/font.h"
#include "platform/display/graphics.h"
#include "fixtures/simd_targets.h"

namespace {

constexpr uint32_t kWhite = Rgb(255, 255, 255);
constexpr uint32_t kBlack = Rgb(0, 0, 0);
constexpr uint32_t kBackground = Rgb(10, 20, 30);
constexpr uint32_t kInk = Rgb(200, 100, 50);
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Copies the pixels out, so a frame taken before a draw can still be compared after the back
// buffer has changed.
std::vector<uint32_t> Frame() { return {std::begin(BackBuffer().pixels), std::end(BackBuffer().pixels)}; }

// Red is shifted down without a mask, so the colour must have nothing above bit 23. The clear
// colour stays set afterwards, as it is shared drawing state.
void ClearTo(uint32_t colour) {
  SetClearColor(colour >> 16, (colour >> 8) & 255, colour & 255);
  ClearFrame();
}

// Must stay the first test: it looks at the state the program starts with.
TEST(DrawingState, StartsWithWhiteOnBlack) {
  ClearFrame();
  EXPECT_EQ(Frame(), std::vector<uint32_t>(kFrameWidth * kFrameHeight, kBlack));
  // Drawn before any SetColor call, so this pixel shows the drawing colour the program starts
  // with.
  FillRect(3, 4, 1, 1);
  EXPECT_EQ(BackBuffer().At(3, 4), kWhite);
}

TEST(DrawingState, ColoursApplyToLaterDrawingOnly) {
  SetClearColor(1, 2, 3);
  ClearFrame();
  EXPECT_EQ(Frame(), std::vector<uint32_t>(kFrameWidth * kFrameHeight, Rgb(1, 2, 3)));

  SetColor(255, 0, 0);
  FillRect(0, 0, 1, 1);
  SetColor(0, 0, 255);
  FillRect(1, 0, 1, 1);
  DrawText("|", 100, 100);
  EXPECT_EQ(BackBuffer().At(0, 0), Rgb(255, 0, 0));
  EXPECT_EQ(BackBuffer().At(1, 0), Rgb(0, 0, 255));
  // Counts over the one 8 by 16 cell at (100, 100) rather than naming pixels, so the test does not
  // depend on the glyph's exact shape.
  int blue = 0;
  for (int y = 100; y < 116; ++y)
    for (int x = 100; x < 108; ++x) blue += BackBuffer().At(x, y) == Rgb(0, 0, 255);
  EXPECT_GT(blue, 0);

  // Clearing uses the clear colour, not the drawing colour.
  SetClearColor(0, 0, 0);
  ClearFrame();
  // This pixel was blue and the drawing colour is still blue, so black here can only come from the
  // clear colour.
  EXPECT_EQ(BackBuffer().At(1, 0), kBlack);
  // The drawing colour outlives the test, so white is put back for the tests that follow.
  SetColor(255, 255, 255);
}

// A rectangle as passed to FillRect, and the pixels it must cover. For x = 10.7 and w = 0.5 the
// edges 10.7 and 11.2 floor to 10 and 11, so column 10 is drawn; for x = 10.2 both edges floor to
// 10 and nothing is.
struct RectCase {
  const char* name;
  float x, y, w, h;
  // The covered pixels, after clipping: columns [left, right), rows [top, bottom).
  int left, right, top, bottom;
};

// Floor of each edge, clipped to the frame; anything not finite draws nothing.
const RectCase kRectCases[] = {
    {"whole pixels", 10, 20, 3, 2, 10, 13, 20, 22},
    {"waveform dot", 123.4f, 200.0f, 2, 1, 123, 125, 200, 201},
    {"fractional edges", 10.5f, 20.25f, 2, 1, 10, 12, 20, 21},
    {"small rect across a pixel edge", 10.7f, 5.9f, 0.5f, 0.5f, 10, 11, 5, 6},
    {"small rect inside one pixel", 10.2f, 5.0f, 0.5f, 1, 10, 10, 5, 5},
    {"negative corner", -0.5f, -0.5f, 2, 2, 0, 1, 0, 1},
    {"past the right and bottom", 799.5f, 599, 2, 5, 799, 800, 599, 600},
    {"whole frame and more", -10, -10, 1000, 1000, 0, 800, 0, 600},
    {"zero width", 10, 10, 0, 5, 0, 0, 0, 0},
    {"negative height", 10, 10, 5, -3, 0, 0, 0, 0},
    {"right of the frame", 800, 0, 5, 5, 0, 0, 0, 0},
    {"below the frame", 0, 600, 5, 5, 0, 0, 0, 0},
    {"ends at the left edge", -5, 0, 5, 5, 0, 0, 0, 0},
    {"huge span across one row", -1e30f, 300, 2e30f, 1, 0, 800, 300, 301},
    {"huge offsets", 1e30f, -1e30f, 1, 1, 0, 0, 0, 0},
    {"NaN x", kNaN, 0, 5, 5, 0, 0, 0, 0},
    {"NaN height", 0, 0, 5, kNaN, 0, 0, 0, 0},
    {"infinite width", 0, 0, kInf, 1, 0, 0, 0, 0},
    {"infinite both ways", -kInf, 0, kInf, 1, 0, 0, 0, 0},
};

TEST(FillRect, CoversFlooredEdgesClippedToTheFrame) {
  for (const RectCase& c : kRectCases) {
    SCOPED_TRACE(c.name);
    ClearTo(kBackground);
    SetColor(200, 100, 50);
    FillRect(c.x, c.y, c.w, c.h);
    // Mismatches are counted and checked once per case; an expectation per pixel could report
    // 480,000 failures for one bad rectangle.
    int wrong = 0;
    for (int y = 0; y < kFrameHeight; ++y) {
      for (int x = 0; x < kFrameWidth; ++x) {
        // With left equal to right, or top equal to bottom, no pixel is inside, so the empty cases
        // demand an untouched background over the whole frame.
        const bool inside = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
        wrong += BackBuffer().At(x, y) != (inside ? kInk : kBackground);
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  SetColor(255, 255, 255);
}

// Where the text should show, worked out cell by cell from the glyph table.
std::vector<uint32_t> ExpectedText(const std::vector<uint32_t>& before, const std::string& text, int left, int top,
                                   uint32_t ink) {
  std::vector<uint32_t> frame = before;
  int cell = left;
  for (const unsigned char ch : text) {
    // Bytes outside the table are skipped before the cell advances, so they leave no gap. This
    // works byte by byte and therefore suits ASCII text only.
    if (ch < 32 || ch > 127) continue;
    for (int row = 0; row < 16; ++row) {
      for (int column = 0; column < 8; ++column) {
        const int x = cell + column, y = top + row;
        // Clips each pixel rather than each cell, so a letter hanging over an edge is still
        // expected to show its visible part.
        if (x < 0 || x >= kFrameWidth || y < 0 || y >= kFrameHeight) continue;
        // The highest bit of a glyph row is its leftmost column.
        if (kFontGlyphs[ch - 32][row] & (0x80 >> column)) frame[y * kFrameWidth + x] = ink;
      }
    }
    cell += 8;
  }
  return frame;
}

// A background that is not one colour, so "untouched" is seen to mean it.
void StripedBackground() {
  // 800 leaves a remainder of 2 when divided by 7, so the black pixels move from row to row (x = 0
  // in row 0, x = 5 in row 1) and form slanted stripes. Neither colour equals kInk, so drawn
  // pixels stand out on both.
  for (int i = 0; i < kFrameWidth * kFrameHeight; ++i) BackBuffer().pixels[i] = (i % 7 == 0) ? kBlack : kBackground;
}

TEST(DrawText, GlyphPixelsTakeTheColourAndTheRestStays) {
  struct Case {
    std::string text;
    float x, y;
    int left, top;  // where the first cell lands
  };
  // Positions are floored, not truncated: -3.5 becomes -4. The 300 letters span 2400 pixels from
  // -2391, so they end at x = 9 and only the last two cells reach the frame, which shows that
  // cells left of the edge still advance the position.
  const Case cases[] = {
      {"Working, wait....", 10, 10, 10, 10},
      {"0123456789", 20.9f, 30.7f, 20, 30},
      {"Original", -3.5f, -2.5f, -4, -3},
      {"Streched", 795, 590, 795, 590},
      {"{|}~ !\"#", 0, 584, 0, 584},
      {std::string(300, 'M'), -2390.25f, 100, -2391, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    StripedBackground();
    const std::vector<uint32_t> before = Frame();
    SetColor(200, 100, 50);
    DrawText(c.text, c.x, c.y);
    EXPECT_EQ(Frame(), ExpectedText(before, c.text, c.left, c.top, kInk));
    // The text drew something wherever any of its cells is on the frame.
    EXPECT_NE(Frame(), before);
  }
  SetColor(255, 255, 255);
}

// The glyph a code point should show, found in the table without the
// drawing code's own lookup.
const uint8_t* GlyphFor(uint32_t code) {
  if (code >= 32 && code <= 127) return kFontGlyphs[code - 32];
  // A plain walk through the extra codes, which gives the right glyph even if the table were out
  // of order; the order has a check of its own in the Font test.
  for (int i = 0; i < kFontExtraCount; ++i) {
    if (kFontExtraCodes[i] == code) return kFontExtraGlyphs[i];
  }
  return kFontMissingGlyph;
}

// Lies above the last Unicode code point, 0x10FFFF, so it cannot be mistaken for a character in a
// list of expected cells.
constexpr uint32_t kStandIn = 0xFFFFFFFF;

// The frame with these glyphs drawn cell after cell from (left, top).
std::vector<uint32_t> ExpectedGlyphs(const std::vector<uint32_t>& before, const std::vector<uint32_t>& codes,
                                     int left, int top, uint32_t ink) {
  std::vector<uint32_t> frame = before;
  int cell = left;
  for (const uint32_t code : codes) {
    const uint8_t* glyph = code == kStandIn ? kFontMissingGlyph : GlyphFor(code);
    for (int row = 0; row < 16; ++row) {
      for (int column = 0; column < 8; ++column) {
        // Writes without clipping, so the caller must keep the cells inside the frame. The longest
        // text here has 11 cells and runs from x = 40 to 128.
        if (glyph[row] & (0x80 >> column)) frame[(top + row) * kFrameWidth + cell + column] = ink;
      }
    }
    cell += 8;
  }
  return frame;
}

TEST(DrawText, Utf8CharactersTakeOneCellEach) {
  struct Case {
    std::string text;
    std::vector<uint32_t> cells;
  };
  // Some literals are split because a hex escape takes in any hex digits after it: "\xa9B" would
  // be read as one escape. Among the malformed inputs are a sequence cut short, where the
  // following B must still appear, an overlong form (c0 af), a surrogate (ed a0 80) and a value
  // past 0x10FFFF (f4 90 80 80).
  const std::vector<Case> cases = {
      {"A\xc3\xa9" "B", {'A', 0xE9, 'B'}},
      {"my song \xc3\xa9\xd0\xb6\xce\xbb", {'m', 'y', ' ', 's', 'o', 'n', 'g', ' ', 0xE9, 0x436, 0x3BB}},
      {"\xce\xa9\xd0\xaf\xc5\x93", {0x3A9, 0x42F, 0x153}},
      // Not UTF-8: every stray byte shows the stand-in.
      {"A\x80\xff" "B", {'A', kStandIn, kStandIn, 'B'}},
      {"\xe2\x82" "B", {kStandIn, kStandIn, 'B'}},
      {"\xc0\xaf", {kStandIn, kStandIn}},
      {"\xed\xa0\x80", {kStandIn, kStandIn, kStandIn}},
      {"\xf4\x90\x80\x80", {kStandIn, kStandIn, kStandIn, kStandIn}},
      // A character the font lacks: one stand-in for the whole of it.
      {"x\xf0\x9f\x8e\xb5y", {'x', kStandIn, 'y'}},
      {"\xe4\xb8\xad", {kStandIn}},
      // Control characters take no room; DEL is a blank cell.
      {"\x1f" "A\n\t" "B\r", {'A', 'B'}},
      {"A\x7f" "B", {'A', 127, 'B'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StripedBackground();
    const std::vector<uint32_t> before = Frame();
    SetColor(200, 100, 50);
    DrawText(c.text, 40, 40);
    EXPECT_EQ(Frame(), ExpectedGlyphs(before, c.cells, 40, 40, kInk));
    EXPECT_EQ(TextCells(c.text), c.cells.size());
  }
  SetColor(255, 255, 255);
}

TEST(Font, HoldsLatinGreekAndCyrillicAndAVisibleStandIn) {
  const std::vector<uint8_t> blank(16, 0);
  const auto bytes = [](const uint8_t* glyph) { return std::vector<uint8_t>(glyph, glyph + 16); };
  EXPECT_NE(bytes(kFontMissingGlyph), blank);
  for (const uint32_t code : {0xE9u, 0xF1u, 0x153u, 0x3BBu, 0x3A9u, 0x436u, 0x42Fu, 0x451u}) {
    SCOPED_TRACE(code);
    const uint8_t* glyph = GlyphFor(code);
    ASSERT_NE(glyph, kFontMissingGlyph) << "the font has no glyph for it";
    EXPECT_NE(bytes(glyph), blank);
    EXPECT_NE(bytes(glyph), bytes(kFontMissingGlyph));
    EXPECT_NE(bytes(glyph), bytes(GlyphFor('e')));
  }
  // Strictly ascending, so a code listed twice fails as well.
  for (int i = 1; i < kFontExtraCount; ++i) EXPECT_LT(kFontExtraCodes[i - 1], kFontExtraCodes[i]);
}

TEST(FitTextCells, KeepsTheEndAndWholeCharacters) {
  struct Case {
    std::string text;
    size_t cells;
    std::string fitted;
  };
  // The dots use three of the cells: "abcdefgh" in 6 leaves room for "fgh". Width is counted in
  // cells, not bytes, so the 8 bytes of the mixed-script text fit whole in 5, and leading control
  // bytes cost nothing.
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefgh", 6, "...fgh"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4, "...\xc3\xa9"},
      {"a\xd0\xb6\xce\xbb\xc3\xa9z", 5, "a\xd0\xb6\xce\xbb\xc3\xa9z"},
      {"a\xd0\xb6\xce\xbb\xc3\xa9z", 4, "...z"},
      {"ab\xd0\xb6\xce\xbb\xc3\xa9z", 5, "...\xc3\xa9z"},
      {"\x01\x02" "abc", 3, "\x01\x02" "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FitTextCells(c.text, c.cells), c.fitted);
    EXPECT_LE(TextCells(FitTextCells(c.text, c.cells)), c.cells);
  }
}

TEST(DrawText, PositionsOffTheFrameDrawNothing) {
  // Each value serves as x and then as y; 800 is past the right edge and also below the 600 rows.
  for (const float x : {kNaN, kInf, -kInf, 1e30f, -1e30f, 800.0f}) {
    ClearTo(kBlack);
    DrawText("Hello", x, 10);
    DrawText("Hello", 10, x);
    EXPECT_EQ(Frame(), std::vector<uint32_t>(kFrameWidth * kFrameHeight, kBlack)) << x;
  }
  ClearTo(kBlack);
  // These three sit exactly against the frame: 16 rows from -16 end just above row 0, row 600 is
  // the first one below, and five cells from -40 end just left of column 0.
  DrawText("Hello", 10, -16);
  DrawText("Hello", 10, 600);
  DrawText("Hello", -40, 10);
  EXPECT_EQ(Frame(), std::vector<uint32_t>(kFrameWidth * kFrameHeight, kBlack));
}

TEST(Font, PrintableCharactersAreDistinctAndSpaceIsBlank) {
  const auto glyph = [](int code) {
    return std::vector<uint8_t>(std::begin(kFontGlyphs[code - 32]), std::end(kFontGlyphs[code - 32]));
  };
  EXPECT_EQ(glyph(' '), std::vector<uint8_t>(16, 0));
  for (int a = 33; a <= 126; ++a) {
    EXPECT_NE(glyph(a), std::vector<uint8_t>(16, 0)) << a;
    for (int b = a + 1; b <= 126; ++b) EXPECT_NE(glyph(a), glyph(b)) << a << " " << b;
  }
}

// ---- Waveform bands --------------------------------------------------------

// Values for a band: mostly within the usual range, with values beyond it,
// non-numbers, infinities, subnormals, and values whose y lands on or next to
// the frame's top and bottom edges (including the tiny negative y that a
// height-1 rectangle still draws on row 0).
std::vector<float> BandValues(int32_t count, float scale, float centre, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> kind(0, 99);
  // The tiny negatives straddle a rounding step. In double precision 1 - 2^-53 stays below 1 and
  // floors to 0, while 1 - 2^-54 rounds to 1, so the bottom edge of a height-1 rectangle moves by
  // a row between them.
  const float edgeYs[] = {-1.0f, -0x1p-53f, -0x1p-54f, -0x1p-55f, -1e-20f, -0.0f, 0.0f, 1e-20f, 0.5f, 1.0f,
                          599.0f, 599.99997f, 600.0f, 600.00006f, 601.0f};
  std::vector<float> values(static_cast<size_t>(count));
  for (float& v : values) {
    // Out of 100 draws, about 60 are ordinary, 10 are scaled by up to 2^20, 3 each are huge, NaN,
    // infinite and subnormal, and 18 aim at an edge.
    const int k = kind(rng);
    if (k < 60) {
      v = 1.2f * unit(rng);
    } else if (k < 70) {
      v = std::ldexp(unit(rng), std::uniform_int_distribution<int>(0, 20)(rng));
    } else if (k < 73) {
      // Finite, but close enough to the float limit that a scale of 100 overflows it.
      v = unit(rng) < 0 ? -3e38f : 3e38f;
    } else if (k < 76) {
      v = std::numeric_limits<float>::quiet_NaN();
    } else if (k < 79) {
      v = unit(rng) < 0 ? -kInf : kInf;
    } else if (k < 82) {
      v = 1e-40f * unit(rng);
    } else {
      // y = v * scale + centre near an edge; also the floats either side.
      const float y = edgeYs[std::uniform_int_distribution<int>(0, 14)(rng)];
      // Solves for the sample, so scale must not be zero: y = 600 with scale 100 and centre 200
      // gives 4. The division rounds, and the nudge to a neighbouring float covers both sides of
      // the edge.
      v = (y - centre) / scale;
      const int nudge = std::uniform_int_distribution<int>(-1, 1)(rng);
      if (nudge != 0) v = std::nextafter(v, nudge < 0 ? -kInf : kInf);
    }
  }
  return values;
}

// Sums up a mismatch between two frames of equal size. The index is turned back into a position:
// 1605 is column 5 of row 2.
std::string FirstDifferentPixel(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual) {
  int differ = 0, first = -1;
  for (size_t k = 0; k < expected.size(); ++k) {
    if (expected[k] != actual[k]) {
      if (first < 0) first = static_cast<int>(k);
      ++differ;
    }
  }
  if (first < 0) return "none";
  char text[128];
  std::snprintf(text, sizeof text, "%d pixels differ, first at (%d, %d): expected %06x, got %06x", differ,
                first % kFrameWidth, first / kFrameWidth, expected[first], actual[first]);
  return text;
}

// Sample i stands at x = i * step and y = value * scale + centre.
struct BandCase {
  const char* name;
  int32_t count;
  float step;
  float scale;
  float centre;
};

// Spreads 441001 samples over the 800 columns, about 551 to a column, with the last one just short
// of the right edge.
const float kDemoStep = 800.0f / 441001.0f;
// Dense cases pile many samples on each column; steps above 2 leave gaps between the 2-pixel
// rectangles. A step of exactly 2 gives each sample its own pair of columns, and sample 400 falls
// at x = 800, off the frame. An infinite step makes x NaN at sample 0.
const BandCase kBandCases[] = {
    {"input of the demo sound", 110250, kDemoStep, 100.0f, 200.0f},
    {"output of the demo sound", 441001, kDemoStep, 100.0f, 400.0f},
    {"output of 60 s", 1 << 20, 800.0f / 10584001.0f, 100.0f, 400.0f},
    {"x runs past the right edge", 300007, 800.0f / 200000.0f, 100.0f, 300.0f},
    {"many samples between x = 798 and 800", 200003, 800.0f / 200010.0f, 100.0f, 400.0f},
    {"whole-pixel steps land on 798, 799 and 800", 1001, 1.0f, 200.0f, 300.0f},
    {"steps wider than the rectangles", 5000, 2.7f, 300.0f, 300.0f},
    {"one rectangle per frame width", 4, 800.0f, 250.0f, 300.0f},
    {"rows around the top edge", 100003, 0.003f, 100.0f, 0.0f},
    {"rows around the bottom edge", 100003, 0.003f, 100.0f, 599.5f},
    {"y within a hair of 0", 50001, 0.01f, 1e-16f, 0.0f},
    // Every sample on columns of its own, so none hides another's mistake.
    {"own columns, rows around the top edge", 401, 2.0f, 100.0f, 0.0f},
    {"own columns, rows around the bottom edge", 401, 2.0f, 100.0f, 599.5f},
    {"own columns, y within a hair of 0", 401, 2.0f, 1e-16f, 0.0f},
    {"one sample", 1, 800.0f, 100.0f, 400.0f},
    {"no sample", 0, 800.0f, 100.0f, 400.0f},
    // Steps for which x does not grow steadily, or does not stay finite.
    {"huge step", 1000, 3.4e38f, 100.0f, 300.0f},
    {"zero step", 1000, 0.0f, 100.0f, 300.0f},
    {"negative step", 1000, -0.5f, 100.0f, 300.0f},
    {"step not a number", 1000, std::numeric_limits<float>::quiet_NaN(), 100.0f, 300.0f},
    {"infinite step", 1000, kInf, 100.0f, 300.0f},
};

class FillBandTest : public testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so a forced target or the ink colour cannot
  // leak into later tests.
  void TearDown() override {
    hwy::SetSupportedTargetsForTest(0);
    SetColor(255, 255, 255);
  }
};

TEST_F(FillBandTest, SamePixelsAsOneFillRectPerSampleOnEveryTarget) {
  const std::vector<int64_t> targets = TargetsUnderTest();
  // With no targets the inner loop would not run and the test would pass without checking
  // FillBand.
  ASSERT_FALSE(targets.empty());
  // One generator with a fixed seed feeds the cases in turn, so runs repeat, but adding or
  // resizing a case changes the values of those after it.
  std::mt19937 rng(20261215);
  for (const BandCase& c : kBandCases) {
    const std::vector<float> values = BandValues(c.count, c.scale, c.centre, rng);

    StripedBackground();
    SetColor(200, 100, 50);
    for (int32_t i = 0; i < c.count; ++i) {
      // The product is taken in double and rounded once to float, not summed step by step, so no
      // error builds up along the band. FillBand has to land on the same columns.
      const float x = static_cast<float>(static_cast<double>(i) * static_cast<double>(c.step));
      FillRect(x, values[i] * c.scale + c.centre, 2.0f, 1.0f);
    }
    const std::vector<uint32_t> expected = Frame();

    for (const int64_t target : targets) {
      hwy::SetSupportedTargetsForTest(target);
      SCOPED_TRACE(testing::Message() << c.name << " on " << hwy::TargetName(target));
      // Proves that the forced target is really the one in use; otherwise the same code could be
      // compared several times under different names.
      ASSERT_STREQ(FillBandSpanTarget(), hwy::TargetName(target));
      // Restores the starting picture of the reference, so pixels left by the previous target
      // cannot hide a missing one. The ink set above still applies.
      StripedBackground();
      FillBand(values.data(), c.count, c.step, c.scale, c.centre);
      const std::vector<uint32_t> actual = Frame();
      // Compares as a bool, so that a failure prints the short summary and not two whole frames.
      EXPECT_TRUE(actual == expected) << FirstDifferentPixel(expected, actual);
    }
    // Lifts the restriction before the next case draws its reference.
    hwy::SetSupportedTargetsForTest(0);
  }
}

TEST_F(FillBandTest, DispatchPicksTheBestTarget) {
  hwy::SetSupportedTargetsForTest(0);
  // Relies on the list having the preferred target first.
  EXPECT_STREQ(FillBandSpanTarget(), hwy::TargetName(hwy::SupportedAndGeneratedTargets().front()));
}

}  // namespace
