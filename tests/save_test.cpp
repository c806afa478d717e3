// Key S's file: its name, its folder (the source's, else home), never over
// another file, and what it holds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "app/factor.h"
#include "app/output.h"
#include "app/save.h"
#include "engine/plan.h"
#include "engine/signal.h"
#include "fixtures/engine_setup.h"
#include "platform/audio/audio.h"

namespace fs = std::filesystem;

namespace {

TEST(SavedName, NameFactorAndNumber) {
  struct Case {
    const char* source;
    float factor;
    int attempt;
    const char* name;
  };
  const Case cases[] = {
      {"/music/song.wav", 4.0f, 1, "song-x4.wav"},        {"/music/song.wav", 4.0f, 2, "song-x4-2.wav"},
      {"/music/song.wav", 4.0f, 3, "song-x4-3.wav"},      {"dhm.wav", 2.5f, 1, "dhm-x2.5.wav"},
      {"/a/take.one.ogg", 1.1f, 1, "take.one-x1.1.wav"},  {"/a/noext", 1000.0f, 1, "noext-x1000.wav"},
  };
  for (const Case& c : cases) EXPECT_EQ(SavedName(c.source, c.factor, c.attempt), c.name) << c.source;
  // A name near the file system's 255 bytes is shortened to fit them, and
  // not inside a character (a two-byte one straddles the cut here).
  const std::string longName = std::string(247, 'n') + "\xc3\xa9" + std::string(4, 'n');
  EXPECT_EQ(SavedName("/m/" + longName + ".wav", 4.0f, 1), std::string(247, 'n') + "-x4.wav");
  EXPECT_EQ(SavedName("/m/" + longName + ".wav", 4.0f, 12), std::string(245, 'n') + "-x4-12.wav");
  EXPECT_EQ(SavedName("/m/" + std::string(240, 'n') + "\xc3\xa9.wav", 4.0f, 1),
            std::string(240, 'n') + "\xc3\xa9-x4.wav");
}

// The factor as typed: an exact fraction for the length, and the text the
// names carry; anything but a plain decimal is none (the float is used).
TEST(DecimalFactor, TheDecimalAsTyped) {
  struct Case {
    const char* typed;
    uint64_t numerator, denominator;
    const char* text;
  };
  for (const Case& c : {Case{"3.333", 3333, 1000, "3.333"}, Case{"7.77", 777, 100, "7.77"},
                        Case{"3.14159265", 62831853, 20000000, "3.14159265"}, Case{"2.50", 5, 2, "2.5"},
                        Case{"+4.", 4, 1, "4"}, Case{"1e1", 10, 1, "10"}, Case{"12.5e-1", 5, 4, "1.25"},
                        Case{"0001000", 1000, 1, "1000"}, Case{".5", 1, 2, "0.5"}}) {
    const std::optional<TDecimalFactor> f = DecimalFactor(c.typed);
    ASSERT_TRUE(f) << c.typed;
    EXPECT_EQ(f->numerator, c.numerator) << c.typed;
    EXPECT_EQ(f->denominator, c.denominator) << c.typed;
    EXPECT_EQ(DecimalText(*f), c.text) << c.typed;
  }
  for (const char* none : {"", "0", "0.000", "x", "3.3.3", "1e", "0x10", "inf", "nan", "1.0000000000000000000001"}) {
    EXPECT_FALSE(DecimalFactor(none)) << none;
  }
  EXPECT_EQ(SavedName("/music/song.wav", std::string("3.14159265"), 2), "song-x3.14159265-2.wav");
  // The length is the fraction's: 3000 x 3.333 is 9999 exactly, where the
  // float 3.333 (a little less) gives one frame less.
  TStretchSettings settings;
  settings.kind = StretchKind::User;
  settings.factor = 3.333f;
  EXPECT_EQ(UserStretchedLength(3000, settings), 9999);
  settings.factorNumerator = 3333;
  settings.factorDenominator = 1000;
  EXPECT_EQ(UserStretchedLength(3000, settings), 10000);
  EXPECT_EQ(StretchedLengthFor(settings, 3000), 10000);
  EXPECT_EQ(UserStretchedLength((int64_t{1} << 27) - 1, settings), (int64_t{1} << 27) * 3333 / 1000 - 3 + 1);
}

class Save : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("timestretch-save-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "music");
    fs::create_directories(dir_ / "home");
    savedSource_ = SourceSample;
    savedPath_ = SourcePath;
    SourceSample = TAudioSample::Create(1, 48000, kFormatMono16);
    EngineState::Fill(*OutputSignal, {0.5f, -0.25f, 1.0f});
  }
  void TearDown() override {
    SourceSample = savedSource_;
    SourcePath = savedPath_;
    fs::remove_all(dir_);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The samples of a WAV file: its "data" chunk, after the tags' LIST chunk.
  static std::string Samples(const std::string& bytes) {
    const size_t at = bytes.find("data", 36);
    if (at == std::string::npos || at + 8 > bytes.size()) return {};
    return bytes.substr(at + 8);
  }

  EngineState state_{4096, 1, 3};
  fs::path dir_;
  TAudioSampleRef savedSource_;
  std::string savedPath_;
};

TEST_F(Save, BesideTheSourceNeverOverAnotherFile) {
  SourcePath = (dir_ / "music" / "song.wav").string();
  const fs::path first = dir_ / "music" / "song-x4.wav";
  std::ofstream(dir_ / "music" / "song-x4-2.wav") << "someone else's";
  EXPECT_EQ(SaveStretched((dir_ / "home").string()), "Saved " + first.string());
  EXPECT_EQ(SaveStretched((dir_ / "home").string()), "Saved " + (dir_ / "music" / "song-x4-3.wav").string());
  EXPECT_EQ(Read(dir_ / "music" / "song-x4-2.wav"), "someone else's");
  const std::string bytes = Read(first);
  EXPECT_EQ(Read(dir_ / "music" / "song-x4-3.wav"), bytes);
  // RIFF WAVE, mono 16-bit at the source's rate, the three samples key 2
  // plays, and a comment of how it was made.
  const std::string samples = Samples(bytes);
  ASSERT_EQ(samples.size(), 6u);
  EXPECT_NE(bytes.find("stretched x"), std::string::npos);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  const auto u16 = [&](size_t at) { return static_cast<int>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8); };
  EXPECT_EQ(u16(22), 1);  // channels
  EXPECT_EQ(u16(24) | u16(26) << 16, 48000);
  EXPECT_EQ(u16(34), 16);
  const size_t data = bytes.size() - samples.size();
  EXPECT_EQ(static_cast<int16_t>(u16(data)), 16383);
  EXPECT_EQ(static_cast<int16_t>(u16(data + 2)), -8191);
  EXPECT_EQ(static_cast<int16_t>(u16(data + 4)), 32767);
  // Nothing else was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "music"), fs::directory_iterator()), 3);
}

