// A play made as it is heard, captured from the mixer the device would pull
// from: a seeded play is the seeded stretch converted as a render converts
// it, sample for sample, from any moment; a change of setting or moment
// while it plays goes on without a gap to the new stretch's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/live.h"
#include "engine/fft_transform.h"
#include "engine/frames.h"
#include "engine/plan.h"
#include "engine/signal.h"
#include "engine/sink.h"
#include "engine/task.h"
#include "platform/playback/mixer.h"
#include "tests/spectrum.h"
#include "platform/system/system.h"

namespace {

using Frames = std::vector<int16_t>;

struct World {
  // Two steady tones, or (`sweep`) one rising from 300 to 3000 Hz in both
  // channels.
  explicit World(bool sweep = false) {
    if (!TTask::mutex) TTask::mutex = TMutex::Create();
    pool = TThreadPoolExecutor::newFixedThreadPool(4);
    SetStdoutQuiet(true);
    SetFftPlanning(FftPlanning::Estimated);
    for (int c = 0; c < 2; ++c) inputs.push_back(std::make_shared<FloatSignal>(kFrames));
    double phase = 0.0;
    for (int32_t i = 0; i < kFrames; ++i) {
      if (sweep) {
        phase += 2.0 * 3.141592653589793 * (300.0 + 2700.0 * i / kFrames) / 44100.0;
        inputs[0]->Set(i, static_cast<float>(0.25 * std::sin(phase)));
        inputs[1]->Set(i, static_cast<float>(0.2 * std::sin(phase)));
        continue;
      }
      inputs[0]->Set(i, 0.5f * std::sin(0.031f * static_cast<float>(i)));
      inputs[1]->Set(i, 0.3f * std::sin(0.113f * static_cast<float>(i)));
    }
    for (const FloatSignalRef& c : inputs) c->Freeze();
  }
  static TStretchSettings Settings(float factor) {
    TStretchSettings settings;
    settings.kind = StretchKind::User;
    settings.SetShape(factor, 1024.0f);
    settings.engine = TransformEngine::Fft;
    settings.seed = 11;
    settings.pauseMs = 0;
    return settings;
  }
  // The whole stretch held, each value times 32767, clipped and rounded as
  // a 16-bit render writes it; interleaved stereo.
  Frames Rendered(const TStretchSettings& settings) const {
    const int64_t length = UserStretchedLength(kFrames, settings);
    std::vector<FloatSignalRef> outputs{std::make_shared<FloatSignal>(static_cast<int32_t>(length)),
                                        std::make_shared<FloatSignal>(static_cast<int32_t>(length))};
    auto run = std::make_shared<TStretch>(inputs, settings, std::make_shared<THeldOutput>(outputs));
    const int32_t jobs = QueueJobs(run, *pool);
    while (run->jobsDone() < jobs) Delay(1);
    Frames frames(static_cast<size_t>(length) * 2);
    for (int64_t i = 0; i < length; ++i) {
      for (size_t c = 0; c < 2; ++c) {
        const float v = std::clamp(outputs[c]->Get(static_cast<int32_t>(i)) * 32767.0f, -32768.0f, 32767.0f);
        frames[static_cast<size_t>(i) * 2 + c] = static_cast<int16_t>(std::lrint(v));
      }
    }
    return frames;
  }

