// The inner loop of FillBand, compiled for every instruction set Highway
// targets here; the best one the processor runs is picked at the first call.
#pragma once

#include <atomic>
#include <cstdint>

// Draws samples first .. first + n - 1 of a band into `pixels` (the frame's,
// row-major) in `colour`: sample i at row trunc(values[i] * scale + centre)
// when that row is inside the frame, columns trunc(x) and, for columns 2,
// trunc(x) + 1, where x = float(double(i) * double(step)). The caller makes
// sure that x stays below the frame's width minus (columns - 1) for every
// sample given.
void FillBandSpan(const float* values, int32_t first, int32_t n, float step, float scale, float centre,
                  int columns, uint32_t* pixels, uint32_t colour);

// The instruction set FillBandSpan runs with on this processor.
const char* FillBandSpanTarget();
