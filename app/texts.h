// The window's own texts.
#pragma once

// Holds fixed display strings; the launch bench hard-codes this title and the busy text's 17-cell
// width, so change them together.
inline constexpr const char* kAppTitle = "Timestretch audio in Quillon";
inline constexpr const char* kBusyText = "Working, wait....";
inline constexpr const char* kIdleText = "Press 1 to play original sound, Press 2 to play stretched sound";
