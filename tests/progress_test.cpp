// The progress bar's line: never wider than the terminal, the most that fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/progress.h"

namespace {

TEST(ProgressLine, FitsEveryWidthAndKeepsWhatMatters) {
  const std::string longName = "3/12 a rather long name of a recording, take 7.flac";
  for (const std::string& label : {std::string("song.flac"), longName}) {
    for (TProgressPhase phase : {TProgressPhase::Reading, TProgressPhase::Stretching, TProgressPhase::Writing}) {
      for (int columns = 1; columns <= 240; ++columns) {
        const std::string line = ProgressLine(label, phase, 40, 100, 65000, columns);
        ASSERT_LT(line.size(), static_cast<size_t>(columns > 1 ? columns : 2)) << columns << ": " << line;
        if (columns >= 40 && phase == TProgressPhase::Stretching) {
          EXPECT_NE(line.find("40%"), std::string::npos) << columns << ": " << line;
          EXPECT_NE(line.find('['), std::string::npos) << columns << ": " << line;
        }
        if (columns >= 30 && phase == TProgressPhase::Reading) {
          EXPECT_NE(line.find("reading"), std::string::npos) << columns << ": " << line;
        }
      }
    }
  }
}

TEST(ProgressLine, WideAndNarrow) {
  struct Case {
    int columns;
    TProgressPhase phase;
    std::string expected;
  };
  const Case cases[] = {
      {200, TProgressPhase::Stretching,
       "2/5 song.flac [################........................]  40%  1:05 elapsed, 1:37 left"},
      {40, TProgressPhase::Stretching, "2/5 song.flac [###.....]  40% 1:37 left"},
      {30, TProgressPhase::Stretching, "2/5 song.flac [###.....]  40%"},
      {12, TProgressPhase::Stretching, "...lac  40%"},
      {0, TProgressPhase::Reading, "2/5 song.flac reading  1:05 elapsed"},
      {16, TProgressPhase::Writing, "...flac writing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressLine("2/5 song.flac", c.phase, 40, 100, 65000, c.columns), c.expected) << c.columns;
  }
}

// Render mode writes as it stretches: the bytes so far follow the
// percentage, and the line still fits every width.
TEST(ProgressLine, BytesWrittenFollowThePercentage) {
  EXPECT_EQ(ProgressLine("song.flac", TProgressPhase::Stretching, 40, 100, 65000, 80, 12345678),
            "song.flac [############..................]  40%  12 MB  1:05 elapsed, 1:37 left");
  EXPECT_EQ(ProgressLine("song.flac", TProgressPhase::Stretching, 40, 100, 65000, 40, 3456789012),
            "song.flac [#####.........]  40%  3.5 GB");
  for (int columns = 1; columns <= 120; ++columns) {
    const std::string line = ProgressLine("2/5 song.flac", TProgressPhase::Stretching, 40, 100, 65000, columns,
                                          int64_t{882000000} * 2);
    ASSERT_LT(line.size(), static_cast<size_t>(columns > 1 ? columns : 2)) << columns << ": " << line;
  }
}

// The time left the bar is given: "--:--" for none, else its own.
TEST(ProgressLine, TimeLeftAsGiven) {
  EXPECT_EQ(ProgressLine("song.flac", TProgressPhase::Stretching, 1, 100, 5000, 80, -1, kNoTimeLeft),
            "song.flac [....................................]   1%  0:05 elapsed, --:-- left");
  EXPECT_EQ(ProgressLine("song.flac", TProgressPhase::Stretching, 40, 100, 65000, 80, -1, 7400),
            "song.flac [##############.......................]  40%  1:05 elapsed, 0:07 left");
}

// Jobs as a stretch ends them after its source is read: steadily, in bursts
// of four (one per worker), or after a first job that takes long (a plan
// made). No estimate until it rests on three seconds of jobs or a quarter of
// them, then always within a factor of two of the truth (a second either way).
TEST(TimeLeft, NoneUntilItRestsThenWithinAFactorOfTwo) {
  struct Case {
    const char* name;
    int32_t readMs;      // before the first job can end
    int32_t firstMs;     // the first job's own time
    int32_t every;       // then a burst of `burst` jobs every this many ms
    int32_t burst;
    int32_t total;
  };
  const Case cases[] = {
      {"steady after a long read", 4000, 50, 50, 1, 200},
      {"bursts of four", 1000, 600, 600, 4, 80},
      {"a slow first job", 300, 2000, 50, 1, 300},
      {"a short stretch", 3000, 100, 100, 2, 20},
  };
  for (const Case& c : cases) {
    const auto doneAt = [&c](int32_t ms) {
      if (ms < c.readMs + c.firstMs) return 0;
      return std::min(c.total, 1 + (ms - c.readMs - c.firstMs) / c.every * c.burst);
    };
    int32_t endMs = c.readMs + c.firstMs;
    while (doneAt(endMs) < c.total) ++endMs;
    TTimeLeft left;
    int32_t firstEnded = -1;
    bool shown = false;
    for (int32_t now = 0; now <= endMs + 200; now += 100) {
      const int32_t done = doneAt(now);
      if (done > 0 && firstEnded < 0) firstEnded = now;
      const int32_t estimate = left.Update(done, c.total, now);
      if (done >= c.total) {
        EXPECT_EQ(estimate, 0) << c.name;
        continue;
      }
      if (estimate == kNoTimeLeft) {
        EXPECT_FALSE(shown) << c.name << ": the estimate went away at " << now << " ms";
        continue;
      }
      shown = true;
      const int32_t rested = now - firstEnded;
      EXPECT_TRUE(rested >= TTimeLeft::kRestMs || (done - doneAt(firstEnded)) * 4 >= c.total - doneAt(firstEnded))
          << c.name << ": an estimate after " << rested << " ms and " << done << " jobs";
      const int32_t truth = endMs - now;
      EXPECT_GE(estimate, truth / 2 - 1000) << c.name << " at " << now << " ms";
      EXPECT_LE(estimate, truth * 2 + 1000) << c.name << " at " << now << " ms";
    }
    EXPECT_TRUE(shown || endMs - firstEnded < TTimeLeft::kRestMs) << c.name;
  }
}

}  // namespace
