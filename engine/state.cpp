#include "engine/state.h"

#include <cstdlib>
#include <new>

// calloc hands large blocks over as fresh pages the system has zeroed, and
// does not write them itself.
FloatSignal::FloatSignal(int32_t length)
    : length_(length < 0 ? 0 : length),
      data_(static_cast<float*>(std::calloc(length_ > 0 ? static_cast<size_t>(length_) : 1, sizeof(float)))) {
  if (!data_) throw std::bad_alloc();
}

void FloatSignal::Free::operator()(float* p) const { std::free(p); }

TransformEngine StretchEngine = TransformEngine::Exact;
int32_t WindowSize = 0;
float InputHop = 0.0f;
int32_t PlanReadPos = 0;
TAudioSampleRef SourceSample;
FloatSignalRef InputSignal = std::make_shared<FloatSignal>(0);
FloatSignalRef OutputSignal;
std::shared_ptr<TThreadPoolExecutor> WorkerPool;
