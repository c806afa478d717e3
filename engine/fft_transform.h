// The FFT engine's transform: FFTW 3, single precision, behind the contract
// of FourierTransform (engine/transform.h) up to rounding.
//
//  - N is n; every array must hold N elements.
//  - direction == 1: inverse, (2/N) * sum over bins j < N/2 of
//    re[j] cos(2 pi i j/N) - im[j] sin(2 pi i j/N); bin 0 weighs 2/N like
//    the others, and there is no Nyquist bin.
//  - any other direction: forward and unscaled into bins 0 .. N/2-1, with the
//    sine sums multiplied by direction; bins N/2 .. N-1 are set to 0.
//  - The results differ from the exact kernel's by rounding only (FFTW's
//    butterflies round in a different order).
//
// How plans are chosen (SetFftPlanning, before the first plan):
//  - Estimated: FFTW's estimate, a fixed choice for the size on this machine,
//    whatever was timed before. Seeded runs plan this way, so the same seed
//    gives the same bytes on the machine even when the cache is cleared or
//    another process measured other plans meanwhile.
//  - Measured: plans timed once for the machine (FFTW_MEASURE) and kept as
//    FFTW's wisdom in the user's cache folder (CacheFolder()/fftw-wisdom-float);
//    processes read the wisdom and get the same plans without timing
//    anything. A size the wisdom lacks is planned by estimate at once and
//    timed in a process of its own at the lowest priority, which outlives
//    this one and writes the wisdom for the processes after it: a first run
//    costs what a later one does. Where that process cannot be started
//    (Windows), the size is timed at once instead.
//
// Plans: FFTW's planner is not thread-safe, its execution is. Make the plans
// for a window size with PrepareFftTransform on one thread before any worker
// transforms; every call then executes them on the calling thread's own
// arrays. A call for a size nobody prepared plans it itself, one thread at a
// time.
#pragma once

#include <cstdint>

enum class FftPlanning { Estimated, Measured };
void SetFftPlanning(FftPlanning planning);

void PrepareFftTransform(int32_t n);

void FftTransform(float* signal, int direction, float* re, float* im, int32_t n);

// The same without touching bins N/2 .. N-1 of a forward transform: for
// callers that never read them (the job kernel), which saves clearing half
// of both arrays in every job.
void FftTransformHalf(float* signal, int direction, float* re, float* im, int32_t n);
