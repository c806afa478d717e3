// The software back buffer and everything that draws into it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/display/band_fill.h"
#include "platform/display/font.h"
#include "platform/display/graphics.h"

namespace {

Framebuffer backBuffer;
uint32_t drawColour = Rgb(255, 255, 255);
uint32_t clearColour = Rgb(0, 0, 0);

// floor(v) clamped to [0, limit], for a finite v. Clamping first and then
// truncating gives the same result, and truncation is floor for v > 0.
inline int ClampedFloor(double v, int limit) {
  if (v <= 0.0) return 0;
  if (v >= limit) return limit;
  return static_cast<int>(v);
}

void DrawGlyph(const uint8_t* glyph, int left, int top) {
  const int firstRow = std::max(0, -top);
  const int endRow = std::min(kFontGlyphHeight, kFrameHeight - top);
  const int firstColumn = std::max(0, -left);
  const int endColumn = std::min(kFontGlyphWidth, kFrameWidth - left);
  for (int row = firstRow; row < endRow; ++row) {
    const unsigned bits = glyph[row];
    if (bits == 0) continue;
    uint32_t* line = backBuffer.pixels + static_cast<ptrdiff_t>(top + row) * kFrameWidth + left;
    for (int column = firstColumn; column < endColumn; ++column) {
      if (bits & (0x80u >> column)) line[column] = drawColour;
    }
  }
}

}  // namespace

Framebuffer& BackBuffer() { return backBuffer; }

void SetColor(int r, int g, int b) { drawColour = Rgb(r, g, b); }

void SetClearColor(int r, int g, int b) { clearColour = Rgb(r, g, b); }

void ClearFrame() { std::fill(std::begin(backBuffer.pixels), std::end(backBuffer.pixels), clearColour); }

void FillRect(float x, float y, float w, float h) {
  // Runs once per drawn sample, hundreds of thousands of times a frame: no
  // floor calls, no allocation, a plain store loop. Non-finite input draws
  // nothing; the edges are summed in double so x + w is not rounded first.
  if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h))) return;
  const int left = ClampedFloor(x, kFrameWidth);
  const int right = ClampedFloor(static_cast<double>(x) + w, kFrameWidth);
  const int top = ClampedFloor(y, kFrameHeight);
  const int bottom = ClampedFloor(static_cast<double>(y) + h, kFrameHeight);
  if (left >= right || top >= bottom) return;
  const uint32_t colour = drawColour;
  const int width = right - left;
  uint32_t* line = backBuffer.pixels + static_cast<ptrdiff_t>(top) * kFrameWidth + left;
  for (int row = top; row < bottom; ++row, line += kFrameWidth) {
    for (int column = 0; column < width; ++column) line[column] = colour;
  }
}

