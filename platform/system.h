// Time, randomness, standard output, fatal messages and process start/end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Brings up every platform service (video, audio drivers and sample loaders,
// random source, standard output). Safe to call more than once.
void StartPlatform();

// Makes the directory holding the running program file the current directory.
// Returns false if it could not be found or entered.
bool ChangeToProgramDirectory();

// Pauses the calling thread; negative or zero returns at once.
void Delay(int ms);

// Milliseconds since system start, 32-bit, wrapping.
int32_t Millisecs();

// Process-wide uniform random source, safe for concurrent callers.
void SeedRnd(int32_t seed);
// A uniform value in [min, max): never returns max (for min < max).
double Rnd(double min, double max);
// count values as count calls of Rnd would give them, drawn under one hold
// of the source's lock, so no other caller's draws fall between them.
void RndFill(double min, double max, double* out, size_t count);
// How many values Rnd has handed out since start (for checks of job behaviour).
uint64_t RndDrawCount();

// Memory the system could hand this process now without swapping, in bytes
// (Linux: MemAvailable; Windows: available physical memory); 0 if unknown.
uint64_t AvailableMemoryBytes();

// Writes one line: the UTF-8 text, then CR LF, flushed. Lines from several
// threads never mix within a line.
void WriteStdout(const std::string& text);

// Application title: caption of the window opened later and of every message.
void SetAppTitle(const std::string& title);
std::string AppTitle();

// A modal warning message owned by the window, captioned with the title; the
// text also goes to standard error so a user without a display sees it.
// Returns when dismissed (at once where no display can show it).
void ShowMessage(const std::string& text, int serious);

// Ends the process with exit status 0; closes the window first.
[[noreturn]] void EndProcess();
