// Pieces of a sound to play from anywhere.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/listen.h"

namespace {

// A tone, stereo with the right channel a different tone.
TAudioSampleRef Tone(int32_t frames, int channels) {
  TAudioSampleRef sample = TAudioSample::Create(frames, 44100, channels == 2 ? kFormatStereo16 : kFormatMono16);
  auto* out = static_cast<int16_t*>(sample->samples);
  for (int32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // Neither tone repeats after a whole number of frames (44100 / 441.7 is about 99.84), so a
      // piece cut a frame off shows up as different values.
      const double hertz = c == 0 ? 441.7 : 903.1;
      out[i * channels + c] = static_cast<int16_t>(std::lrint(20000.0 * std::sin(2.0 * std::numbers::pi * hertz * i / 44100.0)));
    }
  }
  return sample;
}

// Samples are interleaved: in stereo, frame 1234's right channel is element 1234 * 2 + 1 = 2469.
int Value(const TAudioSample& s, int64_t frame, int channel) {
  return static_cast<const int16_t*>(s.samples)[frame * ChannelCount(s.format) + channel];
}

TEST(SamplePiece, CopiesTheFramesFromThatMomentOn) {
  for (const int channels : {1, 2}) {
    const TAudioSampleRef whole = Tone(5000, channels);
    // Asks for far more than the 3766 frames left after 1234, so the piece must be cut short at
    // the sound's end.
    const TAudioSampleRef piece = SamplePiece(*whole, 1234, 100000);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->length, 5000 - 1234);
    EXPECT_EQ(ChannelCount(piece->format), channels);
    for (int64_t i = 0; i < piece->length; ++i) {
      for (int c = 0; c < channels; ++c) ASSERT_EQ(Value(*piece, i, c), Value(*whole, 1234 + i, c)) << i;
    }
    // Nothing left past the end.
    EXPECT_FALSE(SamplePiece(*whole, 5000, 10));
    // A start well beyond the end must give no piece either, not a negative length (5000 - 9000).
    EXPECT_FALSE(SamplePiece(*whole, 9000, 10));
  }
}

}  // namespace
