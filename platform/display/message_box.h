// The message box the program draws in its own window when the system's
// native one cannot be shown (an X server without core fonts, for one).
// Drawing only: the modal loop that shows it lives with the window.
#pragma once

#include <string>
#include <vector>

#include "platform/display/graphics.h"

struct MessageBoxLayout {
  // The whole box, caption bar included, in frame pixels.
  int left = 0, top = 0, width = 0, height = 0;
  int captionHeight = 0;
  // The warning sign's square and the first text line's top-left.
  int iconLeft = 0, iconTop = 0;
  int textLeft = 0, textTop = 0;
  // The OK button.
  int okLeft = 0, okTop = 0, okWidth = 0, okHeight = 0;
  // The text broken into lines that fit the box (drawable characters only).
  std::vector<std::string> lines;
  std::string caption;

  bool InsideOk(int x, int y) const {
    return x >= okLeft && x < okLeft + okWidth && y >= okTop && y < okTop + okHeight;
  }
};

// Colours of the box, for drawing and for tests that look at it.
constexpr uint32_t kBoxFace = Rgb(212, 208, 200);
constexpr uint32_t kBoxCaption = Rgb(10, 36, 106);
constexpr uint32_t kBoxCaptionText = Rgb(255, 255, 255);
constexpr uint32_t kBoxText = Rgb(0, 0, 0);
constexpr uint32_t kBoxLight = Rgb(255, 255, 255);
constexpr uint32_t kBoxShadow = Rgb(128, 128, 128);
constexpr uint32_t kBoxDark = Rgb(0, 0, 0);
constexpr uint32_t kWarningFill = Rgb(255, 204, 0);

// Centres the box in the frame and breaks the text into lines (at blanks
// where it can, at the box's edge where a word is too long, and at every
// line feed). Characters the font lacks are dropped, as in DrawText.
MessageBoxLayout LayOutMessageBox(const std::string& caption, const std::string& text);

// Draws the box over whatever the frame holds. okPressed draws the button
// pushed in, while the mouse holds it.
void DrawMessageBox(Framebuffer& frame, const MessageBoxLayout& box, bool okPressed);

// The text for the system's own message box, which does not wrap: broken
// into lines of at most `width` bytes (at blanks where it can, never inside
// a UTF-8 character, at every line feed), and at most `maxLines` of them, the
// last ending in "..." when text was left out. Every other byte is kept.
std::string WrapMessageText(const std::string& text, size_t width = 88, size_t maxLines = 30);