namespace {

float BandX(int32_t i, float step) { return static_cast<float>(static_cast<double>(i) * static_cast<double>(step)); }

// The first sample in [0, count] whose x is at least `limit`; x never
// decreases with i for a step > 0.
int32_t FirstSampleFrom(float limit, int32_t count, float step) {
  int32_t low = 0, high = count;
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (BandX(mid, step) < limit) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace

void FillBand(const float* values, int32_t count, float step, float scale, float centre) {
  if (count <= 0) return;
  if (!(std::isfinite(step) && step > 0.0f)) {
    // x does not grow steadily: nothing to decide once, draw rectangle by
    // rectangle.
    for (int32_t i = 0; i < count; ++i) {
      const float value = std::atomic_ref<float>(*const_cast<float*>(values + i)).load(std::memory_order_relaxed);
      FillRect(BandX(i, step), value * scale + centre, 2.0f, 1.0f);
    }
    return;
  }
  // A rectangle 2 wide covers columns floor(x) and floor(x) + 1 (x + 2 in
  // double is exact to the floor for x >= 0), clipped at the frame's width:
  // both below x = 799, only the left one below 800, none from there on.
  const int32_t both = FirstSampleFrom(static_cast<float>(kFrameWidth - 1), count, step);
  const int32_t left = FirstSampleFrom(static_cast<float>(kFrameWidth), count, step);
  FillBandSpan(values, 0, both, step, scale, centre, 2, backBuffer.pixels, drawColour);
  FillBandSpan(values, both, left - both, step, scale, centre, 1, backBuffer.pixels, drawColour);
}

bool BandImage::Matches(int32_t count, float step, float scale, float centre) const {
  return count == count_ && step == step_ && scale == scale_ && centre == centre_;
}

void BandImage::Reset(int32_t count, float step, float scale, float centre) {
  count_ = count < 0 ? 0 : count;
  step_ = step;
  scale_ = scale;
  centre_ = centre;
  start_.resize(kFrameWidth + 1);
  for (int32_t k = 0; k <= kFrameWidth; ++k) start_[k] = FirstSampleFrom(static_cast<float>(k), count_, step_);
  image_.assign(static_cast<size_t>(kFrameWidth) * kFrameHeight, 0u);
  stale_.assign(kFrameWidth, false);
}

void BandImage::ClearColumn(int32_t column) {
  for (int32_t row = 0; row < kFrameHeight; ++row) image_[static_cast<size_t>(row) * kFrameWidth + column] = 0u;
}

void BandImage::Invalidate(int32_t first, int32_t n) {
  const int32_t last = std::min(first + n, start_[kFrameWidth]);
  if (first < 0 || n <= 0 || first >= last) return;
  // Columns are whole numbers of x, and x never decreases with i.
  const auto columnOf = [this](int32_t i) { return static_cast<int32_t>(BandX(i, step_)); };
  for (int32_t k = columnOf(first); k <= columnOf(last - 1); ++k) stale_[k] = true;
}

void BandImage::Refresh(const float* values) {
  for (int32_t k = 0; k < kFrameWidth; ++k) {
    if (!stale_[k]) continue;
    stale_[k] = false;
    ClearColumn(k);
    // One pixel per sample here: Draw adds the second column of each
    // rectangle from the column on its left.
    FillBandSpan(values, start_[k], start_[k + 1] - start_[k], step_, scale_, centre_, 1, image_.data(), 1u);
  }
}

void BandImage::SetAllZero() {
  // The row of a 0 value, as FillBandSpan works it out.
  const float y = 0.0f * scale_ + centre_;
  const bool inside = y >= -0x1p-54f && y < static_cast<float>(kFrameHeight);
  const int32_t row = inside ? static_cast<int32_t>(y) : 0;
  for (int32_t k = 0; k < kFrameWidth; ++k) {
    ClearColumn(k);
    if (inside && start_[k] < start_[k + 1]) image_[static_cast<size_t>(row) * kFrameWidth + k] = 1u;
  }
}

void BandImage::Draw() const {
  for (int32_t row = 0; row < kFrameHeight; ++row) {
    const uint32_t* from = image_.data() + static_cast<size_t>(row) * kFrameWidth;
    uint32_t* to = backBuffer.pixels + static_cast<size_t>(row) * kFrameWidth;
    if (from[0]) to[0] = drawColour;
    for (int32_t x = 1; x < kFrameWidth; ++x) {
      if (from[x] | from[x - 1]) to[x] = drawColour;
    }
  }
}

const uint8_t* FontGlyph(uint32_t code) {
  if (code >= kFontFirstCode && code <= kFontLastCode) return kFontGlyphs[code - kFontFirstCode];
  const uint32_t* end = kFontExtraCodes + kFontExtraCount;
  const uint32_t* found = std::lower_bound(kFontExtraCodes, end, code);
  if (found != end && *found == code) return kFontExtraGlyphs[found - kFontExtraCodes];
  return kFontMissingGlyph;
}

size_t NextTextChar(const std::string& text, size_t at, uint32_t* code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  *code = kNotUtf8;
  if (lead < 0x80) {
    *code = lead;
    return at + 1;
  }
  // The lead byte gives the length; overlong forms, surrogates and code
  // points past U+10FFFF are not UTF-8.
  const int more = lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF4 ? 3 : -1;
  if (more < 0 || text.size() - at <= static_cast<size_t>(more)) return at + 1;
  uint32_t value = lead & (0x3Fu >> more);
  for (int k = 1; k <= more; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return at + 1;
    value = (value << 6) | (next & 0x3Fu);
  }
  const uint32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return at + 1;
  *code = value;
  return at + 1 + more;
}

namespace {
bool TakesCell(uint32_t code) { return code >= kFontFirstCode; }
}  // namespace

size_t TextCells(const std::string& text) {
  size_t cells = 0;
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    at = NextTextChar(text, at, &code);
    if (TakesCell(code)) ++cells;
  }
  return cells;
}

std::string FitTextCells(const std::string& text, size_t cells) {
  if (TextCells(text) <= cells) return text;
  if (cells < 3) return std::string(cells, '.');
  // The characters' starts, to cut between two of them.
  std::vector<size_t> starts;
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t next = NextTextChar(text, at, &code);
    if (TakesCell(code)) starts.push_back(at);
    at = next;
  }
  return "..." + text.substr(starts[starts.size() - (cells - 3)]);
}

void DrawText(const std::string& text, float x, float y) {
  if (!(std::isfinite(x) && std::isfinite(y))) return;
  const double left = std::floor(x);
  const double top = std::floor(y);
  // Entirely above, below or right of the frame, or left of it even for the
  // longest possible run of cells: nothing shows. This also keeps the
  // integer positions below in range.
  if (top <= -kFontGlyphHeight || top >= kFrameHeight || left >= kFrameWidth) return;
  if (left <= -static_cast<double>(kFontGlyphWidth) * static_cast<double>(text.size())) return;

  int64_t cell = static_cast<int64_t>(left);
  for (size_t at = 0; at < text.size() && cell < kFrameWidth;) {
    uint32_t code = 0;
    at = NextTextChar(text, at, &code);
    if (!TakesCell(code)) continue;
    if (cell > -kFontGlyphWidth) {
      DrawGlyph(FontGlyph(code), static_cast<int>(cell), static_cast<int>(top));
    }
    cell += kFontGlyphWidth;
  }
}
