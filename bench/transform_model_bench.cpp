// How near the transform pair comes to what this processor can do with its
// instruction mix.
//
// The model: every inner iteration of the vectorised kernel does the same
// vector operations for each lane (one angle, one sine, one cosine, one or
// two accumulations), so a pair of transforms of N = 4096 is
// 2 * 4096 * 2048 lane-iterations of a fixed mix. The mix below is counted
// from engine/transform_fast-inl.h, one line per step of the kernel:
//
//   forward, per lane and inner iteration (sample i, bin j):
//     angle 2j * b                       1 mul
//     angle to single and back           1 demote, 1 promote
//     cosine argument angle - offset     1 add
//     two FastSin, each                  5 mul, 1 fma, 4 add, 1 shift, 1 xor
//       (x/pi, +2^52, k*pi as fma(biased, pi, -2^52 pi), x-k*pi,
//        sign bit of k: shift and xor, r^2, c5 r^2, -c3, *r^2, +c1, *r)
//     two accumulations, each            1 mul, 1 add, 1 demote, 1 promote
//   inverse, per lane and inner iteration (sample i, bin j): the same angle,
//     sine and cosine, then a - im[j] sin + re[j] cos into one accumulator
//     (2 mul, 2 add) rounded to single once: 1 demote and 1 promote fewer.
//   (Passes whose smallest angle lies below the cosine offset, a few per
//   block at its start, take the cosine's plain reduction instead: 1 mul
//   and 1 add in place of the fma. They are left out of the model.)
//   Targets without a native fma (SSE4, SSSE3) use the plain reduction
//   throughout and are not modelled here.
//
// The bound is measured, not assumed: a loop of exactly that mix with no
// dependencies between its instructions (so only the execution ports limit
// it) is timed, and bound_ms is that time scaled to the pair's
// 2 * 4096 * 2048 lane-iterations. The kernel's own pair time is compared
// with it: fraction = bound_ms / pair_ms; speedup_at_bound is what the
// scalar kernel's time in the same run allows at most.
//
// The bound assumes the instructions independent; in the kernel they are
// not. Each angle is rounded to single and back before its sine and cosine,
// each polynomial is a chain of a dozen steps, and each accumulator is
// rounded to single and back after every term, so its next term waits for
// an add, a demote and a promote. The dataflow ceiling is a loop of the same
// mix with the kernel's own dependencies: the kernel's block shape (vectors
// per block, terms per pass), its broadcasts from memory, its chains; only
// the chunk bookkeeping and the stores are left out. ceiling_ms is that
// loop's time scaled to the pair, and fraction_ceiling = ceiling_ms /
// pair_ms says how far the kernel is from what this processor can do with
// that dataflow (1.0 is there; above 1.0 the kernel schedules better than
// the plain loop).
//
// Cycles come from a chain of dependent register additions (one cycle each;
// there are no hardware counters in these VMs): GHz idle, GHz_vec right
// after a burst of the vector mix, since a core may lower its clock for wide
// vectors. Cycle counters are per lane-iteration at GHz_vec.
// OpThroughput512/256 give each kind's cost on its own, in cycles per
// instruction: on a processor where demote and promote cost two of the slots
// a multiply costs, the mix is worth 42 (forward) and 38 (inverse) slots per
// vector iteration.
//
// Run: build/bin/timestretch_bench --benchmark_filter=TransformModel
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/transform.h"
#include "hwy/targets.h"

