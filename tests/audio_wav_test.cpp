// The RIFF WAVE loader, the loader registry and loading from files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/wav_bytes.h"
#include "platform/audio/audio.h"

namespace {

// One row of the loader table: WavBytes turns spec into the bytes of a file, CheckLoaderCase loads
// them and compares the outcome with the other fields. A row with a format is loaded straight
// through the WAV loader and its frames are compared with spec.data. A row with format 0 goes
// through the registry; its length and hertz are not looked at, and reason is searched for in the
// captured stderr.
struct LoaderCase {
  const char* name;
  WavSpec spec;
  int32_t format;  // 0: the loader must refuse
  int32_t length = 0;
  int32_t hertz = 44100;
  const char* reason = "";  // for a refusal: part of the one line on stderr
};

const std::vector<uint8_t> kMono16 = Int16Bytes({1, -2, 300});  // 3 frames
// Twelve bytes, so three frames of 4 bytes. -32768 and 32767 are the ends of the 16-bit range,
// which a loader has to copy unchanged to pass the byte comparison.
const std::vector<uint8_t> kStereo16 = Int16Bytes({1, -2, 300, -32768, 32767, 5});  // 3 frames
const std::vector<uint8_t> kEightBit = {0, 128, 255, 7, 9};  // odd size: a pad byte follows
// Three printable bytes: when no pad byte follows, the next chunk header starts at an odd offset,
// and a reader that steps over a pad byte regardless would start one byte too late.
const std::vector<uint8_t> kOdd = {'a', 'b', 'c'};
// 100 bytes: the low byte of the size, 0x64, reads as the letter 'd'.
const std::vector<uint8_t> kHundredBytes(100, 0x11);

// Expected lengths follow from the data size: five 16-bit samples are 10 bytes, at 4 bytes a
// stereo frame 2 whole frames with 2 bytes left over. In a chunk entry the third value is the size
// its header claims, {} leaving the real one, and false in fourth place leaves the pad byte out.
std::vector<LoaderCase> LoaderCases() {
  // Offsets in the reasons count from the start of the file: 12 bytes of RIFF header and 8 + 16 of
  // "fmt " put the next chunk at byte 36. The "present" figures count from a chunk's body to the
  // end: the plain kMono16 file has 44 + 6 = 50 bytes and its fmt body starts at byte 20, so a fmt
  // size of 0xFFFFFFFF finds 30 bytes; cut at byte 30, the same chunk has 10 of its 16.
  return {
      // Accepted layouts.
      {"mono 16-bit", {.data = kMono16}, kFormatMono16, 3},
      {"stereo 16-bit", {.channels = 2, .data = kStereo16}, kFormatStereo16, 3},
      {"mono 8-bit, odd data size", {.bits = 8, .data = kEightBit}, kFormatMono8, 5},
      {"stereo 8-bit", {.channels = 2, .bits = 8, .data = {0, 255, 128, 127}}, kFormatStereo8, 2},
      {"own rate", {.rate = 22050, .data = kMono16}, kFormatMono16, 3, 22050},
      {"18-byte fmt (cbSize)", {.extraFmt = {0, 0}, .data = kMono16}, kFormatMono16, 3},
      {"chunks before data",
       {.chunksBeforeData = {{"LIST", {1, 2, 3, 4}}, {"fact", {3, 0, 0, 0}}}, .data = kMono16},
       kFormatMono16, 3},
      {"RIFF size ignored", {.riffSize = 0xFFFFFFFF, .data = kMono16}, kFormatMono16, 3},
      {"empty data", {.data = {}}, kFormatMono16, 0},
      {"partial last frame dropped", {.channels = 2, .data = Int16Bytes({1, 2, 3, 4, 5})}, kFormatStereo16, 2},
      // Odd-sized chunks, written with and without the pad byte.
      {"odd-sized fmt and its pad byte", {.extraFmt = {0x55}, .data = kMono16}, kFormatMono16, 3},
      {"odd-sized fmt, no pad byte", {.extraFmt = {0x55}, .data = kMono16, .fmtPad = false}, kFormatMono16, 3},
      {"odd-sized chunk and its pad byte", {.chunksBeforeData = {{"junk", kOdd}}, .data = kMono16}, kFormatMono16, 3},
      {"odd-sized chunk, no pad byte", {.chunksBeforeData = {{"junk", kOdd, {}, false}}, .data = kMono16},
       kFormatMono16, 3},
      {"odd fmt and odd chunk, neither padded",
       {.extraFmt = {0x55}, .chunksBeforeData = {{"junk", kOdd, {}, false}}, .data = kMono16, .fmtPad = false},
       kFormatMono16, 3},
      {"no pad byte, and the data size reads as a letter",
       {.chunksBeforeData = {{"junk", kOdd, {}, false}}, .data = kHundredBytes}, kFormatMono16, 50},
      {"no pad byte, then a chunk whose size reads as text",
       {.chunksBeforeData = {{"junk", kOdd, {}, false}, {"LIST", std::vector<uint8_t>(32, 'x')}}, .data = kMono16},
       kFormatMono16, 3},
      {"pad byte, then a chunk whose size reads as text",
       {.chunksBeforeData = {{"junk", kOdd}, {"LIST", std::vector<uint8_t>(32, 'x')}}, .data = kMono16},
       kFormatMono16, 3},
      // Refused.
      // A file that ends before its data chunk does has met its end early.
      {"data longer than file", {.data = kMono16, .dataSize = 1000}, 0, 0, 0,
       "the file ends inside the \"data\" chunk (6 of its 1000 bytes present)"},
      {"data size 0xFFFFFFFF", {.channels = 2, .data = kStereo16, .dataSize = 0xFFFFFFFF}, 0, 0, 0,
       "the file ends inside the \"data\" chunk (12 of its 4294967295 bytes present)"},
      {"cut inside the frames", {.data = kMono16, .truncateTo = kPlainWavHeaderBytes + 5}, 0, 0, 0,
       "the file ends inside the \"data\" chunk (5 of its 6 bytes present)"},
      {"float tag", {.tag = 3, .bits = 32, .data = kMono16}, 0, 0, 0, "format tag 3 (floating point) is not PCM (1)"},
      {"extensible tag", {.tag = 0xFFFE, .extraFmt = std::vector<uint8_t>(24), .data = kMono16}, 0, 0, 0,
       "format tag 65534 (extensible) is not PCM (1)"},
      {"24-bit", {.bits = 24, .data = kMono16}, 0, 0, 0, "24-bit samples are not supported (only 8 or 16)"},
      {"3 channels", {.channels = 3, .data = kMono16}, 0, 0, 0, "3 channels are not supported (only 1 or 2)"},
      {"zero channels", {.channels = 0, .data = kMono16}, 0, 0, 0, "0 channels are not supported"},
      {"zero rate", {.rate = 0, .data = kMono16}, 0, 0, 0, "a sample rate of 0 Hz is not usable"},
      {"rate beyond int32", {.rate = 0x80000000u, .data = kMono16}, 0, 0, 0,
       "a sample rate of 2147483648 Hz is not usable"},
      {"fmt size below 16", {.fmtSize = 14, .data = kMono16}, 0, 0, 0,
       "the \"fmt \" chunk has 14 bytes, fewer than the 16 of the PCM fields"},
      {"fmt size 0xFFFFFFFF", {.fmtSize = 0xFFFFFFFF, .data = kMono16}, 0, 0, 0,
       "the file ends inside the \"fmt \" chunk (30 of its 4294967295 bytes present)"},
      {"no data chunk", {.chunksBeforeData = {{"LIST", {1, 2}}}, .withData = false}, 0, 0, 0, "no \"data\" chunk"},
      {"odd-sized last chunk and its pad byte, no data", {.chunksBeforeData = {{"junk", kOdd}}, .withData = false}, 0,
       0, 0, "no \"data\" chunk"},
      {"chunk runs past the end", {.chunksBeforeData = {{"LIST", {1, 2}, 100}}, .data = kMono16}, 0, 0, 0,
       "the \"LIST\" chunk at byte 36 says 100 bytes, which run past the end of the file"},
      {"odd-sized chunk runs past the end, no pad byte",
       {.chunksBeforeData = {{"LIST", kOdd, 17, false}}, .withData = false}, 0, 0, 0,
       "the \"LIST\" chunk at byte 36 says 17 bytes, which run past the end of the file"},
      {"chunk size 0xFFFFFFFF", {.chunksBeforeData = {{"LIST", {1, 2}, 0xFFFFFFFF}}, .data = kMono16}, 0, 0, 0,
       "the \"LIST\" chunk at byte 36 says 4294967295 bytes"},
      {"unreadable chunk id", {.chunksBeforeData = {{std::string("\x01\"\\Z", 4), {1, 2}, 100}}, .data = kMono16}, 0,
       0, 0, "the \"\\x01\\x22\\x5CZ\" chunk at byte 36"},
      {"cut in the RIFF header", {.data = kMono16, .truncateTo = 11}, 0, 0, 0,
       "the file ends inside its 12-byte RIFF header, after 11 bytes"},
      {"cut after the size", {.data = kMono16, .truncateTo = 8}, 0, 0, 0,
       "the file ends inside its 12-byte RIFF header, after 8 bytes"},
      {"cut before fmt", {.data = kMono16, .truncateTo = 12}, 0, 0, 0,
       "the file ends inside the \"fmt \" chunk header, after 12 bytes"},
      {"cut inside the fmt header", {.data = kMono16, .truncateTo = 18}, 0, 0, 0,
       "the file ends inside the \"fmt \" chunk header, after 18 bytes"},
      {"cut inside fmt", {.data = kMono16, .truncateTo = 30}, 0, 0, 0,
       "the file ends inside the \"fmt \" chunk (10 of its 16 bytes present)"},
      {"cut inside the data header", {.data = kMono16, .truncateTo = kPlainWavHeaderBytes - 2}, 0, 0, 0,
       "the file ends inside a chunk header at byte 36, before any \"data\" chunk"},
      {"empty file", {.data = kMono16, .truncateTo = 0}, 0, 0, 0, "not a supported sound file"},
  };
}

// One row; a failed assertion ends the row, not the table. A refusal goes
// through the registry, which writes the reason as one line on stderr.
void CheckLoaderCase(TAudioSampleLoader& loader, const LoaderCase& c) {
  const std::vector<uint8_t> bytes = WavBytes(c.spec);
  // The loader argument plays no part in a refusal row: the registry asks its own loaders, so the
  // defaults must have been registered before this runs.
  if (c.format == 0) {
    // The capture encloses just the load and ends before the checks, because googletest allows one
    // stderr capture at a time and a failure message must not land in it.
    testing::internal::CaptureStderr();
    const TAudioSampleRef sample = LoadAudioSampleFromMemory(bytes);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sample, nullptr);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // Exactly one newline: a refusal without a reason fails here, and so does one reported twice
    // or spread over several lines.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    return;
  }
  const TAudioSampleRef sample = loader.LoadAudioSample(bytes);
  // Fatal, because the lines below dereference the sample.
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->format, c.format);
  EXPECT_EQ(sample->length, c.length);
  EXPECT_EQ(sample->hertz, c.hertz);
  // For example, 3 frames of 16-bit stereo at 4 bytes each are 12 bytes; in the partial-frame row
  // 2 frames give 8 of the 10 bytes, and the capacity check then proves that the remainder was not
  // kept.
  const size_t frameBytes = static_cast<size_t>(sample->length) * BytesPerFrame(c.format);
  // The sample owns a copy of exactly the frames.
  EXPECT_EQ(sample->capacity, static_cast<int64_t>(frameBytes));
  // Keeps memcmp inside the row's own data should the loader report too many frames.
  ASSERT_LE(frameBytes, c.spec.data.size());
  // With no frames either pointer may be null, and memcmp must not be given a null pointer even
  // for a count of zero.
  if (frameBytes > 0) {
    EXPECT_EQ(std::memcmp(sample->samples, c.spec.data.data(), frameBytes), 0);
  }
}

