// The message box the program draws in its own window when the system's box
// cannot be shown: its pixels, and the modal loop under the dummy driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/graphics.h"
#include "platform/display/message_box.h"
#include "platform/system/system.h"
#include "platform/display/window_internal.h"

namespace {

constexpr uint32_t kBackground = Rgb(1, 2, 3);

std::unique_ptr<Framebuffer> FilledFrame(uint32_t colour) {
  auto frame = std::make_unique<Framebuffer>();
  std::fill(std::begin(frame->pixels), std::end(frame->pixels), colour);
  return frame;
}

int CountInRect(const Framebuffer& frame, int left, int top, int width, int height, uint32_t colour) {
  int n = 0;
  for (int y = top; y < top + height; ++y) {
    for (int x = left; x < left + width; ++x) n += frame.At(x, y) == colour ? 1 : 0;
  }
  return n;
}

// The same text drawn by DrawText, to compare glyphs cell for cell.
std::unique_ptr<Framebuffer> TextAlone(const std::string& text, int left, int top) {
  std::unique_ptr<Framebuffer> saved = std::make_unique<Framebuffer>(BackBuffer());
  SetClearColor(0, 0, 0);
  ClearFrame();
  SetColor(255, 255, 255);
  DrawText(text, static_cast<float>(left), static_cast<float>(top));
  auto drawn = std::make_unique<Framebuffer>(BackBuffer());
  BackBuffer() = *saved;
  return drawn;
}

// Every pixel DrawText sets in the text's cells has `colour` in `frame`.
void ExpectTextAt(const Framebuffer& frame, const std::string& text, int left, int top, uint32_t colour) {
  const auto alone = TextAlone(text, left, top);
  int glyphPixels = 0;
  for (int y = top; y < top + 16; ++y) {
    for (int x = left; x < left + 8 * static_cast<int>(text.size()); ++x) {
      if (alone->At(x, y) == Rgb(255, 255, 255)) {
        ++glyphPixels;
        ASSERT_EQ(frame.At(x, y), colour) << text << " at " << x << "," << y;
      }
    }
  }
  EXPECT_GT(glyphPixels, 10 * static_cast<int>(text.size()) / 2) << text;
}

TEST(MessageBox, DrawsCaptionSignTextAndButtonOverTheFrame) {
  const MessageBoxLayout box = LayOutMessageBox("Timestretch audio in Quillon", "Cant load audio");
  auto frame = FilledFrame(kBackground);
  DrawMessageBox(*frame, box, false);

  // Centred, and nothing outside the box changes.
  EXPECT_EQ(box.left, (kFrameWidth - box.width) / 2);
  EXPECT_EQ(box.top, (kFrameHeight - box.height) / 2);
  const int outside = kFrameWidth * kFrameHeight - box.width * box.height;
  EXPECT_EQ(CountInRect(*frame, 0, 0, kFrameWidth, kFrameHeight, kBackground), outside);

  // Caption bar with the title in it, the text on the face, the OK label.
  EXPECT_GT(CountInRect(*frame, box.left, box.top, box.width, box.captionHeight, kBoxCaption), box.width * 10);
  ExpectTextAt(*frame, "Timestretch audio in Quillon", box.left + 8, box.top + 5, kBoxCaptionText);
  ASSERT_EQ(box.lines, std::vector<std::string>{"Cant load audio"});
  ExpectTextAt(*frame, "Cant load audio", box.textLeft, box.textTop, kBoxText);
  ExpectTextAt(*frame, "OK", box.okLeft + (box.okWidth - 16) / 2, box.okTop + (box.okHeight - 16) / 2, kBoxText);

  // A yellow warning sign left of the text, the button's raised edge.
  EXPECT_GT(CountInRect(*frame, box.iconLeft, box.iconTop, 32, 32, kWarningFill), 200);
  EXPECT_LT(box.iconLeft + 32, box.textLeft);
  EXPECT_EQ(frame->At(box.okLeft, box.okTop), kBoxDark);
  EXPECT_EQ(frame->At(box.okLeft + 1, box.okTop + 1), kBoxLight);
  EXPECT_EQ(frame->At(box.okLeft + box.okWidth - 2, box.okTop + box.okHeight - 2), kBoxShadow);
  // Held down, the edge turns sunken.
  DrawMessageBox(*frame, box, true);
  EXPECT_EQ(frame->At(box.okLeft + 1, box.okTop + 1), kBoxShadow);
  // The button lies inside the box, below the text.
  EXPECT_GT(box.okTop, box.textTop + 16);
  EXPECT_LE(box.okTop + box.okHeight, box.top + box.height);
}

TEST(MessageBox, BreaksLongTextAndDropsWhatTheFontLacks) {
  const std::string longWord(100, 'w');
  const MessageBoxLayout box =
      LayOutMessageBox("T\x01itle", "first line\nsecond \x7f\xc3\xa9line " + longWord + " tail");
  EXPECT_EQ(box.caption, "Title");
  ASSERT_EQ(box.lines.size(), 4u);
  EXPECT_EQ(box.lines[0], "first line");
  EXPECT_EQ(box.lines[1], "second \x7fline");
  EXPECT_EQ(box.lines[2], std::string(88, 'w'));
  EXPECT_EQ(box.lines[3], std::string(12, 'w') + " tail");
  EXPECT_LE(box.width, kFrameWidth);
  EXPECT_GE(box.left, 0);
  auto frame = FilledFrame(kBackground);
  DrawMessageBox(*frame, box, false);
  for (size_t i = 0; i < box.lines.size(); ++i) {
    ExpectTextAt(*frame, box.lines[i], box.textLeft, box.textTop + 18 * static_cast<int>(i), kBoxText);
  }
}

// The text for the system's box, which does not wrap by itself.
TEST(MessageBox, WrapsTextForTheSystemBox) {
  struct Case {
    std::string text;
    size_t width, maxLines;
    std::string wrapped;
  };
  const std::string e = "\xc3\xa9";  // two bytes, one character
  const Case cases[] = {
      {"short", 88, 30, "short"},
      {"Cant load audio: /a/b.wav: reason", 16, 30, "Cant load audio:\n/a/b.wav: reason"},
      {"line\nfeeds stay", 88, 30, "line\nfeeds stay"},
      {std::string(10, 'x'), 4, 30, "xxxx\nxxxx\nxx"},
      {"abc" + e + e, 4, 30, "abc\n" + e + e},
      {"one two three four", 5, 2, "one\ntw..."},
      {"", 88, 30, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapMessageText(c.text, c.width, c.maxLines), c.wrapped) << c.text;
  // A reason as long as a path may be: no line is longer than asked for.
  const std::string wrapped = WrapMessageText("Cant load audio: /" + std::string(4000, 'p') + ".wav: too long");
  size_t longest = 0, lines = 0;
  for (size_t at = 0; at <= wrapped.size(); ++lines) {
    const size_t feed = std::min(wrapped.find('\n', at), wrapped.size());
    longest = std::max(longest, feed - at);
    at = feed + 1;
  }
  EXPECT_LE(longest, 88u);
  EXPECT_EQ(lines, 30u);
}

TEST(MessageBox, EmptyTextStillHasItsButton) {
  const MessageBoxLayout box = LayOutMessageBox("", "");
  EXPECT_GE(box.width, 200);
  EXPECT_TRUE(box.InsideOk(box.okLeft, box.okTop));
  EXPECT_TRUE(box.InsideOk(box.okLeft + box.okWidth - 1, box.okTop + box.okHeight - 1));
  EXPECT_FALSE(box.InsideOk(box.okLeft - 1, box.okTop));
  EXPECT_FALSE(box.InsideOk(box.okLeft, box.okTop + box.okHeight));
}

// The modal loop under SDL's dummy driver: events queued before the call are
// what the user does while the box is up.
class ModalMessage : public testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    SetAppTitle("Timestretch audio in Quillon");
    OpenWindow(800, 600, 0, 10, 0, -1, -1);
    SetColor(0, 200, 0);
    FillRect(100, 100, 50, 50);
    SetColor(255, 255, 255);
    before_ = std::make_unique<Framebuffer>(BackBuffer());
  }
  void ExpectFrameRestored() {
    EXPECT_TRUE(std::equal(std::begin(before_->pixels), std::end(before_->pixels), std::begin(BackBuffer().pixels)));
  }
  std::unique_ptr<Framebuffer> before_;
};

