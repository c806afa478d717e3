// Names shown on a terminal: control characters and bytes that are not
// UTF-8 are escaped, everything else is kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/terminal.h"

namespace {

TEST(TerminalSafe, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"song.wav", "song.wav"},
      {"a\033[2Jb", "a\\033[2Jb"},                         // clears the screen
      {"t\033]0;title\007.wav", "t\\033]0;title\\a.wav"},  // sets the title
      {"line\nbreak\r\t", "line\\nbreak\\r\\t"},
      {std::string("nul\0x", 5), "nul\\000x"},
      {"del\x7f", "del\\177"},
      {"c1\xc2\x9b" "2J", "c1\\302\\2332J"},               // U+009B, a CSI of its own
      {"stray\x9b", "stray\\233"},                          // no UTF-8 at all
      {"cut\xe2\x82", "cut\\342\\202"},                     // a character cut short
      {"overlong\xc0\xaf", "overlong\\300\\257"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \xc2\xa0"},
      {"C:\\music\\a.wav", "C:\\music\\a.wav"},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.out) << c.out;
}

}  // namespace