namespace {

// Vector operations per lane and inner iteration, by kind.
struct OpMix {
  int mul, fma, add, demote, promote, shift, logic;
  int Total() const { return mul + fma + add + demote + promote + shift + logic; }
};
constexpr OpMix kForwardMix{13, 2, 11, 3, 3, 2, 2};
constexpr OpMix kInverseMix{13, 2, 11, 2, 2, 2, 2};

double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Smallest wall time of `reps` short runs of f: the undisturbed ones. Each
// run is kept to some tens of microseconds so that most runs fit between
// two preemptions on a shared machine.
template <class F>
double MinSeconds(int reps, const F& f) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

#if defined(__x86_64__)

// Core clock from 200,000 dependent register additions per run: each waits for
// the one before, one cycle apiece. (An add of an immediate is not used:
// some cores fold chains of those and run several per cycle.)
uint64_t AddChain(int blocks, uint64_t y) {
  uint64_t x = 0;  // kept in a register across the whole chain
  for (int b = 0; b < blocks; ++b) {
    asm volatile(
        "add %1,%0\n\tadd %1,%0\n\tadd %1,%0\n\tadd %1,%0\n\tadd %1,%0\n\t"
        "add %1,%0\n\tadd %1,%0\n\tadd %1,%0\n\tadd %1,%0\n\tadd %1,%0"
        : "+r"(x)
        : "r"(y));
  }
  return x;
}

double ClockHz() {
  const int kBlocks = 20000;
  uint64_t sink = 0;
  const double s = MinSeconds(300, [&] { sink += AddChain(kBlocks, sink | 1); });
  benchmark::DoNotOptimize(sink);
  return kBlocks * 10 / s;
}

// One block of each mix with no dependencies: every instruction writes a
// register nothing reads and reads registers nothing writes. A block is the
// mix of one lane-iteration times the lanes of one vector, i.e. the mix of
// one vector iteration.
#define Z_MUL(r) "vmulpd %%zmm16,%%zmm17,%%zmm" #r "\n\t"
#define Z_ADD(r) "vaddpd %%zmm18,%%zmm19,%%zmm" #r "\n\t"
#define Z_FMA(r) "vfmadd231pd %%zmm16,%%zmm17,%%zmm" #r "\n\t"
#define Z_DEM(r) "vcvtpd2ps %%zmm16,%%ymm" #r "\n\t"
#define Z_PRO(r) "vcvtps2pd %%ymm17,%%zmm" #r "\n\t"
#define Z_SHL(r) "vpsllq $63,%%zmm18,%%zmm" #r "\n\t"
#define Z_XOR(r) "vpxorq %%zmm18,%%zmm19,%%zmm" #r "\n\t"
#define Y_MUL(r) "vmulpd %%ymm12,%%ymm13,%%ymm" #r "\n\t"
#define Y_ADD(r) "vaddpd %%ymm14,%%ymm15,%%ymm" #r "\n\t"
#define Y_FMA(r) "vfmadd231pd %%ymm12,%%ymm13,%%ymm" #r "\n\t"
#define Y_DEM(r) "vcvtpd2ps %%ymm12,%%xmm" #r "\n\t"
#define Y_PRO(r) "vcvtps2pd %%xmm13,%%ymm" #r "\n\t"
#define Y_SHL(r) "vpsllq $63,%%ymm14,%%ymm" #r "\n\t"
#define Y_XOR(r) "vpxor %%ymm14,%%ymm15,%%ymm" #r "\n\t"

#define MIX_BODY(P, LAST)                                                                        \
  P##_MUL(0) P##_ADD(1) P##_MUL(2) P##_ADD(3) P##_MUL(4) P##_ADD(5) P##_MUL(6) P##_ADD(7)        \
  P##_MUL(8) P##_ADD(9) P##_MUL(10) P##_ADD(11) P##_MUL(0) P##_ADD(1) P##_MUL(2) P##_ADD(3)      \
  P##_MUL(4) P##_ADD(5) P##_MUL(6) P##_ADD(7) P##_MUL(8) P##_ADD(9) P##_MUL(10) P##_DEM(11)      \
  P##_MUL(0) P##_FMA(1) P##_FMA(3) P##_PRO(4) P##_SHL(5) P##_XOR(6) P##_DEM(7)                   \
  P##_PRO(8) P##_SHL(9) P##_XOR(10) LAST
// The common part above is the inverse mix: 13 mul, 2 fma, 11 add,
// 2 demote, 2 promote, 2 shift, 2 xor. The forward has a second accumulator
// to round. An fma also reads the register it writes: each waits only for
// the add that wrote that register a few instructions before, and nothing
// waits for it, so the ports stay the only limit.
#define FWD_TAIL(P) P##_DEM(0) P##_PRO(2)
#define INV_TAIL(P)

#define Z_CLOBBER                                                                                  \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11"

__attribute__((target("avx512f"))) void ZForwardMix(int64_t n) {
  for (int64_t k = 0; k < n; ++k) asm volatile(MIX_BODY(Z, FWD_TAIL(Z))::: Z_CLOBBER);
}
__attribute__((target("avx512f"))) void ZInverseMix(int64_t n) {
  for (int64_t k = 0; k < n; ++k) asm volatile(MIX_BODY(Z, INV_TAIL(Z))::: Z_CLOBBER);
}
__attribute__((target("avx2,fma"))) void YForwardMix(int64_t n) {
  for (int64_t k = 0; k < n; ++k) asm volatile(MIX_BODY(Y, FWD_TAIL(Y))::: Z_CLOBBER);
}
__attribute__((target("avx2,fma"))) void YInverseMix(int64_t n) {
  for (int64_t k = 0; k < n; ++k) asm volatile(MIX_BODY(Y, INV_TAIL(Y))::: Z_CLOBBER);
}

// The dataflow ceiling's loops. One pass is kVecs * kSteps vector
// iterations: kSteps broadcast values, every angle 2j * b (or 2j * b_i)
// rounded to single and back, its sine and its cosine (theta - offset) by
// the fused reduction, then per step the accumulations and their rounding
// to single and back. The same body for both widths, through each width's
// operations.
#define CEIL_SIN(P, x)                                                     \
  do {                                                                     \
    const auto biased = P##_ADDV(P##_MULV(x, invPi), bias);                \
    const auto r = P##_SUBV(x, P##_FMAV(biased, pi, negBiasPi));           \
    const auto sr = P##_XORV(r, P##_SIGN(biased));                         \
    const auto r2 = P##_MULV(sr, sr);                                      \
    const auto poly = P##_ADDV(P##_MULV(P##_SUBV(P##_MULV(c5, r2), c3), r2), c1); \
    x = P##_MULV(poly, sr);                                                \
  } while (0)

#define CEIL_FN(NAME, TGT, P, V, KV, KS, FORWARD)                                          \
  __attribute__((target(TGT))) double NAME(int64_t passes) {                                \
    static double values[64];                                                              \
    for (int k = 0; k < 64; ++k) values[k] = 0.5 + 0.007 * k;                              \
    const V invPi = P##_SET(0.3183098861837907), bias = P##_SET(4503599627370496.0);       \
    const V pi = P##_SET(3.141592653589793), negBiasPi = P##_SET(-4503599627370496.0 * 3.141592653589793); \
    const V c5 = P##_SET(0.0075), c3 = P##_SET(0.166), c1 = P##_SET(0.99996);              \
    const V offset = P##_SET(1.5707963267948966);                                          \
    V per[KV], acc[2 * KV];                                                                \
    for (int u = 0; u < KV; ++u) {                                                         \
      per[u] = P##_SET(0.001 * (u + 1));                                                   \
      acc[u] = acc[KV + u] = P##_SET(0.0);                                                 \
    }                                                                                      \
    for (int64_t q = 0; q < passes; ++q) {                                                 \
      V sine[KV * KS], cosine[KV * KS];                                                    \
      for (int s = 0; s < KS; ++s) {                                                       \
        const V b = P##_SET(values[(q * KS + s) & 63]);                                    \
        for (int u = 0; u < KV; ++u) {                                                     \
          const V theta = P##_SGL(P##_MULV(per[u], b));                                    \
          sine[s * KV + u] = theta;                                                        \
          cosine[s * KV + u] = P##_SUBV(theta, offset);                                    \
        }                                                                                  \
      }                                                                                    \
      for (int k = 0; k < KV * KS; ++k) {                                                  \
        CEIL_SIN(P, sine[k]);                                                              \
        CEIL_SIN(P, cosine[k]);                                                            \
      }                                                                                    \
      for (int s = 0; s < KS; ++s) {                                                       \
        const V x = P##_SET(values[(q * KS + s + 7) & 63]);                                \
        const V dx = P##_SET(values[(q * KS + s + 13) & 63]);                              \
        for (int u = 0; u < KV; ++u) {                                                     \
          if (FORWARD) {                                                                   \
            acc[u] = P##_SGL(P##_ADDV(acc[u], P##_MULV(sine[s * KV + u], dx)));            \
            acc[KV + u] = P##_SGL(P##_ADDV(acc[KV + u], P##_MULV(cosine[s * KV + u], x))); \
          } else {                                                                         \
            const V t = P##_SUBV(acc[u], P##_MULV(dx, sine[s * KV + u]));                  \
            acc[u] = P##_SGL(P##_ADDV(t, P##_MULV(x, cosine[s * KV + u])));                \
          }                                                                                \
        }                                                                                  \
      }                                                                                    \
    }                                                                                      \
    double out[2 * KV * 8];                                                                \
    for (int u = 0; u < 2 * KV; ++u) P##_STORE(out + u * 8, acc[u]);                      \
    return out[0] + out[8 * (2 * KV - 1)];                                                 \
  }

#define ZC_SET _mm512_set1_pd
#define ZC_MULV _mm512_mul_pd
#define ZC_ADDV _mm512_add_pd
#define ZC_SUBV _mm512_sub_pd
#define ZC_FMAV _mm512_fmadd_pd
#define ZC_SGL(a) _mm512_cvtps_pd(_mm512_cvtpd_ps(a))
#define ZC_SIGN(a) _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_castpd_si512(a), 63))
#define ZC_XORV(a, b) _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_castpd_si512(b)))
#define ZC_STORE _mm512_storeu_pd
#define YC_SET _mm256_set1_pd
#define YC_MULV _mm256_mul_pd
#define YC_ADDV _mm256_add_pd
#define YC_SUBV _mm256_sub_pd
#define YC_FMAV _mm256_fmadd_pd
#define YC_SGL(a) _mm256_cvtps_pd(_mm256_cvtpd_ps(a))
#define YC_SIGN(a) _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(a), 63))
#define YC_XORV(a, b) _mm256_castsi256_pd(_mm256_xor_si256(_mm256_castpd_si256(a), _mm256_castpd_si256(b)))
#define YC_STORE _mm256_storeu_pd

// The kernel's block shapes (engine/transform_fast-inl.h): vectors per block
// and terms per pass.
constexpr int kAvx3Vecs = 8, kAvx3Steps = 2;
constexpr int kAvx2Vecs = 3, kAvx2Steps = 4;
// GCC 12 sees the intrinsics' own undefined starting values as maybe
// uninitialised once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
CEIL_FN(ZForwardChain, "avx512f", ZC, __m512d, kAvx3Vecs, kAvx3Steps, true)
CEIL_FN(ZInverseChain, "avx512f", ZC, __m512d, kAvx3Vecs, kAvx3Steps, false)
CEIL_FN(YForwardChain, "avx2,fma", YC, __m256d, kAvx2Vecs, kAvx2Steps, true)
CEIL_FN(YInverseChain, "avx2,fma", YC, __m256d, kAvx2Vecs, kAvx2Steps, false)
#pragma GCC diagnostic pop

// Cycles per vector iteration of a ceiling loop.
double ChainCycles(double (*chain)(int64_t), int vectorsPerPass, double hz) {
  const int64_t kPasses = 400;
  double sink = 0.0;
  const double s = MinSeconds(200, [&] { sink += chain(kPasses); });
  benchmark::DoNotOptimize(sink);
  return s * hz / static_cast<double>(kPasses * vectorsPerPass);
}

// Cycles per vector iteration of a mix loop.
double MixCycles(void (*mix)(int64_t), double hz) {
  const int64_t kBlocks = 4000;
  return MinSeconds(200, [&] { mix(kBlocks); }) * hz / kBlocks;
}

struct TargetModel {
  int64_t target;
  size_t lanes;
  void (*forwardMix)(int64_t);
  void (*inverseMix)(int64_t);
  double (*forwardChain)(int64_t);
  double (*inverseChain)(int64_t);
  int chainVectorsPerPass;
};

// Forward then inverse of one window of noise on the dispatched kernel as
// it is pinned now; smallest thread CPU time of each half over `reps` runs.
struct PairTimes {
  double forward = 1e30, inverse = 1e30;
};

PairTimes TimePair(int reps, bool scalar) {
  constexpr int32_t kN = 4096;
  std::vector<float> window(kN), signal, re(kN), im(kN);
  uint32_t seed = 1;
  for (float& v : window) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
  }
  PairTimes t;
  for (int r = 0; r < reps; ++r) {
    signal = window;
    const double t0 = ThreadSeconds();
    (scalar ? FourierTransformScalar : FourierTransform)(signal.data(), -1, re.data(), im.data(), kN);
    const double t1 = ThreadSeconds();
    (scalar ? FourierTransformScalar : FourierTransform)(signal.data(), 1, re.data(), im.data(), kN);
    const double t2 = ThreadSeconds();
    t.forward = std::min(t.forward, t1 - t0);
    t.inverse = std::min(t.inverse, t2 - t1);
    benchmark::DoNotOptimize(signal.data());
  }
  return t;
}

