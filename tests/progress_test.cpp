// The progress bar's line: never wider than the terminal, the most that fits.
#include <gtest/gtest.h>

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

}  // namespace