TEST(WavLoader, TableOfLayoutsAndFaults) {
  // Needed for the refusal rows, which load through the registry; the accepted rows use the loader
  // created on the next line.
  RegisterDefaultAudioSampleLoaders();
  const auto loader = CreateWavLoader();
  for (const LoaderCase& c : LoaderCases()) {
    // Puts the row's name into the message of a failure inside CheckLoaderCase, whose own line
    // number is the same for all rows.
    SCOPED_TRACE(c.name);
    CheckLoaderCase(*loader, c);
  }
}

// A file of any size whose bytes past the header are never stored: counts
// what the loader reads.
class TSparseFile : public TByteSource {
 public:
  // size is independent of the header's length, so a 44-byte header can stand for a file of
  // hundreds of MiB.
  TSparseFile(std::vector<uint8_t> header, uint64_t size) : header_(std::move(header)), size_(size) {}
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, void* out, size_t count) override {
    // Must come before the subtraction below: with offset past the end, size_ - offset would wrap
    // round to a huge unsigned value.
    if (offset >= size_) return 0;
    // Compares with what remains instead of adding offset and count, so a very large count cannot
    // overflow the sum.
    if (count > size_ - offset) count = static_cast<size_t>(size_ - offset);
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < count; ++i) bytes[i] = offset + i < header_.size() ? header_[offset + i] : 0x80;
    // Adds the clamped count, so the total is the bytes handed out, not the bytes asked for.
    // Reading the same bytes twice counts twice, which is how repeated header reads become
    // visible.
    read += count;
    return count;
  }
  uint64_t read = 0;

 private:
  std::vector<uint8_t> header_;
  uint64_t size_;
};

