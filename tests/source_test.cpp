// Turning the source file into the engine's input and a silent output.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/source.h"
#include "engine/signal.h"
#include "fixtures/engine_setup.h"
#include "fixtures/wav_bytes.h"
#include "platform/audio/audio.h"
#include "platform/system/system.h"

namespace {

TEST(WindowLengthCheck, JudgedByTheTruncationsAlone) {
  struct Case {
    float length;
    bool passes;
  };
  for (const Case c : {Case{4096.0f, true}, Case{4095.0f, false}, Case{1.0f, true}, Case{0.0f, true},
                       Case{4096.5f, true}, Case{4097.0f, false}, Case{3.0f, false}}) {
    EXPECT_EQ(WindowLengthIsPowerOfTwo(c.length), c.passes) << c.length;
  }
}

TEST(SampleConversion, TellingValues) {
  EXPECT_EQ(SampleToSignal(0), 0.0f);
  EXPECT_FALSE(std::signbit(SampleToSignal(0)));
  EXPECT_EQ(SampleToSignal(32767), -0.8f);
  EXPECT_EQ(SampleToSignal(-32767), 0.8f);
  EXPECT_GT(SampleToSignal(-32768), 0.8f);
  EXPECT_NEAR(SampleToSignal(-32768), 0.8 * 32768.0 / 32767.0, 1e-7);
}

TEST(SampleConversion, EachSingleStepRoundedOnItsOwn) {
  // Worked out apart from the program: float(32767 - s) times the float
  // nearest 1/32767, minus 1, times the float nearest 0.8, each step rounded
  // to single precision. Doing the chain in double misses every one of these;
  // dividing by 32767 instead misses 30043 and -32704.
  struct Case {
    int16_t s;
    float expected;
  };
  for (const Case c : {Case{30043, -0x1.778c8ap-1f}, Case{-12345, 0x1.34a266p-2f}, Case{1, -0x1.99999ap-16f},
                       Case{-1, 0x1.99999ap-16f}, Case{100, -0x1.400334p-9f}, Case{-32704, 0x1.98cffep-1f}}) {
    EXPECT_EQ(SampleToSignal(c.s), c.expected) << c.s;
  }
}

TEST(SampleConversion, EveryValueWithinATenMillionthOfTheIdealMapping) {
  for (int s = -32768; s <= 32767; ++s) {
    const double ideal = -0.8 * s / 32767.0;
    ASSERT_NEAR(SampleToSignal(static_cast<int16_t>(s)), ideal, 1e-7) << s;
  }
}

TEST(OutputLength, FourTimesPlusOne) {
  EXPECT_EQ(StretchedLength(0), 1);
  EXPECT_EQ(StretchedLength(1), 5);
  EXPECT_EQ(StretchedLength(44100), 176401);
  EXPECT_EQ(StretchedLength((1 << 22) - 1), 4 * ((1 << 22) - 1) + 1);
}

class SourceFile : public testing::Test {
 protected:
  void SetUp() override {
    RegisterDefaultAudioSampleLoaders();
    dir_ = std::filesystem::temp_directory_path() / ("source_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path.string();
  }

  static std::vector<uint8_t> Wav(uint16_t channels, uint16_t bits, const std::vector<uint8_t>& data) {
    WavSpec spec;
    spec.channels = channels;
    spec.rate = 22050;
    spec.bits = bits;
    spec.data = data;
    return WavBytes(spec);
  }

  std::filesystem::path dir_;
};

TEST_F(SourceFile, SixteenBitMonoBecomesTheInputAndASilentOutput) {
  EngineState state(4096, 0, 1);
  // 0, 32767, -32768 little-endian.
  const auto path = Write("mono.wav", Wav(1, 16, Int16Bytes({0, 32767, -32768})));
  ASSERT_TRUE(LoadSource(path.c_str()));
  ASSERT_EQ(SourceSample->format, kFormatMono16);
  EXPECT_EQ(SourceSample->hertz, 22050);
  EXPECT_EQ(EngineState::Values(*InputSignal),
            (std::vector<float>{0.0f, -0.8f, SampleToSignal(-32768)}));
  EXPECT_EQ(EngineState::Values(*OutputSignal), std::vector<float>(13, 0.0f));
}

TEST_F(SourceFile, StereoEightBitIsMixedToOneValuePerFrame) {
  EngineState state(4096, 0, 1);
  // Frames (255, 255) and (0, 128): full scale up, then halfway down.
  const auto path = Write("stereo8.wav", Wav(2, 8, {255, 255, 0, 128}));
  ASSERT_TRUE(LoadSource(path.c_str()));
  EXPECT_EQ(SourceSample->length, 2);
  const int16_t first = 255 * 257 - 32768;
  const int16_t second = static_cast<int16_t>((-32768 + (128 * 257 - 32768)) / 2);
  EXPECT_EQ(EngineState::Values(*InputSignal),
            (std::vector<float>{SampleToSignal(first), SampleToSignal(second)}));
  EXPECT_EQ(OutputSignal->size(), 9);
}

TEST_F(SourceFile, EmptyRecordingGivesOneOutputSample) {
  EngineState state(4096, 5, 5);
  ASSERT_TRUE(LoadSource(Write("empty.wav", Wav(1, 16, {})).c_str()));
  EXPECT_EQ(InputSignal->size(), 0);
  EXPECT_EQ(OutputSignal->size(), 1);
}

TEST_F(SourceFile, MissingOrUnreadableFileLeavesNoSource) {
  EngineState state(4096, 0, 1);
  EXPECT_FALSE(LoadSource((dir_ / "absent.wav").string().c_str()));
  EXPECT_FALSE(LoadSource(Write("junk.wav", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'}).c_str()));
  EXPECT_EQ(SourceSample, nullptr);
}

TEST_F(SourceFile, RecordingTooLongForThePlannerIsRefused) {
  EngineState state(4096, 0, 1);
  // One frame too many, in a sparse file: refused from the header.
  WavSpec spec;
  spec.bits = 8;
  spec.dataSize = static_cast<uint32_t>(kMaxSourceFrames) + 1;
  const std::string path = Write("long.wav", WavBytes(spec));
  std::filesystem::resize_file(path, kPlainWavHeaderBytes + *spec.dataSize);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LoadSource(path.c_str()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the \"data\" chunk holds 134217729 frames, more than the 134217728 allowed"), std::string::npos)
      << err;
  EXPECT_EQ(SourceSample, nullptr);
  EXPECT_EQ(InputSignal->size(), 0);
}

// Half an hour at 48 kHz is taken wherever memory allows; less memory gives
// a shorter limit, never a longer one.
TEST(SourceLimit, FollowsTheMemoryAvailable) {
  EXPECT_EQ(MaxSourceFrames(0, 4.0f), kMaxSourceFrames);  // unknown
  EXPECT_EQ(MaxSourceFrames(uint64_t{64} << 30, 4.0f), kMaxSourceFrames);
  EXPECT_GE(MaxSourceFrames(uint64_t{3} << 30, 4.0f), 30 * 60 * 48000);
  // 26 bytes a frame at four times, 10 + 4 * 100 at a hundred times.
  EXPECT_EQ(MaxSourceFrames(26 * 1000, 4.0f), 1000);
  EXPECT_EQ(MaxSourceFrames(410 * 1000, 100.0f), 1000);
  EXPECT_EQ(MaxSourceFrames(25, 4.0f), 0);
}

// Per frame: 8 bytes a channel (as read, and as input), 2 for a mono copy or
// 4 for the channels' mean, and where the output is held, 4 times the factor
// for each channel and the mean. Written as it goes, the output costs none.
TEST(SourceLimit, CountsEveryChannelAndTheOutputOnlyWhereHeld) {
  struct Case {
    uint64_t bytes;
    float factor;
    int channels;
    bool held;
  };
  for (const Case c : {Case{26000, 4.0f, 1, true}, Case{68000, 4.0f, 2, true}, Case{20000, 4.0f, 2, false},
                       Case{10000, 1000.0f, 1, false}, Case{52000, 1000.0f, 6, false}}) {
    EXPECT_EQ(MaxSourceFrames(c.bytes, c.factor, c.channels, c.held), 1000) << c.channels << " channels";
    EXPECT_EQ(MaxSourceFrames(c.bytes - 1, c.factor, c.channels, c.held), 999) << c.channels << " channels";
  }
}

// The output's own bound: 2^29 samples, so a thousand times takes 536870
// frames at most, four times the planner's own limit.
TEST(SourceLimit, FollowsTheOutputsLength) {
  EXPECT_EQ(MaxFramesForOutput(1000.0f), 536870);
  EXPECT_EQ(MaxFramesForOutput(4.0f), kMaxSourceFrames);
  EXPECT_EQ(MaxFramesForOutput(1.0f), kMaxSourceFrames);
  EXPECT_EQ(MaxFramesForOutput(8.0f), kMaxSourceFrames / 2);
}

// One frame past the window's bound at a thousand times: the window refuses
// it and says that -o writes it; render mode, which writes as it goes,
// takes it.
TEST_F(SourceFile, OutputTooLongToHoldIsRefusedInTheWindowOnly) {
  EngineState state(4096, 0, 1);
  const float savedFactor = StretchFactor;
  StretchFactor = 1000.0f;
  const std::string path = Write("long.wav", Wav(1, 8, std::vector<uint8_t>(536871, 128)));
  std::string reason;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadSource(path.c_str(), StretchFactor, &reason, true, false));
  testing::internal::GetCapturedStderr();
  EXPECT_NE(reason.find("at most 536870 frames"), std::string::npos) << reason;
  EXPECT_NE(reason.find("-o writes"), std::string::npos) << reason;
  const std::optional<TLoadedSource> streamed = ReadSource(path.c_str(), StretchFactor, &reason, true, true);
  StretchFactor = savedFactor;
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->input->size(), 536871);
}

// A float file may hold values that are not numbers, or beyond a float:
// they come in as silence, so the stretch and its peak stay numbers.
TEST_F(SourceFile, FloatSamplesThatAreNotFiniteComeInAsSilence) {
  EngineState state(4096, 0, 1);
  RegisterEveryAudioSampleLoader();
  WavSpec spec;
  spec.tag = 3;
  spec.bits = 32;
  spec.rate = 22050;
  for (const float v : {0.5f, INFINITY, NAN, -INFINITY, -0.25f}) {
    const auto bits = std::bit_cast<uint32_t>(v);
    for (int b = 0; b < 4; ++b) spec.data.push_back(static_cast<uint8_t>(bits >> (8 * b)));
  }
  std::string reason;
  const std::optional<TLoadedSource> source = ReadSource(Write("odd.wav", WavBytes(spec)).c_str(), StretchFactor, &reason, true);
  RegisterDefaultAudioSampleLoaders();
  ASSERT_TRUE(source) << reason;
  ASSERT_EQ(source->input->size(), 5);
  EXPECT_EQ(EngineState::Values(*source->input), (std::vector<float>{-0.4f, 0.0f, 0.0f, 0.0f, 0.2f}));
}

// A 511 MiB file whose header promises 535 million frames: refused from its
// header, with nothing of the rest read (the file is sparse, so a read of it
// would still cost the memory).
TEST_F(SourceFile, HugeRecordingIsRefusedFromItsHeader) {
  EngineState state(4096, 0, 1);
  constexpr uint64_t kSize = uint64_t{511} << 20;
  WavSpec spec;
  spec.bits = 8;
  spec.dataSize = static_cast<uint32_t>(kSize - kPlainWavHeaderBytes);
  const std::string path = Write("huge.wav", WavBytes(spec));
  std::filesystem::resize_file(path, kSize);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LoadSource(path.c_str()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the \"data\" chunk holds 535822292 frames, more than the 134217728 allowed"), std::string::npos)
      << err;
  EXPECT_EQ(SourceSample, nullptr);
}

}  // namespace
