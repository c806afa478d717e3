// The command line: what it accepts and how, and what it refuses and why.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

// What one parse gave: the parsed result together with the text it wrote to each stream, so a test
// can check what was said as well as what was decided.
struct Parsed {
  ParsedCommandLine result;
  std::string out, err;
};

// Takes the words after the program name. The list is passed by value because the name is put in
// front of it here, and the callers' lists are used again in their failure messages.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "timestretch");
  std::vector<const char*> argv;
  // The pointers are taken after the insert, which may move the strings; args must stay unchanged
  // until the parser has returned.
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Parsed p;
  p.result = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLine, NoArgumentsIsTheDemo) {
  const Parsed p = Parse({});
  // An unset exit status means that the program goes on with the options. The test stops here
  // otherwise, as the options are of interest just in that case.
  ASSERT_FALSE(p.result.exitStatus);
  const CommandLine& o = p.result.options;
  EXPECT_EQ(o.file, "");
  EXPECT_EQ(o.stretch, 4.0);
  EXPECT_EQ(o.window, 4096);
  EXPECT_FALSE(o.seed);
  EXPECT_EQ(o.output, "");
  EXPECT_FALSE(o.quiet);
  EXPECT_EQ(p.out + p.err, "");
}

// A command line and the complete set of options it should give, not just those it names.
struct Accepted {
  std::vector<std::string> args;
  CommandLine expected;
};

// The user's sound takes the FFT engine unless --exact; the demo's the exact
// one unless --fft.
TEST(CommandLine, EngineForTheSound) {
  CommandLine o;
  // The second argument tells whether the sound is the user's own.
  EXPECT_FALSE(UsesFftEngine(o, false));
  EXPECT_TRUE(UsesFftEngine(o, true));
  o.fft = true;
  EXPECT_TRUE(UsesFftEngine(o, false));
  // Cleared again so that --exact is tried by itself; the parser refuses the two flags together,
  // as the refused cases show.
  o.fft = false;
  o.exact = true;
  EXPECT_FALSE(UsesFftEngine(o, true));
}