TEST(WavLoader, TheFirstChunkMustBeFmt) {
  RegisterDefaultAudioSampleLoaders();
  std::vector<uint8_t> bytes = WavBytes({.data = kMono16});
  // Byte 12 is the id of the first chunk, right behind the RIFF header. Its size field stays as it
  // was, so the id alone is the reason for the refusal.
  std::memcpy(bytes.data() + 12, "LIST", 4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadAudioSampleFromMemory(bytes), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("RIFF WAVE: the first chunk is \"LIST\", not \"fmt \""), std::string::npos) << err;
}

// 200 chunks of one byte, each followed by a printable pad byte: read from
// the pad byte, a header names a 363-byte chunk that ends on a later chunk's
// header, so every chunk offers a second reading that joins the first walk
// again (a walk over all of them for each reading read 64,000 headers). Each
// header is read about once; the reason is the first walk's.
TEST(WavLoader, SecondReadingsOfOddChunksReadEachHeaderOnce) {
  RegisterDefaultAudioSampleLoaders();
  // The claimed size is 1 but two bytes are written, so the space acts as the pad byte and each
  // chunk takes 8 + 2 = 10 bytes. A header read from a pad byte at p has the id " jun" and the
  // size bytes 'k', 1, 0, 0, which is 0x16B = 363. Its body ends at p + 8 + 363 = p + 371, where
  // the 37th header after the one at p + 1 begins.
  const std::vector<WavChunk> chunks(200, WavChunk{"junk", {'x', ' '}, 1, false});
  const std::vector<uint8_t> bytes = WavBytes({.chunksBeforeData = chunks, .withData = false});
  TSparseFile file(bytes, bytes.size());
  EXPECT_EQ(CreateWavLoader()->LoadAudioSample(file, kAnyFrameCount), nullptr);
  // The bound is 12,800 bytes. Reading 200 headers of 8 bytes in both ways takes 3,200, while
  // 64,000 header reads would take 512,000.
  EXPECT_LT(file.read, 200u * 64u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadAudioSampleFromMemory(bytes), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("RIFF WAVE: no \"data\" chunk"), std::string::npos) << err;

  // A "data" chunk after them is found by the first walk.
  const std::vector<uint8_t> withData = WavBytes({.chunksBeforeData = chunks, .data = kMono16});
  const TAudioSampleRef sample = CreateWavLoader()->LoadAudioSample(withData);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->length, 3);
}

