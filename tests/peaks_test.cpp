// Peak tables: what the window draws of a sound too long to hold. Each
// range's least and greatest value as the frames themselves give them, for a
// table filled at once, by a stretch's jobs in any order, and by a pass
// over a source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "engine/fft_transform.h"
#include "engine/frames.h"
#include "engine/peaks.h"
#include "engine/plan.h"
#include "engine/signal.h"
#include "engine/sink.h"
#include "engine/task.h"
#include "platform/system/system.h"

namespace {

std::pair<float, float> Brute(const std::vector<float>& values, int64_t first, int64_t end) {
  const auto a = values.begin() + first, b = values.begin() + end;
  return {*std::min_element(a, b), *std::max_element(a, b)};
}

// Every range of whole buckets, at several widths, against the frames.
void ExpectRanges(const TPeakTable& table, const std::vector<float>& values) {
  const int64_t size = table.bucket();
  const auto length = static_cast<int64_t>(values.size());
  for (const int64_t buckets : {int64_t{1}, int64_t{3}, int64_t{17}, int64_t{70}, int64_t{1000}}) {
    for (int64_t first = 0; first < length; first += size * std::max<int64_t>(1, buckets / 2)) {
      const int64_t end = std::min(length, first + buckets * size);
      const auto expected = Brute(values, first, end);
      const auto got = table.Range(first, end);
      ASSERT_EQ(got.first, expected.first) << first << " .. " << end;
      ASSERT_EQ(got.second, expected.second) << first << " .. " << end;
    }
  }
}

std::vector<float> Tones(int64_t length) {
  std::vector<float> values(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i);
    values[static_cast<size_t>(i)] = static_cast<float>(0.6 * std::sin(0.0021 * t) * std::sin(0.37 * t) + 0.1);
  }
  return values;
}

TEST(PeakTable, ranges_of_a_table_put_in_pieces) {
  // A length that is no multiple of the bucket: the last bucket is short.
  const std::vector<float> values = Tones(200000 + 37);
  TPeakTable table(static_cast<int64_t>(values.size()));
  EXPECT_EQ(table.bucket(), 64);
  // Nothing put reads as silence.
  EXPECT_EQ(table.Range(0, 5000), (std::pair<float, float>{0.0f, 0.0f}));
  // Out of order, in pieces of whole buckets.
  const int64_t piece = 64 * 50;
  std::vector<int64_t> starts;
  for (int64_t first = 0; first < static_cast<int64_t>(values.size()); first += piece) starts.push_back(first);
  std::reverse(starts.begin(), starts.end());
  for (const int64_t first : starts) table.Put(first, values.data() + first, piece);
  ExpectRanges(table, values);
}

TEST(PeakTable, a_long_sound_has_at_most_a_million_buckets_and_nan_is_left_out) {
  TPeakTable table(int64_t{1} << 40);
  EXPECT_EQ(table.bucket(), int64_t{1} << 20);
  std::vector<float> values(1 << 20, 0.25f);
  values[5] = NAN;
  values[6] = -0.5f;
  table.Put(int64_t{3} << 20, values.data(), 1 << 20);
  EXPECT_EQ(table.Range(int64_t{3} << 20, int64_t{4} << 20), (std::pair<float, float>{-0.5f, 0.25f}));
  EXPECT_EQ(table.Range(0, int64_t{1} << 40), (std::pair<float, float>{-0.5f, 0.25f}));
}

// A seeded stretch of two channels into a held output and into a peak
// output: the peaks are those of the held mean, to the bit.
TEST(PeakOutput, peaks_are_those_of_the_held_stretch) {
  if (!TTask::mutex) TTask::mutex = TMutex::Create();
  SetStdoutQuiet(true);
  SetFftPlanning(FftPlanning::Estimated);
  const auto pool = TThreadPoolExecutor::newFixedThreadPool(4);
  // One band, and three (windows 1024, 512 and 256, each adding its own
  // window's frames to a tile).
  for (const int32_t bands : {1, 3}) {
    SCOPED_TRACE(bands);
    TStretchSettings settings;
    settings.kind = StretchKind::User;
    settings.SetShape(7.5f, 1024.0f);
    settings.engine = TransformEngine::Fft;
    settings.seed = 3;
    settings.pauseMs = 0;
    settings.bands = bands;
    const int32_t frames = 30011;
    const std::vector<float> a = Tones(frames);
    std::vector<FloatSignalRef> inputs{std::make_shared<FloatSignal>(frames), std::make_shared<FloatSignal>(frames)};
    for (int32_t i = 0; i < frames; ++i) {
      inputs[0]->Set(i, a[static_cast<size_t>(i)]);
      inputs[1]->Set(i, 0.3f * std::sin(0.05f * static_cast<float>(i)));
    }
    const int64_t length = StretchedLengthFor(settings, frames);
    std::vector<FloatSignalRef> outputs{std::make_shared<FloatSignal>(static_cast<int32_t>(length)),
                                        std::make_shared<FloatSignal>(static_cast<int32_t>(length))};
    auto mean = std::make_shared<FloatSignal>(static_cast<int32_t>(length));
    auto held = std::make_shared<TStretch>(inputs, settings, std::make_shared<THeldOutput>(outputs, mean));
    const int32_t jobs = QueueJobs(held, *pool);
    while (held->jobsDone() < jobs) Delay(1);

    const TStretchPlan plan(settings, frames, length);
    auto sink = std::make_shared<TPeakOutput>(2, plan);
    auto run = std::make_shared<TStretch>(inputs, settings, sink);
    ASSERT_EQ(QueueJobs(run, *pool), jobs);
    while (run->jobsDone() < jobs) Delay(1);
    EXPECT_EQ(sink->framesDone(), length);

    std::vector<float> shown(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i) shown[static_cast<size_t>(i)] = mean->Get(static_cast<int32_t>(i));
    ExpectRanges(sink->peaks(), shown);
  }
}

// A pass over a source: the channels' mean, every frame.
TEST(PeakPass, reads_the_whole_source) {
  const int32_t frames = 150001;
  const std::vector<float> a = Tones(frames);
  std::vector<FloatSignalRef> inputs{std::make_shared<FloatSignal>(frames), std::make_shared<FloatSignal>(frames)};
  std::vector<float> mean(static_cast<size_t>(frames));
  for (int32_t i = 0; i < frames; ++i) {
    const float b = -0.5f * a[static_cast<size_t>(i)];
    inputs[0]->Set(i, a[static_cast<size_t>(i)]);
    inputs[1]->Set(i, b);
    mean[static_cast<size_t>(i)] = (a[static_cast<size_t>(i)] + b) * 0.5f;
  }
  TPeakPass pass(SignalFrames(inputs));
  for (int k = 0; k < 5000 && !pass.done(); ++k) Delay(1);
  ASSERT_TRUE(pass.done());
  ExpectRanges(pass.peaks(), mean);
}

}  // namespace
