// The program's window: start-up and the frame loop.
#pragma once

#include "app/command_line.h"

inline constexpr const char* kAppTitle = "Timestretch audio in Quillon";
inline constexpr const char* kBusyText = "Working, wait....";
inline constexpr const char* kIdleText = "Press 1 to play original sound, Press 2 to play stretched sound";

// Start-up, then the frame loop until Escape; returns 0. Without options
// (none on the command line) it stretches "dhm.wav" by 4 with a 4096-sample
// window. toolMode: the program was started with arguments (see app/tool.h).
int AppMain(const CommandLine& options = {}, bool toolMode = false);

// One pass of the frame loop; false once Escape was hit (nothing drawn then).
bool RunFrame();