TEST(WavLoader, TooManyFramesAreRefusedFromTheHeaderAlone) {
  RegisterDefaultAudioSampleLoaders();
  // 511 MiB of 8-bit mono: the header says 535822292 frames.
  constexpr uint64_t kSize = uint64_t{511} << 20;
  // The header claims frames that are not in this vector; TSparseFile supplies them, so the file
  // is complete for the loader and the frame limit is what refuses it.
  const std::vector<uint8_t> header = WavBytes(
      {.bits = 8, .data = {}, .dataSize = static_cast<uint32_t>(kSize - kPlainWavHeaderBytes)});
  TSparseFile big(header, kSize);
  testing::internal::CaptureStderr();
  // 1 << 24 is 16,777,216 frames, far fewer than the header's 535,822,292.
  EXPECT_EQ(CreateWavLoader()->LoadAudioSample(big, 1 << 24), nullptr);
  EXPECT_LE(big.read, 64u);
  // Here the source is the bare 44 bytes, so the data is both cut and over the limit, and the
  // reason must name the cut.
  const TAudioSampleRef viaRegistry = LoadAudioSampleFromMemory(header, 1 << 24);
  const std::string err = testing::internal::GetCapturedStderr();
  // The header alone, cut before its frames, is still a cut file.
  EXPECT_EQ(viaRegistry, nullptr);
  EXPECT_NE(err.find("ends inside the \"data\" chunk"), std::string::npos) << err;

  // The limit is on frames: exactly the limit loads, one more does not.
  TSparseFile atLimit(WavBytes({.bits = 8, .data = {}, .dataSize = 1000}), kPlainWavHeaderBytes + 1000);
  // Mono 8-bit has one byte a frame, so 1000 bytes are exactly 1000 frames.
  const TAudioSampleRef sample = CreateWavLoader()->LoadAudioSample(atLimit, 1000);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->length, 1000);
  TSparseFile overLimit(WavBytes({.bits = 8, .data = {}, .dataSize = 1001}), kPlainWavHeaderBytes + 1001);
  testing::internal::CaptureStderr();
  EXPECT_EQ(CreateWavLoader()->LoadAudioSample(overLimit, 1000), nullptr);
  // 36 bytes of RIFF header and "fmt " chunk plus the 8 of the data chunk's header: the refusal
  // comes before a single frame byte is read, and no header byte is read twice.
  EXPECT_EQ(overLimit.read, 36u + 8u);
  // The registry is given real frames this time; with the header alone it would report a cut file
  // instead of the limit.
  const std::vector<uint8_t> over = WavBytes({.bits = 8, .data = std::vector<uint8_t>(1001, 0x80)});
  const TAudioSampleRef overViaRegistry = LoadAudioSampleFromMemory(over, 1000);
  const std::string overErr = testing::internal::GetCapturedStderr();
  EXPECT_EQ(overViaRegistry, nullptr);
  EXPECT_NE(overErr.find("the \"data\" chunk holds 1001 frames, more than the 1000 allowed"), std::string::npos)
      << overErr;
}