TEST(CommandLine, Accepted) {
  // Starts from a default CommandLine and applies one change. A case therefore also checks that
  // the options it does not name keep their defaults.
  const auto with = [](auto change) {
    CommandLine o;
    change(o);
    return o;
  };
  // The cases cover the spellings of a value (next word, joined as in -s1, after an equals sign)
  // and both ends of the ranges: 1 and 1000 for the stretch, 256 and 65536 for the window.
  const std::vector<Accepted> cases = {
      {{"song.wav"}, with([](CommandLine& o) { o.file = "song.wav"; })},
      {{"a file.ogg.txt"}, with([](CommandLine& o) { o.file = "a file.ogg.txt"; })},
      {{"-s", "8"}, with([](CommandLine& o) { o.stretch = 8; })},
      {{"--stretch=2.5"}, with([](CommandLine& o) { o.stretch = 2.5; })},
      {{"-s1"}, with([](CommandLine& o) { o.stretch = 1; })},
      {{"--stretch", "1000"}, with([](CommandLine& o) { o.stretch = 1000; })},
      {{"-w", "256"}, with([](CommandLine& o) { o.window = 256; })},
      {{"--window", "65536"}, with([](CommandLine& o) { o.window = 65536; })},
      {{"--seed", "0"}, with([](CommandLine& o) { o.seed = 0; })},
      {{"--seed", "18446744073709551615"}, with([](CommandLine& o) { o.seed = UINT64_MAX; })},
      {{"-o", "out.wav"}, with([](CommandLine& o) { o.output = "out.wav"; })},
      {{"--output", "OUT.FLAC"}, with([](CommandLine& o) { o.output = "OUT.FLAC"; })},
      {{"-q"}, with([](CommandLine& o) { o.quiet = true; })},
      {{"-qs", "3", "x.wav", "--seed", "7", "-w", "1024", "-o", "y.wav"}, with([](CommandLine& o) {
         // In -qs the q takes no value, so s can follow it in the same word and take 3 from the
         // next one. The FILE may stand between options.
         o.quiet = true;
         o.stretch = 3;
         o.file = "x.wav";
         o.seed = 7;
         o.window = 1024;
         o.output = "y.wav";
       })},
      {{"--", "-odd-name.wav"}, with([](CommandLine& o) { o.file = "-odd-name.wav"; })},
      {{"-o", "-", "-"}, with([](CommandLine& o) {
         // The first dash after -o is its value, the last one is the FILE. With an output named
         // the dash is accepted as a FILE; alone it is refused.
         o.output = "-";
         o.file = "-";
       })},
      {{"-o", "out/", "a.wav", "b.flac", "-"}, with([](CommandLine& o) {
         // With several FILEs the first one lands in file; the slash at the end of out/ makes the
         // output a folder, which several FILEs need.
         o.output = "out/";
         o.file = "a.wav";
       })},
      {{"-v", "-n", "--type", "flac", "-o", "x.wav", "a.wav"}, with([](CommandLine& o) {
         // A --type that differs from the name's ending is no error: both are kept as given.
         o.verbose = true;
         o.noClobber = true;
         o.type = "flac";
         o.output = "x.wav";
         o.file = "a.wav";
       })},
      {{"--verbose", "--no-clobber", "-o", "plain", "--type=wav", "a.wav"}, with([](CommandLine& o) {
         // The name plain has no ending to tell the format, so --type has to; without it such a
         // name is refused, like x in the refused cases.
         o.verbose = true;
         o.noClobber = true;
         o.type = "wav";
         o.output = "plain";
         o.file = "a.wav";
       })},
      {{"--exact", "x.wav"}, with([](CommandLine& o) { o.exact = true, o.file = "x.wav"; })},
      {{"--fft"}, with([](CommandLine& o) { o.fft = true; })},
      {{"--gain", "-6.5", "--normalize"}, with([](CommandLine& o) { o.gainDb = -6.5, o.normalize = true; })},
      {{"--bits", "24", "-o", "a.aiff"}, with([](CommandLine& o) { o.bits = 24, o.output = "a.aiff"; })},
      {{"-o", "a.MP3"}, with([](CommandLine& o) { o.output = "a.MP3"; })},
      {{"-o", "a.opus"}, with([](CommandLine& o) { o.output = "a.opus"; })},
      {{"--no-dither", "--seed", "3", "-o", "a.flac", "a.wav"}, with([](CommandLine& o) {
         o.noDither = true, o.seed = 3, o.output = "a.flac", o.file = "a.wav";
       })},
      {{"--pitch", "-7.5", "--shift", "100", "--low", "80", "--high", "8000", "--no-limit"},
       with([](CommandLine& o) { o.pitch = -7.5, o.shiftHz = 100, o.lowHz = 80, o.highHz = 8000, o.noLimit = true; })},
      {{"-w", "32768", "--bands", "6", "a.wav"}, with([](CommandLine& o) { o.window = 32768, o.bands = 6, o.file = "a.wav"; })},
      {{"--bands", "9"}, with([](CommandLine& o) { o.bands = 9; })},
  };
  // The fields are compared one by one, so a new option needs its own line here or a wrong value
  // for it goes unnoticed.
  for (const Accepted& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const Parsed p = Parse(c.args);
    // A refused case ends the whole test, while a wrong field below is reported and the loop goes
    // on.
    ASSERT_FALSE(p.result.exitStatus) << line << p.err;
    const CommandLine& o = p.result.options;
    EXPECT_EQ(o.file, c.expected.file) << line;
    EXPECT_EQ(o.stretch, c.expected.stretch) << line;
    EXPECT_EQ(o.window, c.expected.window) << line;
    EXPECT_EQ(o.seed, c.expected.seed) << line;
    EXPECT_EQ(o.output, c.expected.output) << line;
    EXPECT_EQ(o.quiet, c.expected.quiet) << line;
    EXPECT_EQ(o.verbose, c.expected.verbose) << line;
    EXPECT_EQ(o.noClobber, c.expected.noClobber) << line;
    EXPECT_EQ(o.type, c.expected.type) << line;
    EXPECT_EQ(o.fft, c.expected.fft) << line;
    EXPECT_EQ(o.exact, c.expected.exact) << line;
    EXPECT_EQ(o.gainDb, c.expected.gainDb) << line;
    EXPECT_EQ(o.normalize, c.expected.normalize) << line;
    EXPECT_EQ(o.bits, c.expected.bits) << line;
    EXPECT_EQ(o.noDither, c.expected.noDither) << line;
    EXPECT_EQ(o.noLimit, c.expected.noLimit) << line;
    EXPECT_EQ(o.pitch, c.expected.pitch) << line;
    EXPECT_EQ(o.shiftHz, c.expected.shiftHz) << line;
    EXPECT_EQ(o.lowHz, c.expected.lowHz) << line;
    EXPECT_EQ(o.highHz, c.expected.highHz) << line;
    EXPECT_EQ(o.bands, c.expected.bands) << line;
    // An accepted command line prints nothing on either stream.
    EXPECT_EQ(p.out + p.err, "") << line;
  }
}

