// The user's sound written as it goes: the same frames as the stretch held
// whole, however the writer asks for them and however far the ring wraps;
// lengths worked out exactly where single precision rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/fft_transform.h"
#include "engine/frames.h"
#include "engine/plan.h"
#include "engine/signal.h"
#include "engine/sink.h"
#include "engine/stream.h"
#include "engine/task.h"
#include "platform/system/system.h"

namespace {

// A seeded stretch of the user's sound by `factor` with the FFT engine,
// and the workers it runs on.
struct Settings {
  Settings(float factor, int32_t window) {
    value.kind = StretchKind::User;
    value.SetShape(factor, static_cast<float>(window));
    value.engine = TransformEngine::Fft;
    value.seed = 5;
    value.pauseMs = 0;
    if (!TTask::mutex) TTask::mutex = TMutex::Create();
    pool = TThreadPoolExecutor::newFixedThreadPool(4);
    SetStdoutQuiet(true);
    SetFftPlanning(FftPlanning::Estimated);
  }
  TStretchSettings value;
  std::shared_ptr<TThreadPoolExecutor> pool;
};

// Two channels with a tone each.
std::vector<FloatSignalRef> StereoSource(int32_t frames) {
  std::vector<FloatSignalRef> channels{std::make_shared<FloatSignal>(frames), std::make_shared<FloatSignal>(frames)};
  for (int32_t i = 0; i < frames; ++i) {
    channels[0]->Set(i, 0.5f * std::sin(0.031f * static_cast<float>(i)));
    channels[1]->Set(i, 0.3f * std::sin(0.113f * static_cast<float>(i)) + 0.1f * std::sin(0.007f * static_cast<float>(i)));
  }
  for (const FloatSignalRef& c : channels) c->Freeze();
  return channels;
}

// Every job of the whole output at once into signals of that length: the
// stretch as the window holds it. Interleaved.
std::vector<float> Held(const Settings& settings, const std::vector<FloatSignalRef>& inputs, int64_t length) {
  std::vector<FloatSignalRef> outputs;
  for (size_t c = 0; c < inputs.size(); ++c) outputs.push_back(std::make_shared<FloatSignal>(static_cast<int32_t>(length)));
  auto run = std::make_shared<TStretch>(inputs, settings.value, std::make_shared<THeldOutput>(outputs));
  const int32_t jobs = QueueJobs(run, *settings.pool);
  while (run->jobsDone() < jobs) Delay(1);
  std::vector<float> frames(static_cast<size_t>(length) * inputs.size());
  for (int64_t i = 0; i < length; ++i) {
    for (size_t c = 0; c < inputs.size(); ++c) {
      frames[static_cast<size_t>(i) * inputs.size() + c] = outputs[c]->Get(static_cast<int32_t>(i));
    }
  }
  return frames;
}

// The same taken from a streamed stretch in pieces of `piece` frames.
std::vector<float> Streamed(const Settings& settings, const std::vector<FloatSignalRef>& inputs, int64_t length,
                            int64_t piece) {
  TStreamedStretch stretch(inputs, settings.value, settings.pool);
  EXPECT_EQ(stretch.length(), length);
  std::vector<float> frames(static_cast<size_t>(length) * inputs.size());
  for (int64_t first = 0; first < length; first += piece) {
    const int64_t n = std::min(piece, length - first);
    stretch.Take(first, std::span<float>(frames.data() + static_cast<size_t>(first) * inputs.size(),
                                         static_cast<size_t>(n) * inputs.size()));
  }
  EXPECT_EQ(stretch.jobsEnded(), stretch.jobs());
  return frames;
}

// 40000 frames stretched 30 times: 1.2 million frames, past the ring's
// length, so every place in it is used, taken and used again. Seeded, the
// two ways add the same frames in the same order.
TEST(StreamedStretch, SameFramesAsTheStretchHeldWholeInAnyPieces) {
  Settings settings(30.0f, 4096);
  const std::vector<FloatSignalRef> inputs = StereoSource(40000);
  const int64_t length = UserStretchedLength(40000, settings.value.factor);
  ASSERT_EQ(length, 1200001);
  const std::vector<float> held = Held(settings, inputs, length);
  double energy = 0.0;
  for (size_t i = held.size() - 2 * 44100; i < held.size(); ++i) energy += static_cast<double>(held[i]) * held[i];
  EXPECT_GT(energy, 1.0) << "no sound in the last second";
  for (const int64_t piece : {int64_t{65536}, int64_t{1000}, int64_t{300000}, length}) {
    EXPECT_TRUE(Streamed(settings, inputs, length, piece) == held) << "in pieces of " << piece;
  }
}

// A stretch dropped halfway (its writer failed) abandons its jobs, and the
// next one on the same workers is whole and the same as if alone.
TEST(StreamedStretch, DroppedHalfwayThenTheNextIsWhole) {
  Settings settings(30.0f, 4096);
  const std::vector<FloatSignalRef> inputs = StereoSource(40000);
  const int64_t length = UserStretchedLength(40000, settings.value.factor);
  const std::vector<float> whole = Streamed(settings, inputs, length, 65536);
  {
    TStreamedStretch stretch(inputs, settings.value, settings.pool);
    std::vector<float> piece(2 * 70000);
    stretch.Take(0, piece);
    EXPECT_GT(stretch.jobsEnded(), 0);
    EXPECT_LT(stretch.jobsEnded(), stretch.jobs());
  }
  EXPECT_TRUE(Streamed(settings, inputs, length, 65536) == whole);
}

// A seeded stretch of the user's sound adds each frame as soon as its job
// is done, in whatever order the workers finish: the same bits as one
// worker adding in job order, for the exact and the FFT engine, and for a
// source loud enough that the transforms overflow and frames hold
// infinities and not-a-numbers.
TEST(StreamedStretch, SeededAddsInAnyOrderGiveTheSameBits) {
  const auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
  };
  for (const bool loud : {false, true}) {
    for (const TransformEngine engine : {TransformEngine::Exact, TransformEngine::Fft}) {
      Settings settings(4.0f, 256);
      settings.value.engine = engine;
      const std::vector<FloatSignalRef> inputs = StereoSource(6000);
      std::vector<FloatSignalRef> source = inputs;
      if (loud) {
        for (FloatSignalRef& c : source) {
          auto louder = std::make_shared<FloatSignal>(c->size());
          for (int32_t i = 0; i < c->size(); ++i) louder->Set(i, c->Get(i) * 3e38f);
          louder->Freeze();
          c = louder;
        }
      }
      const int64_t length = UserStretchedLength(6000, settings.value.factor);
      settings.pool = TThreadPoolExecutor::newFixedThreadPool(1);
      const std::vector<uint32_t> inOrder = bits(Held(settings, source, length));
      if (loud) {
        const size_t nans = static_cast<size_t>(std::count_if(
            inOrder.begin(), inOrder.end(), [](uint32_t b) { return (b & 0x7fffffffu) > 0x7f800000u; }));
        ASSERT_GT(nans, 0u) << "the loud source should overflow the transforms";
      }
      settings.pool = TThreadPoolExecutor::newFixedThreadPool(4);
      for (const int pause : {0, 1}) {
        settings.value.pauseMs = pause;
        EXPECT_TRUE(bits(Held(settings, source, length)) == inOrder) << "held, pause " << pause;
        EXPECT_TRUE(bits(Streamed(settings, source, length, 5000)) == inOrder) << "streamed, pause " << pause;
      }
    }
  }
}

