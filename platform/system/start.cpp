// Bringing the platform's services up, in the order they depend on each
// other: the end signals before anything starts a thread, then the display,
// then the sample loaders.
#include "platform/audio/audio.h"
#include "platform/display/graphics.h"
#include "platform/system/system.h"

void StartPlatform() {
  static bool started = false;
  if (started) return;
  started = true;
  // Ctrl+C in a terminal ends the program (with status 0, as every end)
  // instead of becoming a quit event, which the program ignores.
  CatchEndSignals();
  StartDisplay();
  RegisterDefaultAudioSampleLoaders();
}
