// The vectorised transform, compiled once per instruction set by
// foreach_target.h from transform_dispatch.cpp. Every lane performs the same
// double operations, in the same order and with the same single-precision
// roundings, as the plain kernel in transform_scalar.cpp, so the results are
// the same bits. Products and sums are explicit Mul/Add/Sub, never fused;
// the one fused multiply-add (in Sines, where the target has one) rounds
// once a product that the scalar code also rounds once.

// Include guard that toggles once per target (Highway's -inl.h convention).
#if defined(ENGINE_TRANSFORM_FAST_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ENGINE_TRANSFORM_FAST_INL_H_
#undef ENGINE_TRANSFORM_FAST_INL_H_
#else
#define ENGINE_TRANSFORM_FAST_INL_H_
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/transform.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace transform {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using namespace fast_sin;

// With a fused multiply-add, the reduction of an argument known to be
// non-negative takes one step fewer. Its k = round(x / pi) >= 0 can be read
// from x / pi + 2^52 as well as from x / pi + 1.5 * 2^52: the sum lies in
// [2^52, 2^53), where doubles are the integers, so it is 2^52 + k, rounded
// ties to even exactly like the scalar code's k, with k in the low mantissa
// bits. And since 2^52 pi is exactly a double,
//   fma(biased, pi, -2^52 pi) = round(biased * pi - 2^52 pi) = round(k * pi),
// one rounding of the exact product k pi: the same double as k * pi in the
// scalar code, without forming k first. Without a native fused multiply-add
// (where MulAdd would round twice) the plain reduction is used.
#if HWY_NATIVE_FMA
constexpr bool kFusedReduction = true;
#else
constexpr bool kFusedReduction = false;
#endif
constexpr double kPowerBias = 4503599627370496.0;  // 2^52
constexpr double kPowerBiasPi = kPowerBias * kPi;  // exact: pi scaled by 2^52

// FastSin of kCount vectors, lane by lane. Each step is applied to every
// vector before the next step, so neighbouring instructions are independent
// and the long dependency chain of one polynomial does not stall the pipes.
// k is the integer left in the low mantissa bits of `biased`: while
// |x| < 2^31 pi (the transform's angles stay below N pi) biased lies in
// [2^52, 2^53), so biased - bias is exactly k, the same double the scalar code
// gets from the low 32 bits, and the lowest bit is k & 1. Multiplying by
// s = +-1 only flips the sign, and rounding is symmetric, so the sign may go
// onto r at once (an exclusive-or) instead of onto the final product.
// kNonNegative: every lane of x is >= 0, so the fused reduction applies.
template <bool kNonNegative, size_t kCount, class D>
HWY_INLINE void Sines(D d, hn::Vec<D> (&x)[kCount]) {
  const hn::RebindToUnsigned<D> du;
  constexpr bool kFused = kNonNegative && kFusedReduction;
  const auto bias = hn::Set(d, kFused ? kPowerBias : kRoundBias);
  hn::Vec<D> biased[kCount], r2[kCount];
  for (size_t v = 0; v < kCount; ++v) {
    biased[v] = hn::Add(hn::Mul(x[v], hn::Set(d, kInvPi)), bias);
  }
  // x becomes s * r, with r = x - k pi.
  for (size_t v = 0; v < kCount; ++v) {
    hn::Vec<D> kPiProduct;
    if constexpr (kFused) {
      kPiProduct = hn::MulAdd(biased[v], hn::Set(d, kPi), hn::Set(d, -kPowerBiasPi));
    } else {
      kPiProduct = hn::Mul(hn::Sub(biased[v], bias), hn::Set(d, kPi));
    }
    const auto r = hn::Sub(x[v], kPiProduct);
    const auto sign = hn::BitCast(d, hn::ShiftLeft<63>(hn::BitCast(du, biased[v])));
    x[v] = hn::Xor(r, sign);
  }
  for (size_t v = 0; v < kCount; ++v) r2[v] = hn::Mul(x[v], x[v]);
  // r2 becomes the polynomial in r2; the result is that times s * r.
  for (size_t v = 0; v < kCount; ++v) {
    const auto p = hn::Sub(hn::Mul(hn::Set(d, kC5), r2[v]), hn::Set(d, kC3));
    r2[v] = hn::Add(hn::Mul(p, r2[v]), hn::Set(d, kC1));
  }
  for (size_t v = 0; v < kCount; ++v) x[v] = hn::Mul(r2[v], x[v]);
}

// FastSin of kCount vectors, two at a time: each pair runs through Sines
// before the next pair starts. The processor's reordering still overlaps
// the pairs, while far fewer intermediate values are live at once than with
// all kCount in step, which keeps them in registers (most of all on targets
// with 16 vector registers).
template <bool kNonNegative, size_t kCount, class D>
HWY_INLINE void SinesInPairs(D d, hn::Vec<D> (&x)[kCount]) {
  if constexpr (kCount % 2 != 0) {
    Sines<kNonNegative>(d, x);
  } else {
    for (size_t g = 0; g < kCount; g += 2) {
      hn::Vec<D> pair[2] = {x[g], x[g + 1]};
      Sines<kNonNegative>(d, pair);
      x[g] = pair[0];
      x[g + 1] = pair[1];
    }
  }
}

// Rounds every lane of kCount vectors to single precision and back.
template <size_t kCount, class D>
HWY_INLINE void ToSingle(D d, hn::Vec<D> (&v)[kCount]) {
  const hn::Rebind<float, D> df;
  hn::Vec<decltype(df)> f[kCount];
  for (size_t k = 0; k < kCount; ++k) f[k] = hn::DemoteTo(df, v[k]);
  for (size_t k = 0; k < kCount; ++k) v[k] = hn::PromoteTo(d, f[k]);
}

// The cosine from above. FastSin is odd to the bit: for -x the product
// x / pi, k (ties to even is symmetric), k pi and r all change sign exactly,
// k keeps its parity and the polynomial in r^2 is unchanged, so
// FastSin(-x) = -FastSin(x) whenever r is not exactly 0. For theta above
// the cosine offset, theta - offset is exactly -(offset - theta), positive,
// so FastSin(theta - offset) = -FastCos(theta) with the fused reduction.
// (r = 0 would need offset - theta to be exactly the double k * pi for some
// k in [-2^24, -1] and single-precision theta; an exhaustive search over
// those k finds none. The transform's angles stay below 2^24 pi.) The angles
// of a pass grow with the bin and with the sample, so when the smallest,
// lane 0 of the first vector, lies above the offset, they all do.
template <size_t kCount, class V>
HWY_INLINE bool CosineFromAbove(const V (&theta)[kCount]) {
  return kFusedReduction && hn::GetLane(theta[0]) > kCosOffset;
}

// Sines and cosines of kCount angles theta, already single-precision values:
// sine[] gets FastSin(theta); cosine[] gets FastCos(theta), or -FastCos(theta)
// when kFromAbove (see CosineFromAbove).
template <bool kFromAbove, size_t kCount, class D>
HWY_INLINE void SinCos(D d, const hn::Vec<D> (&theta)[kCount], hn::Vec<D> (&sine)[kCount],
                       hn::Vec<D> (&cosine)[kCount]) {
  const auto cosOffset = hn::Set(d, kCosOffset);
  for (size_t k = 0; k < kCount; ++k) {
    sine[k] = theta[k];
    cosine[k] = kFromAbove ? hn::Sub(theta[k], cosOffset) : hn::Sub(cosOffset, theta[k]);
  }
  // Angles are never negative: 2j >= 0 and b >= 0.
  SinesInPairs<true>(d, sine);
  SinesInPairs<kFromAbove>(d, cosine);
}

// The per-sample (forward) or per-bin (inverse) values that every block
// broadcasts are worked out once per call, a chunk at a time, into a small
// array on the stack: the blocks then read them straight from memory instead
// of converting and broadcasting them again for every block. The
// accumulators are single-precision values after every term, so between
// chunks they wait in the output arrays as floats without changing.
constexpr size_t kChunk = 256;

struct ForwardChunk {
  // Sample i = first + k has angle step b[k] = (i pi) / N, value x[k] and
  // signed value dx[k] = direction * x in single precision.
  double b[kChunk], x[kChunk], dx[kChunk];
  int32_t first, count;
};

struct InverseChunk {
  // Bin j = first + k has twoJ[k] = 2j, re[k] and im[k].
  double twoJ[kChunk], re[kChunk], im[kChunk];
  int32_t first, count;
};

// Forward transform of the bins j0 .. j0 + kVecs * Lanes(d) - 1 over the
// samples of one chunk: their accumulators stay in registers while i runs
// over the chunk, kSteps samples per pass so that more polynomials are in
// flight.
template <size_t kVecs, size_t kSteps, class D>
HWY_INLINE void ForwardBins(D d, const ForwardChunk& chunk, float* HWY_RESTRICT re,
                            float* HWY_RESTRICT im, size_t j0) {
  const hn::Rebind<float, D> df;
  const size_t lanes = hn::Lanes(d);
  // 2j is exact in single precision (j < 2^23), so it can be formed in double.
  hn::Vec<D> twoJ[kVecs];
  for (size_t u = 0; u < kVecs; ++u) {
    const auto j = hn::Iota(d, static_cast<double>(j0 + u * lanes));
    twoJ[u] = hn::Add(j, j);
  }
  // Accumulators: im in 0 .. kVecs-1, re in kVecs .. 2 kVecs-1.
  hn::Vec<D> acc[2 * kVecs];
  for (size_t u = 0; u < kVecs; ++u) {
    if (chunk.first == 0) {
      acc[u] = acc[kVecs + u] = hn::Zero(d);
    } else {
      acc[u] = hn::PromoteTo(d, hn::LoadU(df, im + j0 + u * lanes));
      acc[kVecs + u] = hn::PromoteTo(d, hn::LoadU(df, re + j0 + u * lanes));
    }
  }
  // Sample i + s is added to every bin before sample i + s + 1. A cosine
  // from above comes negated, and acc - (-c x) is acc + c x to the bit.
  const auto accumulate = [&]<bool kFromAbove, size_t kS>(int32_t k, const hn::Vec<D>(&theta)[kVecs * kS]) {
    hn::Vec<D> sine[kVecs * kS], cosine[kVecs * kS];
    SinCos<kFromAbove>(d, theta, sine, cosine);
    for (size_t s = 0; s < kS; ++s) {
      const auto vx = hn::Set(d, chunk.x[k + s]);
      const auto vdx = hn::Set(d, chunk.dx[k + s]);
      for (size_t u = 0; u < kVecs; ++u) {
        acc[u] = hn::Add(acc[u], hn::Mul(sine[s * kVecs + u], vdx));
        const auto c = hn::Mul(cosine[s * kVecs + u], vx);
        acc[kVecs + u] = kFromAbove ? hn::Sub(acc[kVecs + u], c) : hn::Add(acc[kVecs + u], c);
      }
      ToSingle(d, acc);
    }
  };
  const auto pass = [&]<size_t kS>(int32_t k) {
    hn::Vec<D> theta[kVecs * kS];
    for (size_t s = 0; s < kS; ++s) {
      const auto b = hn::Set(d, chunk.b[k + s]);
      for (size_t u = 0; u < kVecs; ++u) theta[s * kVecs + u] = hn::Mul(twoJ[u], b);
    }
    ToSingle(d, theta);
    if (CosineFromAbove(theta)) {
      accumulate.template operator()<true, kS>(k, theta);
    } else {
      accumulate.template operator()<false, kS>(k, theta);
    }
  };
  int32_t k = 0;
  for (; k + static_cast<int32_t>(kSteps) <= chunk.count; k += kSteps) pass.template operator()<kSteps>(k);
  for (; k < chunk.count; ++k) pass.template operator()<1>(k);
  for (size_t u = 0; u < kVecs; ++u) {
    hn::StoreU(hn::DemoteTo(df, acc[u]), df, im + j0 + u * lanes);
    hn::StoreU(hn::DemoteTo(df, acc[kVecs + u]), df, re + j0 + u * lanes);
  }
}

// Inverse transform of the samples i0 .. i0 + kVecs * Lanes(d) - 1 over the
// bins of one chunk: each sample's accumulator stays in a register while j
// runs over the chunk, kSteps bins per pass. The last chunk applies the
// scale.
template <size_t kVecs, size_t kSteps, class D>
HWY_INLINE void InverseSamples(D d, const InverseChunk& chunk, bool last, float* HWY_RESTRICT signal,
                               double invN, float scale, size_t i0) {
  const hn::Rebind<float, D> df;
  const size_t lanes = hn::Lanes(d);
  hn::Vec<D> b[kVecs], acc[kVecs];
  for (size_t u = 0; u < kVecs; ++u) {
    const auto i = hn::Iota(d, static_cast<double>(i0 + u * lanes));
    b[u] = hn::Mul(hn::Mul(i, hn::Set(d, kPi)), hn::Set(d, invN));
    acc[u] = chunk.first == 0 ? hn::Zero(d) : hn::PromoteTo(d, hn::LoadU(df, signal + i0 + u * lanes));
  }
  // Bin j + s is added to every sample before bin j + s + 1. A cosine from
  // above comes negated, and t - re (-c) is t + re c to the bit.
  const auto accumulate = [&]<bool kFromAbove, size_t kS>(int32_t k, const hn::Vec<D>(&theta)[kVecs * kS]) {
    hn::Vec<D> sine[kVecs * kS], cosine[kVecs * kS];
    SinCos<kFromAbove>(d, theta, sine, cosine);
    for (size_t s = 0; s < kS; ++s) {
      const auto vre = hn::Set(d, chunk.re[k + s]);
      const auto vim = hn::Set(d, chunk.im[k + s]);
      for (size_t u = 0; u < kVecs; ++u) {
        const auto t = hn::Sub(acc[u], hn::Mul(vim, sine[s * kVecs + u]));
        const auto c = hn::Mul(vre, cosine[s * kVecs + u]);
        acc[u] = kFromAbove ? hn::Sub(t, c) : hn::Add(t, c);
      }
      ToSingle(d, acc);
    }
  };
  const auto pass = [&]<size_t kS>(int32_t k) {
    hn::Vec<D> theta[kVecs * kS];
    for (size_t s = 0; s < kS; ++s) {
      const auto twoJ = hn::Set(d, chunk.twoJ[k + s]);
      for (size_t u = 0; u < kVecs; ++u) theta[s * kVecs + u] = hn::Mul(twoJ, b[u]);
    }
    ToSingle(d, theta);
    if (CosineFromAbove(theta)) {
      accumulate.template operator()<true, kS>(k, theta);
    } else {
      accumulate.template operator()<false, kS>(k, theta);
    }
  };
  int32_t k = 0;
  for (; k + static_cast<int32_t>(kSteps) <= chunk.count; k += kSteps) pass.template operator()<kSteps>(k);
  for (; k < chunk.count; ++k) pass.template operator()<1>(k);
  const auto vscale = hn::Set(df, scale);
  for (size_t u = 0; u < kVecs; ++u) {
    const auto a = hn::DemoteTo(df, acc[u]);
    hn::StoreU(last ? hn::Mul(a, vscale) : a, df, signal + i0 + u * lanes);
  }
}

// Wide blocks where they fit, then single vectors, then single lanes.
// kVecs vectors per block and kSteps terms per pass: enough independent
// polynomials in flight to keep the pipes busy, few enough to stay in
// registers. The sizes were the fastest measured for each target.
#if HWY_TARGET == HWY_AVX3
constexpr size_t kVecs = 8;
constexpr size_t kSteps = 2;
#elif HWY_TARGET == HWY_AVX2
constexpr size_t kVecs = 3;
constexpr size_t kSteps = 4;
#else
constexpr size_t kVecs = 4;
constexpr size_t kSteps = 2;
#endif

template <class Body>
HWY_INLINE void ForBlocks(size_t count, const Body& body) {
  const hn::ScalableTag<double> d;
  const hn::CappedTag<double, 1> d1;
  const size_t lanes = hn::Lanes(d);
  size_t k = 0;
  for (; k + kVecs * lanes <= count; k += kVecs * lanes) {
    body.template operator()<kVecs, kSteps>(d, k);
  }
  for (; k + lanes <= count; k += lanes) body.template operator()<1, 1>(d, k);
  for (; k < count; ++k) body.template operator()<1, 1>(d1, k);
}

void Transform(float* HWY_RESTRICT signal, int direction, float* HWY_RESTRICT re,
               float* HWY_RESTRICT im, int32_t n) {
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
  // Single lanes gain nothing; the plain kernel is the faster one there.
  FourierTransformScalar(signal, direction, re, im, n);
#else
  const int32_t half = n / 2;
  if (direction == 1) {
    if (n <= 0) return;
    const double invN = 1.0 / n;
    const float scale = 2.0f / static_cast<float>(n);
    if (half == 0) {
      // No bins: every sample is 0 * scale.
      for (int32_t i = 0; i < n; ++i) signal[i] = 0.0f * scale;
      return;
    }
    InverseChunk chunk;
    for (chunk.first = 0; chunk.first < half; chunk.first += chunk.count) {
      chunk.count = std::min(static_cast<int32_t>(kChunk), half - chunk.first);
      for (int32_t k = 0; k < chunk.count; ++k) {
        const int32_t j = chunk.first + k;
        chunk.twoJ[k] = 2.0 * j;
        chunk.re[k] = static_cast<double>(re[j]);
        chunk.im[k] = static_cast<double>(im[j]);
      }
      const bool last = chunk.first + chunk.count == half;
      ForBlocks(static_cast<size_t>(n), [&]<size_t kV, size_t kS, class D>(D d, size_t i0) {
        InverseSamples<kV, kS>(d, chunk, last, signal, invN, scale, i0);
      });
    }
    return;
  }
  if (n > 1) {
    const double invN = 1.0 / n;
    const float direction1 = static_cast<float>(direction);
    ForwardChunk chunk;
    for (chunk.first = 0; chunk.first < n; chunk.first += chunk.count) {
      chunk.count = std::min(static_cast<int32_t>(kChunk), n - chunk.first);
      for (int32_t k = 0; k < chunk.count; ++k) {
        const int32_t i = chunk.first + k;
        const float x = signal[i];
        chunk.b[k] = (static_cast<double>(i) * kPi) * invN;
        chunk.x[k] = static_cast<double>(x);
        chunk.dx[k] = static_cast<double>(direction1 * x);
      }
      ForBlocks(static_cast<size_t>(half), [&]<size_t kV, size_t kS, class D>(D dd, size_t j0) {
        ForwardBins<kV, kS>(dd, chunk, re, im, j0);
      });
    }
  }
  // Bins N/2 .. N-1 (all bins when N <= 1) hold 0.
  const int32_t firstZero = n > 1 ? half : 0;
  if (n > firstZero) {
    const size_t bytes = static_cast<size_t>(n - firstZero) * sizeof(float);
    std::memset(re + firstZero, 0, bytes);
    std::memset(im + firstZero, 0, bytes);
  }
#endif
}

// The per-element loops below: body(d, df, i) for every whole vector of
// doubles (with df the floats of as many lanes), then tail(i) for the rest.
template <class Body, class Tail>
HWY_INLINE void ForLanes(int32_t count, const Body& body, const Tail& tail) {
  const hn::ScalableTag<double> d;
  const hn::Rebind<float, decltype(d)> df;
  const size_t lanes = hn::Lanes(d);
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) body(d, df, i);
  for (; i < n; ++i) tail(i);
}

