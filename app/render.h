// Render mode's pieces: one source stretched and written, and the batch
// around it (app/batch.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/progress.h"
#include "engine/frames.h"
#include "engine/settings.h"
#include "platform/system/threads.h"
#include "platform/audio/tags.h"
#include "platform/audio/write.h"

// Where one stretched sound goes.
struct TRenderOutput {
  std::string path;  // "-": standard output
  TSoundFileType type = TSoundFileType::None;
  bool replace = true;
  TSoundTags tags;
  int bits = 0;           // the user's sound: --bits, 0 for the source's depth
  bool normalize = false;  // the user's sound: its peak brought to -1 dBFS
  double gainDb = 0.0;     // --gain, for the clipping line's advice
  bool limit = true;       // the user's sound into integers: peaks held under -1 dBFS
};

// Stretches each of options.files (or "dhm.wav", said in one line on
// standard error) and writes options.output: a file, standard output ("-") or
// one file per source in a folder; no window. The exit status: 0 once every
// one is written, 1 with one line on standard error for each that is not.
int RenderMain(const CommandLine& options);

// Plans the jobs of the source in use, waits for them with the bar, then
// writes the stretched sound; clipLine gets a line to show when samples of
// the user's sound clipped, mixLine one when its channels were mixed down to
// stereo for a type that holds fewer (MP3, or beyond 8 channels).
TWriteResult StretchAndWrite(const TRenderOutput& output, TProgressBar& bar, std::string* clipLine,
                             std::string* mixLine);

// What a stretch of the user's sound written as it goes reads, and with
// what: taken where it starts, so that it reads no program-wide state and
// may run on a thread of its own (key S).
struct TStreamInput {
  TFrameSourceRef frames;
  // Look for a source far beyond full scale (float samples) and bring it
  // into range; else it was brought down by 2^exponent already.
  bool checkLoudness = false;
  int exponent = 0;
  TStretchSettings settings;
  int32_t hertz = 44100;
  int sourceBits = 16;
  std::shared_ptr<TThreadPoolExecutor> pool;
};
// Where it says how far it is: once with its jobs, then as it goes with the
// jobs ended and the bytes written. While `cancel` is set it stops, and its
// file is removed (the reason is kSaveStopped).
struct TStreamReport {
  std::function<void(int32_t jobs)> stretching = [](int32_t) {};
  std::function<void(int32_t jobsEnded, int64_t bytes)> progress = [](int32_t, int64_t) {};
  const std::atomic<bool>* cancel = nullptr;
};
inline constexpr const char* kSaveStopped = "stopped before it was done";
// The user's sound stretched and written as it goes: what -o writes.
TWriteResult StreamUserSound(const TRenderOutput& output, TWriteOptions options, const TStreamInput& input,
                             const TStreamReport& report, std::string* clipLine, std::string* mixLine);
