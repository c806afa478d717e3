// The program-wide state: the settings the next stretch is made with and the
// sound the window shows now. Only app/ reads and writes these; a stretch
// takes its own copy of its settings (engine/settings.h) when it is made, and
// nothing in engine/ reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/peaks.h"
#include "engine/settings.h"
#include "engine/signal.h"
#include "engine/stretch.h"
#include "platform/audio/audio.h"
#include "platform/system/threads.h"

// The factor and the window: the demo's values (4 and 4096) unless the
// command line gives others; the arrow keys change them.
extern float WindowLength;   // 4096.0, a power of two
extern float StretchFactor;  // 4.0
// Derived from those two: trunc(WindowLength), and
// (0.5 * WindowLength) / StretchFactor in single precision.
extern int32_t WindowSize;
extern float InputHop;
// The rest of the next stretch's settings: whose sound, engine, seed, gain
// and pause. Its factor and window are the values above (CurrentSettings).
extern TStretchSettings SoundSettings;

// The demo's planner leaves here the first input position it made no job for.
extern int32_t PlanReadPos;

extern TAudioSampleRef SourceSample;  // format 2 after loading (the demo's sound)
extern FloatSignalRef InputSignal;
extern FloatSignalRef OutputSignal;
// Every channel of the source and of the output. A mono sound's only channel
// is InputSignal and OutputSignal themselves; with several channels those
// two are the channels' mean, what the window draws.
extern std::vector<FloatSignalRef> InputChannels;
extern std::vector<FloatSignalRef> OutputChannels;
// The source's depth as output depths go: 16 (8 and 16-bit, lossy), 24, or
// 32 (32-bit integers and floats).
extern int SourceBits;
// The user's sound read from its file as render mode's stretch needs it, or
// null where the source is held (InputChannels); SourceFloating when its
// samples are floats, which may pass full scale.
extern TFrameSourceRef SourceFrames;
extern bool SourceFloating;
// What the window draws where a sound is too long to hold: the pass over
// the source's file (with SourceFrames), and the peaks of the stretch's
// output (its sink, where OutputSignal stays empty). Null where held.
extern std::shared_ptr<TPeakPass> SourcePeaks;
extern std::shared_ptr<TPeakOutput> OutputPeaks;
extern std::shared_ptr<TThreadPoolExecutor> WorkerPool;

// The stretch the window shows, and how many jobs it queued.
extern std::shared_ptr<TStretch> CurrentRun;
extern int32_t PlannedJobs;