TEST(WavLoader, LeavesOtherFormatsQuietlyToTheNextLoader) {
  const auto loader = CreateWavLoader();
  std::vector<uint8_t> riffx = WavBytes({.data = kMono16});
  // One changed letter in the file's leading id; all the rest is still a well-formed WAV file.
  riffx[3] = 'X';
  EXPECT_EQ(loader->LoadAudioSample(riffx), nullptr);
  // Fourteen bytes, more than the 12 of a RIFF header, so the refusal cannot come from the length
  // alone.
  const std::vector<uint8_t> ogg = {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(loader->LoadAudioSample(ogg), nullptr);
}

// Every prefix of a file with all kinds of chunks: none may crash or read
// beyond the bytes (the sanitizer build checks the latter).
TEST(WavLoader, EveryPrefixOfAFileIsSafe) {
  const auto loader = CreateWavLoader();
  const std::vector<uint8_t> full =
      WavBytes({.extraFmt = {1, 2, 3}, .chunksBeforeData = {{"junk", {'a', 'b', 'c'}}}, .data = kMono16});
  for (size_t n = 0; n <= full.size(); ++n) {
    // A vector of its own for each length, so that a read past n leaves the allocation, where a
    // sanitizer notices it; a view into full would hide it.
    const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const TAudioSampleRef sample = loader->LoadAudioSample(prefix);
    if (sample) {
      // A sample may not claim more bytes than the whole prefix had.
      EXPECT_LE(sample->capacity, static_cast<int64_t>(n));
    }
  }
  // Shows that the uncut file does load, so the loop above did not pass merely because the layout
  // is refused.
  EXPECT_NE(loader->LoadAudioSample(full), nullptr);
}

// Accepts bytes starting with "TEST" and counts how often it was asked.
class TTestLoader : public TAudioSampleLoader {
 public:
  TAudioSampleRef LoadAudioSample(TByteSource& source, int32_t) override {
    ++calls;
    char magic[4];
    // The length is checked first: after a short read magic is partly uninitialised and must not
    // be compared.
    if (source.ReadAt(0, magic, 4) != 4 || std::memcmp(magic, "TEST", 4) != 0) return nullptr;
    // The rate of 8000 is the mark by which the registry test recognises this loader's sample.
    return TAudioSample::Create(1, 8000, kFormatMono8);
  }
  int calls = 0;
};

TEST(LoaderRegistry, FirstAcceptingLoaderWins) {
  RegisterDefaultAudioSampleLoaders();
  // The second call is deliberate: repeated registration must leave the loads below working as
  // before.
  RegisterDefaultAudioSampleLoaders();
  auto extra = std::make_shared<TTestLoader>();
  // Registered after the defaults. The test keeps its own shared_ptr so that it can read the call
  // count afterwards.
  RegisterAudioSampleLoader(extra);

  const TAudioSampleRef wav = LoadAudioSampleFromMemory(WavBytes({.data = kMono16}));
  ASSERT_NE(wav, nullptr);
  EXPECT_EQ(wav->format, kFormatMono16);
  // Still zero: the search stopped at the WAV loader, which accepted the file.
  EXPECT_EQ(extra->calls, 0);

  const std::vector<uint8_t> test = {'T', 'E', 'S', 'T'};
  const TAudioSampleRef other = LoadAudioSampleFromMemory(test);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->hertz, 8000);
  EXPECT_EQ(extra->calls, 1);

  // Refused by the default loaders and by extra as well, so the registry runs out of loaders and
  // gives null.
  const std::vector<uint8_t> junk = {'J', 'U', 'N', 'K', 0, 0, 0, 0};
  EXPECT_EQ(LoadAudioSampleFromMemory(junk), nullptr);
  EXPECT_EQ(LoadAudioSampleFromMemory({}), nullptr);
}

