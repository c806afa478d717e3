// Render mode: stretch the source in use and write it; no window.
#include "app/render.h"

#include <cstdio>

#include "app/app.h"
#include "engine/source.h"
#include "engine/state.h"
#include "engine/task.h"
#include "platform/system/system.h"

TWriteResult StretchAndWrite(const TRenderOutput& output, TProgressBar& bar) {
  PlanJobs();
  bar.Stretching(PlannedJobs);
  // Looked at every few milliseconds, so that a short render does not wait
  // most of a tenth of a second after its last job.
  while (CurrentRun->jobsDone() < PlannedJobs) {
    bar.Progress(CurrentRun->jobsDone());
    Delay(5);
  }
  bar.Progress(PlannedJobs);
  // Every job has returned: nothing writes the output any more.
  OutputSignal->Freeze();

  bar.Writing();
  TWriteOptions options;
  options.type = output.type;
  options.replace = output.replace;
  options.tags = &output.tags;
  if (output.path == "-") {
    return WriteSoundStream(stdout, "standard output", OutputSignal->size(), StretchedSamplesInto, StretchedRate(),
                            options);
  }
  return WriteSoundFile(output.path, OutputSignal->size(), StretchedSamplesInto, StretchedRate(), options);
}
