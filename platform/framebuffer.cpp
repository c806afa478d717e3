// The software back buffer and everything that draws into it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/band_fill.h"
#include "platform/font.h"
#include "platform/graphics.h"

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

void DrawGlyph(const uint8_t (&glyph)[kFontGlyphHeight], int left, int top) {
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
  for (const char ch : text) {
    const int code = static_cast<unsigned char>(ch);
    if (code < kFontFirstCode || code > kFontLastCode) continue;
    if (cell >= kFrameWidth) break;
    if (cell > -kFontGlyphWidth) DrawGlyph(kFontGlyphs[code - kFontFirstCode], static_cast<int>(cell), static_cast<int>(top));
    cell += kFontGlyphWidth;
  }
}