struct Refused {
  std::vector<std::string> args;
  std::string reason;  // part of the first line
};

TEST(CommandLine, RefusedWithReasonAndHintAndStatus2) {
  // Many values lie just past a limit. Note the two kinds of huge number: inf is read as a number
  // and fails the range, while 1e999 does not fit a double and counts as no number. The largest
  // seed is 18446744073709551615; one more is refused.
  const std::vector<Refused> cases = {
      {{"-s", "0.5"}, "'0.5' is not from 1 to 1000"},
      {{"-s", "1000.5"}, "'1000.5' is not from 1 to 1000"},
      {{"-s", "nan"}, "'nan' is not from 1 to 1000"},
      {{"-s", "inf"}, "'inf' is not from 1 to 1000"},
      {{"-s", "four"}, "'four' is not a number"},
      {{"-s", "1e999"}, "'1e999' is not a number"},
      {{"-s"}, "--stretch"},
      {{"-w", "1000"}, "'1000' is not a power of two from 256 to 65536"},
      {{"-w", "128"}, "'128' is not a power of two"},
      {{"-w", "131072"}, "'131072' is not a power of two"},
      {{"-w", "4096.0"}, "'4096.0' is not a whole number"},
      {{"--seed", "-1"}, "'-1' is not a whole number"},
      {{"--seed", "x"}, "'x' is not a whole number"},
      {{"--seed", "18446744073709551616"}, "is larger than"},
      {{"-o", "out.m4a"}, "'out.m4a' does not end in .wav, .flac"},
      {{"-o"}, "--output"},
      {{"--fft", "--exact"}, "excludes"},
      {{"--bits", "20"}, "20"},
      {{"--gain", "100"}, "'100' is not from -96 to 96"},
      {{"--gain", "nan"}, "'nan' is not"},
      {{"--pitch", "24.5"}, "'24.5' is not from -24 to 24"},
      {{"--pitch", "up"}, "'up' is not a number"},
      {{"--shift", "-5001"}, "'-5001' is not from -5000 to 5000"},
      {{"--low", "0"}, "'0' is not from 1 to 100000"},
      {{"--high", "nan"}, "'nan' is not from 1 to 100000"},
      {{"--low", "4000", "--high", "400"}, "--low must be below --high"},
      {{"--bands", "0"}, "'0' is not from 1 to 9"},
      {{"--bands", "10"}, "'10' is not from 1 to 9"},
      {{"--bands", "2.5"}, "'2.5' is not a whole number from 1 to 9"},
      {{"--bands", "-3"}, "--bands"},
      {{"--bands"}, "--bands"},
      {{"--bogus"}, "--bogus"},
      {{"a.wav", "b.wav"}, "several FILEs are stretched only into a folder"},
      {{"-o", "one.wav", "a.wav", "b.wav"}, "'one.wav' is not one"},
      {{"-o", "-", "a.wav", "b.wav"}, "only into a folder"},
      {{"-"}, "standard input (-) is read only in render mode"},
      {{"-o", "out/", "-", "-"}, "standard input (-) can be read only once"},
      {{"-o", "-", "--type", "midi", "a.wav"}, "'midi' is not one of wav, flac, mp3, ogg, opus, aiff"},
      {{"-o", "x", "a.wav"}, "'x' does not end in"},
  };
  for (const Refused& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const Parsed p = Parse(c.args);
    // Must hold before the status is dereferenced on the next line.
    ASSERT_TRUE(p.result.exitStatus) << line;
    EXPECT_EQ(*p.result.exitStatus, 2) << line;
    EXPECT_EQ(p.out, "") << line;
    const size_t nl = p.err.find('\n');
    // Without a newline nl + 1 would wrap round to 0, and the check of the second line would look
    // at the whole text.
    ASSERT_NE(nl, std::string::npos) << line;
    const std::string first = p.err.substr(0, nl);
    // Searching backwards from position 0 can match just at the start, so the result is 0 if the
    // line begins with the program's name and npos if not.
    EXPECT_EQ(first.rfind("timestretch: ", 0), 0u) << line << first;
    EXPECT_NE(first.find(c.reason), std::string::npos) << line << ": " << first;
    // Compared whole, so a refusal is exactly two lines: the reason and this hint.
    EXPECT_EQ(p.err.substr(nl + 1), "Usage: timestretch [OPTIONS] [FILE...]; see timestretch --help\n") << line;
  }
}