// Each bin keeps its magnitude and takes a phase: with m the single-precision
// sqrt(re^2 + im^2) (the sum in single, the root in double), im becomes
// m FastSin(phi) and re m FastCos(phi), each product in double rounded to
// single. The same operations as the plain loop, lane by lane: the same bits.
void PhaseBins(float* HWY_RESTRICT re, float* HWY_RESTRICT im, const float* HWY_RESTRICT phi, int32_t count) {
  ForLanes(
      count,
      [&](auto d, auto df, size_t i) {
        const auto vre = hn::LoadU(df, re + i);
        const auto vim = hn::LoadU(df, im + i);
        const auto sum = hn::Add(hn::Mul(vre, vre), hn::Mul(vim, vim));
        const auto m = hn::PromoteTo(d, hn::DemoteTo(df, hn::Sqrt(hn::PromoteTo(d, sum))));
        const auto x = hn::PromoteTo(d, hn::LoadU(df, phi + i));
        // Phases may be negative: the plain reduction, as FastSin does it.
        hn::Vec<decltype(d)> sine[1] = {x};
        hn::Vec<decltype(d)> cosine[1] = {hn::Sub(hn::Set(d, kCosOffset), x)};
        Sines<false>(d, sine);
        Sines<false>(d, cosine);
        hn::StoreU(hn::DemoteTo(df, hn::Mul(m, sine[0])), df, im + i);
        hn::StoreU(hn::DemoteTo(df, hn::Mul(m, cosine[0])), df, re + i);
      },
      [&](size_t i) {
        const float m = static_cast<float>(std::sqrt(static_cast<double>(re[i] * re[i] + im[i] * im[i])));
        const double x = static_cast<double>(phi[i]);
        im[i] = static_cast<float>(m * FastSin(x));
        re[i] = static_cast<float>(m * FastCos(x));
      });
}

