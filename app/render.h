// Render mode's pieces: one source stretched and written, and the batch
// around it (app/batch.cpp).
#pragma once

#include <string>

#include "app/command_line.h"
#include "app/progress.h"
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