TEST_F(ModalMessage, KeysThatDismissItAndNoOthers) {
  for (const int key : {13, 32, 27}) {
    // Ignored first: close and quit requests, another key, a repeat.
    PushTestEvent(TestEvent::CloseRequest);
    PushTestEvent(TestEvent::Quit);
    PushTestEvent(TestEvent::KeyDown, 49);
    PushTestEvent(TestEvent::KeyRepeat, key);
    PushTestEvent(TestEvent::KeyDown, key);
    EXPECT_EQ(ShowMessageInWindow("Cant load audio"), 5) << key;
    ExpectFrameRestored();
    // The keys pressed while the box was up are no hits for the program.
    EXPECT_EQ(KeyHit(49), 0);
    EXPECT_EQ(KeyHit(key), 0);
  }
}

// Files dropped while the box is up wait for it, in the order they came.
TEST_F(ModalMessage, DropsWhileItIsOpenAreKept) {
  PushTestDrop("/music/first.wav");
  PushTestDrop("/music/second.wav");
  PushTestEvent(TestEvent::KeyDown, 13);
  PushTestDrop("/music/third.wav");
  EXPECT_EQ(ShowMessageInWindow("Cant load audio"), 3);
  EXPECT_EQ(TakeDroppedFile(), std::optional<std::string>("/music/first.wav"));
  EXPECT_EQ(TakeDroppedFile(), std::optional<std::string>("/music/second.wav"));
  EXPECT_EQ(TakeDroppedFile(), std::optional<std::string>("/music/third.wav"));
  EXPECT_EQ(TakeDroppedFile(), std::nullopt);
}

TEST_F(ModalMessage, AClickOnOkDismissesItAndAClickElsewhereDoesNot) {
  const MessageBoxLayout box = LayOutMessageBox(AppTitle(), "Cant load audio");
  PushTestClick(box.left + 2, box.top + 2);
  PushTestClick(box.okLeft - 1, box.okTop);
  PushTestClick(box.okLeft + box.okWidth / 2, box.okTop + box.okHeight / 2);
  // Two clicks beside the button (two events each) change nothing.
  EXPECT_EQ(ShowMessageInWindow("Cant load audio"), 6);
  ExpectFrameRestored();
}

}  // namespace
