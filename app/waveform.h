// The waveform display: the source and the stretched sound as two bands.
#pragma once

// Both signals as bands of 2x1 rectangles around y = 200 and y = 400 on the
// output's horizontal scale, their labels, then a 10 ms pause. Leaves the
// drawing colour white. Sample i of either band is at x = i * step, the product
// in double rounded to single, where step = 800 / length of the output.
void DrawWaveforms();
// The same without the pause (for timing the drawing alone).
void DrawWaveformsUnpaused();
