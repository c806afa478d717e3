/*
 * Judges what a run of the program left behind, its standard output, a screenshot and the captured
 * audio, against figures worked out from the length of the test sound. MakeSound builds a
 * repeatable sound, WavFile packs it as a file, and PlayedSource works out the 16-bit mono samples
 * the capture should hold. The job count from JobsFor ties the checks together: it gives the
 * expected lines, the drawn length and the played length. Findings are reported as GoogleTest
 * failures, with measured figures printed as notes. Text on the screen is compared pixel by pixel
 * with the font's own glyphs.
 */
#include "checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "fixtures/wav_bytes.h"
#include "platform/display/font.h"

namespace e2e {

namespace {

void Note(const std::string& text) { std::cout << "  " << text << std::endl; }

// Shows at most max values, so that a failure with thousands of positions stays readable: 1 to 6
// give [1, 2, 3, 4, 5, ...].
std::string Join(const std::vector<int64_t>& v, size_t max = 5) {
  std::ostringstream s;
  s << "[";
  for (size_t i = 0; i < v.size() && i < max; ++i) s << (i ? ", " : "") << v[i];
  if (v.size() > max) s << ", ...";
  s << "]";
  return s.str();
}

// Accepts an optional minus and then digits. The empty string and a lone minus fail, because
// nothing is left after the sign.
bool IsInteger(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Pixels are compared as 0xRRGGBB. White is the sound and the status line, magenta the labels,
// black the ground.
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kMagenta = 0xFF00FF;
constexpr uint32_t kBlack = 0x000000;

}  // namespace

// The frames beyond the first window, divided by the input hop and rounded up. A sound of exactly
// kWindow frames gives 0 jobs, one more frame gives 1, kWindow + kInHop frames still give 1, and
// one more gives 2.
int64_t JobsFor(int64_t frames) {
  if (frames <= kWindow) return 0;
  return (frames - kWindow + kInHop - 1) / kInHop;
}

// Covers the output to its end: its length in hops, rounded up, plus one job. With a hop of 2048,
// 1000 frames at factor 4 make 4001 samples, which is 2 hops and so 3 jobs.
int64_t ToolJobsFor(int64_t frames, int factor) {
  const int64_t outLen = factor * frames + 1;
  return (outLen + kOutHop - 1) / kOutHop + 1;
}

// The same arguments give the same bytes, since the noise starts from a fixed seed. Samples of the
// channels are interleaved, and bits other than 16 are written as 8-bit.
TestSound MakeSound(int64_t frames, int rate, int channels, int bits) {
  TestSound s;
  s.frames = frames;
  s.rate = rate;
  s.channels = channels;
  s.bits = bits;
  // Each row is a frequency in Hz and an amplitude. The amplitudes add up to 0.55 on the left and
  // 0.37 on the right, so the sum stays clear of clipping. The channels differ, so a program that
  // dropped one instead of mixing them would be caught.
  const double leftTones[3][2] = {{220.0, 0.30}, {331.0, 0.15}, {587.0, 0.10}};
  const double rightTones[2][2] = {{277.0, 0.25}, {415.0, 0.12}};
  uint64_t seed = 12345;
  s.data.reserve(static_cast<size_t>(frames * channels * (bits / 8)));
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (int c = 0; c < channels; ++c) {
      double v = 0.0;
      if (c == 0) {
        for (const auto& tone : leftTones) v += tone[1] * std::sin(2 * M_PI * tone[0] * t);
      } else {
        for (const auto& tone : rightTones) v += tone[1] * std::sin(2 * M_PI * tone[0] * t);
      }
      if (bits == 16) {
        // The generator moves on once for each sample of each channel, and its state is kept to 31
        // bits.
        seed = (seed * 1103515245u + 12345u) & 0x7FFFFFFFu;
        // The remainder is 0 to 400, so the noise is -200 to 200 steps.
        const int noise = static_cast<int>((seed >> 16) % 401) - 200;
        const int sample = std::clamp(static_cast<int>(v * 32767) + noise, -32768, 32767);
        // Low byte first, as WAV stores it: -2 becomes FE FF.
        s.data.push_back(static_cast<uint8_t>(sample & 0xFF));
        s.data.push_back(static_cast<uint8_t>((sample >> 8) & 0xFF));
      } else {
        // 8-bit WAV samples are unsigned with silence at 128, so v = 0.55 gives 128 + 70 = 198. No
        // noise is added here.
        s.data.push_back(static_cast<uint8_t>(std::clamp(128 + static_cast<int>(std::nearbyint(v * 127)), 0, 255)));
      }
    }
  }
  return s;
}

std::vector<uint8_t> WavFile(const TestSound& s) {
  WavSpec spec;
  spec.channels = static_cast<uint16_t>(s.channels);
  spec.rate = static_cast<uint32_t>(s.rate);
  spec.bits = static_cast<uint16_t>(s.bits);
  spec.data = s.data;
  return WavBytes(spec);
}

// Repeats the conversion that the program's playback is held to: widen to 16 bits, then take the
// mean of two channels. CheckAudio compares the capture with this, so a change in the program's
// conversion must be made here too.
std::vector<int16_t> PlayedSource(const TestSound& s) {
  std::vector<int> vals;
  vals.reserve(s.data.size());
  if (s.bits == 16) {
    for (size_t i = 0; i + 1 < s.data.size(); i += 2) {
      // Joined as unsigned first, then taken as signed: FE FF is 0xFFFE, which becomes -2.
      vals.push_back(static_cast<int16_t>(static_cast<uint16_t>(s.data[i] | s.data[i + 1] << 8)));
    }
  } else {
    // Spreads 0 to 255 over the full 16-bit range: 0 gives -32768 and 255 gives 32767. The 8-bit
    // silence 128 becomes 128, not 0.
    for (uint8_t b : s.data) vals.push_back(b * 257 - 32768);
  }
  std::vector<int16_t> out;
  out.reserve(static_cast<size_t>(s.frames));
  for (int64_t i = 0; i < s.frames; ++i) {
    if (s.channels == 2) {
      // The sum is made in int, where it cannot overflow. For -3 and 0 the division gives -1,
      // where a right shift would give -2.
      out.push_back(static_cast<int16_t>((vals[2 * i] + vals[2 * i + 1]) / 2));  // toward zero
    } else {
      out.push_back(static_cast<int16_t>(vals[i]));
    }
  }
  return out;
}

// The capture is read as bare 16-bit samples, low byte first, with no header skipped. An odd byte
// at the end is dropped by the halving.
std::vector<int16_t> ReadCapture(const std::filesystem::path& p) {
  const std::string bytes = ReadFile(p);
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The bytes pass through uint8_t because char may be signed: a low byte of FF would otherwise
    // widen to -1 and overwrite the high byte.
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                                        static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

// Multiplied in double and rounded to float once. In float, sample numbers above 2^24 would
// already be rounded before the multiplication.
float SampleX(int64_t i, float step) { return static_cast<float>(static_cast<double>(i) * static_cast<double>(step)); }

// Tells the state from counts of white pixels in the status rows without reading the letters. A
// picture of the wrong size, or a line that fits neither text, is "none".
std::string StatusOf(const Shot& shot) {
  if (shot.w != kWidth || shot.h != kHeight) return "none";
  auto white = [&](int x0, int x1) {
    int n = 0;
    for (int y = 10; y < 26; ++y) {
      for (int x = x0; x < x1; ++x) n += shot.at(x, y) == kWhite;
    }
    return n;
  };
  // Each character is a cell 8 pixels wide, starting at x 10. The idle text must be longer than
  // the busy one, since the cells past the busy text are what tells them apart.
  const int busyEnd = 10 + 8 * static_cast<int>(std::strlen(kBusyText));
  const int head = white(10, busyEnd);
  const int tail = white(busyEnd, 10 + 8 * static_cast<int>(std::strlen(kIdleText)));
  // A tail of 1 to 200 white pixels is neither state: too little for the instructions, too much
  // for the busy text.
  if (tail > 200) return "idle";
  if (head > 60 && tail == 0) return "busy";
  return "none";
}

// ------------------------------------------------------------------ standard output

void CheckStdout(const std::string& data, int64_t frames, bool partial) {
  // A full run names each job k once, reading at kInHop * k and writing at kOutHop * k, besides
  // one line for its making. With partial set the program was ended while busy, so some jobs may
  // lack a start line.
  const int64_t jobs = JobsFor(frames);
  Note(std::to_string(data.size()) + " bytes of standard output; " + std::to_string(frames) + " frames -> " +
       std::to_string(jobs) + " jobs");
  // Empty output passes this check; whether it is right is left to the line counts below.
  const bool crlfEnd = data.size() >= 2 && data.compare(data.size() - 2, 2, "\r\n") == 0;
  if (!data.empty() && !crlfEnd) ADD_FAILURE() << "standard output does not end with CR LF";
  // The last CR LF is cut off first, or the split would yield an empty extra line that counts as
  // unexpected.
  const std::string body = crlfEnd ? data.substr(0, data.size() - 2) : data;
  std::vector<std::string> lines;
  if (!body.empty()) {
    size_t from = 0;
    for (;;) {
      const size_t at = body.find("\r\n", from);
      lines.push_back(body.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 2;
    }
  }
  int64_t created = 0;
  std::vector<std::pair<int64_t, int64_t>> started;
  int64_t bare = 0, unexpected = 0;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& ln = lines[n];
    if (ln.find_first_of("\r\n") != std::string::npos) {
      // The first such line is shown in full and the others are merely counted, with the total
      // given after the loop.
      if (bare++ == 0) ADD_FAILURE() << "line " << n + 1 << " holds a bare LF or CR: " << ln.substr(0, 40);
    }
    if (ln == "task::new") {
      ++created;
    } else if (ln.rfind("HERE  ", 0) == 0) {
      // The prefix is six characters long, with two spaces at its end.
      const std::string rest = ln.substr(6);
      const size_t sp = rest.find(' ');
      const std::string a = rest.substr(0, sp);
      // With no space b stays empty and fails the number test; in "1 2 3" b is "2 3" and fails as
      // well.
      const std::string b = sp == std::string::npos ? "" : rest.substr(sp + 1);
      if (!IsInteger(a) || !IsInteger(b)) {
        ADD_FAILURE() << "line " << n + 1 << " is not 'HERE  <read> <write>': " << ln;
        // A malformed line is not counted as a start, so its job may also be reported as missing.
        continue;
      }
      started.emplace_back(std::stoll(a), std::stoll(b));
      // Checked at each line, not just at the end: up to here no more jobs may have started than
      // were made.
      if (static_cast<int64_t>(started.size()) > created) {
        ADD_FAILURE() << "line " << n + 1 << ": job started before it was made (" << ln << ")";
      }
    } else if (unexpected++ < 5) {
      ADD_FAILURE() << "line " << n + 1 << " is unexpected: " << ln.substr(0, 80);
    }
  }
  if (bare > 1) ADD_FAILURE() << bare << " lines hold a bare LF or CR";
  if (unexpected > 5) ADD_FAILURE() << unexpected << " unexpected lines in all";
  Note(std::to_string(created) + " 'task::new' lines, " + std::to_string(started.size()) + " 'HERE  ' lines");
  EXPECT_EQ(created, jobs) << "'task::new' lines";
  // The set drops repeated pairs, so a smaller size than the list's means that a position was
  // printed twice.
  const std::set<std::pair<int64_t, int64_t>> got(started.begin(), started.end());
  if (got.size() != started.size()) ADD_FAILURE() << "a job position is named twice";
  std::vector<int64_t> strange, missing;
  for (const auto& [r, w] : got) {
    // The test for negative positions is needed beside the others: -kInHop has remainder 0 and the
    // quotient -1, which is below the number of jobs.
    if (r % kInHop != 0 || r / kInHop >= jobs || r < 0 || w != r / kInHop * kOutHop) strange.push_back(r);
  }
  if (!strange.empty()) ADD_FAILURE() << "'HERE  ' lines name positions no job has, read positions " << Join(strange);
  if (partial) {
    // If the whole queue was started, the run was not cut short in the way this case is meant to
    // test. A sound without jobs is exempt.
    if (jobs > 0 && static_cast<int64_t>(started.size()) >= jobs) {
      ADD_FAILURE() << "all " << jobs << " jobs started although the program was ended while busy";
    }
  } else {
    for (int64_t k = 0; k < jobs; ++k) {
      if (!got.count({kInHop * k, kOutHop * k})) missing.push_back(kInHop * k);
    }
    if (!missing.empty()) {
      ADD_FAILURE() << missing.size() << " job(s) never started, e.g. read positions " << Join(missing);
    }
  }
  // Workers take the queue first in, first out; a worker may print its line
  // a little after a later-taken job's, so the order is only reported.
  int64_t spread = 0;
  // The largest distance between a job's number and its place among the starts: job 5 printed
  // third, at index 2, counts as 3.
  for (size_t i = 0; i < started.size(); ++i) {
    spread = std::max<int64_t>(spread, std::llabs(started[i].first / kInHop - static_cast<int64_t>(i)));
  }
  if (!started.empty()) Note("start order: job k is started as number k +- " + std::to_string(spread));
}

// ------------------------------------------------------------------ screenshot

void CheckShot(const Shot& shot, int64_t frames, const std::string& state, bool userSound) {
  // The size comes first because the fixed positions below rest on it. The picture is then sorted
  // by colour and checked from top to bottom: status line, labels, input band, output band and the
  // empty rows between them.
  ASSERT_EQ(shot.w, kWidth);
  ASSERT_EQ(shot.h, kHeight);
  const int w = shot.w, h = shot.h;
  // One flag for each pixel, row by row, at y * w + x. The later checks count in these masks
  // instead of reading the picture again.
  std::vector<uint8_t> white(static_cast<size_t>(w * h)), magenta(static_cast<size_t>(w * h));
  std::map<uint32_t, int64_t> others;
  int64_t nWhite = 0, nMagenta = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t c = shot.at(x, y);
      const size_t i = static_cast<size_t>(y * w + x);
      if (c == kWhite) {
        white[i] = 1;
        ++nWhite;
      } else if (c == kMagenta) {
        magenta[i] = 1;
        ++nMagenta;
      } else if (c != kBlack) {
        // Counted by colour, so that one failure lists each foreign colour. Blended edges would
        // show up here too, as just three exact colours are allowed.
        ++others[c];
      }
    }
  }
  Note(std::to_string(nWhite) + " white and " + std::to_string(nMagenta) + " magenta pixels");
  if (!others.empty()) {
    std::ostringstream s;
    for (const auto& [c, n] : others) s << std::hex << " #" << c << std::dec << " x" << n;
    ADD_FAILURE() << "colours other than black, white and magenta:" << s.str();
  }
  // Ranges leave out their end and are clipped to the picture.
  auto count = [&](const std::vector<uint8_t>& mask, int x0, int x1, int y0, int y1) {
    int64_t n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, h); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, w); ++x) n += mask[static_cast<size_t>(y * w + x)];
    }
    return n;
  };

  // Status line: 8x16 cells from (10, 10).
  const int busyEnd = 10 + 8 * static_cast<int>(std::strlen(kBusyText));
  const int idleEnd = 10 + 8 * static_cast<int>(std::strlen(kIdleText));
  const int64_t head = count(white, 10, busyEnd, 10, 26);
  const int64_t tail = count(white, busyEnd, idleEnd, 10, 26);
  // The status rows left of the text and right of the longer, idle text.
  const int64_t stray = count(white, 0, 10, 10, 26) + count(white, idleEnd, w, 10, 26);
  Note("status line: " + std::to_string(head) + " white pixels in x 10.." + std::to_string(busyEnd - 1) + ", " +
       std::to_string(tail) + " in x " + std::to_string(busyEnd) + ".." + std::to_string(idleEnd - 1));
  EXPECT_GE(head, 60) << "status line has (almost) no text";
  if (state == "idle") {
    EXPECT_GE(tail, 200) << "status line is not the instructions (\"" << kIdleText << "\")";
    // Far end of the instructions: the last word reaches its cell.
    EXPECT_GE(count(white, idleEnd - 5 * 8, idleEnd, 10, 26), 20) << "the end of the instructions is missing";
  } else {
    EXPECT_EQ(tail, 0) << "status line is longer than \"" << kBusyText << "\"";
  }
  // The text itself, glyph by glyph, on black.
  const char* statusText = state == "idle" ? kIdleText : kBusyText;
  EXPECT_TRUE(TextAt(shot, statusText, 10, 10, kWhite, kBlack)) << "status line does not read \"" << statusText << "\"";
  EXPECT_EQ(stray, 0) << "white pixels on the status rows outside the text";

  // Labels, magenta, drawn over the bands.
  for (const auto& [name, y0] : {std::pair<std::string, int>{"Original", 195}, {"Streched", 395}}) {
    // Both names have eight letters, so their cells span x 50 to 113. The stray count below uses
    // the same numbers and must follow if a name changes length.
    const int64_t n = count(magenta, 50, 50 + 8 * static_cast<int>(name.size()), y0, y0 + 16);
    Note("label '" + name + "': " + std::to_string(n) + " magenta pixels in its cells");
    EXPECT_GE(n, 40) << "label '" << name << "' missing at (50, " << y0 << ")";
    // No ground colour is given, as the labels lie over the bands and white may show between their
    // strokes.
    EXPECT_TRUE(TextAt(shot, name, 50, y0, kMagenta)) << "label '" << name << "' is not drawn at (50, " << y0 << ")";
  }
  const int64_t strayM = nMagenta - count(magenta, 50, 114, 195, 211) - count(magenta, 50, 114, 395, 411);
  EXPECT_EQ(strayM, 0) << "magenta pixels outside the label cells";

  const int64_t outLen = 4 * frames + 1;
  // The whole output is spread over 800 pixels. The added sample keeps outLen at 1 or more, so an
  // empty sound does not divide by zero.
  const float step = 800.0f / static_cast<float>(outLen);
  // The user's sound is written to its end.
  const int64_t jobs = userSound ? ToolJobsFor(frames) : JobsFor(frames);
  // The last job starts at kOutHop * (jobs - 1) and writes one window: with a hop of 2048 and a
  // window of 4096, 3 jobs write 8192 samples. Without jobs nothing is written.
  const int64_t written = userSound ? outLen : jobs ? kOutHop * (jobs - 1) + kWindow : 0;
  // The input is drawn with the output's step, so it takes about a quarter of the width: 1000
  // frames end at 999 * 800 / 4001, near x 200.
  const float inEnd = SampleX(std::max<int64_t>(frames - 1, 0), step);
  const float outEnd = std::min(SampleX(outLen - 1, step), 798.0f);

  // Input band: within 200 +- 100 * 0.8, on the output's scale.
  if (frames > 0) {
    int minX = w, maxX = -1, minY = h, maxY = -1;
    std::vector<uint8_t> cols(static_cast<size_t>(w));
    // Starts below the status rows and stops above the output band, so that neither is counted as
    // input.
    for (int y = 26; y < 290; ++y) {
      for (int x = 0; x < w; ++x) {
        if (!white[static_cast<size_t>(y * w + x)]) continue;
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        cols[static_cast<size_t>(x)] = 1;
      }
    }
    Note("input band: x " + std::to_string(minX) + ".." + std::to_string(maxX) + ", y " + std::to_string(minY) +
         ".." + std::to_string(maxY) + " (last sample at x " + std::to_string(inEnd) + ")");
    if (maxX < 0) {
      ADD_FAILURE() << "input band is empty";
    } else {
      EXPECT_NEAR(maxX, inEnd, 2.0) << "input band ends at x " << maxX;
      // The extra pixel on each side allows for rounding.
      EXPECT_TRUE(minY >= 200 - 81 && maxY <= 200 + 81) << "input band leaves 200 +- 80: y " << minY << ".." << maxY;
      EXPECT_GE(maxY - minY, 20) << "input band is (nearly) flat although the sound is loud";
    }
    // Every column up to the end shows some of the sound.
    std::vector<int64_t> gaps;
    // The line must be unbroken: a skipped column would mean that some samples were left out of
    // the drawing.
    for (int x = 0; x < static_cast<int>(inEnd); ++x) {
      if (!cols[static_cast<size_t>(x)]) gaps.push_back(x);
    }
    EXPECT_TRUE(gaps.empty()) << gaps.size() << " empty columns in the input band, e.g. x = " << Join(gaps);
  }

  // Output band: 400 +- 100; the silent tail lies on y = 400 to the right edge.
  std::vector<uint8_t> axis(static_cast<size_t>(w)), offAxis(static_cast<size_t>(w));
  // Pixels on y = 400 and off it are tracked apart: silence is drawn on the axis, so just the ones
  // off it prove that there is sound.
  int minY = h, maxY = -1, maxAxis = -1, maxOff = -1;
  for (int y = 290; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!white[static_cast<size_t>(y * w + x)]) continue;
      minY = std::min(minY, y), maxY = std::max(maxY, y);
      if (y == 400) {
        axis[static_cast<size_t>(x)] = 1;
        maxAxis = std::max(maxAxis, x);
      } else {
        offAxis[static_cast<size_t>(x)] = 1;
        maxOff = std::max(maxOff, x);
      }
    }
  }
  const int64_t axisCols = std::count(axis.begin(), axis.end(), 1);
  Note("output band: y " + std::to_string(minY) + ".." + std::to_string(maxY) + ", " + std::to_string(axisCols) +
       " columns on y = 400, sound (off the axis) up to x " + std::to_string(maxOff));
  ASSERT_GE(maxY, 0) << "output band is empty";
  EXPECT_TRUE(minY >= 300 && maxY <= 500) << "output band leaves 400 +- 100: y " << minY << ".." << maxY;
  // The silent tail is drawn as well, so the axis must reach the right end even where the sound
  // stops earlier.
  EXPECT_NEAR(maxAxis, outEnd, 2.0) << "output band stops at x " << maxAxis;
  auto isLabelCol = [](int x) { return x >= 50 && x < 50 + 8 * 8; };  // "Streched" covers y = 400 there
  std::vector<uint8_t> labelOffAxis(static_cast<size_t>(w));
  for (int y = 395; y < 411; ++y) {
    for (int x = 50; x < 114; ++x) {
      // Marks the columns where a label pixel off the axis may hide the sound under it. They are
      // excused in the search for silent columns below.
      if (y != 400 && magenta[static_cast<size_t>(y * w + x)]) labelOffAxis[static_cast<size_t>(x)] = 1;
    }
  }
  if (state == "idle") {
    std::vector<int64_t> empty;
    for (int x = 0; x < w; ++x) {
      // Label columns are left out, since magenta may cover the white there.
      if (!axis[static_cast<size_t>(x)] && !offAxis[static_cast<size_t>(x)] && !isLabelCol(x)) empty.push_back(x);
    }
    if (jobs) {
      const float writtenX = SampleX(written, step);
      // The sound must stop where the last job stops writing, within 8 pixels, for the last
      // samples may be too quiet to leave the axis.
      EXPECT_TRUE(maxOff >= 0 && std::abs(maxOff - writtenX) <= 8)
          << "stretched sound ends at x " << maxOff << ", expected about " << writtenX << " (" << written << " of "
          << outLen << " samples written)";
      std::vector<int64_t> flat;
      // Four columns at each end are left out, where the sound may still round to the axis.
      for (int x = 4; x < static_cast<int>(writtenX) - 4; ++x) {
        // The label's glyph pixels may cover all of a quiet column's sound.
        if (!offAxis[static_cast<size_t>(x)] && !(isLabelCol(x) && labelOffAxis[static_cast<size_t>(x)])) {
          flat.push_back(x);
        }
      }
      EXPECT_TRUE(flat.empty()) << flat.size() << " columns of the written output are silent, e.g. x = " << Join(flat);
      // Two empty columns are tolerated; the drawing is expected to end at about x 798 of 800.
      EXPECT_LE(empty.size(), 2u) << "output band has empty columns: " << Join(empty);
    } else {
      EXPECT_LT(maxOff, 0) << "output band shows sound although no job ran";
      EXPECT_LE(empty.size(), 2u) << "silent output line has only " << axisCols << " columns";
    }
  }
  // Nothing between and around the bands.
  for (const auto& [y0, y1] : {std::pair<int, int>{26, 200 - 81}, {200 + 82, 300}, {501, h}}) {
    // These are rows 26 to 118, 282 to 299, and 501 to the bottom: what the input band, at 119 to
    // 281, and the output band, at 300 to 500, leave free.
    EXPECT_EQ(count(white, 0, w, y0, y1), 0) << "white pixels in rows " << y0 << ".." << y1 - 1
                                             << ", where nothing is drawn";
  }
}

