// The command line: timestretch [OPTIONS] [FILE...].
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct CommandLine {
  std::string file;              // the first FILE; empty: "dhm.wav" beside the program; "-": standard input
  std::vector<std::string> files;  // every FILE in order (several only with an output folder)
  double stretch = 4.0;          // StretchFactor, 1 to 1000
  std::string stretchText;       // -s as typed ("3.333"); empty: not given
  int window = 4096;             // WindowLength, a power of two from 256 to 65536
  std::optional<uint64_t> seed;  // bit-reproducible output
  std::string output;            // render into this file ("-": standard output, a folder: one file per FILE)
                                 // instead of showing the window
  std::string type;              // the output's format by name (wav, flac, mp3, ogg, opus, aiff); empty: by -o
  bool quiet = false;            // no standard output lines
  bool verbose = false;          // render mode: the job lines on standard output too
  bool noClobber = false;        // render mode: never replace an existing output
  bool fft = false;              // the FFT engine, also for the demo's sound
  bool exact = false;            // the exact engine, also for the user's own sound
  double gainDb = 0.0;           // the user's sound scaled by this many dB
  bool normalize = false;        // the user's sound's peak brought to -1 dBFS
  int bits = 0;                  // output depth 16, 24 or 32 (float); 0: the source's
  bool noDither = false;         // the user's sound rounded to 16 or 24 bits without dither
  bool noLimit = false;          // integer outputs clip at full scale instead of being limited
  double pitch = 0.0;            // semitones, -24 to 24
  double shiftHz = 0.0;          // every partial moved by this, -5000 to 5000
  double lowHz = 0.0;            // only the band above this (0: no limit)
  double highHz = 0.0;           // only the band below this (0: no limit)
  int bands = 1;                 // bands stretched each with its own window, 1 to 9
};

// The engine for a sound: the FFT engine for the user's own (a FILE named,
// dropped or opened) unless --exact, the exact one for the demo's unless --fft.
bool UsesFftEngine(const CommandLine& options, bool ownSound);

struct ParsedCommandLine {
  CommandLine options;
  // Set when the program ends here, its text already written: 0 after
  // --help or --version, 2 for a bad command line.
  std::optional<int> exitStatus;
};

// True when -o names a folder: ends in a slash, or is an existing folder.
bool OutputIsFolder(const std::string& output);

// Help and version go to `out`; a bad command line gives one line with the
// reason and one with a usage hint on `err`.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
