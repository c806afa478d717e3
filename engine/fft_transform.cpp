#include "engine/fft_transform.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>

#include "platform/system/system.h"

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
FftPlanning planning = FftPlanning::Estimated;
bool wisdomRead = false;

std::string WisdomPath() {
  const std::string folder = CacheFolder();
  if (folder.empty()) return "";
  return (std::filesystem::path(folder) / "fftw-wisdom-float").string();
}

// Under plannerLock. A missing or unreadable file only means timing again.
void ReadWisdom() {
  if (wisdomRead) return;
  wisdomRead = true;
  const std::string path = WisdomPath();
  if (!path.empty()) (void)fftwf_import_wisdom_from_filename(path.c_str());
}

// Under plannerLock (or in the measuring process): written beside the file
// and renamed onto it, so a reader never meets half a file and two processes
// writing at once leave one whole. The folder is not made again here: a
// measuring process whose folder went meanwhile writes nothing.
void WriteWisdom(const std::string& path) {
  if (path.empty()) return;
  std::random_device entropy;
  const std::string part = path + ".part-" + std::to_string(entropy());
  if (fftwf_export_wisdom_to_filename(part.c_str()) == 0) {
    std::remove(part.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) std::remove(part.c_str());
}

struct TMeasure {
  int32_t n;
  std::string wisdomPath;
};

// In a process of its own (RunDetached): the size's plans timed and the
// wisdom, with the ones read before, written out for the processes after.
void MeasureAndKeep(void* what) {
  const TMeasure& measure = *static_cast<const TMeasure*>(what);
  const int32_t n = measure.n;
  RealBuffer real = NewReals(n);
  ComplexBuffer bins = NewBins(n);
  fftwf_plan f = fftwf_plan_dft_r2c_1d(n, real.get(), bins.get(), FFTW_MEASURE);
  fftwf_plan i = fftwf_plan_dft_c2r_1d(n, bins.get(), real.get(), FFTW_MEASURE);
  if (f && i) WriteWisdom(measure.wisdomPath);
}

const Plans& PlansFor(int32_t n) {
  std::lock_guard<std::mutex> hold(plannerLock);
  auto found = plansBySize.find(n);
  if (found != plansBySize.end()) return found->second;
  // The planner is given arrays of the same alignment as the ones it will
  // execute on (fftwf_malloc's). Measuring overwrites them, so they are
  // scratch arrays of the planner's own.
  RealBuffer real = NewReals(n);
  ComplexBuffer bins = NewBins(n);
  unsigned flags = FFTW_ESTIMATE;
  bool keep = false;
  // Known sizes come from the wisdom without timing. A new one is planned by
  // estimate at once and timed in a process of its own that outlives this
  // one, for the next process; where no such process can be started, it is
  // timed here and now.
  if (planning == FftPlanning::Measured) {
    ReadWisdom();
    fftwf_plan f = fftwf_plan_dft_r2c_1d(n, real.get(), bins.get(), FFTW_MEASURE | FFTW_WISDOM_ONLY);
    fftwf_plan i = fftwf_plan_dft_c2r_1d(n, bins.get(), real.get(), FFTW_MEASURE | FFTW_WISDOM_ONLY);
    const bool known = f != nullptr && i != nullptr;
    if (f) fftwf_destroy_plan(f);
    if (i) fftwf_destroy_plan(i);
    // The planner is this thread's alone while the lock is held, so the copy
    // of it the measuring process gets is whole.
    TMeasure measure{n, known ? std::string() : WisdomPath()};
    if (known) {
      flags = FFTW_MEASURE;
    } else if (measure.wisdomPath.empty() || !RunDetached(MeasureAndKeep, &measure)) {
      flags = FFTW_MEASURE;
      keep = true;
    }
  }
  Plans plans;
  plans.forward = fftwf_plan_dft_r2c_1d(n, real.get(), bins.get(), flags);
  plans.inverse = fftwf_plan_dft_c2r_1d(n, bins.get(), real.get(), flags);
  if (!plans.forward || !plans.inverse) throw std::bad_alloc();
  if (keep) WriteWisdom(WisdomPath());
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

void SetFftPlanning(FftPlanning how) {
  std::lock_guard<std::mutex> hold(plannerLock);
  planning = how;
}

void PrepareFftTransform(int32_t n) {
  if (n >= 2) PlansFor(n);
}

void FftTransform(float* signal, int direction, float* re, float* im, int32_t n) {
  if (n <= 0) return;
  if (direction != 1) {
    std::fill(re + n / 2, re + n, 0.0f);
    std::fill(im + n / 2, im + n, 0.0f);
  }
  FftTransformHalf(signal, direction, re, im, n);
}

void FftTransformHalf(float* signal, int direction, float* re, float* im, int32_t n) {
  if (n <= 0) return;
  const int32_t half = n / 2;
  if (direction != 1) {
    if (n < 2) {
      re[0] = 0.0f;
      im[0] = 0.0f;
      return;
    }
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
