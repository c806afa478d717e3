// The pieces of the window as a tool that need no window: the steps of the
// arrow keys, the bottom line's settings, file URIs from the desktop's
// chooser and where the frame sits in a resized window.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/tool.h"
#include "platform/display/file_chooser.h"
#include "platform/display/graphics.h"

namespace {

TEST(ToolKeys, FactorDoublesAndHalvesWithinOneToAThousand) {
  struct Case {
    float factor;
    int direction;
    float next;
  };
  for (const Case& c : {Case{4, 1, 8}, Case{4, -1, 2}, Case{1, 1, 2}, Case{1, -1, 1}, Case{1.5f, -1, 1},
                        Case{768, 1, 1000}, Case{1000, 1, 1000}, Case{1000, -1, 500}, Case{3, 1, 6},
                        Case{2.5f, -1, 1.25f}}) {
    EXPECT_EQ(NextFactor(c.factor, c.direction), c.next) << c.factor << " direction " << c.direction;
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
}

TEST(FileChooser, FileUrisBecomeLocalPaths) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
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