// An empty output name, however it is spelled, is a bad command line: the
// next word (often the user's own sound) is never taken as the output, and
// the window does not open instead of a render. Nor is an existing file
// written over with the demo's sound when no FILE is named ("-o $OUT
// song.wav" with OUT empty).
TEST(CommandLine, EmptyOutputDemoOverAFileAndFormatMismatchesAreRefused) {
  // The file has to be on disk before the last case is parsed, for that refusal depends on its
  // existence. The stream below is a temporary and closes at the end of its statement.
  const std::string existing = ::testing::TempDir() + "command_line_existing.wav";
  { std::ofstream(existing) << "RIFF"; }
  // In the case with two outputs the later, good -o x.wav does not make up for the empty one
  // before it.
  const std::vector<std::vector<std::string>> cases = {
      {"--output=", "song.wav"}, {"-o", "", "song.wav"}, {"--output", "", "song.wav"},
      {"-qo", "", "song.wav"},   {"-o", ""},             {"-s", "2", "--output=", "-o", "x.wav", "a.wav"},
      {"-o", existing},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string line;
    // Quotes make an empty word visible in the failure message.
    for (const auto& a : args) line += "'" + a + "' ";
    const Parsed p = Parse(args);
    ASSERT_TRUE(p.result.exitStatus) << line;
    EXPECT_EQ(*p.result.exitStatus, 2) << line;
    EXPECT_EQ(p.err.rfind("timestretch: ", 0), 0u) << line << p.err;
    // The last word picks the expected reason: just the case that ends in the existing path is
    // about replacing a file, the others are about the empty name.
    EXPECT_NE(p.err.find(args.back() == existing ? "not replaced" : "empty name"), std::string::npos) << p.err;
  }
  // Options that do not fit the format: --bits 32 is no FLAC depth.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bits", "32", "-o", "x.flac", "a.wav"},
        std::vector<std::string>{"--bits", "32", "--type", "flac", "-o", "-", "a.wav"}}) {
    // The format is reached by two ways, the name's ending and --type with standard output, and
    // the depth must be checked on both.
    const Parsed p = Parse(args);
    ASSERT_TRUE(p.result.exitStatus);
    EXPECT_EQ(*p.result.exitStatus, 2);
    EXPECT_NE(p.err.find("FLAC holds 16 or 24-bit"), std::string::npos) << p.err;
  }
  // The ending .oga passes the check that refuses .m4a.
  const Parsed oga = Parse({"-o", "x.oga", "a.wav"});
  EXPECT_FALSE(oga.result.exitStatus) << oga.err;
  // A control character in a name reaches the terminal escaped.
  const Parsed evil = Parse({"-o", "x\033[2J.m4a", "a.wav"});
  // The name is refused for its ending, so the message quotes it. The one escape byte must come
  // out as four characters, a backslash and 033, and the raw byte must be absent.
  EXPECT_NE(evil.err.find("'x\\033[2J.m4a'"), std::string::npos) << evil.err;
  EXPECT_EQ(evil.err.find('\033'), std::string::npos);
  // A file named after "--" is no option.
  const Parsed named = Parse({"-o", "out/", "--", "--output=", "a.wav"});
  // After the two dashes --output= is a plain FILE name, so the check for an empty output must not
  // take it for the option. That makes two FILEs, hence the folder.
  EXPECT_FALSE(named.result.exitStatus) << named.err;
  std::remove(existing.c_str());
}

TEST(CommandLine, HelpAndVersionEndWithStatus0) {
  for (const char* flag : {"-h", "--help"}) {
    const Parsed p = Parse({flag});
    ASSERT_TRUE(p.result.exitStatus);
    // Status 0 is set, not unset: the program is to end here, though without an error.
    EXPECT_EQ(*p.result.exitStatus, 0);
    EXPECT_NE(p.out.find("Usage: timestretch [OPTIONS] [FILE...]"), std::string::npos) << p.out;
    // Each word is looked for anywhere in the help, so its layout may change freely.
    for (const char* option : {"--stretch", "--window", "--seed", "--output", "--type", "--no-clobber", "--quiet",
                               "--verbose", "--fft", "--version", "Exit status", "Keys"}) {
      EXPECT_NE(p.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(p.err, "");
  }
  for (const char* flag : {"-V", "--version"}) {
    const Parsed p = Parse({flag});
    ASSERT_TRUE(p.result.exitStatus);
    EXPECT_EQ(*p.result.exitStatus, 0);
    // The expected version comes from the build through the macro, and the compiler joins the
    // three literals. The match is exact, with one newline at the end.
    EXPECT_EQ(p.out, "timestretch " TIMESTRETCH_TEST_VERSION "\n");
  }
}

}  // namespace
