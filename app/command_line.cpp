/*
 * Turns the program's arguments into a ParsedCommandLine: either options to run with, or an exit
 * status once help, the version or a refusal has been printed. A scan for an empty output name
 * runs before CLI11 parses the words. During the parse, validators judge one option's text at a
 * time and answer with an empty string or a reason. Rules that span several options follow, since
 * they need the finished options. Refusals of every kind leave through one lambda, so they share
 * their wording and status 2. OutputIsFolder also serves the render run, so both agree on what a
 * folder is.
 */
#include "app/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/audio/write.h"
#include "platform/system/terminal.h"

#ifndef TIMESTRETCH_VERSION
// Must expand to a string, since it is appended to the program's name for --version.
#define TIMESTRETCH_VERSION "unknown"
#endif

namespace {

// CLI11's own range check lets NaN through; this one reads the number itself.
CLI::Validator StretchRange() {
  // A CLI11 validator gets the option's raw text and returns an empty string to accept it, or the
  // reason for the refusal. The text comes by reference and could be rewritten; it is left as
  // typed, and CLI11 converts it to the number itself.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // strtod sets errno on overflow but does not clear it on success, so a stale ERANGE from
        // an earlier call would refuse a good number.
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // The number must use up the whole text: "4x" leaves end at the x. An empty text needs its
        // own test, because there end already points at the terminating zero and the result would
        // pass as 0.
        if (text.empty() || *end != '\0' || errno == ERANGE) return "'" + text + "' is not a number";
        // strtod also reads "inf" and "nan". Both comparisons are false for NaN, so isfinite has
        // to turn it away; 1 and 1000 themselves are accepted.
        if (!std::isfinite(v) || v < 1.0 || v > 1000.0) return "'" + text + "' is not from 1 to 1000";
        return {};
      },
      "");
}

CLI::Validator PowerOfTwoWindow() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno == ERANGE) return "'" + text + "' is not a whole number";
        // v & (v - 1) clears the lowest set bit, which leaves 0 for a power of two: 4096 & 4095 is
        // 0, while 3000 & 2999 is 2992. The range test stands first because 0 would also pass the
        // bit test.
        if (v < 256 || v > 65536 || (v & (v - 1)) != 0) {
          return "'" + text + "' is not a power of two from 256 to 65536";
        }
        return {};
      },
      "");
}

// Digits only: the number parser would take "-1" as the largest value.
CLI::Validator SeedNumber() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "'" + text + "' is not a whole number from 0 to 18446744073709551615";
        }
        // The value is thrown away: the call is made for errno, which tells whether the digits fit
        // in 64 bits.
        errno = 0;
        (void)std::strtoull(text.c_str(), nullptr, 10);
        if (errno == ERANGE) return "'" + text + "' is larger than 18446744073709551615";
        return {};
      },
      "");
}

// The names --type takes: every type the writer makes.
const std::vector<std::string> kTypeNames = {"wav", "flac", "mp3", "ogg", "opus", "aiff"};

CLI::Validator TypeName() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // The match is exact, so "WAV" is refused. The message spells the names out by hand: a
        // type added to kTypeNames must be added there too.
        if (std::find(kTypeNames.begin(), kTypeNames.end(), text) == kTypeNames.end()) {
          return "'" + text + "' is not one of wav, flac, mp3, ogg, opus, aiff";
        }
        return {};
      },
      "");
}

CLI::Validator GainRange() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || errno == ERANGE) return "'" + text + "' is not a number";
        // Both ends are allowed. A plain sign test would not do here, as negative decibels are
        // ordinary input; NaN again passes both comparisons and is stopped by isfinite.
        if (!std::isfinite(v) || v < -96.0 || v > 96.0) return "'" + text + "' is not from -96 to 96";
        return {};
      },
      "");
}

// A number from `least` to `most`, as the message says it.
CLI::Validator NumberFrom(double least, double most, const char* words) {
  // The captures are copies because the validator is called after this function has returned. Of
  // words only the pointer is copied, so it must point to text that lives until the parse is over,
  // such as a string literal.
  return CLI::Validator(
      [least, most, words](std::string& text) -> std::string {
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || errno == ERANGE) return "'" + text + "' is not a number";
        if (!std::isfinite(v) || v < least || v > most) return "'" + text + "' is not " + words;
        return {};
      },
      "");
}