// ------------------------------------------------------------------ audio

void CheckAudio(const std::vector<int16_t>& raw, const TestSound& source, std::optional<size_t> key2From,
                bool key1Twice) {
  // Works forward through the capture. It first locates the source played by key 1, and its end
  // then marks where the sound of key 2 may begin. Without that match nothing later can be placed,
  // so a failure there ends the check.
  const std::vector<int16_t> src = PlayedSource(source);
  const int64_t n = static_cast<int64_t>(src.size());
  const int64_t len = static_cast<int64_t>(raw.size());
  const int64_t jobs = JobsFor(n);
  Note("capture: " + std::to_string(raw.size()) + " samples (" + std::to_string(double(raw.size()) / kDeviceRate) +
       " s at 44100 Hz); source: " + std::to_string(n) + " frames at " + std::to_string(source.rate) + " Hz, " +
       std::to_string(jobs) + " jobs");
  ASSERT_EQ(kDeviceRate % source.rate, 0) << "test sounds must have a rate that divides 44100";
  // Device samples for each source sample: 1 at 44100 Hz, 2 at 22050 Hz.
  const int64_t stride = kDeviceRate / source.rate;
  std::vector<int64_t> nonzero;
  for (int64_t i = 0; i < len; ++i) {
    if (raw[static_cast<size_t>(i)] != 0) nonzero.push_back(i);
  }
  ASSERT_FALSE(nonzero.empty()) << "nothing was played";

  // Key 1: the source at its own rate. At 44100 Hz every sample comes out as
  // it is; at an integral fraction of it every stride-th device sample is a
  // source sample and the ones between lie near their neighbours.
  int64_t firstSrc = 0;
  while (firstSrc < n && src[static_cast<size_t>(firstSrc)] == 0) ++firstSrc;
  // Counts the zeros that lead the source, since the first nonzero sample in the capture belongs
  // to the first nonzero one of the source. A wholly silent source counts as having none.
  if (firstSrc == n) firstSrc = 0;
  std::optional<int64_t> found;
  int64_t second = 0;
  // Both readers widen to int, so sums and differences of samples cannot overflow 16 bits.
  auto R = [&](int64_t i) { return static_cast<int>(raw[static_cast<size_t>(i)]); };
  auto S = [&](int64_t i) { return static_cast<int>(src[static_cast<size_t>(i)]); };
  if (stride == 1 && key1Twice) {
    // Two presses in different frames: two playbacks, the second mixed into
    // the first from some offset d on: clip(src[i] + src[i - d]).
    const auto headEnd = src.begin() + std::min<int64_t>(2048, n);
    // Just the first 2048 samples are searched for, because after the second press the capture
    // holds sums and no longer the plain source.
    const auto at = std::search(raw.begin(), raw.end(), src.begin(), headEnd);
    if (at != raw.end()) {
      const int64_t p = at - raw.begin();
      // The number of samples that equal the source alone; the second copy must have begun by the
      // place where this ends.
      int64_t firstDiff = 0;
      while (firstDiff < n && p + firstDiff < len && R(p + firstDiff) == S(firstDiff)) ++firstDiff;
      // The sample expected at i when the second copy starts d later. Outside its own range a copy
      // counts as 0, and 20000 + 15000 is clipped to 32767.
      auto mixed = [&](int64_t i, int64_t d) {
        const int a = i < n ? S(i) : 0;
        const int b = (d <= i && i < n + d) ? S(i - d) : 0;
        return std::clamp(a + b, -32768, 32767);
      };
      // The second copy starts at most a few samples before the first
      // difference (its first samples may be 0).
      for (int64_t d = firstDiff; d > std::max<int64_t>(0, firstDiff - 64); --d) {
        // Both copies must lie wholly inside the capture, or reading them would run past its end.
        if (p + n + d > len) continue;
        bool ok = true;
        // Looks first at the start of the second copy, where a wrong offset tends to show soonest;
        // the next loop then proves the whole stretch.
        for (int64_t i = d; ok && i < std::min(d + 256, n + d); ++i) ok = R(p + i) == mixed(i, d);
        for (int64_t i = 0; ok && i < n + d; ++i) ok = R(p + i) == mixed(i, d);
        if (ok) {
          found = p;
          second = d;
          break;
        }
      }
    }
    ASSERT_TRUE(found) << "two presses of key 1 did not give two overlapping copies of the source";
    Note("key 1 twice: the second playback starts " + std::to_string(second) + " samples (" +
         std::to_string(second * 1000 / kDeviceRate) + " ms) after the first and mixes with it");
  } else if (stride == 1) {
    // At this rate the whole source must appear sample for sample, with no tolerance.
    const auto at = std::search(raw.begin(), raw.end(), src.begin(), src.end());
    if (at != raw.end()) {
      found = at - raw.begin();
      // Starts one sample after the first match, so even an overlapping second copy would be
      // found.
      const auto again = std::search(at + 1, raw.end(), src.begin(), src.end());
      if (again != raw.end()) {
        ADD_FAILURE() << "the source was played twice (at samples " << *found << " and " << (again - raw.begin())
                      << ") for one press";
      }
    }
  } else {
    const int tolerance = 330;
    // The expected start: the first nonzero device sample, less the source's leading zeros. For
    // sample 1000, stride 2 and 3 zeros that is 994. The loop tries two source samples to either
    // side.
    const int64_t guess = nonzero[0] - stride * firstSrc;
    std::optional<std::pair<int, int64_t>> best;
    for (int64_t p = std::max<int64_t>(0, guess - 2 * stride); p <= guess + 2 * stride; ++p) {
      // Later offsets would reach further still, so the loop can stop at the first that does not
      // fit.
      if (p + stride * (n - 1) >= len) break;
      int err = 0;
      // The worst single difference counts, not the mean, so one wrong sample is enough to spoil a
      // match.
      for (int64_t i = 0; i < n; ++i) err = std::max(err, std::abs(R(p + stride * i) - S(i)));
      if (!best || err < best->first) best = {err, p};
    }
    if (best && best->first <= tolerance) found = best->second;
    Note("best match of the source at every " + std::to_string(stride) + "nd sample: offset " +
         (best ? std::to_string(best->second) : "none") + ", largest difference " +
         (best ? std::to_string(best->first) : "none"));
  }
  ASSERT_TRUE(found) << "the source sound (key 1) is not in the capture";
  // One past the last sample of key 1. The offset of the second playback is 0 unless the key was
  // pressed twice.
  const int64_t key1End = *found + stride * n + second;
  Note("key 1: source found at samples " + std::to_string(*found) + ".." + std::to_string(key1End - 1));
  if (nonzero[0] < *found) ADD_FAILURE() << "nonzero samples before the source, from " << nonzero[0];

  // Key 2: 4 * n + 1 samples at the source's rate, each lasting `stride`
  // device samples; jobs write the first 2048 * (J - 1) + 4096 of them, the
  // rest stay silent.
  std::vector<int64_t> after;
  for (int64_t i : nonzero) {
    // Two samples past the end of the source are let through and not taken for the start of key 2.
    if (i >= key1End + 2) after.push_back(i);
  }
  if (key2From) {
    int64_t before = 0;
    // The press is given as a sample number of the capture; sound found before it cannot come from
    // key 2.
    for (int64_t i : after) before += i < static_cast<int64_t>(*key2From);
    if (before) {
      ADD_FAILURE() << before << " nonzero samples between the source and the press of key 2, from " << after[0];
    }
  }
  // With no jobs the stretched sound is pure silence, so there is nothing more to measure.
  if (jobs == 0) {
    EXPECT_TRUE(after.empty()) << after.size()
                               << " nonzero samples after the source, although the stretched sound is silent";
    return;
  }
  ASSERT_FALSE(after.empty()) << "the stretched sound (key 2) is not in the capture";
  const int64_t a = after.front(), b = after.back();
  // In device samples, to compare with positions in the capture.
  const int64_t written = stride * (kOutHop * (jobs - 1) + kWindow);
  Note("key 2: sound at samples " + std::to_string(a) + ".." + std::to_string(b) + " (" + std::to_string(b - a + 1) +
       " samples; " + std::to_string(written) + " written of " + std::to_string(stride * (4 * n + 1)) + ")");
  EXPECT_LE(b - a + 1, written) << "stretched sound lasts longer than the " << written << " samples the jobs write";
  // The measured span runs from the first to the last nonzero sample, so faint ends that round to
  // 0 make it shorter. Up to 256 source samples may be lost that way.
  EXPECT_GE(b - a + 1, written - 256 * stride) << "stretched sound lasts " << b - a + 1 << " samples, expected about "
                                      << written << " (4 x " << n << " + 1 samples at the source's rate, the last "
                                      << stride * (4 * n + 1) - written << " silent)";
  int low = 32767, high = -32768;
  for (int64_t i = a; i <= b; ++i) low = std::min(low, R(i)), high = std::max(high, R(i));
  Note("stretched sound: values " + std::to_string(low) + ".." + std::to_string(high));
  EXPECT_GE(low, -32767) << "stretched sound holds -32768; values are clamped to +-32767";
  // The steady source gives a steady stretched sound: no job's part is
  // missing. The middle of job k's output range, 2048 k + 2048, is where its
  // window weighs most and its neighbours' windows weigh nothing, so the 512
  // samples around it are that job's alone: there two frames cannot cancel
  // out by chance, and a job that added nothing leaves near silence: under a
  // sixth of the usual loudness, where whole jobs never fall below a fourth
  // of it. (The
  // sound starts some ten samples into the signal, where the first values
  // are no longer below one step; a few samples of offset do not matter.)
  std::vector<double> blocks;
  for (int64_t k = 0; k < jobs; ++k) {
    // Positions count from the first sample heard. With stride 1, job 3 has its middle at a + 2048
    // * 3 + 2048 = a + 8192.
    const int64_t middle = a + stride * (kOutHop * k + kWindow / 2);
    // A block that would reach past the sound is left out, and so are the later ones.
    if (middle + 256 > b) break;
    double sum = 0;
    for (int64_t i = middle - 256; i < middle + 256; ++i) sum += double(R(i)) * R(i);
    blocks.push_back(std::sqrt(sum / 512));
  }
  if (!blocks.empty()) {
    std::vector<double> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    // The median, unlike the mean, is hardly moved by a few silent jobs, so it stands for the
    // usual loudness. For an even count it is the upper of the two middle values.
    const double med = sorted[sorted.size() / 2];
    std::vector<int64_t> weak;
    for (size_t k = 0; k < blocks.size(); ++k) {
      // The limit lies between the sixth and the fourth named above.
      if (blocks[k] < 0.2 * med) weak.push_back(static_cast<int64_t>(k));
    }
    Note("loudness at the jobs' middles (RMS of 512 samples): median " + std::to_string(med) + ", min " +
         std::to_string(sorted.front()) + ", max " + std::to_string(sorted.back()));
    EXPECT_TRUE(weak.empty()) << weak.size() << " jobs' middles are nearly silent in the stretched sound, first job "
                              << (weak.empty() ? 0 : weak[0]);
    // An absolute floor is needed as well: if the whole sound were equally faint, no job would
    // fall below a share of the median.
    EXPECT_GE(med, 300) << "stretched sound is nearly silent";
  }
}

