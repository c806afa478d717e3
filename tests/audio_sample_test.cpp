// Sample memory and conversion of every format to mono 16-bit.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/wav_bytes.h"
#include "platform/audio/audio.h"

namespace {

// Puts each value together from its low and high byte, so the result does not depend on the host's
// byte order: 0xFF 0x7F gives 32767. It reads 2 * length bytes, which is right for mono 16-bit
// only; of a stereo sample it would return just the first half.
std::vector<int16_t> Values(const TAudioSample& sample) {
  std::vector<int16_t> out;
  const auto* bytes = static_cast<const uint8_t*>(sample.samples);
  for (int32_t i = 0; i < sample.length; ++i) out.push_back(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  return out;
}

// The casts keep the low eight bits, so negative values come out in two's complement: -2 becomes
// 0xFF 0xFE.
std::vector<uint8_t> BigEndian16(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// The frames are raw bytes in the source format, while mono16 holds one expected value per frame,
// so a stereo 16-bit case has four bytes for each value.
struct ConvertCase {
  const char* name;
  int32_t format;
  std::vector<uint8_t> frames;
  std::vector<int16_t> mono16;
};

TEST(ConvertToMono16, TellingValuesOfEveryFormat) {
  const std::vector<ConvertCase> cases = {
      // u * 257 - 32768: the ends reach the ends, 128 lands just above 0.
      {"mono 8-bit", kFormatMono8, {0, 255, 128, 127}, {-32768, 32767, 128, -129}},
      {"mono 16-bit", kFormatMono16, Int16Bytes({-32768, 32767, 0, -1}), {-32768, 32767, 0, -1}},
      {"mono 16-bit big-endian", kFormatMono16BE, BigEndian16({-32768, 32767, 0x1234, -2}),
       {-32768, 32767, 0x1234, -2}},
      // Halves truncate toward zero: (-32768 + -32511) / 2 is -32639, not -32640.
      {"stereo 8-bit", kFormatStereo8, {0, 255, 255, 255, 0, 0, 128, 127, 0, 1}, {0, 32767, -32768, 0, -32639}},
      // -3 / 2 is -1 (a shift would give -2); the sum of the extremes fits.
      {"stereo 16-bit",
       kFormatStereo16,
       Int16Bytes({-3, 0, 3, 0, -32768, -32768, 32767, 32767, -32768, 32767, -1, -2}),
       {-1, 1, -32768, 32767, 0, -1}},
      {"stereo 16-bit big-endian", kFormatStereo16BE, BigEndian16({-3, 0, 0x1234, 2, -32768, -1}), {-1, 2331, -16384}},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the cases are const and CreateStatic wraps the memory it is given; the last
    // check compares it with the original to prove that Convert left its source alone.
    std::vector<uint8_t> frames = c.frames;
    const int32_t length = static_cast<int32_t>(frames.size()) / BytesPerFrame(c.format);
    const TAudioSampleRef source = TAudioSample::CreateStatic(frames.data(), length, 22050, c.format);
    const TAudioSampleRef mono = source->Convert(kFormatMono16);
    ASSERT_NE(mono, nullptr);
    EXPECT_EQ(mono->format, kFormatMono16);
    EXPECT_EQ(mono->length, length);
    EXPECT_EQ(mono->hertz, 22050);
    // Two bytes per frame whatever the source was, since the result is mono 16-bit.
    EXPECT_EQ(mono->capacity, 2 * length);
    EXPECT_NE(mono->samples, source->samples);
    EXPECT_EQ(Values(*mono), c.mono16);
    EXPECT_EQ(frames, c.frames);
  }
}

TEST(ConvertToSameFormat, IsAnOwningCopy) {
  // Twelve bytes divide evenly by frames of 1, 2 and 4 bytes, giving 12, 6 or 3 frames with
  // nothing left over.
  std::vector<uint8_t> frames = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Counts through the formats, so it relies on their constants being consecutive from the first
  // to the last.
  for (int32_t format = kFormatMono8; format <= kFormatStereo16BE; ++format) {
    SCOPED_TRACE(format);
    const int32_t length = static_cast<int32_t>(frames.size()) / BytesPerFrame(format);
    const TAudioSampleRef source = TAudioSample::CreateStatic(frames.data(), length, 8000, format);
    const TAudioSampleRef copy = source->Convert(format);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->format, format);
    EXPECT_EQ(copy->length, length);
    EXPECT_EQ(copy->hertz, 8000);
    EXPECT_EQ(copy->capacity, static_cast<int64_t>(frames.size()));
    ASSERT_NE(copy->samples, frames.data());
    EXPECT_EQ(std::memcmp(copy->samples, frames.data(), frames.size()), 0);
  }
}

TEST(Convert, UnknownConversionsThrow) {
  std::vector<uint8_t> frames(16);
  // CreateStatic accepts an unknown format, so it is Convert that has to refuse it. An exception
  // of another type is not caught here and fails the test as well.
  auto expectThrow = [&](int32_t from, int32_t to) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    const TAudioSampleRef source = TAudioSample::CreateStatic(frames.data(), 2, 44100, from);
    try {
      source->Convert(to);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unimplemented sample format conversion");
    }
  };
  expectThrow(0, kFormatMono16);
  expectThrow(7, kFormatMono16);
  expectThrow(-1, kFormatMono16);
  // Equal formats are no shortcut: the plain copy is made only for a known format.
  expectThrow(7, 7);
  expectThrow(kFormatMono16, 0);
  expectThrow(kFormatMono16, 7);
  // Known formats are refused too unless the target is mono 16-bit or the source's own format.
  expectThrow(kFormatMono16, kFormatStereo16);
  expectThrow(kFormatStereo8, kFormatMono8);
}

TEST(Create, ZeroFilledOwnedAndBounded) {
  const TAudioSampleRef sample = TAudioSample::Create(5, 44100, kFormatStereo16);
  ASSERT_NE(sample, nullptr);
  // Five frames of four bytes each.
  EXPECT_EQ(sample->capacity, 20);
  EXPECT_EQ(sample->length, 5);
  const std::vector<uint8_t> zeros(20);
  EXPECT_EQ(std::memcmp(sample->samples, zeros.data(), zeros.size()), 0);

  // Zero frames make a valid empty sample; only a negative count is refused.
  EXPECT_NE(TAudioSample::Create(0, 44100, kFormatMono8), nullptr);
  EXPECT_EQ(TAudioSample::Create(-1, 44100, kFormatMono8), nullptr);
  EXPECT_EQ(TAudioSample::Create(5, 44100, 0), nullptr);
  EXPECT_EQ(TAudioSample::Create(5, 44100, 7), nullptr);
  // 2^31 - 1 stereo 16-bit frames are 8 GiB: refused, not wrapped to a small size.
  EXPECT_EQ(TAudioSample::Create(INT32_MAX, 44100, kFormatStereo16), nullptr);
}

TEST(CreateStatic, LeavesTheMemoryToTheCaller) {
  int16_t frames[3] = {1, 2, 3};
  {
    const TAudioSampleRef sample = TAudioSample::CreateStatic(frames, 3, 44100, kFormatMono16);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->samples, frames);
    // A capacity of -1 marks memory the sample does not own.
    EXPECT_EQ(sample->capacity, -1);
  }
  // The sanitizer build would report freeing stack memory above.
  EXPECT_EQ(frames[2], 3);
  EXPECT_EQ(TAudioSample::CreateStatic(frames, -1, 44100, kFormatMono16), nullptr);
  EXPECT_EQ(TAudioSample::CreateStatic(nullptr, 3, 44100, kFormatMono16), nullptr);
  // Null memory is accepted only when there are no frames to read from it.
  EXPECT_NE(TAudioSample::CreateStatic(nullptr, 0, 44100, kFormatMono16), nullptr);
}

TEST(Convert, RefusesAResultTooLargeToOwn) {
  // Only the size is looked at: the conversion is refused before any frame is read.
  uint8_t frame[4] = {};
  // The result would need 2 * (2^31 - 1) = 4294967294 bytes. This refusal is a null result, unlike
  // the exception for an unknown conversion.
  const TAudioSampleRef huge = TAudioSample::CreateStatic(frame, INT32_MAX, 44100, kFormatStereo16);
  EXPECT_EQ(huge->Convert(kFormatMono16), nullptr);
}

}  // namespace
