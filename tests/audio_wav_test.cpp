// The RIFF WAVE loader, the loader registry and loading from files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/wav_bytes.h"
#include "platform/audio.h"

namespace {

struct LoaderCase {
  const char* name;
  WavSpec spec;
  int32_t format;  // 0: the loader must refuse
  int32_t length = 0;
  int32_t hertz = 44100;
};

const std::vector<uint8_t> kMono16 = Int16Bytes({1, -2, 300});  // 3 frames
const std::vector<uint8_t> kStereo16 = Int16Bytes({1, -2, 300, -32768, 32767, 5});  // 3 frames
const std::vector<uint8_t> kEightBit = {0, 128, 255, 7, 9};  // odd size: a pad byte follows

std::vector<LoaderCase> LoaderCases() {
  return {
      // Accepted layouts.
      {"mono 16-bit", {.data = kMono16}, kFormatMono16, 3},
      {"stereo 16-bit", {.channels = 2, .data = kStereo16}, kFormatStereo16, 3},
      {"mono 8-bit, odd data size", {.bits = 8, .data = kEightBit}, kFormatMono8, 5},
      {"stereo 8-bit", {.channels = 2, .bits = 8, .data = {0, 255, 128, 127}}, kFormatStereo8, 2},
      {"own rate", {.rate = 22050, .data = kMono16}, kFormatMono16, 3, 22050},
      {"18-byte fmt (cbSize)", {.extraFmt = {0, 0}, .data = kMono16}, kFormatMono16, 3},
      {"odd-sized fmt and its pad byte", {.extraFmt = {0x55}, .data = kMono16}, kFormatMono16, 3},
      {"chunks before data",
       {.chunksBeforeData = {{"LIST", {1, 2, 3, 4}}, {"fact", {3, 0, 0, 0}}}, .data = kMono16},
       kFormatMono16, 3},
      {"odd-sized chunk and its pad byte", {.chunksBeforeData = {{"junk", {'a', 'b', 'c'}}}, .data = kMono16},
       kFormatMono16, 3},
      {"RIFF size ignored", {.riffSize = 0xFFFFFFFF, .data = kMono16}, kFormatMono16, 3},
      {"empty data", {.data = {}}, kFormatMono16, 0},
      {"partial last frame dropped", {.channels = 2, .data = Int16Bytes({1, 2, 3, 4, 5})}, kFormatStereo16, 2},
      // Refused.
      // A file that ends before its data chunk does has met its end early.
      {"data longer than file", {.data = kMono16, .dataSize = 1000}, 0},
      {"data size 0xFFFFFFFF", {.channels = 2, .data = kStereo16, .dataSize = 0xFFFFFFFF}, 0},
      {"cut inside the frames", {.data = kMono16, .truncateTo = kPlainWavHeaderBytes + 5}, 0},
      {"float tag", {.tag = 3, .bits = 32, .data = kMono16}, 0},
      {"extensible tag", {.tag = 0xFFFE, .extraFmt = std::vector<uint8_t>(24), .data = kMono16}, 0},
      {"24-bit", {.bits = 24, .data = kMono16}, 0},
      {"3 channels", {.channels = 3, .data = kMono16}, 0},
      {"zero channels", {.channels = 0, .data = kMono16}, 0},
      {"zero rate", {.rate = 0, .data = kMono16}, 0},
      {"rate beyond int32", {.rate = 0x80000000u, .data = kMono16}, 0},
      {"fmt size below 16", {.fmtSize = 14, .data = kMono16}, 0},
      {"fmt size 0xFFFFFFFF", {.fmtSize = 0xFFFFFFFF, .data = kMono16}, 0},
      {"no data chunk", {.chunksBeforeData = {{"LIST", {1, 2}}}, .withData = false}, 0},
      {"chunk runs past the end", {.chunksBeforeData = {{"LIST", {1, 2}, 100}}, .data = kMono16}, 0},
      {"chunk size 0xFFFFFFFF", {.chunksBeforeData = {{"LIST", {1, 2}, 0xFFFFFFFF}}, .data = kMono16}, 0},
      {"cut in the RIFF header", {.data = kMono16, .truncateTo = 11}, 0},
      {"cut before fmt", {.data = kMono16, .truncateTo = 12}, 0},
      {"cut inside fmt", {.data = kMono16, .truncateTo = 30}, 0},
      {"cut inside the data header", {.data = kMono16, .truncateTo = kPlainWavHeaderBytes - 2}, 0},
      {"empty file", {.data = kMono16, .truncateTo = 0}, 0},
  };
}

// One row; a failed assertion ends the row, not the table.
void CheckLoaderCase(TAudioSampleLoader& loader, const LoaderCase& c) {
  const std::vector<uint8_t> bytes = WavBytes(c.spec);
  const TAudioSampleRef sample = loader.LoadAudioSample(bytes);
  if (c.format == 0) {
    EXPECT_EQ(sample, nullptr);
    return;
  }
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->format, c.format);
  EXPECT_EQ(sample->length, c.length);
  EXPECT_EQ(sample->hertz, c.hertz);
  const size_t frameBytes = static_cast<size_t>(sample->length) * BytesPerFrame(c.format);
  // The sample owns a copy of exactly the frames.
  EXPECT_EQ(sample->capacity, static_cast<int64_t>(frameBytes));
  ASSERT_LE(frameBytes, c.spec.data.size());
  if (frameBytes > 0) {
    EXPECT_EQ(std::memcmp(sample->samples, c.spec.data.data(), frameBytes), 0);
  }
}

