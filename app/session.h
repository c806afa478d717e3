// The session: the sound in use, the settings the next stretch takes and the
// stretch the window shows. Start-up, a drop, key O and the arrows each
// replace the stretch with a new one; the old one is abandoned, and its jobs
// still running write nothing, so nothing waits for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/state.h"
#include "engine/frames.h"
#include "engine/source.h"

// The options the program started with.
extern CommandLine StartOptions;
// The power of two the window's sound of the user's was brought down by
// (BringIntoRange), and its stretch is given back by when saved; 0 for
// every sound within 2^32 of full scale.
extern int SourceExponent;

// A source far beyond full scale (a float file holding 1e20) would overflow
// the stretch: the squares of its spectrum's magnitudes pass the float range
// from about 1e14. Such a source is brought into range by a power of two,
// exact both ways, and its stretch is to be scaled back: the exponent, 0 for
// every source below 2^32 (190 dB over full scale), which is left as it is.
int BringIntoRange(const std::vector<FloatSignalRef>& inputs);

// The file the current sound came from (absolute), for naming what is saved.
extern std::string SourcePath;

// The settings, the lock, the seeded random source, the pool and the
// derived settings, as start-up makes them before the source is loaded.
void SetUpEngine(const CommandLine& options);
// The engine and job pause a sound gets, and its kind: the user's own
// (ownSound) or the demo's.
void UseEngineFor(bool ownSound);

// Every channel of the sound in use, for a stretch or a play of its own:
// read from its file where it is read so, else over the held channels.
TFrameSourceRef CurrentSource();

// The next stretch's settings: SoundSettings with the factor and window in use.
TStretchSettings CurrentSettings();

// The factor in use as names give it: as the user typed it while it is
// the one typed ("3.14159265"), otherwise the shortest form of the float
// ("4", "2.5").
std::string FactorText();

// The demo's output length for an input of the given length:
// trunc(float(length) * StretchFactor + 1), in single precision.
int32_t StretchedLength(int32_t inputLength);

// Makes the source SourceSample and InputSignal, with a new zeroed
// OutputSignal, and its channels InputChannels with as many new
// OutputChannels, the output as long as `settings` make it. With several
// channels OutputSignal is a signal of its own for their mean when
// `showMean`, else the first channel. Every output is made before anything
// changes: when one cannot be had (std::bad_alloc), the state is as it was.
void UseSource(TLoadedSource source, const TStretchSettings& settings, bool showMean = true);
void UseSource(TLoadedSource source, bool showMean = true);
// The same without an output, for a stretch written as it goes
// (TStreamedStretch): OutputSignal and OutputChannels are left empty.
void UseSourceWithoutOutput(TLoadedSource source);
// The user's sound read from its file as the stretch needs it (SourceFrames),
// nothing held; for render mode's stretch written as it goes.
void UseOpenedSource(TOpenedSource source);
// The window's sound of the user's from `file`, stretched with `settings`
// (its factor and window) next: held when short enough (UseSource), else
// read from its file as the jobs need it (SourceFrames) and drawn from one
// pass over it (SourcePeaks). Nothing, or the line that says why it cannot
// be had; then nothing has changed.
std::optional<std::string> TakeUsersSound(const std::string& file, const TStretchSettings& settings);

// Frames of the source in use, and of its stretch (held or kept as peaks).
int64_t SourceLength();
int64_t OutputLength();
// True when the stretch is held whole (OutputSignal, OutputChannels); false
// when it is too long for that and only its peaks are kept (OutputPeaks).
bool OutputHeld();

// ReadSource and UseSource: false, and SourceSample cleared, if it cannot be
// loaded.
bool LoadSource(const char* fileName);

// A new stretch of the sound in use into its output (a held one), with the
// current settings: made CurrentRun, its jobs queued on WorkerPool in
// order and counted in PlannedJobs. The demo's leaves PlanReadPos at the
// first input position it made no job for.
void PlanJobs();

// A stretch kept as peaks is queued as it is worked through: more of its
// jobs, when those queued run low. Called once a frame.
void FeedJobs();

// The current stretch is replaced: jobs still queued go, running ones write
// nothing more.
void DropCurrentRun();

// Every job of the current stretch has returned.
bool StretchDone();

// Starts over with another file, as if launched with it: nothing, or why it
// cannot (the current sound then stays).
std::optional<std::string> StartOverWith(const std::string& file);

// The factor or the window changed: the current sound is stretched again at
// once, or nothing changes and the reason is returned.
std::optional<std::string> Restretch(float factor, int window);
