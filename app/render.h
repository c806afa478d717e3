// Render mode's pieces: one source stretched and written, and the batch
// around it (app/batch.cpp).
#pragma once

#include <string>

#include "app/progress.h"
#include "platform/audio/tags.h"
#include "platform/audio/write.h"

// Where one stretched sound goes.
struct TRenderOutput {
  std::string path;  // "-": standard output
  TSoundFileType type = TSoundFileType::None;
  bool replace = true;
  TSoundTags tags;
};

// Plans the jobs of the source in use, waits for them with the bar, then
// writes the stretched sound.
TWriteResult StretchAndWrite(const TRenderOutput& output, TProgressBar& bar);
