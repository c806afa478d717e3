// The Ogg Vorbis loader, on streams encoded here with libvorbisenc.
#include <gtest/gtest.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "platform/audio.h"

namespace {

// Encodes interleaved float frames in [-1, 1] to an Ogg Vorbis stream.
std::vector<uint8_t> EncodeVorbis(const std::vector<float>& interleaved, int channels, long rate) {
  std::vector<uint8_t> out;
  auto put = [&out](const ogg_page& page) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  };
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, channels, rate, 0.5f) != 0) {
    vorbis_info_clear(&info);
    return out;
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, 1);
  ogg_packet header, commentHeader, codeHeader;
  vorbis_analysis_headerout(&dsp, &comment, &header, &commentHeader, &codeHeader);
  ogg_stream_packetin(&stream, &header);
  ogg_stream_packetin(&stream, &commentHeader);
  ogg_stream_packetin(&stream, &codeHeader);
  ogg_page page;
  while (ogg_stream_flush(&stream, &page)) put(page);

  const long frames = static_cast<long>(interleaved.size()) / channels;
  for (long pos = 0;;) {
    const long n = std::min(1024L, frames - pos);
    if (n > 0) {
      float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(n));
      for (long i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) buffer[c][i] = interleaved[static_cast<size_t>((pos + i) * channels + c)];
      }
    }
    // Zero frames written marks the end of the stream.
    vorbis_analysis_wrote(&dsp, static_cast<int>(n));
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page)) put(page);
      }
    }
    if (n == 0) break;
    pos += n;
  }
  while (ogg_stream_flush(&stream, &page)) put(page);
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

// `frames` frames of a sine per channel; channel c has its phase turned by c half-turns.
std::vector<float> Sine(long frames, int channels, long rate, double hertz) {
  std::vector<float> out;
  for (long i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      out.push_back(static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hertz * i / rate + c * std::numbers::pi)));
    }
  }
  return out;
}

int16_t Value(const TAudioSample& sample, int64_t index) {
  const auto* bytes = static_cast<const uint8_t*>(sample.samples);
  return static_cast<int16_t>(bytes[2 * index] | bytes[2 * index + 1] << 8);
}

// Root mean square of decoded minus original, in full-scale units.
double RmsError(const TAudioSample& sample, const std::vector<float>& original) {
  double sum = 0;
  for (size_t i = 0; i < original.size(); ++i) {
    const double d = Value(sample, static_cast<int64_t>(i)) / 32768.0 - original[i];
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(original.size()));
}

TEST(VorbisLoader, MonoRoundTrip) {
  const std::vector<float> input = Sine(4410, 1, 44100, 440);
  const std::vector<uint8_t> ogg = EncodeVorbis(input, 1, 44100);
  ASSERT_FALSE(ogg.empty());
  const TAudioSampleRef sample = CreateVorbisLoader()->LoadAudioSample(ogg);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->format, kFormatMono16);
  EXPECT_EQ(sample->hertz, 44100);
  ASSERT_EQ(sample->length, 4410);
  EXPECT_EQ(sample->capacity, 2 * 4410);
  EXPECT_LT(RmsError(*sample, input), 0.05);
}

TEST(VorbisLoader, StereoRoundTripKeepsTheSidesApart) {
  const std::vector<float> input = Sine(2205, 2, 22050, 300);
  const TAudioSampleRef sample = CreateVorbisLoader()->LoadAudioSample(EncodeVorbis(input, 2, 22050));
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->format, kFormatStereo16);
  EXPECT_EQ(sample->hertz, 22050);
  ASSERT_EQ(sample->length, 2205);
  // Right is the left turned over: swapped or mixed sides would fail this.
  EXPECT_LT(RmsError(*sample, input), 0.05);
}

TEST(VorbisLoader, ThroughTheRegistryAfterTheWavLoader) {
  RegisterDefaultAudioSampleLoaders();
  const TAudioSampleRef sample = LoadAudioSampleFromMemory(EncodeVorbis(Sine(1000, 1, 8000, 200), 1, 8000));
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->format, kFormatMono16);
  EXPECT_EQ(sample->hertz, 8000);
}

TEST(VorbisLoader, RefusesOtherChannelCountsAndOtherBytes) {
  const auto loader = CreateVorbisLoader();
  EXPECT_EQ(loader->LoadAudioSample(EncodeVorbis(Sine(1000, 3, 44100, 440), 3, 44100)), nullptr);
  const std::vector<uint8_t> riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(loader->LoadAudioSample(riff), nullptr);
  const std::vector<uint8_t> oggJunk = {'O', 'g', 'g', 'S', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(loader->LoadAudioSample(oggJunk), nullptr);
  EXPECT_EQ(loader->LoadAudioSample({}), nullptr);
}

// Cut and damaged streams: any result is fine as long as nothing crashes or
// reads outside the bytes (the sanitizer build checks that).
TEST(VorbisLoader, CutAndDamagedStreamsAreSafe) {
  const auto loader = CreateVorbisLoader();
  const std::vector<uint8_t> ogg = EncodeVorbis(Sine(4410, 2, 44100, 440), 2, 44100);
  ASSERT_FALSE(ogg.empty());
  for (size_t n = 0; n < ogg.size(); n += 37) {
    const std::vector<uint8_t> prefix(ogg.begin(), ogg.begin() + static_cast<std::ptrdiff_t>(n));
    const TAudioSampleRef sample = loader->LoadAudioSample(prefix);
    if (sample) {
      EXPECT_LE(sample->length, 4410);
    }
  }
  for (size_t at = 0; at < ogg.size(); at += 53) {
    std::vector<uint8_t> damaged = ogg;
    for (size_t i = at; i < std::min(at + 8, damaged.size()); ++i) damaged[i] ^= 0xA5;
    loader->LoadAudioSample(damaged);
  }
}

}  // namespace
