/*
 * Composes a message box out of filled rectangles and font glyphs, and separately wraps text for
 * the system's own box. Layout comes first: it breaks the text into lines, sizes the box around
 * them and stores every position, and drawing then only reads that result, so one layout can serve
 * many redraws and the hit test on the button. Drawing paints from back to front, later fills
 * covering earlier ones. Layout and drawing share one test for drawable characters, which keeps
 * measured widths equal to drawn ones. Nothing is remembered between calls.
 */
#include "platform/display/message_box.h"

#include <algorithm>
#include <cstddef>

#include "platform/display/font.h"

namespace {

constexpr int kMaxLineChars = 88;  // 704 pixels of text at most
constexpr int kMinWidth = 260;
constexpr int kCaptionHeight = 24;
constexpr int kMargin = 16;
constexpr int kIconSize = 32;
constexpr int kLineHeight = 18;
constexpr int kOkWidth = 88;
constexpr int kOkHeight = 26;

bool Drawable(char ch) {
  // Where char is signed, bytes above 127 would be negative without the cast. Each byte is tested
  // by itself, so UTF-8 sequences are not decoded.
  const int code = static_cast<unsigned char>(ch);
  return code >= kFontFirstCode && code <= kFontLastCode;
}

// Words go onto a line while they fit; a word longer than a line is cut.
std::vector<std::string> BreakLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string paragraph;
  auto flushParagraph = [&lines](const std::string& words) {
    std::string line;
    size_t at = 0;
    while (at < words.size()) {
      const size_t blank = words.find(' ', at);
      std::string word = words.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
      // Stepping past one blank at a time yields an empty word between two blanks, which the loop
      // below skips: runs of blanks shrink to one.
      at = blank == std::string::npos ? words.size() : blank + 1;
      while (!word.empty()) {
        const size_t room = line.empty() ? kMaxLineChars : kMaxLineChars - line.size() - 1;
        if (word.size() <= room) {
          line += (line.empty() ? "" : " ") + word;
          word.clear();
        } else if (line.empty()) {
          // A 200-character word gives two lines of 88; the remaining 24 characters start a line
          // that later words may join.
          lines.push_back(word.substr(0, kMaxLineChars));
          word.erase(0, kMaxLineChars);
        } else {
          // The word is kept and tried again on the empty line.
          lines.push_back(line);
          line.clear();
        }
      }
    }
    // Pushed even when empty, so blank lines survive and an empty text still gives one line.
    lines.push_back(line);
  };
  for (const char ch : text) {
    if (ch == '\n') {
      flushParagraph(paragraph);
      paragraph.clear();
    } else if (Drawable(ch)) {
      paragraph += ch;
    }
  }
  flushParagraph(paragraph);
  return lines;
}

void Fill(Framebuffer& frame, int left, int top, int width, int height, uint32_t colour) {
  const int x0 = std::max(left, 0), x1 = std::min(left + width, kFrameWidth);
  const int y0 = std::max(top, 0), y1 = std::min(top + height, kFrameHeight);
  for (int y = y0; y < y1; ++y) {
    std::fill(frame.pixels + static_cast<ptrdiff_t>(y) * kFrameWidth + x0,
              frame.pixels + static_cast<ptrdiff_t>(y) * kFrameWidth + x1, colour);
  }
}

void Text(Framebuffer& frame, const std::string& text, int left, int top, uint32_t colour) {
  int cell = left;
  for (const char ch : text) {
    // Takes no cell, so the text closes up over a dropped character.
    if (!Drawable(ch)) continue;
    const uint8_t* glyph = kFontGlyphs[static_cast<unsigned char>(ch) - kFontFirstCode];
    for (int row = 0; row < kFontGlyphHeight; ++row) {
      const int y = top + row;
      if (y < 0 || y >= kFrameHeight) continue;
      for (int column = 0; column < kFontGlyphWidth; ++column) {
        const int x = cell + column;
        if (x < 0 || x >= kFrameWidth) continue;
        // The highest bit is the leftmost pixel: column 3 tests 0x10. Clear bits leave the
        // background showing.
        if (glyph[row] & (0x80u >> column)) frame.pixels[y * kFrameWidth + x] = colour;
      }
    }
    cell += kFontGlyphWidth;
  }
}

// A raised (or, pushed in, sunken) bevel one pixel wide inside a black edge.
void Bevel(Framebuffer& frame, int left, int top, int width, int height, bool sunken) {
  Fill(frame, left, top, width, height, kBoxDark);
  Fill(frame, left + 1, top + 1, width - 2, height - 2, sunken ? kBoxShadow : kBoxLight);
  // Starts one pixel further in but ends at the same right and bottom edge, so the fill before it
  // survives only along the top and left. Across an 88-pixel button: black at 0 and 87, light at
  // 1, face from 2 to 85, shadow at 86.
  Fill(frame, left + 2, top + 2, width - 3, height - 3, sunken ? kBoxLight : kBoxShadow);
  Fill(frame, left + 2, top + 2, width - 4, height - 4, kBoxFace);
}

// A yellow triangle with a black edge and a black exclamation mark.
void WarningSign(Framebuffer& frame, int left, int top) {
  const int centre = left + kIconSize / 2;
  const int rows = kIconSize - 2;
  for (int row = 0; row < rows; ++row) {
    // Two rows share each width: row 0 is 2 pixels wide, all edge, and row 29 is 30.
    const int half = row / 2 + 1;
    const int y = top + 1 + row;
    const bool base = row == rows - 1;
    Fill(frame, centre - half, y, 2 * half, 1, base ? kBoxDark : kWarningFill);
    Fill(frame, centre - half, y, 1, 1, kBoxDark);
    Fill(frame, centre + half - 1, y, 1, 1, kBoxDark);
  }
  Text(frame, "!", centre - kFontGlyphWidth / 2, top + 12, kBoxDark);
}

}  // namespace

