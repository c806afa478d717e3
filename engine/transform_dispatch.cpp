// Placeholder until the vectorised kernel lands: the reference kernel.
#include "engine/transform.h"

void FourierTransform(float* signal, int direction, float* re, float* im) {
  FourierTransformScalar(signal, direction, re, im);
}

const char* FourierTransformTarget() { return "scalar"; }
