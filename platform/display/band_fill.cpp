// FillBandSpan for every instruction set Highway targets here. This file
// includes itself once per target through foreach_target.h.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/display/band_fill.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/cache_control.h"
#include "hwy/highway.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/display/band_fill.h"
#include "platform/display/graphics.h"

#ifndef PLATFORM_BAND_FILL_CONSTANTS_
#define PLATFORM_BAND_FILL_CONSTANTS_
namespace band_fill {
// A rectangle of height 1 at y fills rows floor(y) .. floor(y + 1) - 1, y + 1
// summed in double, clipped to the frame (FillRect). That is row trunc(y) for
// 0 <= y < 600, and below 0 only while y + 1 still rounds to 1.0: from
// -2^-54 up (the tie at -2^-54 goes to the even 1.0), where trunc(y) is 0 too.
inline constexpr float kLowestY = -0x1p-54f;
inline constexpr float kEndY = static_cast<float>(kFrameHeight);
// Adding 2^23 to a whole number below 2^23 puts it, exactly, in the low
// mantissa bits: the float's bits are then 0x4B000000 + the number.
inline constexpr float kMagic = 0x1p23f;
inline constexpr int32_t kMagicBits = 0x4B000000;
// Samples handled per round: copied, placed, then stored.
inline constexpr int32_t kPiece = 512;
// Floats per cache line, the prefetch stride.
inline constexpr int32_t kLine = 16;
// How far ahead the copy asks for lines: two pieces, about the work of one
// memory round trip.
inline constexpr int32_t kPrefetchDistance = 2 * kPiece;
}  // namespace band_fill
#endif

