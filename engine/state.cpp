#include "engine/state.h"

FloatSignal::FloatSignal(int32_t length)
    : length_(length < 0 ? 0 : length), data_(new std::atomic<float>[static_cast<size_t>(length_)]) {
  for (int32_t i = 0; i < length_; ++i) data_[i].store(0.0f, std::memory_order_relaxed);
}

int32_t WindowSize = 0;
float InputHop = 0.0f;
int32_t PlanReadPos = 0;
TAudioSampleRef SourceSample;
FloatSignalRef InputSignal = std::make_shared<FloatSignal>(0);
FloatSignalRef OutputSignal;
std::shared_ptr<TThreadPoolExecutor> WorkerPool;