TEST(WavLoader, TableOfLayoutsAndFaults) {
  const auto loader = CreateWavLoader();
  for (const LoaderCase& c : LoaderCases()) {
    SCOPED_TRACE(c.name);
    CheckLoaderCase(*loader, c);
  }
}

TEST(WavLoader, LeavesOtherFormatsQuietlyToTheNextLoader) {
  const auto loader = CreateWavLoader();
  std::vector<uint8_t> riffx = WavBytes({.data = kMono16});
  riffx[3] = 'X';
  EXPECT_EQ(loader->LoadAudioSample(riffx), nullptr);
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
    const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const TAudioSampleRef sample = loader->LoadAudioSample(prefix);
    if (sample) {
      EXPECT_LE(sample->capacity, static_cast<int64_t>(n));
    }
  }
  EXPECT_NE(loader->LoadAudioSample(full), nullptr);
}

// Accepts bytes starting with "TEST" and counts how often it was asked.
class TTestLoader : public TAudioSampleLoader {
 public:
  TAudioSampleRef LoadAudioSample(std::span<const uint8_t> bytes) override {
    ++calls;
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "TEST", 4) != 0) return nullptr;
    return TAudioSample::Create(1, 8000, kFormatMono8);
  }
  int calls = 0;
};

TEST(LoaderRegistry, FirstAcceptingLoaderWins) {
  RegisterDefaultAudioSampleLoaders();
  RegisterDefaultAudioSampleLoaders();
  auto extra = std::make_shared<TTestLoader>();
  RegisterAudioSampleLoader(extra);

  const TAudioSampleRef wav = LoadAudioSampleFromMemory(WavBytes({.data = kMono16}));
  ASSERT_NE(wav, nullptr);
  EXPECT_EQ(wav->format, kFormatMono16);
  EXPECT_EQ(extra->calls, 0);

  const std::vector<uint8_t> test = {'T', 'E', 'S', 'T'};
  const TAudioSampleRef other = LoadAudioSampleFromMemory(test);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->hertz, 8000);
  EXPECT_EQ(extra->calls, 1);

  const std::vector<uint8_t> junk = {'J', 'U', 'N', 'K', 0, 0, 0, 0};
  EXPECT_EQ(LoadAudioSampleFromMemory(junk), nullptr);
  EXPECT_EQ(LoadAudioSampleFromMemory({}), nullptr);
}

class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("audio_wav_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::filesystem::path file = path_ / name;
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
  std::filesystem::create_directory(dir.path() / "sub.wav");
  EXPECT_EQ(LoadAudioSample((dir.path() / "sub.wav").string()), nullptr);
}

}  // namespace
