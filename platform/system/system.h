// Time, randomness, standard output, fatal messages and process start/end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

// Brings up every platform service (the end signals, the display and the
// window system's events, the sample loaders). Safe to call more than once.
void StartPlatform();
// Only what needs no display: the sample loaders and the random source, for a
// run that shows no window.
void StartPlatformWithoutWindow();

// SIGINT, SIGTERM and SIGHUP end the process with status 0, unless they cut
// a save: then its temporary file is removed, one line on standard error says
// so, and the status is 1. A closed standard output (SIGPIPE) no longer ends
// it, nor does a file past the size limit (SIGXFSZ: the write fails instead).
// Called by StartPlatform; render mode has its own (signals.h).
void CatchEndSignals();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later takes its number (a scratch file taken for
// standard output would be written onto itself). Called first thing.
void OpenStandardDescriptors();
// True when standard output was closed when the program started.
bool StandardOutputWasClosed();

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
// count uniform values in [min, max) from a stream of their own: one 64-bit
// key is drawn from the shared source under its lock, and the values are the
// key's SplitMix64 sequence, two 32-bit values from each of its outputs,
// made outside the lock. Uniform to 2^-32 of the range, where Rnd's are to 2^-53,
// but not the values count calls of Rnd would give; several times cheaper,
// and callers on other threads never wait for them. Counted as count draws.
void RndFillKeyed(double min, double max, double* out, size_t count);

// A random source of its own for one job of a seeded run. Nothing but the
// seed and the stream's number decides its values, the same on every machine
// and build (the generator and its seeding are fixed by the C++ standard).
class TRandomStream {
 public:
  TRandomStream(uint64_t seed, uint64_t stream);
  // As Rnd: uniform in [min, max).
  double Rnd(double min, double max);

 private:
  std::mt19937_64 engine_;
};

// How many values Rnd has handed out since start (for checks of job behaviour).
uint64_t RndDrawCount();

// Memory the system could hand this process now without swapping, in bytes
// (Linux: MemAvailable; Windows: available physical memory); 0 if unknown.
uint64_t AvailableMemoryBytes();

// Writes one line: the UTF-8 text, then CR LF, flushed. Lines from several
// threads never mix within a line.
void WriteStdout(const std::string& text);
// Quiet: WriteStdout writes nothing from now on.
void SetStdoutQuiet(bool quiet);

// Application title: caption of the window opened later and of every message.
void SetAppTitle(const std::string& title);
std::string AppTitle();

// Ends the process with exit status 0, after the steps the services gave
// AtProcessEnd (the window closed, the sound device's queue written out).
[[noreturn]] void EndProcess();
// The same with another exit status.
[[noreturn]] void EndProcessWithStatus(int status);
// A step EndProcess takes before the process ends; steps run in the order
// they were given. Main thread only.
void AtProcessEnd(void (*step)());

// True when standard error goes to a terminal.
bool StderrIsTerminal();

// The user's own folder: $HOME, or the profile folder on Windows; empty if
// there is none.
std::string HomeFolder();
// The user's cache folder for this program (created when missing):
// $XDG_CACHE_HOME/timestretch or ~/.cache/timestretch, %LOCALAPPDATA%\timestretch
// on Windows; empty when there is none.
std::string CacheFolder();

// Runs work(argument) in a process of its own that outlives this one: a copy
// of this process (fork) with only the calling thread, in a session of its
// own (a terminal's Ctrl+C does not reach it), at the lowest priority, every
// signal at its default, standard input, output and error on /dev/null and
// no other file open. It must touch nothing another of this process's
// threads may hold locked. False where it cannot be started (and always on
// Windows): then nothing ran.
bool RunDetached(void (*work)(void*), void* argument);