// A whole number of bands, 1 to 9: digits only, so that "2.5" and "-3" are
// refused with a reason instead of being cut or wrapped.
CLI::Validator BandCount() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // Two characters at most, so atoi gets nothing beyond the range of int: "10" goes on to
        // the range test below, "100" stops here.
        if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) {
          return "'" + text + "' is not a whole number from 1 to 9";
        }
        const int v = std::atoi(text.c_str());
        if (v < 1 || v > 9) return "'" + text + "' is not from 1 to 9";
        return {};
      },
      "");
}

// Several FILEs, "-o -" and "-o FOLDER" are checked once every option is known.
std::string CheckRenderTargets(const CommandLine& o) {
  // Counted over all the FILEs, as a stream is used up by its first reading: "- a.wav -" gives 2
  // and is refused.
  int stdinCount = 0;
  for (const std::string& f : o.files) stdinCount += f == "-" ? 1 : 0;
  if (stdinCount > 1) return "standard input (-) can be read only once";
  // No output means the window, which takes one FILE from a path. The checks below can then rely
  // on a named output.
  if (o.output.empty()) {
    if (o.files.size() > 1) return "several FILEs are stretched only into a folder: add -o FOLDER/";
    if (stdinCount > 0) return "standard input (-) is read only in render mode: add -o FILE";
    return {};
  }
  const bool toStdout = o.output == "-";
  const bool toFolder = !toStdout && OutputIsFolder(o.output);
  if (o.files.size() > 1 && !toFolder) {
    return "several FILEs are stretched only into a folder: '" + o.output + "' is not one (end it in /)";
  }
  // A depth the format cannot hold is a bad command line, not a failed write.
  TSoundFileType type = o.type.empty() ? TSoundFileType::None : SoundFileTypeFor("." + o.type);
  // --type wins over the extension, the order the render run follows as well. For standard output
  // or a folder without --type the type stays None, and the FLAC test below does not apply: the
  // render run falls back to WAV there.
  if (type == TSoundFileType::None && !toStdout && !toFolder) type = SoundFileTypeFor(o.output);
  if (o.bits == 32 && type == TSoundFileType::Flac) {
    return "--bits 32 (float) is not a FLAC depth: FLAC holds 16 or 24-bit samples (use --bits 24)";
  }
  // "-o $OUT song.wav" with OUT empty makes song.wav the output of the demo's
  // sound: an existing file is never written over when no FILE is named.
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as not
  // existing and is left for the writing to report.
  if (o.files.empty() && !toStdout && !toFolder && std::filesystem::exists(std::filesystem::path(o.output), ec)) {
    return "no FILE given, and '" + o.output + "' exists: not replaced by the demo's sound (name the FILE to stretch)";
  }
  // An unknown extension matters only when it has to choose the format: "-o take.raw --type wav"
  // passes.
  if (!toStdout && !toFolder && o.type.empty() && SoundFileTypeFor(o.output) == TSoundFileType::None) {
    return "'" + o.output + "' does not end in " + SoundFileExtensions() + " (or name the format with --type)";
  }
  return {};
}

// True when -o or --output is given an empty name: "--output=", or "-o" and
// "--output" (also "-qo") followed by an empty word ("-o $UNSET" in a shell
// makes the next word the output instead, and so does CLI11 with
// "--output="). Looked for before CLI11 reads the line, up to "--".
bool EmptyOutputName(int argc, const char* const* argv) {
  // Starts at 1, past the program's own name.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return false;
    if (word == "--output=" || word == "-o=") return true;
    // The last part finds -o at the end of a cluster of short flags: in "-qo" the letters after
    // the dash all come from "qvno" and the last is o. "-so" does not match, since s takes a value
    // and the o is that value. A new short flag without a value must join this set, or its
    // clusters with o go unnoticed.
    const bool takesNext = word == "--output" || word == "-o" ||
                           (word.size() > 2 && word[0] == '-' && word[1] != '-' && word.back() == 'o' &&
                            word.find_first_not_of("qvno", 1) == std::string::npos);
    if (takesNext && i + 1 < argc && argv[i + 1][0] == '\0') return true;
  }
  return false;
}

}  // namespace