// frame[i] = float(weight[i] * frame[i]), the product in double.
void WeighFrame(float* HWY_RESTRICT frame, const double* HWY_RESTRICT weight, int32_t count) {
  ForLanes(
      count,
      [&](auto d, auto df, size_t i) {
        const auto x = hn::PromoteTo(d, hn::LoadU(df, frame + i));
        hn::StoreU(hn::DemoteTo(df, hn::Mul(hn::LoadU(d, weight + i), x)), df, frame + i);
      },
      [&](size_t i) { frame[i] = static_cast<float>(weight[i] * static_cast<double>(frame[i])); });
}

// The overlap-add of one frame into the running sum, then the clamp:
//   v = float(factor[i] * (frame[i] + sum[i]))   (the sum in single precision)
//   sum[i] = float(ClampUnit(v))
// lane by lane the same operations as the plain loops: the same bits.
void AddFrame(float* HWY_RESTRICT sum, const float* HWY_RESTRICT frame, const double* HWY_RESTRICT factor,
              int32_t count) {
  ForLanes(
      count,
      [&](auto d, auto df, size_t i) {
        const auto one = hn::Set(d, 1.0);
        const auto added = hn::PromoteTo(d, hn::Add(hn::LoadU(df, frame + i), hn::LoadU(df, sum + i)));
        const auto v = hn::PromoteTo(d, hn::DemoteTo(df, hn::Mul(hn::LoadU(d, factor + i), added)));
        const auto clamped = hn::Mul(hn::Set(d, 0.5), hn::Sub(hn::Abs(hn::Add(v, one)), hn::Abs(hn::Sub(v, one))));
        hn::StoreU(hn::DemoteTo(df, clamped), df, sum + i);
      },
      [&](size_t i) {
        const float v = static_cast<float>(factor[i] * (frame[i] + sum[i]));
        sum[i] = static_cast<float>(ClampUnit(v));
      });
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace transform
HWY_AFTER_NAMESPACE();

#endif  // ENGINE_TRANSFORM_FAST_INL_H_