// A stretch streamed from a later frame, its jobs in the pool's first lane,
// gives the frames from there on that the stretch taken from 0 gives: the
// first job's lead-in is made and dropped, so its place in the ring is
// clean when the ring comes round. Starts on a job's boundary, between two,
// at the very start and near the end; taken whole and in pieces, and without
// waiting until the frames are ready.
TEST(StreamedStretch, FromALaterFrameTheSameFramesAsFromTheStart) {
  Settings settings(30.0f, 4096);
  const std::vector<FloatSignalRef> inputs = StereoSource(40000);
  const int64_t length = UserStretchedLength(40000, settings.value.factor);
  // One band, and three (windows 4096, 2048 and 1024, whose jobs are
  // numbered together: the first job a later frame needs is another).
  for (const int32_t bands : {1, 3}) {
    settings.value.bands = bands;
    const std::vector<float> held = Held(settings, inputs, length);
    for (const int64_t from : {int64_t{0}, int64_t{2048}, int64_t{700001}, int64_t{1}, length - 5000}) {
      for (const bool wait : {true, false}) {
        TStreamedStretch stretch(SignalFrames(inputs), settings.value, settings.pool, TStreamStart{from, true});
        std::vector<float> frames;
        for (int64_t first = from; first < length;) {
          const int64_t n = std::min<int64_t>(wait ? 70000 : 512, length - first);
          std::vector<float> piece(static_cast<size_t>(n) * 2);
          if (wait) {
            stretch.Take(first, piece);
          } else {
            while (!stretch.TryTake(first, piece)) Delay(1);
          }
          frames.insert(frames.end(), piece.begin(), piece.end());
          first += n;
        }
        const std::vector<float> expected(held.begin() + from * 2, held.end());
        EXPECT_TRUE(frames == expected) << bands << " bands, from " << from << (wait ? ", waiting" : ", not waiting");
      }
    }
  }
}

TEST(UserStretchedLength, ExactWhereSinglePrecisionRounds) {
  struct Case {
    int64_t frames;
    float factor;
    int64_t length;
  };
  for (const Case c : {Case{0, 4.0f, 1}, Case{1, 4.0f, 5}, Case{44100, 4.0f, 176401},
                       // 882 million: the single-precision sum drops the 1.
                       Case{882000, 1000.0f, 882000001},
                       // Past 32 bits: the longest source at the largest factor.
                       Case{int64_t{1} << 27, 1000.0f, int64_t{134217728000} + 1},
                       // A factor with a fraction is taken as the float it is.
                       Case{3, 1.1f, 4}, Case{1000, 2.5f, 2501}}) {
    EXPECT_EQ(UserStretchedLength(c.frames, c.factor), c.length) << c.frames << " x " << c.factor;
  }
}

}  // namespace