  static constexpr int32_t kFrames = 30000;
  std::shared_ptr<TThreadPoolExecutor> pool;
  std::vector<FloatSignalRef> inputs;
};

// A play and the stereo mixer it plays on, as tool mode opens it (limited);
// the mixer is pulled only for frames the stream holds, as a device would
// be that was never late.
struct Capture {
  Capture(const World& world, std::optional<TStretchSettings> settings, int64_t from, const TPlayStart& start = {})
      : mixer(std::make_shared<TMixer>(44100, 2, true)),
        play(
            SignalFrames(world.inputs), settings, from, 44100, world.pool, {},
            [this](std::shared_ptr<TPulledStream> s) {
              stream = s;
              return mixer->StartStream(std::move(s));
            },
            start) {}
  // Pulls until `frames` more are out or the play ends.
  void Pull(int64_t frames = INT64_MAX) {
    const auto start = std::chrono::steady_clock::now();
    while (frames > 0 && play.Playing()) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the play never ends";
      const int64_t held = stream->Held();
      if (held == 0 && !stream->finished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const int64_t n = std::min<int64_t>(std::max<int64_t>(held, 1), frames);
      Frames out(static_cast<size_t>(n) * 2);
      mixer->Render(out);
      // The render that ends the play adds silence after the last frame:
      // the channel counts the frames it played.
      const int64_t kept = play.Playing() ? n : play.channel()->Frame() - static_cast<int64_t>(got.size() / 2);
      got.insert(got.end(), out.begin(), out.begin() + kept * 2);
      frames -= n;
    }
  }
  std::shared_ptr<TMixer> mixer;
  std::shared_ptr<TPulledStream> stream;
  TLivePlay play;
  Frames got;
};

// The longest run of frames that are silent in both channels.
int64_t LongestSilence(const Frames& frames) {
  int64_t longest = 0, run = 0;
  for (size_t i = 0; i + 1 < frames.size(); i += 2) {
    run = frames[i] == 0 && frames[i + 1] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(LivePlay, SeededFromAnyMomentIsTheRenderSampleForSample) {
  World world;
  const TStretchSettings settings = World::Settings(8.0f);
  const Frames rendered = world.Rendered(settings);
  const int64_t length = static_cast<int64_t>(rendered.size() / 2);
  for (const int64_t from : {int64_t{0}, int64_t{12345}, int64_t{World::kFrames - 100}}) {
    Capture capture(world, settings, from);
    capture.Pull();
    const auto first = static_cast<int64_t>(
        std::floor(static_cast<double>(from) * static_cast<double>(length) / World::kFrames));
    const Frames expected(rendered.begin() + first * 2, rendered.end());
    EXPECT_TRUE(capture.got == expected) << "from " << from << ": " << capture.got.size() / 2 << " frames against "
                                         << expected.size() / 2;
    EXPECT_EQ(capture.stream->underruns(), 0);
  }
}

// The original from a moment: the source's frames as key 1 plays them.
TEST(LivePlay, TheOriginalFromAMoment) {
  World world;
  Capture capture(world, std::nullopt, 20000);
  capture.Pull();
  ASSERT_EQ(capture.got.size(), 2u * (World::kFrames - 20000));
  for (int64_t i = 0; i < World::kFrames - 20000; ++i) {
    for (int c = 0; c < 2; ++c) {
      const float v = std::clamp(world.inputs[static_cast<size_t>(c)]->Get(static_cast<int32_t>(20000 + i)) *
                                     (-32767.0f / 0.8f),
                                 -32768.0f, 32767.0f);
      ASSERT_EQ(capture.got[static_cast<size_t>(i) * 2 + static_cast<size_t>(c)], std::lrint(v)) << i;
    }
  }
}

// A new factor, then a new moment, while it plays: no gap, and it goes on
// to the end of the new stretch, whose last frames it ends with; the jump
// is heard right after the few frames it leaves of what was queued.
TEST(LivePlay, ChangedWhilePlayingGoesOnWithoutAGapToTheNewEnd) {
  World world;
  const Frames byFour = world.Rendered(World::Settings(4.0f));
  const Frames byEight = world.Rendered(World::Settings(8.0f));
  Capture capture(world, World::Settings(4.0f), 0);
  capture.Pull(20000);
  // Each change is waited for without pulling: the feeder takes back what
  // was queued once the new stretch's first frames are made.
  const auto taken = [&](int64_t changes) {
    const auto start = std::chrono::steady_clock::now();
    while (capture.play.changesTaken() < changes) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  capture.play.Change(World::Settings(8.0f));
  ASSERT_TRUE(taken(1)) << "the change is never made";
  capture.Pull(20000);
  const int64_t jumpAt = 10000;
  const int64_t madeBefore = capture.play.framesMade();
  const auto heardAtJump = static_cast<int64_t>(capture.got.size() / 2);
  ASSERT_GT(madeBefore - heardAtJump, 4 * TLivePlay::kKeptFrames) << "a lead is queued";
  capture.play.JumpTo(jumpAt);
  ASSERT_TRUE(taken(2)) << "the jump is never made";
  capture.Pull();
  EXPECT_EQ(capture.stream->underruns(), 0);
  EXPECT_LT(LongestSilence(capture.got), 100);
  const size_t tail = 2 * 20000;
  ASSERT_GT(capture.got.size(), tail);
  EXPECT_TRUE(std::equal(capture.got.end() - tail, capture.got.end(), byEight.end() - tail))
      << "the play ends with the new stretch's last frames";
  // The first frames are the first stretch's, up to the first change.
  EXPECT_TRUE(std::equal(capture.got.begin(), capture.got.begin() + 2 * 20000, byFour.begin()));
  const int64_t length = static_cast<int64_t>(byEight.size() / 2);
  const auto jumpFrame =
      static_cast<int64_t>(std::floor(static_cast<double>(jumpAt) * static_cast<double>(length) / World::kFrames));
  const int64_t before = static_cast<int64_t>(capture.got.size() / 2) - (length - jumpFrame);
  // The jump is heard right after the few queued frames it leaves.
  // (The mixer has taken one frame more than it has played.)
  EXPECT_NEAR(before, heardAtJump + TLivePlay::kKeptFrames, 2);
}

// The largest step between neighbouring frames of frames [first, end).
int LargestStep(const Frames& frames, size_t first, size_t end) {
  int step = 0;
  for (size_t i = first + 1; i < end; ++i) {
    for (size_t c = 0; c < 2; ++c) step = std::max(step, std::abs(frames[2 * i + c] - frames[2 * (i - 1) + c]));
  }
  return step;
}

// A loop of the original and of the stretch: frames from the range only,
// each pass the sound's own frames but for the crossfade at the join, and
// no step there larger than the sound's own; off again, the play goes on
// to the end.
TEST(LivePlay, ALoopStaysInItsRangeAndJoinsWithoutAClick) {
  World world;
  const TStretchSettings settings = World::Settings(8.0f);
  const Frames rendered = world.Rendered(settings);
  const int64_t length = static_cast<int64_t>(rendered.size() / 2);
  // The original as key 1 plays it.
  Frames original(2 * World::kFrames);
  for (int32_t i = 0; i < World::kFrames; ++i) {
    for (size_t c = 0; c < 2; ++c) {
      const float v = std::clamp(world.inputs[c]->Get(i) * (-32767.0f / 0.8f), -32768.0f, 32767.0f);
      original[2 * static_cast<size_t>(i) + c] = static_cast<int16_t>(std::lrint(v));
    }
  }
  const int64_t from = 7000, end = 12000;
  const auto fade = static_cast<int64_t>(TLivePlay::kFadeSeconds * 44100);
  for (const bool stretched : {false, true}) {
    SCOPED_TRACE(stretched ? "the stretch" : "the original");
    const Frames& sound = stretched ? rendered : original;
    const double perSource = stretched ? static_cast<double>(length) / World::kFrames : 1.0;
    const auto first = static_cast<int64_t>(std::floor(static_cast<double>(from) * perSource));
    const auto last = static_cast<int64_t>(std::floor(static_cast<double>(end) * perSource));
    // Started in the loop from outside it: at the range's start.
    Capture capture(world, stretched ? std::optional(settings) : std::nullopt, 0, TPlayStart{TSourceRange{from, end}});
    // Three passes and the third join.
    const int64_t pass = last - first - fade;
    capture.Pull(3 * pass + 2 * fade);
    ASSERT_EQ(capture.got.size(), static_cast<size_t>(2 * (3 * pass + 2 * fade)));
    const Frames& got = capture.got;
    for (int64_t p = 0; p < static_cast<int64_t>(got.size() / 2); ++p) {
      const int64_t k = p / pass, r = p % pass;
      if (k > 0 && r < fade) continue;
      ASSERT_EQ(got[2 * static_cast<size_t>(p)], sound[2 * static_cast<size_t>(first + r)]) << "frame " << p;
      ASSERT_EQ(got[2 * static_cast<size_t>(p) + 1], sound[2 * static_cast<size_t>(first + r) + 1]) << "frame " << p;
    }
    const int own = LargestStep(sound, static_cast<size_t>(first), static_cast<size_t>(last));
    for (int64_t k = 1; k <= 3; ++k) {
      const auto join = static_cast<size_t>(k * pass);
      EXPECT_LE(LargestStep(got, join - 1, join + static_cast<size_t>(fade) + 1), own) << "join " << k;
    }
    // Off: on past the range's end to the sound's end.
    capture.play.Loop(std::nullopt);
    capture.Pull();
    EXPECT_EQ(capture.stream->underruns(), 0);
    const size_t tail = 2 * static_cast<size_t>(std::min<int64_t>(20000, stretched ? length : World::kFrames) / 2);
    ASSERT_GT(capture.got.size(), tail);
    EXPECT_TRUE(std::equal(capture.got.end() - static_cast<ptrdiff_t>(tail), capture.got.end(),
                           sound.end() - static_cast<ptrdiff_t>(tail)));
  }
}

// The long-term spectrum of frames [first, first + count) of the left
// channel, in groups of 16 bins (172 Hz), in dB.
std::vector<double> GroupLevels(const Frames& frames, size_t first, size_t count) {
  std::vector<float> left(count);
  for (size_t i = 0; i < count; ++i) left[i] = frames[2 * (first + i)];
  const std::vector<double> power = test_spectrum::Spectrum(left, 4096);
  std::vector<double> groups(power.size() / 16, 0.0);
  for (size_t k = 0; k < power.size(); ++k) groups[k / 16] += power[k];
  for (double& g : groups) g = 10.0 * std::log10(g + 1e-9);
  return groups;
}

// F while a sweep plays: the moment's spectrum, steady half second after
// half second (where it holds most of the power) while the frames keep
// coming; F again goes on from that moment, the seeded stretch's own frames.
TEST(LivePlay, AHeldMomentKeepsItsSpectrumAndGoesOnFromThere) {
  World world(true);
  const TStretchSettings settings = World::Settings(8.0f);
  const Frames rendered = world.Rendered(settings);
  Capture capture(world, settings, 0);
  capture.Pull(44100);
  capture.play.Freeze(true);
  // Past the frames made before it (as far ahead as the stream holds, here
  // where the capture takes all it holds at a time) and the crossfade.
  capture.Pull(44100);
  const int64_t held = capture.play.MomentHeard();
  ASSERT_GT(held, 0);
  const size_t first = capture.got.size() / 2, half = 22050;
  capture.Pull(7 * static_cast<int64_t>(half));
  EXPECT_EQ(capture.play.MomentHeard(), held);
  EXPECT_EQ(capture.stream->underruns(), 0);
  const std::vector<double> firstLevels = GroupLevels(capture.got, first, half);
  const double peak = *std::max_element(firstLevels.begin(), firstLevels.end());
  for (size_t piece = 1; piece < 7; ++piece) {
    const std::vector<double> levels = GroupLevels(capture.got, first + piece * half, half);
    for (size_t g = 0; g < levels.size(); ++g) {
      if (firstLevels[g] < peak - 20.0) continue;
      EXPECT_NEAR(levels[g], firstLevels[g], 3.0) << "piece " << piece << ", " << g * 16 * 44100 / 4096 << " Hz";
    }
  }
  // The moment's own frequency, not the sweep's later ones.
  const auto loudest =
      static_cast<size_t>(std::max_element(firstLevels.begin(), firstLevels.end()) - firstLevels.begin());
  const double hertz = 300.0 + 2700.0 * static_cast<double>(held) / World::kFrames;
  EXPECT_NEAR(static_cast<double>(loudest * 16 + 8) * 44100.0 / 4096.0, hertz, 180.0);
  capture.play.Freeze(false);
  // The held moment goes on while the new stretch's first jobs are made
  // (the capture takes frames far faster than a device would).
  const auto start = std::chrono::steady_clock::now();
  while (capture.play.MomentHeard() == held && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    capture.Pull(256);
  }
  capture.Pull(44100);
  // The stretch from the held moment, frame for frame, once faded in (and
  // well past it, should the crossfade's peaks have made the mixer's
  // limiter act).
  const int64_t length = static_cast<int64_t>(rendered.size() / 2);
  const auto from = static_cast<int64_t>(
      std::floor(static_cast<double>(held) * static_cast<double>(length) / World::kFrames));
  const auto goesOn = std::search(capture.got.begin() + 2 * static_cast<ptrdiff_t>(first), capture.got.end(),
                                  rendered.begin() + 2 * (from + 20000), rendered.begin() + 2 * (from + 20100));
  EXPECT_NE(goesOn, capture.got.end()) << "the stretch from the held moment on";
  EXPECT_GE(capture.play.MomentHeard(), held);
}

}  // namespace