// The clock while the vector units run wide instructions: processors may
// lower it for them. Each timed chain follows a short burst of the mix.
double ClockHzUnder(void (*mix)(int64_t)) {
  const int kBlocks = 2000;
  uint64_t sink = 0;
  double best = 1e30;
  for (int r = 0; r < 200; ++r) {
    mix(1000);
    const auto t0 = std::chrono::steady_clock::now();
    sink += AddChain(kBlocks, sink | 1);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(sink);
  return kBlocks * 10 / best;
}

std::string MixText(const OpMix& m) {
  char text[96];
  std::snprintf(text, sizeof text, "%d mul %d fma %d add %d demote %d promote %d shift %d xor", m.mul, m.fma,
                m.add, m.demote, m.promote, m.shift, m.logic);
  return text;
}

void BM_TransformModel(benchmark::State& state, TargetModel model) {
  constexpr int32_t kN = 4096;
  // The literal scalar kernel once, in the same run, for the speed-ups.
  static const PairTimes scalar = TimePair(6, true);
  hwy::SetSupportedTargetsForTest(model.target);
  PairTimes t;
  for (auto _ : state) {
    const PairTimes one = TimePair(1, false);
    t.forward = std::min(t.forward, one.forward);
    t.inverse = std::min(t.inverse, one.inverse);
  }
  const std::string label = FourierTransformTarget();
  hwy::SetSupportedTargetsForTest(0);

  const double hz = ClockHz();
  const double vectorHz = ClockHzUnder(model.forwardMix);
  const double laneIterations = static_cast<double>(kN) * (kN / 2);
  const double vectorIterations = laneIterations / static_cast<double>(model.lanes);
  // MixCycles counts cycles of the scalar clock; only seconds go further.
  const double forwardBound = MixCycles(model.forwardMix, hz) * vectorIterations / hz;
  const double inverseBound = MixCycles(model.inverseMix, hz) * vectorIterations / hz;
  const double forwardCeiling =
      ChainCycles(model.forwardChain, model.chainVectorsPerPass, hz) * vectorIterations / hz;
  const double inverseCeiling =
      ChainCycles(model.inverseChain, model.chainVectorsPerPass, hz) * vectorIterations / hz;
  const double pair = t.forward + t.inverse, bound = forwardBound + inverseBound;
  const double ceiling = forwardCeiling + inverseCeiling;
  const double scalarPair = scalar.forward + scalar.inverse;
  state.counters["GHz"] = hz * 1e-9;
  state.counters["GHz_vec"] = vectorHz * 1e-9;
  state.counters["ops_fwd"] = kForwardMix.Total();
  state.counters["ops_inv"] = kInverseMix.Total();
  // Cycles per lane and inner iteration at the clock the vector code runs at.
  state.counters["cyc_fwd"] = t.forward * vectorHz / laneIterations;
  state.counters["cyc_inv"] = t.inverse * vectorHz / laneIterations;
  state.counters["bound_cyc_fwd"] = forwardBound * vectorHz / laneIterations;
  state.counters["bound_cyc_inv"] = inverseBound * vectorHz / laneIterations;
  state.counters["ceil_cyc_fwd"] = forwardCeiling * vectorHz / laneIterations;
  state.counters["ceil_cyc_inv"] = inverseCeiling * vectorHz / laneIterations;
  state.counters["pair_ms"] = pair * 1e3;
  state.counters["bound_ms"] = bound * 1e3;
  state.counters["fraction"] = bound / pair;
  state.counters["ceiling_ms"] = ceiling * 1e3;
  state.counters["fraction_ceiling"] = ceiling / pair;
  state.counters["scalar_ms"] = scalarPair * 1e3;
  state.counters["speedup"] = scalarPair / pair;
  state.counters["speedup_at_bound"] = scalarPair / bound;
  state.SetLabel(label + ", " + std::to_string(model.lanes) + " lanes; per lane-iteration forward " +
                 MixText(kForwardMix) + ", inverse " + MixText(kInverseMix));
}

// Per-kind throughput on its own, for the report: cycles per instruction of
// twelve independent instructions of one kind.
#define REP12(OP) OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7) OP(8) OP(9) OP(10) OP(11)
#define KIND_FN(NAME, TGT, OP) \
  __attribute__((target(TGT))) void NAME(int64_t n) { \
    for (int64_t k = 0; k < n; ++k) asm volatile(REP12(OP)::: Z_CLOBBER); \
  }
KIND_FN(ZMul, "avx512f", Z_MUL)
KIND_FN(ZAdd, "avx512f", Z_ADD)
KIND_FN(ZFma, "avx512f", Z_FMA)
KIND_FN(ZDem, "avx512f", Z_DEM)
KIND_FN(ZPro, "avx512f", Z_PRO)
KIND_FN(ZShl, "avx512f", Z_SHL)
KIND_FN(ZXor, "avx512f", Z_XOR)
KIND_FN(YMul, "avx2", Y_MUL)
KIND_FN(YAdd, "avx2", Y_ADD)
KIND_FN(YFma, "avx2,fma", Y_FMA)
KIND_FN(YDem, "avx2", Y_DEM)
KIND_FN(YPro, "avx2", Y_PRO)
KIND_FN(YShl, "avx2", Y_SHL)
KIND_FN(YXor, "avx2", Y_XOR)

void BM_VectorOpThroughput(benchmark::State& state, bool wide) {
  for (auto _ : state) {
  }
  // Cycles at the clock the vector units run at for this width.
  const double hz = ClockHzUnder(wide ? ZForwardMix : YForwardMix);
  struct Kind {
    const char* name;
    void (*fn)(int64_t);
  };
  const Kind kinds[] = {{"mul", wide ? ZMul : YMul}, {"add", wide ? ZAdd : YAdd}, {"fma", wide ? ZFma : YFma},
                        {"demote", wide ? ZDem : YDem}, {"promote", wide ? ZPro : YPro},
                        {"shift", wide ? ZShl : YShl}, {"logic", wide ? ZXor : YXor}};
  for (const Kind& k : kinds) state.counters[std::string("cyc_") + k.name] = MixCycles(k.fn, hz) / 12;
  state.counters["GHz"] = hz * 1e-9;
  state.SetLabel(wide ? "512-bit, cycles per instruction" : "256-bit, cycles per instruction");
}

const bool kRegistered = [] {
  const int64_t supported = hwy::SupportedTargets();
  if (supported & HWY_AVX3) {
    benchmark::RegisterBenchmark("BM_TransformModel/AVX3", BM_TransformModel,
                                 TargetModel{HWY_AVX3, 8, ZForwardMix, ZInverseMix, ZForwardChain, ZInverseChain,
                                             kAvx3Vecs * kAvx3Steps})
        ->Iterations(30);
    benchmark::RegisterBenchmark("BM_TransformModel/OpThroughput512", BM_VectorOpThroughput, true)
        ->Iterations(1);
  }
  if (supported & HWY_AVX2) {
    benchmark::RegisterBenchmark("BM_TransformModel/AVX2", BM_TransformModel,
                                 TargetModel{HWY_AVX2, 4, YForwardMix, YInverseMix, YForwardChain, YInverseChain,
                                             kAvx2Vecs * kAvx2Steps})
        ->Iterations(20);
    benchmark::RegisterBenchmark("BM_TransformModel/OpThroughput256", BM_VectorOpThroughput, false)
        ->Iterations(1);
  }
  return true;
}();

#endif  // __x86_64__

}  // namespace
