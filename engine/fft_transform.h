// The FFT engine's transform: FFTW 3, single precision, behind the contract
// of FourierTransform (engine/transform.h) up to rounding.
//
//  - N is WindowSize, read at each call; every array must hold N elements.
//  - direction == 1: inverse, (2/N) * sum over bins j < N/2 of
//    re[j] cos(2 pi i j/N) - im[j] sin(2 pi i j/N); bin 0 weighs 2/N like
//    the others, and there is no Nyquist bin.
//  - any other direction: forward and unscaled into bins 0 .. N/2-1, with the
//    sine sums multiplied by direction; bins N/2 .. N-1 are set to 0.
//  - The results differ from the exact kernel's by rounding only (FFTW's
//    butterflies round in a different order); they are the same from run to
//    run on one machine, because plans are chosen by FFTW's estimate, never
//    by timing.
//
// Plans: FFTW's planner is not thread-safe, its execution is. Make the plans
// for a window size with PrepareFftTransform on one thread before any worker
// transforms; every call then executes them on the calling thread's own
// arrays. A call for a size nobody prepared plans it itself, one thread at a
// time.
#pragma once

#include <cstdint>

void PrepareFftTransform(int32_t n);

void FftTransform(float* signal, int direction, float* re, float* im);
