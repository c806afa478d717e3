// The pieces of the window as a tool that need no window: the steps of the
// arrow keys, the bottom line's settings, file URIs from the desktop's
// chooser and where the frame sits in a resized window.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/progress.h"
#include "app/tool.h"
#include "platform/display/file_chooser.h"
#include "platform/display/graphics.h"

namespace {

// The expected steps keep three rules: a step lands strictly beyond the current factor in the
// key's direction, an end rung stays where it is, and a factor outside the ladder is never moved
// against the key. So 5000 stepped up stays 5000 instead of falling to 1000, and 0.5 stepped down
// stays 0.5.
TEST(ToolKeys, FactorStepsOnALadderThatReturnsTheWayItWent) {
  struct Case {
    float factor;
    // 1 steps up, -1 steps down.
    int direction;
    bool fine;
    float next;
  };
  for (const Case& c : {Case{4, 1, false, 8}, Case{4, -1, false, 2}, Case{1, -1, false, 1},
                        Case{512, 1, false, 1000}, Case{1000, 1, false, 1000}, Case{1000, -1, false, 512},
                        // Off the ladder: the next rung in the key's direction.
                        Case{3, 1, false, 4}, Case{3, -1, false, 2}, Case{2.5f, -1, false, 2},
                        Case{700, 1, false, 1000}, Case{0.5f, 1, false, 1}, Case{0.5f, -1, false, 0.5f},
                        Case{5000, -1, false, 1000}, Case{5000, 1, false, 5000},
                        // Shift: the finer ladder.
                        Case{1, 1, true, 1.5f}, Case{1.5f, 1, true, 2}, Case{2, 1, true, 3}, Case{8, 1, true, 12},
                        Case{512, 1, true, 768}, Case{768, 1, true, 1000}, Case{1000, -1, true, 768},
                        Case{12, -1, true, 8}, Case{10, -1, true, 8}, Case{10, 1, true, 12}}) {
    // Exact equality is fair here: the expected factors are whole numbers, 0.5 or 1.5, which a
    // float holds without rounding.
    EXPECT_EQ(NextFactor(c.factor, c.direction, c.fine), c.next)
        << c.factor << " direction " << c.direction << (c.fine ? " fine" : "");
  }
  // Up to the top and back down again lands on every rung it passed.
  for (const bool fine : {false, true}) {
    // Both climbs end only if every step makes progress; a step that stuck between 1 and 1000
    // would keep its loop running and the list growing.
    std::vector<float> up = {1}, down = {1000};
    while (up.back() < 1000) up.push_back(NextFactor(up.back(), 1, fine));
    while (down.back() > 1) down.push_back(NextFactor(down.back(), -1, fine));
    // The way down was gathered from 1000 to 1, so it is turned round to compare rung by rung with
    // the way up.
    std::reverse(down.begin(), down.end());
    EXPECT_EQ(up, down);
    // Doubling from 1 to 512 gives ten rungs and 1000 the eleventh; the fine ladder puts ten more
    // between them, 1.5 doubled up to 768.
    EXPECT_EQ(up.size(), fine ? 21u : 11u);
  }
}

TEST(ToolKeys, ProgressSaysHowFarAndHowLongIsLeft) {
  struct Case {
    int64_t done, total, elapsedMs;
    const char* text;
  };
  // The time left is the elapsed time scaled by the work remaining over the work done: 1 of 1000
  // after 20 s leaves 20 x 999 = 19980 s, or 5:33:00. With nothing done there is no rate to scale,
  // so only the percentage shows; a total of 0, or more done than the total, counts as finished.
  for (const Case& c : {Case{0, 100, 500, "0%"}, Case{50, 100, 10000, "50%, 0:10 left"},
                        Case{1, 4, 3000, "25%, 0:09 left"}, Case{1, 1000, 20000, "0%, 5:33:00 left"},
                        Case{100, 100, 9000, "100%"}, Case{7, 0, 10, "100%"}, Case{150, 100, 10, "100%"}}) {
    EXPECT_EQ(ProgressText(c.done, c.total, c.elapsedMs), c.text) << c.done << "/" << c.total;
  }
}

TEST(ToolKeys, WindowDoublesAndHalvesWithin256To65536) {
  struct Case {
    int window, direction, next;
  };
  for (const Case& c : {Case{4096, 1, 8192}, Case{4096, -1, 2048}, Case{256, -1, 256}, Case{512, -1, 256},
                        Case{65536, 1, 65536}, Case{32768, 1, 65536}}) {
    EXPECT_EQ(NextWindow(c.window, c.direction), c.next) << c.window << " direction " << c.direction;
  }
}

TEST(ToolKeys, SettingsLineNamesFileFactorWindowAndEngine) {
  EXPECT_EQ(SettingsLine("/home/me/music/song.flac", 8, 4096, true), "song.flac   x8   window 4096   FFT");
  EXPECT_EQ(SettingsLine("dhm.wav", 4, 256, false), "dhm.wav   x4   window 256   exact");
  EXPECT_EQ(SettingsLine("/a/b c.wav", 2.5f, 65536, false), "b c.wav   x2.5   window 65536   exact");
  // The bands in use follow, after the shaping.
  TStretchSettings settings;
  settings.kind = StretchKind::User;
  settings.SetShape(8.0f, 32768.0f);
  EXPECT_EQ(ShapingWords(settings), "");
  settings.bands = 6;
  settings.pitch = 12.0f;
  EXPECT_EQ(ShapingWords(settings), "   pitch +12   bands 6");
  // The same request for six bands shows as 2 at this window: the words give the bands in use,
  // which depend on the window too.
  settings.SetShape(8.0f, 512.0f);
  EXPECT_EQ(ShapingWords(settings), "   pitch +12   bands 2");
  // As typed: a float would print 3.14159.
  EXPECT_EQ(SettingsLine("a.wav", std::string("3.14159265"), 4096, true), "a.wav   x3.14159265   window 4096   FFT");
}

TEST(FileChooser, FileUrisBecomeLocalPaths) {
  struct Case {
    const char* uri;
    // Empty when the URI is refused, so a refusal can't be mistaken for a path.
    std::optional<std::string> path;
  };
  // Each escape becomes one byte, so %C3%A9 gives the two bytes of one UTF-8 character. Refused
  // are a host other than localhost, another scheme, an escape cut short or not hexadecimal, and
  // %00, since a zero byte would end the path early wherever it is read as a C string.
  for (const Case& c : {Case{"file:///home/me/song.wav", "/home/me/song.wav"},
                        Case{"file:///home/me/my%20song%21.wav", "/home/me/my song!.wav"},
                        Case{"file://localhost/tmp/a.flac", "/tmp/a.flac"},
                        Case{"file:///caf%C3%A9.wav", "/caf\xC3\xA9.wav"},
                        Case{"file://server/share/a.wav", std::nullopt},
                        Case{"https://example.org/a.wav", std::nullopt},
                        Case{"file:///broken%2", std::nullopt},
                        Case{"file:///bad%zzescape", std::nullopt},
                        Case{"file:///nul%00byte", std::nullopt},
                        Case{"", std::nullopt}}) {
    EXPECT_EQ(PathFromFileUri(c.uri), c.path) << c.uri;
  }
}

TEST(WindowScaling, FrameFillsTheLargestCentredRectangleOfItsShape) {
  struct Case {
    int width, height;
    FrameBox box;
  };
  // The shape is 4:3. At 1920x1080 the height limits: 1080 x 4 / 3 = 1440 wide, with (1920 - 1440)
  // / 2 = 240 on the left. At 1000x1000 the width limits: 750 high, 125 above. Fractions are
  // dropped, so 801 wide still starts at 0, and a 1x1 window gives a height of 0, which users of
  // the box must expect.
  for (const Case& c : {Case{800, 600, {0, 0, 800, 600}}, Case{1200, 900, {0, 0, 1200, 900}},
                        Case{1920, 1080, {240, 0, 1440, 1080}}, Case{1000, 1000, {0, 125, 1000, 750}},
                        Case{400, 300, {0, 0, 400, 300}}, Case{801, 600, {0, 0, 800, 600}},
                        Case{1, 1, {0, 0, 1, 0}}}) {
    const FrameBox box = FitFrame(c.width, c.height);
    EXPECT_EQ(box.x, c.box.x) << c.width << "x" << c.height;
    EXPECT_EQ(box.y, c.box.y) << c.width << "x" << c.height;
    EXPECT_EQ(box.w, c.box.w) << c.width << "x" << c.height;
    EXPECT_EQ(box.h, c.box.h) << c.width << "x" << c.height;
  }
}

}  // namespace
