/*
 * Holds the sound, settings and current stretch that the session functions replace together,
 * starting from values that stand until SetUpEngine runs.
 */
#include "app/state.h"

float WindowLength = 4096.0f;
float StretchFactor = 4.0f;
int32_t WindowSize = 0;
// Zero until SetUpEngine derives it: window 4096 at factor 4 gives 512.
float InputHop = 0.0f;
TStretchSettings SoundSettings;
int32_t PlanReadPos = 0;
TAudioSampleRef SourceSample;
// Empty rather than null, since SetUpEngine asks its size before a source is loaded.
FloatSignalRef InputSignal = std::make_shared<FloatSignal>(0);
FloatSignalRef OutputSignal;
std::vector<FloatSignalRef> InputChannels;
std::vector<FloatSignalRef> OutputChannels;
int SourceBits = 16;
TFrameSourceRef SourceFrames;
bool SourceFloating = false;
std::shared_ptr<TPeakPass> SourcePeaks;
std::shared_ptr<TPeakOutput> OutputPeaks;
std::shared_ptr<TThreadPoolExecutor> WorkerPool;
// While null, StretchDone returns true and FeedJobs queues nothing.
std::shared_ptr<TStretch> CurrentRun;
int32_t PlannedJobs = 0;