HWY_BEFORE_NAMESPACE();
namespace band_fill {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Values may be written by other threads meanwhile: each is read whole, as a
// relaxed atomic.
inline float LoadValue(const float* p) {
  return std::atomic_ref<float>(*const_cast<float*>(p)).load(std::memory_order_relaxed);
}

// One relaxed load per value, a cache line per round, so that many loads are
// in flight. `ahead` values further on exist too: their line is asked for
// now, to arrive by the time it is copied.
template <int32_t kAhead>
inline void CopyValues(const float* from, int32_t n, int32_t ahead, float* to) {
  int32_t j = 0;
  for (; j + kLine <= n; j += kLine) {
    if (j + kAhead < n + ahead) hwy::Prefetch(from + j + kAhead);
    // Two values per store, straight from the loads: gathering them in a
    // temporary first lets the compiler read it back with vector loads, which
    // stall on the scalar stores still in flight.
#pragma GCC unroll 8
    for (int32_t k = 0; k < kLine; k += 2) {
      const uint64_t low = std::bit_cast<uint32_t>(LoadValue(from + j + k));
      const uint64_t high = std::bit_cast<uint32_t>(LoadValue(from + j + k + 1));
      const uint64_t both = std::endian::native == std::endian::little ? low | high << 32 : high | low << 32;
      std::memcpy(to + j + k, &both, sizeof both);
    }
  }
  for (; j < n; ++j) to[j] = LoadValue(from + j);
}

// The same operations as one lane of PixelIndices.
inline int32_t OnePixelIndex(float value, int32_t i, double step, float scale, float centre) {
  const float y = value * scale + centre;
  if (!(y >= kLowestY && y < kEndY)) return -1;
  const float x = static_cast<float>(static_cast<double>(i) * step);
  return static_cast<int32_t>(y) * kFrameWidth + static_cast<int32_t>(x);
}

// The index of each rectangle's left pixel in the frame, row * width +
// column, or -1 when its row is off the frame. Row and column are whole
// numbers and the index lies below 2^23, so the float sum is exact and
// becomes an int through its mantissa bits. Returns whether any row was off
// the frame.
inline bool PixelIndices(const float* values, int32_t n, int32_t first, double step, float scale, float centre,
                         int32_t* out) {
  // Lanes go by the double vector: x needs its product in double.
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const hn::Rebind<int32_t, decltype(dd)> di;
  const size_t lanes = hn::Lanes(dd);

  const auto vStep = hn::Set(dd, step);
  const auto vAdvance = hn::Set(dd, static_cast<double>(lanes));
  const auto vScale = hn::Set(df, scale);
  const auto vCentre = hn::Set(df, centre);
  const auto vLowest = hn::Set(df, kLowestY);
  const auto vEnd = hn::Set(df, kEndY);
  const auto vWidth = hn::Set(df, static_cast<float>(kFrameWidth));
  const auto vMagic = hn::Set(df, kMagic);
  const auto vMagicBits = hn::Set(di, kMagicBits);
  const auto vNone = hn::Set(di, -1);
  // Sample numbers stay below 2^31: exact in double however often we add.
  auto index = hn::Iota(dd, static_cast<double>(first));
  auto allInside = hn::Eq(vWidth, vWidth);

  const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  size_t j = 0;
  // x never decreases, so when the first and the last sample share a column
  // every sample between does too (the usual case for long sources, where a
  // column holds thousands of samples): no need to work x out lane by lane.
  const float firstColumn = std::trunc(static_cast<float>(static_cast<double>(first) * step));
  const float lastColumn = std::trunc(static_cast<float>(static_cast<double>(first + n - 1) * step));
  if (n > 0 && firstColumn == lastColumn) {
    const auto vBase = hn::Set(df, firstColumn + kMagic);
    for (; j + lanes <= count; j += lanes) {
      const auto y = hn::Add(hn::Mul(hn::LoadU(df, values + j), vScale), vCentre);
      const auto inside = hn::And(hn::Ge(y, vLowest), hn::Lt(y, vEnd));
      allInside = hn::And(allInside, inside);
      const auto at = hn::Add(hn::Mul(hn::Trunc(y), vWidth), vBase);
      const auto bits = hn::Sub(hn::BitCast(di, at), vMagicBits);
      hn::StoreU(hn::IfThenElse(hn::RebindMask(di, inside), bits, vNone), di, out + j);
    }
  }
  for (; j + lanes <= count; j += lanes) {
    const auto column = hn::Trunc(hn::DemoteTo(df, hn::Mul(index, vStep)));
    index = hn::Add(index, vAdvance);
    // Multiply, then add: two roundings, never fused.
    const auto y = hn::Add(hn::Mul(hn::LoadU(df, values + j), vScale), vCentre);
    const auto inside = hn::And(hn::Ge(y, vLowest), hn::Lt(y, vEnd));
    allInside = hn::And(allInside, inside);
    const auto at = hn::Add(hn::Add(hn::Mul(hn::Trunc(y), vWidth), column), vMagic);
    const auto bits = hn::Sub(hn::BitCast(di, at), vMagicBits);
    hn::StoreU(hn::IfThenElse(hn::RebindMask(di, inside), bits, vNone), di, out + j);
  }
  bool anyOff = !hn::AllTrue(df, allInside);
  for (; j < count; ++j) {
    out[j] = OnePixelIndex(values[j], first + static_cast<int32_t>(j), step, scale, centre);
    anyOff |= out[j] < 0;
  }
  return anyOff;
}

// Rectangles whose row is off the frame take the place of one that is drawn
// anyway: storing the same colour there twice changes nothing, and the store
// loop needs no test. False when no rectangle of the piece is drawn.
inline bool ReplaceOffFrame(int32_t* at, int32_t n) {
  int32_t drawn = -1;
  for (int32_t j = 0; j < n && drawn < 0; ++j) drawn = at[j];
  if (drawn < 0) return false;
  for (int32_t j = 0; j < n; ++j) {
    if (at[j] < 0) at[j] = drawn;
  }
  return true;
}

// The index as the compiler must take it, unknown: keeps it from turning the
// store loop into vector scatters, which are slower here than one store each.
inline int32_t Opaque(int32_t index) {
  asm("" : "+r"(index));
  return index;
}

template <class Pixels>
inline void StoreRects(uint32_t* pixels, const int32_t* at, int32_t n, Pixels value) {
  int32_t j = 0;
  for (; j + 4 <= n; j += 4) {
    std::memcpy(pixels + Opaque(at[j]), &value, sizeof value);
    std::memcpy(pixels + Opaque(at[j + 1]), &value, sizeof value);
    std::memcpy(pixels + Opaque(at[j + 2]), &value, sizeof value);
    std::memcpy(pixels + Opaque(at[j + 3]), &value, sizeof value);
  }
  for (; j < n; ++j) std::memcpy(pixels + Opaque(at[j]), &value, sizeof value);
}

void FillSpan(const float* values, int32_t first, int32_t n, float step, float scale, float centre,
              int columns, uint32_t* pixels, uint32_t colour) {
  HWY_ALIGN float piece[kPiece];
  HWY_ALIGN int32_t at[kPiece];
  const int32_t end = first + n;
  for (int32_t start = first; start < end; start += kPiece) {
    const int32_t m = end - start < kPiece ? end - start : kPiece;
    CopyValues<kPrefetchDistance>(values + start, m, end - start - m, piece);
    if (PixelIndices(piece, m, start, static_cast<double>(step), scale, centre, at) && !ReplaceOffFrame(at, m)) {
      continue;
    }
    if (columns == 2) {
      StoreRects(pixels, at, m, static_cast<uint64_t>(colour) << 32 | colour);
    } else {
      StoreRects(pixels, at, m, colour);
    }
  }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace band_fill
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace band_fill {
HWY_EXPORT(FillSpan);
HWY_EXPORT(TargetName);
}  // namespace band_fill

void FillBandSpan(const float* values, int32_t first, int32_t n, float step, float scale, float centre,
                  int columns, uint32_t* pixels, uint32_t colour) {
  HWY_DYNAMIC_DISPATCH(band_fill::FillSpan)(values, first, n, step, scale, centre, columns, pixels, colour);
}

const char* FillBandSpanTarget() { return HWY_DYNAMIC_DISPATCH(band_fill::TargetName)(); }

#endif  // HWY_ONCE
