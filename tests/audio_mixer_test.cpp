// Mixing voices into device frames, and the drivers that play them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/playback/mixer.h"

namespace {

using Frames = std::vector<int16_t>;

// A sample owning a copy of the values (interleaved for stereo formats).
TAudioSampleRef Sample(const Frames& values, int32_t hertz, int32_t format = kFormatMono16) {
  Frames copy = values;
  const int32_t length = static_cast<int32_t>(copy.size()) / ChannelCount(format);
  return TAudioSample::CreateStatic(copy.data(), length, hertz, format)->Convert(format);
}

Frames Render(TMixer& mixer, size_t frames) {
  Frames out(frames * static_cast<size_t>(mixer.channels()), 12345);
  mixer.Render(out);
  return out;
}

std::shared_ptr<TMixer> Mixer(int32_t hertz = 44100, int channels = 1) {
  return std::make_shared<TMixer>(hertz, channels);
}

// A stereo sine of `frames` frames peaking at `peak`, `hertz` cycles per
// second on the left and 1.5 times that on the right.
Frames StereoSine(size_t frames, double peak, double hertz) {
  Frames values(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    values[2 * i] = static_cast<int16_t>(std::lrint(peak * std::sin(2 * std::numbers::pi * hertz * t)));
    values[2 * i + 1] = static_cast<int16_t>(std::lrint(peak * std::sin(2 * std::numbers::pi * 1.5 * hertz * t)));
  }
  return values;
}

int MaxMagnitude(const Frames& values) {
  int most = 0;
  for (const int16_t v : values) most = std::max(most, std::abs(static_cast<int>(v)));
  return most;
}

TEST(Limiter, LeavesASinglePlayAndQuietOverlapsExact) {
  const Frames loud = StereoSine(4410, 32767.0, 441.0);
  Frames extremes = loud;
  extremes[0] = -32768;
  extremes[7] = 32767;
  for (const int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const auto mixer = std::make_shared<TMixer>(44100, channels, true);
    // One play of a full-scale sound, alone, sample for sample.
    mixer->LoadSound(*Sample(extremes, 44100, kFormatStereo16), 0)->Play();
    Frames expected;
    for (size_t i = 0; i < extremes.size(); i += 2) {
      if (channels == 2) {
        expected.push_back(extremes[i]);
        expected.push_back(extremes[i + 1]);
      } else {
        expected.push_back(static_cast<int16_t>((extremes[i] + extremes[i + 1]) / 2));
      }
    }
    EXPECT_EQ(Render(*mixer, 4410), expected);
    // Two overlapping plays that stay below the ceiling: their plain sum.
    const Frames quiet = StereoSine(4410, 10000.0, 300.0);
    const auto sound = mixer->LoadSound(*Sample(quiet, 44100, kFormatStereo16), 0);
    sound->Play();
    sound->Play();
    const Frames summed = Render(*mixer, 4410);
    for (size_t i = 0; i < 4410; ++i) {
      const int l = quiet[2 * i], r = quiet[2 * i + 1];
      if (channels == 2) {
        ASSERT_EQ(summed[2 * i], 2 * l) << i;
        ASSERT_EQ(summed[2 * i + 1], 2 * r) << i;
      } else {
        ASSERT_EQ(summed[i], 2 * ((l + r) / 2)) << i;
      }
    }
  }
}

TEST(Limiter, LoudOverlapsNeverReachFullScaleThenRecover) {
  // Four plays of a sound peaking at -1 dBFS, started 10 ms apart.
  const double peak = 32767.0 * std::pow(10.0, -1.0 / 20.0);
  const Frames sound = StereoSine(44100, peak, 220.0);
  const auto mixer = std::make_shared<TMixer>(44100, 2, true);
  const auto loaded = mixer->LoadSound(*Sample(sound, 44100, kFormatStereo16), 0);
  Frames heard;
  for (int k = 0; k < 4; ++k) {
    loaded->Play();
    const Frames part = Render(*mixer, 441);
    heard.insert(heard.end(), part.begin(), part.end());
  }
  const Frames rest = Render(*mixer, 44100);
  heard.insert(heard.end(), rest.begin(), rest.end());
  EXPECT_LE(MaxMagnitude(heard), TLimiter::kCeiling);
  // Turned down, not silenced.
  EXPECT_GE(MaxMagnitude(Frames(heard.end() - 2 * 22050, heard.end())), TLimiter::kCeiling * 9 / 10);
  // Later, a single play comes through exactly again.
  Render(*mixer, 44100);
  mixer->LoadSound(*Sample(sound, 44100, kFormatStereo16), 0)->Play();
  EXPECT_EQ(Render(*mixer, 44100), sound);
}

TEST(MixVoices, EqualRatesPlayTheSamplesExactlyThenSilence) {
  const auto data = MakeVoiceData(*Sample({5, -7, 32767, -32768}, 44100));
  std::vector<TVoice> voices = {StartVoice(data, false, 44100)};
  Frames out(6, 12345);
  MixVoices(voices, out, 1);
  EXPECT_EQ(out, (Frames{5, -7, 32767, -32768, 0, 0}));
  EXPECT_TRUE(voices.empty());
}

TEST(Mixer, OverlappingPlaysOfOneSoundSum) {
  const auto mixer = Mixer();
  const auto sound = mixer->LoadSound(*Sample({100, 200, 300, 400}, 44100), 0);
  const auto first = sound->Play();
  EXPECT_EQ(Render(*mixer, 2), (Frames{100, 200}));
  const auto second = sound->Play();
  EXPECT_EQ(Render(*mixer, 4), (Frames{400, 600, 300, 400}));
  EXPECT_EQ(Render(*mixer, 1), (Frames{0}));
  EXPECT_EQ(mixer->VoiceCount(), 0u);
  EXPECT_FALSE(first->Playing());
  EXPECT_FALSE(second->Playing());
}

TEST(Mixer, ClipsTheSumOnceAfterAllVoices) {
  const auto mixer = Mixer();
  mixer->LoadSound(*Sample({30000, -30000, 30000}, 44100), 0)->Play();
  mixer->LoadSound(*Sample({30000, -30000, 30000}, 44100), 0)->Play();
  mixer->LoadSound(*Sample({0, 0, -30000}, 44100), 0)->Play();
  // 60000 and -60000 clip; 30000 + 30000 - 30000 stays 30000.
  EXPECT_EQ(Render(*mixer, 3), (Frames{32767, -32768, 30000}));
}

TEST(Mixer, ResamplesToTheDeviceRate) {
  const auto up = Mixer(44100);
  const auto upChannel = up->LoadSound(*Sample({0, 100, -100}, 22050), 0)->Play();
  // Twice the frames: the source ones and the midpoints, the last held.
  EXPECT_EQ(Render(*up, 5), (Frames{0, 50, 100, 0, -100}));
  EXPECT_TRUE(upChannel->Playing());
  EXPECT_EQ(Render(*up, 2), (Frames{-100, 0}));
  EXPECT_FALSE(upChannel->Playing());

  const auto down = Mixer(22050);
  down->LoadSound(*Sample({0, 1, 2, 3, 4, 5}, 44100), 0)->Play();
  EXPECT_EQ(Render(*down, 4), (Frames{0, 2, 4, 0}));
}

TEST(Mixer, ChannelLayouts) {
  // Stereo on a mono device: (L + R) / 2, truncated toward zero.
  const auto mono = Mixer(44100, 1);
  mono->LoadSound(*Sample({-3, 0, 32767, 32767, -32768, 32767}, 44100, kFormatStereo16), 0)->Play();
  EXPECT_EQ(Render(*mono, 3), (Frames{-1, 32767, 0}));

  // Mono on a stereo device: both sides; stereo keeps its sides.
  const auto stereo = Mixer(44100, 2);
  stereo->LoadSound(*Sample({7, -9}, 44100), 0)->Play();
  stereo->LoadSound(*Sample({1, 2, 3, 4}, 44100, kFormatStereo16), 0)->Play();
  EXPECT_EQ(Render(*stereo, 3), (Frames{8, 9, -6, -5, 0, 0}));

  // 8-bit and big-endian sources play as their 16-bit values.
  uint8_t eightBit[] = {255, 0, 128};
  const auto eight = Mixer();
  eight->LoadSound(*TAudioSample::CreateStatic(eightBit, 3, 44100, kFormatMono8), 0)->Play();
  EXPECT_EQ(Render(*eight, 3), (Frames{32767, -32768, 128}));
  uint8_t bigEndian[] = {0x12, 0x34, 0x80, 0x00};
  const auto swapped = Mixer();
  swapped->LoadSound(*TAudioSample::CreateStatic(bigEndian, 2, 44100, kFormatMono16BE), 0)->Play();
  EXPECT_EQ(Render(*swapped, 2), (Frames{0x1234, -32768}));
}

TEST(Mixer, AnEmptySoundEndsAtOnce) {
  const auto mixer = Mixer();
  for (int flags : {0, 1}) {
    const auto channel = mixer->LoadSound(*Sample({}, 44100), flags)->Play();
    EXPECT_EQ(Render(*mixer, 2), (Frames{0, 0}));
    EXPECT_FALSE(channel->Playing());
  }
}

TEST(Mixer, TheFramesAreCopiedAndOutliveTheSound) {
  const auto mixer = Mixer();
  Frames values = {11, 22, 33};
  auto sample = TAudioSample::CreateStatic(values.data(), 3, 44100, kFormatMono16);
  auto sound = mixer->LoadSound(*sample, 0);
  values = {0, 0, 0};
  const auto channel = sound->Play();
  sound.reset();
  sample.reset();
  EXPECT_EQ(Render(*mixer, 2), (Frames{11, 22}));
  EXPECT_TRUE(channel->Playing());
  EXPECT_EQ(Render(*mixer, 2), (Frames{33, 0}));
  EXPECT_FALSE(channel->Playing());
}

TEST(Mixer, LoopFlagRepeats) {
  const auto mixer = Mixer();
  const auto channel = mixer->LoadSound(*Sample({1, 2, 3}, 44100), 1)->Play();
  EXPECT_EQ(Render(*mixer, 7), (Frames{1, 2, 3, 1, 2, 3, 1}));
  EXPECT_TRUE(channel->Playing());
  // Between the last frame and the first, a looping voice interpolates to the first.
  const auto slow = Mixer(88200);
  slow->LoadSound(*Sample({0, 100}, 44100), 1)->Play();
  EXPECT_EQ(Render(*slow, 5), (Frames{0, 50, 100, 50, 0}));
}

TEST(Mixer, UnplayableSamplesGiveSilentSounds) {
  const auto mixer = Mixer();
  uint8_t bytes[4] = {};
  for (const auto& sample : {TAudioSample::CreateStatic(bytes, 2, 44100, 9), TAudioSample::CreateStatic(bytes, 2, 0, 2),
                             TAudioSample::CreateStatic(bytes, 2, -5, 2)}) {
    const auto sound = mixer->LoadSound(*sample, 0);
    ASSERT_NE(sound, nullptr);
    const auto channel = sound->Play();
    ASSERT_NE(channel, nullptr);
    EXPECT_FALSE(channel->Playing());
  }
  EXPECT_EQ(mixer->VoiceCount(), 0u);
}

TEST(Mixer, PlayWhileTheDeviceThreadRenders) {
  const auto mixer = Mixer();
  const auto sound = mixer->LoadSound(*Sample(Frames(100, 1), 44100), 0);
  std::thread device([&] {
    for (int i = 0; i < 2000; ++i) Render(*mixer, 64);
  });
  for (int i = 0; i < 500; ++i) sound->Play();
  device.join();
  Render(*mixer, 100);
  EXPECT_EQ(mixer->VoiceCount(), 0u);
}

TEST(SilentDriver, SoundsPlayNothing) {
  const auto driver = CreateSilentAudioDriver();
  const auto sound = driver->LoadSound(*Sample({1, 2, 3}, 44100), 1);
  ASSERT_NE(sound, nullptr);
  const auto channel = sound->Play();
  ASSERT_NE(channel, nullptr);
  EXPECT_FALSE(channel->Playing());
}

// Under SDL's dummy device (or the silent driver if none opens) a sound
// plays through and ends; nothing waits for it to finish.
TEST(CurrentDriver, PlaysAndFinishes) {
  const auto sample = Sample(Frames(441, 1000), 44100);
  const auto channel = LoadSound(*sample, 0)->Play();
  ASSERT_NE(channel, nullptr);
  LoadSound(*sample, 0)->Play();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (channel->Playing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(channel->Playing());
}

}  // namespace

namespace {

// Each channel knows the frame its voice has reached (the playhead), and a
// stopped voice is gone before the next frame is mixed, leaving the others.
TEST(Mixer, ChannelsReportTheirFrameAndStopAtOnce) {
  const auto mixer = Mixer(44100);
  const auto sound = mixer->LoadSound(*Sample(Frames(100, 1000), 44100), 0);
  const auto slow = mixer->LoadSound(*Sample(Frames(100, 10), 22050), 0);
  const std::shared_ptr<TChannel> first = sound->Play();
  const std::shared_ptr<TChannel> second = slow->Play();
  EXPECT_EQ(first->Frame(), 0);
  EXPECT_EQ(Render(*mixer, 30), Frames(30, 1010));
  EXPECT_EQ(first->Frame(), 30);
  // Half the device's rate: half as many of its own frames.
  EXPECT_EQ(second->Frame(), 15);
  first->Stop();
  EXPECT_FALSE(first->Playing());
  EXPECT_TRUE(second->Playing());
  EXPECT_EQ(Render(*mixer, 10), Frames(10, 10));
  EXPECT_EQ(mixer->VoiceCount(), 1u);
  EXPECT_EQ(second->Frame(), 20);
  second->Stop();
  EXPECT_EQ(Render(*mixer, 10), Frames(10, 0));
  EXPECT_EQ(mixer->VoiceCount(), 0u);
  // A silent sound's channel knows no frame and stopping it does nothing.
  const std::shared_ptr<TChannel> silent = CreateSilentSound()->Play();
  EXPECT_EQ(silent->Frame(), -1);
  silent->Stop();
  EXPECT_FALSE(silent->Playing());
}

// A device that is closed ends what it played and what was about to start.
TEST(Mixer, EndAllEndsPlayingAndStartingVoices) {
  const auto mixer = Mixer(44100, 2);
  const auto sound = mixer->LoadSound(*Sample(Frames(100, 1000), 44100), 0);
  const std::shared_ptr<TChannel> playing = sound->Play();
  Render(*mixer, 10);
  const std::shared_ptr<TChannel> starting = sound->Play();
  mixer->EndAll();
  EXPECT_FALSE(playing->Playing());
  EXPECT_FALSE(starting->Playing());
  EXPECT_EQ(mixer->VoiceCount(), 0u);
  EXPECT_EQ(Render(*mixer, 5), Frames(10, 0));
}

// A pulled voice plays the stream's frames exactly as they come (at equal
// rates), silence while its ring is empty (counted once the play has begun)
// and ends once the stream is finished and played out; a stereo stream on a
// mono device plays (L + R) / 2.
TEST(PulledVoice, PlaysTheFramesAsTheyComeSilenceWhenEmptyEndsWhenFinished) {
  auto mixer = Mixer();
  auto stream = std::make_shared<TPulledStream>(1, 44100, 8);
  const std::shared_ptr<TChannel> channel = mixer->StartStream(stream);
  EXPECT_EQ(Render(*mixer, 2), (Frames{0, 0}));
  EXPECT_EQ(stream->underruns(), 0) << "nothing played yet is no underrun";
  const Frames first{1, 2, 3};
  EXPECT_EQ(stream->Write(first.data(), 3), 3);
  EXPECT_EQ(Render(*mixer, 5), (Frames{1, 2, 3, 0, 0}));
  EXPECT_EQ(stream->underruns(), 2);
  EXPECT_TRUE(channel->Playing());
  EXPECT_EQ(channel->Frame(), 3);
  // The ring holds what it has room for, and no more.
  const Frames many{4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(stream->Write(many.data(), 10), 8);
  EXPECT_EQ(Render(*mixer, 2), (Frames{4, 5}));
  // What is queued beyond the kept frames can be read, oldest first (the
  // mixer has taken one frame ahead of what it played), and replaced in
  // one step by new frames, which follow the kept ones.
  Frames queued(8, 0);
  int64_t from = 0;
  EXPECT_EQ(stream->Peek(queued.data(), 2, &from), 3);
  EXPECT_EQ(queued, (Frames{9, 10, 11, 0, 0, 0, 0, 0}));
  EXPECT_EQ(from, 8);
  const Frames fresh{-9, -10};
  EXPECT_EQ(stream->Rewrite(from, fresh.data(), 2), 10);
  EXPECT_EQ(stream->Peek(queued.data(), 8, &from), 0) << "nothing is queued beyond the kept frames";
  stream->Finish();
  EXPECT_EQ(Render(*mixer, 8), (Frames{6, 7, 8, -9, -10, 0, 0, 0}));

  // A new frame whose place the device took between the two steps is left
  // out: the rest keep their places, and nothing is heard twice.
  auto late = std::make_shared<TPulledStream>(1, 44100, 8);
  const std::shared_ptr<TChannel> lateChannel = mixer->StartStream(late);
  const Frames six{1, 2, 3, 4, 5, 6};
  late->Write(six.data(), 6);
  EXPECT_EQ(Render(*mixer, 1), (Frames{1}));
  EXPECT_EQ(late->Peek(queued.data(), 1, &from), 3);
  EXPECT_EQ(Render(*mixer, 2), (Frames{2, 3}));
  const Frames replaced{-4, -5, -6};
  EXPECT_EQ(late->Rewrite(from, replaced.data(), 3), 6);
  late->Finish();
  EXPECT_EQ(Render(*mixer, 4), (Frames{4, -5, -6, 0}));
  EXPECT_FALSE(channel->Playing());
  EXPECT_EQ(mixer->VoiceCount(), 0u);

  auto stereo = std::make_shared<TPulledStream>(2, 44100, 4);
  const Frames pair{100, 300, -50, -150};
  stereo->Write(pair.data(), 2);
  stereo->Finish();
  mixer->StartStream(stereo);
  EXPECT_EQ(Render(*mixer, 3), (Frames{200, -100, 0}));
}

// At another rate the pulled frames are interpolated as a held sound's are;
// Stop ends it at the next call.
TEST(PulledVoice, ResampledLikeAHeldSoundAndStoppedAtOnce) {
  const Frames values{0, 100, 200, 0, -200};
  auto held = Mixer(88200);
  held->LoadSound(*Sample(values, 44100), 0)->Play();
  auto pulled = Mixer(88200);
  auto stream = std::make_shared<TPulledStream>(1, 44100, 8);
  stream->Write(values.data(), 5);
  stream->Finish();
  const std::shared_ptr<TChannel> channel = pulled->StartStream(stream);
  EXPECT_EQ(Render(*pulled, 6), Render(*held, 6));
  channel->Stop();
  EXPECT_EQ(Render(*pulled, 2), (Frames{0, 0}));
  EXPECT_FALSE(channel->Playing());
}

// One thread writes while another reads, in pieces of other sizes that
// wrap the ring at other places: every frame arrives once, in order.
TEST(PulledStream, OneWriterOneReaderEveryFrameOnceInOrder) {
  auto stream = std::make_shared<TPulledStream>(2, 44100, 64);
  constexpr int16_t kFrames = 30000;
  std::thread writer([&] {
    Frames piece;
    for (int16_t next = 0; next < kFrames;) {
      piece.clear();
      for (int16_t k = next; k < std::min<int>(kFrames, next + 7); ++k) {
        piece.push_back(k);
        piece.push_back(static_cast<int16_t>(-k));
      }
      const int64_t wrote = stream->Write(piece.data(), static_cast<int64_t>(piece.size() / 2));
      next = static_cast<int16_t>(next + wrote);
      if (wrote == 0) std::this_thread::yield();
    }
    stream->Finish();
  });
  Frames got;
  int16_t frames[10];
  while (!(stream->finished() && stream->Held() == 0)) {
    const int64_t read = stream->Read(frames, 5);
    for (int64_t k = 0; k < read; ++k) {
      got.push_back(frames[2 * k]);
      EXPECT_EQ(frames[2 * k + 1], -frames[2 * k]);
    }
    if (read == 0) std::this_thread::yield();
  }
  writer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (int16_t i = 0; i < kFrames; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
}

}  // namespace
