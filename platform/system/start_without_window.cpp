// A run that shows no window starts here, in a file of its own, so that a
// render links none of the display's code (start.cpp brings the display up).
#include "platform/audio/audio.h"
#include "platform/system/system.h"

void StartPlatformWithoutWindow() { RegisterDefaultAudioSampleLoaders(); }