// A closing slash or backslash makes a folder of a name that does not exist yet: "out/" is one at
// once, "out" only if such a folder is there. An error while looking counts as no folder and does
// not throw.
bool OutputIsFolder(const std::string& output) {
  if (output.empty() || output == "-") return false;
  const char last = output.back();
  if (last == '/' || last == '\\') return true;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(output), ec);
}

// --exact is tested first and so wins over the default for the user's own sound. The parser
// refuses --fft and --exact together, but options filled in elsewhere may hold both.
bool UsesFftEngine(const CommandLine& options, bool ownSound) {
  if (options.exact) return false;
  return options.fft || ownSound;
}

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  ParsedCommandLine parsed;
  // A reference into the result: CLI11 keeps the addresses of these fields and writes through them
  // during the parse, so parsed must stay in place until then.
  CommandLine& o = parsed.options;
  CLI::App app{"Stretches a sound in time by randomising the phases of its spectrum, and shows and plays the "
               "original and the stretched sound in a window. Without FILE it stretches dhm.wav beside the "
               "program. With -o it writes the stretched sound instead, without a window: one FILE into a file "
               "or standard output, several into a folder.",
               "timestretch"};
  app.add_option("FILE", o.files,
                 "Sound to stretch (WAV, Ogg Vorbis or Opus, FLAC, MP3, AIFF, CAF...; the content decides); - reads "
                 "standard input; several only with -o FOLDER")
      ->type_name("");
  // The option's handle is kept to fetch the factor as typed after the parse. default_str sets
  // only what the help shows; the working default is the field's own, and the two must be kept
  // equal.
  CLI::Option* stretchOption = app.add_option("-s,--stretch", o.stretch, "How many times longer the sound becomes (1 to 1000)")
      ->type_name("FACTOR")
      ->check(StretchRange())
      ->default_str("4");
  app.add_option("-w,--window", o.window, "Analysis window in samples (a power of two, 256 to 65536)")
      ->type_name("SAMPLES")
      ->check(PowerOfTwoWindow())
      ->default_str("4096");
  // Parsed into a local, so that --seed 0 can be told from no --seed at all: the options get it
  // only when the option was present.
  uint64_t seed = 0;
  CLI::Option* seedOption =
      app.add_option("--seed", seed, "Make the output reproducible bit for bit: the same N, file and options "
                                     "give the same sound");
  seedOption->type_name("N")->check(SeedNumber());
  CLI::Option* outputOption = app.add_option("-o,--output", o.output,
                 "Render mode: write the stretched sound to FILE and end, without a window; - writes standard "
                 "output; a FOLDER (ending in /, or existing) gets <name>-x<factor>.<type> for each FILE. The "
                 "extension or --type picks the format: .wav (RF64 beyond 4 GiB), .flac, .aiff, .mp3 (VBR, LAME "
                 "quality 2, about 190 kb/s), .ogg or .oga (Vorbis quality 6 of 10, about 190 kb/s) or .opus (libsndfile's "
                 "default bit rate; 8, 12, 16, 24 or 48 kHz sources only). Every channel of the source is kept")
      ->type_name("FILE");
  app.add_option("--type", o.type, "The output's format: wav, flac, mp3, ogg, opus or aiff (default: the -o "
                                   "extension; wav for - and folders)")
      ->type_name("TYPE")
      ->check(TypeName());
  // This admits 32 for any format; whether the chosen format can hold it depends on --type and -o,
  // which may come later on the line, so CheckRenderTargets decides.
  app.add_option("--bits", o.bits,
                 "Depth of a .wav, .flac or .aiff output: 16, 24 or 32 (32-bit float; FLAC takes 16 or 24). "
                 "Default: the source's (16 for 8 and 16-bit and lossy sources, 24 for 24-bit, 32 for 32-bit "
                 "and float)")
      ->type_name("16|24|32")
      ->check(CLI::IsMember({16, 24, 32}));
  app.add_flag("--no-dither", o.noDither,
               "Round the stretched sound to a 16 or 24-bit output without dither (by default TPDF dither at the "
               "last bit, from the --seed stream when there is one)");
  app.add_option("--gain", o.gainDb, "Scale the stretched sound by DB decibels (-96 to 96)")
      ->type_name("DB")
      ->check(GainRange());
  app.add_flag("--normalize", o.normalize, "Bring the stretched sound's peak to -1 dBFS (after --gain)");
  app.add_flag("--no-limit", o.noLimit,
               "Let a 16 or 24-bit or lossy output clip at full scale, said in one line. By default its peaks are "
               "held under -1 dBFS by a look-ahead limiter that leaves a sound below that untouched, sample for "
               "sample; use this to get the stretch's own samples and clip them yourself");
  app.add_option("--pitch", o.pitch,
                 "Move every partial by SEMITONES (-24 to 24, fractions allowed) without changing the length: to "
                 "put a stretched sound in another key, or a drone an octave down")
      ->type_name("SEMITONES")
      ->check(NumberFrom(-24.0, 24.0, "from -24 to 24"));
  app.add_option("--shift", o.shiftHz,
                 "Move every partial by HZ (-5000 to 5000): harmonics no longer harmonic, for metallic and "
                 "inharmonic textures")
      ->type_name("HZ")
      ->check(NumberFrom(-5000.0, 5000.0, "from -5000 to 5000"));
  app.add_option("--low", o.lowHz,
                 "Keep only what lies above HZ (falling to nothing an octave below): to take the rumble out of a "
                 "stretched pad, or keep a texture's shimmer")
      ->type_name("HZ")
      ->check(NumberFrom(1.0, 100000.0, "from 1 to 100000"));
  app.add_option("--high", o.highHz,
                 "Keep only what lies below HZ (falling to nothing an octave above): to soften a stretch's hiss, "
                 "or keep a texture's body")
      ->type_name("HZ")
      ->check(NumberFrom(1.0, 100000.0, "from 1 to 100000"));
  // The help's figures follow from 32 * rate / window of the upper band at each edge. With -w
  // 32768 and 6 bands the windows run 32768, 16384, 8192, 4096, 2048, 1024; at 44100 Hz, 16384
  // gives 86 Hz and 1024 gives 1378 Hz, five edges in all.
  app.add_option("--bands", o.bands,
                 "Stretch the spectrum in N bands (1 to 9), each with its own window: -w for the lowest, half the "
                 "window below for each band above (not under 256), the edges at 32 bins of each band's window "
                 "(86, 172, 345, 689, 1378 Hz for -w 32768 and 6 bands at 44.1 kHz). For bass notes kept apart "
                 "by a long window and attacks kept short by a short one at once, e.g. -w 32768 --bands 6")
      ->type_name("N")
      ->check(BandCount())
      ->default_str("1");
  app.add_flag("-n,--no-clobber", o.noClobber, "Render mode: never replace an existing file (exit status 1)");
  app.add_flag("-q,--quiet", o.quiet, "No lines on standard output (the progress bar still shows on a terminal)");
  app.add_flag("-v,--verbose", o.verbose,
               "Render mode: print the job lines (task::new, HERE) on standard output as the window does");
  // Declared before --exact, whose excludes needs this handle. Giving both flags is then a parse
  // error.
  CLI::Option* fftFlag = app.add_flag(
      "--fft", o.fft,
      "Transform with FFTW: the same sound as the exact direct transform up to rounding, many times faster. The "
      "default for a FILE");
  app.add_flag("--exact", o.exact,
               "Transform with the exact direct transform, defined to the bit and much slower (the default without "
               "FILE)")
      ->excludes(fftFlag);
  // The statuses at its end are a promise to scripts: 2 is set by refuse below, 1 is returned by
  // RenderMain when any FILE failed.
  app.footer(
      "Examples:\n"
      "  timestretch song.flac                     show and play song.flac stretched 4 times\n"
      "  timestretch -s 8 -o slow.flac song.flac   write it stretched 8 times\n"
      "  cat song.mp3 | timestretch -o - --type flac - | flac -d -o slow.wav -\n"
      "  timestretch -n -o out/ *.wav              out/<name>-x4.wav for each, none replaced\n\n"
      "Keys in the window:\n"
      "  1 / 2         play the original / the stretched sound: the demo's once its stretch is done,\n"
      "                a sound of your own at once, made as it is heard\n"
      "  S             save the stretched sound as <name>-x<factor>.wav beside its source\n"
      "  O             open another sound through the desktop's file chooser (or drop one on the window)\n"
      "  Up / Down     the next factor on 1, 2, 4 ... 512, 1000 and stretch again (Shift: 1, 1.5, 2, 3, 4,\n"
      "                6 ... 768, 1000)\n"
      "  Right / Left  double / halve the window (256 to 65536) and stretch again; while a sound of\n"
      "                your own plays, these, Up, Down, ] and [ change it where it is, crossfaded\n"
      "  ] / [         raise / lower the pitch by a semitone (-24 to 24) and stretch again\n"
      "  Space         stop every sound that plays\n"
      "  click         in either band: play from that moment of the source (keys 1 and 2); a play\n"
      "                under way jumps there\n"
      "  drag          in either band: choose a range; keys 1 and 2 play from its start\n"
      "  L             loop the range (the whole sound without one) in the plays, each join crossfaded,\n"
      "                until L again; with nothing playing, the stretched sound starts in the loop\n"
      "  F             hold the moment the stretched sound is at (fresh phases each window, endlessly)\n"
      "                until F again, when it goes on from there\n"
      "  Escape        quit (so do the close button and Alt+F4 once the window is a tool)\n\n"
      "Exit status: 0 done (every end of the window is 0); 1 a file not read or not written (in a batch:\n"
      "any of them, one line each); 2 a bad command line.");
  app.set_version_flag("-V,--version", std::string("timestretch ") + TIMESTRETCH_VERSION);
  // Returns a copy of parsed, with whatever options were filled in by then, so the caller must
  // look at the exit status before using them.
  const auto refuse = [&](const std::string& reason) {
    // The words may hold the user's names: no control character reaches
    // the terminal.
    err << "timestretch: " << TerminalSafe(reason) << "\n"
        << "Usage: timestretch [OPTIONS] [FILE...]; see timestretch --help\n";
    parsed.exitStatus = 2;
    return parsed;
  };
  // An empty name would let the next word, often the user's own sound, be
  // taken as the output, or the window open instead of a render.
  if (EmptyOutputName(argc, argv)) return refuse("-o/--output is given an empty name: name a FILE, FOLDER/ or -");
  try {
    // Help and version requests also arrive as exceptions. Their classes derive from ParseError,
    // so they must be caught before it, or --help would end as a refusal with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    parsed.exitStatus = 0;
    return parsed;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    parsed.exitStatus = 0;
    return parsed;
  } catch (const CLI::ParseError& e) {
    return refuse(e.what());
  }
  // Catches spellings the earlier scan does not know: the option was seen, yet its name is empty.
  // Let through, it would look like no -o at all and open the window.
  if (outputOption->count() > 0 && o.output.empty()) {
    return refuse("-o/--output is given an empty name: name a FILE, FOLDER/ or -");
  }
  if (*seedOption) o.seed = seed;
  // The results hold the words as typed, so "1.50" keeps its form, which the number would lose.
  // The last one is taken.
  if (!stretchOption->results().empty()) o.stretchText = stretchOption->results().back();
  // The first FILE is repeated here; an empty name stands for the demo's sound.
  if (!o.files.empty()) o.file = o.files.front();
  // Applies only when both bounds are above 0, which their range checks ensure for given values.
  // Equal bounds are refused too.
  if (o.lowHz > 0.0 && o.highHz > 0.0 && o.lowHz >= o.highHz) {
    return refuse("--low must be below --high: nothing would be left between them");
  }
  if (const std::string reason = CheckRenderTargets(o); !reason.empty()) return refuse(reason);
  // The exit status is left untouched on this path, which tells the caller to go on.
  return parsed;
}
