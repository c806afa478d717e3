// The program's window: start-up and the frame loop.
#pragma once

#include "app/command_line.h"
#include "app/texts.h"

// Start-up, then the frame loop until Escape; returns 0. Without options
// (none on the command line) it stretches "dhm.wav" by 4 with a 4096-sample
// window. toolMode: the program was started with arguments (see app/tool.h).
int AppMain(const CommandLine& options = {}, bool toolMode = false);

// One pass of the frame loop; false once Escape was hit (nothing drawn then).
bool RunFrame();
