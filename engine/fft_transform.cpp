#include "engine/fft_transform.h"

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "engine/state.h"

namespace {

struct Plans {
  fftwf_plan forward;  // N reals to N/2 + 1 complex bins
  fftwf_plan inverse;  // N/2 + 1 complex bins to N reals
};

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
using RealBuffer = std::unique_ptr<float[], FftwFree>;
using ComplexBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

RealBuffer NewReals(int32_t n) {
  auto* p = static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(n)));
  if (!p) throw std::bad_alloc();
  return RealBuffer(p);
}

ComplexBuffer NewBins(int32_t n) {
  auto* p = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(n / 2 + 1)));
  if (!p) throw std::bad_alloc();
  return ComplexBuffer(p);
}

// Every call into FFTW's planner goes through this lock. Plans live as long
// as the process (the map is never destroyed, so no worker still running at
// exit can find its plan gone), and a pointer to one stays good without it.
std::mutex plannerLock;
std::map<int32_t, Plans>& plansBySize = *new std::map<int32_t, Plans>;

const Plans& PlansFor(int32_t n) {
  std::lock_guard<std::mutex> hold(plannerLock);
  auto found = plansBySize.find(n);
  if (found != plansBySize.end()) return found->second;
  // The planner is given arrays of the same alignment as the ones it will
  // execute on (fftwf_malloc's), and only estimates: a plan chosen by timing
  // could differ from run to run, and with it the rounding of the output.
  RealBuffer real = NewReals(n);
  ComplexBuffer bins = NewBins(n);
  Plans plans;
  plans.forward = fftwf_plan_dft_r2c_1d(n, real.get(), bins.get(), FFTW_ESTIMATE);
  plans.inverse = fftwf_plan_dft_c2r_1d(n, bins.get(), real.get(), FFTW_ESTIMATE);
  if (!plans.forward || !plans.inverse) throw std::bad_alloc();
  return plansBySize.emplace(n, plans).first->second;
}

// One thread's plans and arrays for its current window size.
struct Workspace {
  int32_t n = 0;
  const Plans* plans = nullptr;
  RealBuffer real;
  ComplexBuffer bins;

  void Fit(int32_t size) {
    if (n == size) return;
    plans = &PlansFor(size);
    real = NewReals(size);
    bins = NewBins(size);
    n = size;
  }
};

thread_local Workspace workspace;

}  // namespace

void PrepareFftTransform(int32_t n) {
  if (n >= 2) PlansFor(n);
}

void FftTransform(float* signal, int direction, float* re, float* im) {
  const int32_t n = WindowSize;
  if (n <= 0) return;
  const int32_t half = n / 2;
  if (direction != 1) {
    std::fill(re, re + n, 0.0f);
    std::fill(im, im + n, 0.0f);
    if (n < 2) return;
  } else if (n < 2) {
    signal[0] = 0.0f;
    return;
  }

  Workspace& w = workspace;
  w.Fit(n);
  float* real = w.real.get();
  fftwf_complex* bins = w.bins.get();

  if (direction != 1) {
    std::copy(signal, signal + n, real);
    fftwf_execute_dft_r2c(w.plans->forward, real, bins);
    // FFTW's bins are sum x (cos - i sin); ours carry direction * sum x sin.
    const float d = static_cast<float>(direction);
    for (int32_t j = 0; j < half; ++j) {
      re[j] = bins[j][0];
      im[j] = -(d * bins[j][1]);
    }
    return;
  }

  // FFTW's real inverse counts every bin but 0 and N/2 twice (the conjugate
  // half of the spectrum), so bin 0 goes in doubled, the Nyquist bin as 0,
  // and the sum comes out scaled by 1/N: 2/N for every bin, as ours.
  bins[0][0] = 2.0f * re[0];
  bins[0][1] = 0.0f;
  for (int32_t j = 1; j < half; ++j) {
    bins[j][0] = re[j];
    bins[j][1] = im[j];
  }
  bins[half][0] = 0.0f;
  bins[half][1] = 0.0f;
  fftwf_execute_dft_c2r(w.plans->inverse, bins, real);
  const float scale = 0.5f * (2.0f / static_cast<float>(n));
  for (int32_t i = 0; i < n; ++i) signal[i] = real[i] * scale;
}
