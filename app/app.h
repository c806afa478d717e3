// The program: start-up, the frame loop and the waveform display.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr const char* kAppTitle = "Timestretch audio in Quillon";
inline constexpr const char* kBusyText = "Working, wait....";
inline constexpr const char* kIdleText = "Press 1 to play original sound, Press 2 to play stretched sound";

// Start-up, then the frame loop until Escape; returns 0.
int AppMain();

// One pass of the frame loop; false once Escape was hit (nothing drawn then).
bool RunFrame();

// Both signals as bands of 2x1 rectangles around y = 200 and y = 400 on the
// output's horizontal scale, their labels, then a 10 ms pause. Leaves the
// drawing colour white. Sample i of either band is at x = i * step, the product
// in double rounded to single, where step = 800 / length of the output.
void DrawWaveforms();
// The same without the pause (for timing the drawing alone).
void DrawWaveformsUnpaused();

// OutputSignal as the 16-bit samples key 2 plays: each value times 32767 in
// single precision, truncated toward zero, low 16 bits kept.
std::vector<int16_t> StretchedSamples();