// ------------------------------------------------------------------ text

namespace {

// The font's glyph for a code point (the text the tests look for is valid
// UTF-8 of characters the font holds), or null.
const uint8_t* GlyphOf(uint32_t code) {
  // Codes in the main range index the table directly; the others are looked up one by one in a
  // list whose entries run parallel to the extra glyphs.
  if (code >= kFontFirstCode && code <= kFontLastCode) return kFontGlyphs[code - kFontFirstCode];
  for (int i = 0; i < kFontExtraCount; ++i) {
    if (kFontExtraCodes[i] == code) return kFontExtraGlyphs[i];
  }
  return nullptr;
}

}  // namespace

bool TextAt(const Shot& shot, const std::string& text, int x, int y, uint32_t colour, std::optional<uint32_t> ground) {
  // The top, bottom and left edges are settled once here, the right edge for each cell, so no
  // pixel outside the picture is read.
  if (x < 0 || y < 0 || y + kFontGlyphHeight > shot.h) return false;
  int cell = x;
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The first byte of a UTF-8 character tells its length: below 80 one byte, below E0 two, below
    // F0 three, else four.
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the code bits of the first byte; the bytes that follow add six each. For C3 A9 the
    // mask is 1F, which leaves 3, and 3 * 64 + 0x29 is E9.
    uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t k = 1; k < length && at + k < text.size(); ++k) code = (code << 6) | (text[at + k] & 0x3Fu);
    at += length;
    // Codes below the font's first, such as a newline, are skipped and take up no cell.
    if (code < kFontFirstCode) continue;
    if (cell + kFontGlyphWidth > shot.w) return false;
    const uint8_t* glyph = GlyphOf(code);
    if (glyph == nullptr) return false;
    for (int row = 0; row < kFontGlyphHeight; ++row) {
      for (int column = 0; column < kFontGlyphWidth; ++column) {
        const uint32_t c = shot.at(cell + column, y + row);
        // The highest bit of a row is its leftmost pixel. Lit pixels must have the text's colour;
        // the others are compared just when a ground is given.
        if (glyph[row] & (0x80u >> column)) {
          if (c != colour) return false;
        } else if (ground && c != *ground) {
          return false;
        }
      }
    }
    cell += kFontGlyphWidth;
  }
  return true;
}

std::vector<TextSpot> FindText(const Shot& shot, const std::string& text, uint32_t colour,
                               std::optional<uint32_t> ground, int x0, int y0, int x1, int y1) {
  std::vector<TextSpot> spots;
  // A negative right or lower bound stands for the edge of the picture.
  if (x1 < 0) x1 = shot.w;
  if (y1 < 0) y1 = shot.h;
  for (int y = std::max(y0, 0); y < std::min(y1, shot.h); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, shot.w); ++x) {
      // The bounds apply to the upper left corner, so a text may reach beyond x1 or y1. Spots come
      // out row by row, from left to right.
      if (TextAt(shot, text, x, y, colour, ground)) spots.push_back({x, y});
    }
  }
  return spots;
}

}  // namespace e2e