// A sound of several write pieces (64 Ki frames each) and a partial one:
// every sample lands in its place.
TEST_F(Save, ALongSoundIsWrittenWholeAndInOrder) {
  constexpr int32_t kLength = 3 * 65536 + 5;
  OutputSignal = std::make_shared<FloatSignal>(kLength);
  for (int32_t i = 0; i < kLength; ++i) OutputSignal->Set(i, static_cast<float>((i * 7919) % 65521) / 65521.0f - 0.5f);
  SourcePath = (dir_ / "music" / "long.wav").string();
  ASSERT_EQ(SaveStretched((dir_ / "home").string()), "Saved " + (dir_ / "music" / "long-x4.wav").string());
  const std::string bytes = Read(dir_ / "music" / "long-x4.wav");
  const std::string samples = Samples(bytes);
  ASSERT_EQ(samples.size(), 2u * kLength);
  const std::vector<int16_t> want = StretchedSamples();
  std::vector<int16_t> got(kLength);
  std::memcpy(got.data(), samples.data(), 2u * kLength);  // little-endian, as the machines we build for
  EXPECT_EQ(got, want);
}

TEST_F(Save, HomeWhenTheSourceFolderCannotBeWritten) {
  SourcePath = (dir_ / "gone" / "song.wav").string();
  EXPECT_EQ(SaveStretched((dir_ / "home").string()), "Saved " + (dir_ / "home" / "song-x4.wav").string());
}

TEST_F(Save, WhyNotWhenNowhereCanBeWritten) {
  SourcePath = (dir_ / "gone" / "song.wav").string();
  const std::string line = SaveStretched((dir_ / "nohome").string());
  EXPECT_EQ(line.rfind("Not saved: cannot write " + (dir_ / "nohome" / "song-x4.wav").string() + ": ", 0), 0u) << line;
}

}  // namespace