MessageBoxLayout LayOutMessageBox(const std::string& caption, const std::string& text) {
  MessageBoxLayout box;
  box.lines = BreakLines(text);
  for (const char ch : caption) {
    if (Drawable(ch) && box.caption.size() < kMaxLineChars) box.caption += ch;
  }
  size_t longest = 0;
  for (const std::string& line : box.lines) longest = std::max(longest, line.size());
  const int textWidth = static_cast<int>(longest) * kFontGlyphWidth;
  const int captionWidth = static_cast<int>(box.caption.size()) * kFontGlyphWidth;
  // A longest line of 320 pixels gives 16 + 32 + 16 + 320 + 16 = 400.
  box.width = std::max({kMinWidth, kMargin + kIconSize + kMargin + textWidth + kMargin, captionWidth + 2 * kMargin});
  const int textHeight = static_cast<int>(box.lines.size()) * kLineHeight;
  // One line of text gives 16 + 32 + 16 + 26 + 8 + 2 = 100, so the box is 124 high with its
  // caption bar.
  const int bodyHeight = kMargin + std::max(kIconSize, textHeight) + kMargin + kOkHeight + kMargin / 2 + 2;
  box.captionHeight = kCaptionHeight;
  box.height = std::min(kFrameHeight, kCaptionHeight + bodyHeight);
  box.left = (kFrameWidth - box.width) / 2;
  box.top = (kFrameHeight - box.height) / 2;
  box.iconLeft = box.left + kMargin;
  box.iconTop = box.top + kCaptionHeight + kMargin;
  box.textLeft = box.iconLeft + kIconSize + kMargin;
  // One short line sits level with the middle of the sign.
  box.textTop = box.iconTop + std::max(0, (kIconSize - textHeight) / 2);
  box.okWidth = kOkWidth;
  box.okHeight = kOkHeight;
  box.okLeft = box.left + (box.width - kOkWidth) / 2;
  // Measured up from the bottom edge, so the button stays inside the box when the height was
  // capped to the frame's.
  box.okTop = box.top + box.height - kMargin / 2 - 2 - kOkHeight;
  return box;
}

void DrawMessageBox(Framebuffer& frame, const MessageBoxLayout& box, bool okPressed) {
  Bevel(frame, box.left, box.top, box.width, box.height, false);
  Fill(frame, box.left + 3, box.top + 3, box.width - 6, box.captionHeight - 4, kBoxCaption);
  Text(frame, box.caption, box.left + 8, box.top + 3 + (box.captionHeight - 4 - kFontGlyphHeight) / 2,
       kBoxCaptionText);
  WarningSign(frame, box.iconLeft, box.iconTop);
  for (size_t i = 0; i < box.lines.size(); ++i) {
    const int top = box.textTop + static_cast<int>(i) * kLineHeight;
    // Text too tall for a capped box stops short of the button; later lines would sit lower still.
    if (top + kFontGlyphHeight > box.okTop - 4) break;
    Text(frame, box.lines[i], box.textLeft, top, kBoxText);
  }
  Bevel(frame, box.okLeft, box.okTop, box.okWidth, box.okHeight, okPressed);
  const int shift = okPressed ? 1 : 0;
  Text(frame, "OK", box.okLeft + (box.okWidth - 2 * kFontGlyphWidth) / 2 + shift,
       box.okTop + (box.okHeight - kFontGlyphHeight) / 2 + shift, kBoxText);
}

std::string WrapMessageText(const std::string& text, size_t width, size_t maxLines) {
  // Leaves room for the longest UTF-8 character, 4 bytes, and for the three dots.
  if (width < 4) width = 4;
  std::vector<std::string> lines;
  size_t at = 0;
  // A text that is empty or ends in a line feed still gets its last, empty line; size + 1 marks
  // the end.
  while (at <= text.size()) {
    const size_t feed = text.find('\n', at);
    std::string rest = text.substr(at, feed == std::string::npos ? std::string::npos : feed - at);
    at = feed == std::string::npos ? text.size() + 1 : feed + 1;
    do {
      if (rest.size() <= width) {
        lines.push_back(rest);
        break;
      }
      // The last blank that leaves the line within the width, else a cut at
      // the width that does not split a character.
      size_t cut = rest.rfind(' ', width);
      // The blank at the cut is dropped. It may sit exactly at the width: "hello world" at width 5
      // gives "hello" and "world".
      size_t skip = 1;
      if (cut == std::string::npos || cut == 0) {
        // A blank at position 0 would give an empty line, hence the hard cut. It backs up over
        // continuation bytes but stays at 1 or more, so each pass shortens the rest.
        cut = width;
        while (cut > 1 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
        skip = 0;
      }
      lines.push_back(rest.substr(0, cut));
      rest.erase(0, cut + skip);
    } while (!rest.empty());
  }
  // A maxLines of 0 means no limit.
  if (lines.size() > maxLines && maxLines > 0) {
    lines.resize(maxLines);
    std::string& last = lines.back();
    // At width 88 a last line of up to 85 bytes stays whole. The loop ends before the line is
    // empty on entry, as the width is at least 4.
    while (last.size() + 3 > width) {
      last.pop_back();
      while (!last.empty() && (static_cast<unsigned char>(last.back()) & 0xC0) == 0x80) last.pop_back();
      if (!last.empty() && (static_cast<unsigned char>(last.back()) & 0xC0) == 0xC0) last.pop_back();
    }
    last += "...";
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}