// A directory that lives as long as the object. The process id keeps parallel runs of the test
// program apart, and the counter keeps several objects within one run apart.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("audio_wav_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code form does not throw when the removal fails; a filesystem_error leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::filesystem::path file = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller gets the path and loads the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(LoadAudioSampleFile, LoadsARealFile) {
  RegisterDefaultAudioSampleLoaders();
  TempDir dir;
  // The rate differs from the table's usual 44100, so the check below shows that it was read from
  // the file.
  const std::string file = dir.Write("dhm.wav", WavBytes({.channels = 2, .rate = 22050, .data = kStereo16}));
  const TAudioSampleRef sample = LoadAudioSample(file);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->format, kFormatStereo16);
  EXPECT_EQ(sample->length, 3);
  EXPECT_EQ(sample->hertz, 22050);
  EXPECT_EQ(std::memcmp(sample->samples, kStereo16.data(), kStereo16.size()), 0);
}

TEST(LoadAudioSampleFile, MissingEmptyUnsupportedAndDirectoryGiveNull) {
  RegisterDefaultAudioSampleLoaders();
  TempDir dir;
  EXPECT_EQ(LoadAudioSample((dir.path() / "dhm.wav").string()), nullptr);
  EXPECT_EQ(LoadAudioSample(dir.Write("empty.wav", {})), nullptr);
  EXPECT_EQ(LoadAudioSample(dir.Write("text.wav", {'h', 'e', 'l', 'l', 'o'})), nullptr);
  EXPECT_EQ(LoadAudioSample(dir.Write("float.wav", WavBytes({.tag = 3, .bits = 32, .data = kMono16}))), nullptr);
  // On Linux a directory can be opened for reading and fails only at the read, so a successful
  // open does not yet mean there is a file.
  std::filesystem::create_directory(dir.path() / "sub.wav");
  EXPECT_EQ(LoadAudioSample((dir.path() / "sub.wav").string()), nullptr);
}

}  // namespace
