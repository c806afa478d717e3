#include "app/tool.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/session.h"
#include "platform/display/file_chooser.h"
#include "platform/display/graphics.h"
#include "platform/system/system.h"

namespace {

constexpr int kKeySpace = 32;
constexpr int kKeyLeft = 37;
constexpr int kKeyUp = 38;
constexpr int kKeyRight = 39;
constexpr int kKeyDown = 40;
constexpr int kKeyO = 79;
constexpr int kKeyLeftBracket = 219;
constexpr int kKeyRightBracket = 221;
constexpr float kMostSemitones = 24.0f;

constexpr float kMinFactor = 1.0f, kMaxFactor = 1000.0f;
constexpr int kMinWindow = 256, kMaxWindow = 65536;

bool toolMode = false;

// How long a notice (where key S saved, why a key did nothing) stays at the
// bottom of the window.
constexpr int32_t kNoticeMs = 4000;
std::string notice;
int32_t noticeUntil = 0;

struct Play {
  std::shared_ptr<TChannel> channel;
  int band = 0;
};
std::vector<Play> plays;

void DrawPlayheadsAndSettings(bool noticeShown);

void ActOnChooser() {
  std::optional<ChooserOutcome> outcome = ::TakeChooserOutcome();
  if (!outcome) return;
  switch (outcome->kind) {
    case ChooserOutcome::Kind::Chosen:
      StartOver(outcome->path);
      break;
    case ChooserOutcome::Kind::NoChooser:
      ShowNotice(outcome->reason);
      break;
    case ChooserOutcome::Kind::Cancelled:
      break;
  }
}

// Arrows the font does not have, drawn into an 8x16 cell.
void DrawArrow(float left, float top, int dx, int dy) {
  if (dy != 0) {
    FillRect(left + 3, top + 3, 2, 10);
    const float tip = dy < 0 ? top + 3 : top + 12;
    for (int k = 0; k < 3; ++k) FillRect(left + 3 - k, tip - dy * k, 2 + 2 * k, 1);
  } else {
    FillRect(left + 1, top + 7, 6, 2);
    const float tip = dx < 0 ? left + 1 : left + 6;
    for (int k = 0; k < 3; ++k) FillRect(tip - dx * k, top + 7 - k, 1, 2 + 2 * k);
  }
}

}  // namespace

std::string SettingsLine(const std::string& sourcePath, float factor, int window, bool fft) {
  char text[96];
  std::snprintf(text, sizeof text, "   x%g   window %d   %s", static_cast<double>(factor), window,
                fft ? "FFT" : "exact");
  return std::filesystem::path(sourcePath).filename().string() + text;
}

std::string ShapingWords(const TStretchSettings& settings) {
  std::string words;
  char text[48];
  if (settings.pitch != 0.0f) {
    std::snprintf(text, sizeof text, "   pitch %+g", static_cast<double>(settings.pitch));
    words += text;
  }
  if (settings.shiftHz != 0.0f) {
    std::snprintf(text, sizeof text, "   shift %+g Hz", static_cast<double>(settings.shiftHz));
    words += text;
  }
  if (settings.lowHz > 0.0f) {
    std::snprintf(text, sizeof text, "   low %g Hz", static_cast<double>(settings.lowHz));
    words += text;
  }
  if (settings.highHz > 0.0f) {
    std::snprintf(text, sizeof text, "   high %g Hz", static_cast<double>(settings.highHz));
    words += text;
  }
  return words;
}

float NextFactor(float factor, int direction) {
  return std::clamp(direction > 0 ? factor * 2.0f : factor / 2.0f, kMinFactor, kMaxFactor);
}

int NextWindow(int window, int direction) {
  return std::clamp(direction > 0 ? window * 2 : window / 2, kMinWindow, kMaxWindow);
}

void EnterToolMode() {
  if (toolMode) return;
  toolMode = true;
  AllowWindowResize();
}

bool InToolMode() { return toolMode; }

void ShowNotice(std::string text) {
  // One line of the 8-pixel font across the window; a long path keeps its end.
  constexpr size_t kMaxChars = 98;
  if (text.size() > kMaxChars) text = "..." + text.substr(text.size() - (kMaxChars - 3));
  notice = std::move(text);
  noticeUntil = Millisecs() + kNoticeMs;
}

void StartOver(const std::string& file) {
  EnterToolMode();
  if (const std::optional<std::string> problem = StartOverWith(file)) {
    ShowMessage(*problem, 1);
    return;
  }
  ShowNotice("");
}

void TrackPlay(std::shared_ptr<TChannel> channel, int band) {
  std::erase_if(plays, [](const Play& play) { return !play.channel->Playing(); });
  plays.push_back(Play{std::move(channel), band});
}

void RunToolKeys() {
  if (KeyHit(kKeySpace)) {
    EnterToolMode();
    for (const Play& play : plays) play.channel->Stop();
    plays.clear();
  }
  const int up = KeyHit(kKeyUp), down = KeyHit(kKeyDown);
  const int right = KeyHit(kKeyRight), left = KeyHit(kKeyLeft);
  if (up + down + right + left > 0) {
    EnterToolMode();
    float factor = StretchFactor;
    int window = static_cast<int>(WindowLength);
    for (int k = 0; k < up; ++k) factor = NextFactor(factor, 1);
    for (int k = 0; k < down; ++k) factor = NextFactor(factor, -1);
    for (int k = 0; k < right; ++k) window = NextWindow(window, 1);
    for (int k = 0; k < left; ++k) window = NextWindow(window, -1);
    // At a limit nothing changes and nothing starts over.
    if (factor != StretchFactor || window != static_cast<int>(WindowLength)) {
      if (const std::optional<std::string> problem = Restretch(factor, window)) ShowNotice(*problem);
    }
  }
  // [ and ]: the pitch a semitone down or up, stretched again as the
  // arrows do.
  const int lower = KeyHit(kKeyLeftBracket), raise = KeyHit(kKeyRightBracket);
  if (lower + raise > 0) {
    EnterToolMode();
    const float pitch = std::clamp(SoundSettings.pitch + static_cast<float>(raise - lower), -kMostSemitones,
                                   kMostSemitones);
    if (pitch != SoundSettings.pitch) {
      SoundSettings.pitch = pitch;
      if (const std::optional<std::string> problem = Restretch(StretchFactor, static_cast<int>(WindowLength))) {
        ShowNotice(*problem);
      }
    }
  }
  if (KeyHit(kKeyO)) {
    EnterToolMode();
    OpenFileChooser();
  }
  ActOnChooser();
}

void DrawToolOverlay() {
  if (!notice.empty() && Millisecs() - noticeUntil >= 0) notice.clear();
  const bool noticeShown = !notice.empty();
  if (toolMode) DrawPlayheadsAndSettings(noticeShown);
  if (noticeShown) DrawText(notice, 10, 580);
}

namespace {

void DrawPlayheadsAndSettings(bool noticeShown) {
  std::erase_if(plays, [](const Play& play) { return !play.channel->Playing(); });
  // Both bands are drawn on the output's scale, 200 pixels high around
  // y = 200 and y = 400.
  const double step = 800.0 / static_cast<double>(OutputSignal->size());
  SetColor(255, 255, 0);
  for (const Play& play : plays) {
    const int64_t frame = play.channel->Frame();
    if (frame < 0) continue;
    const float x = static_cast<float>(static_cast<double>(frame) * step);
    FillRect(x, play.band == 0 ? 100.0f : 300.0f, 1, 200);
  }
  if (!noticeShown) {
    SetColor(160, 160, 160);
    constexpr float kTop = 580;
    // The keys take 47 cells; the name gives way to them.
    const std::string keys = "O open  " "  " " stretch  " "  " " window  S save  Space stop";
    std::string settings = SettingsLine(SourcePath, StretchFactor, static_cast<int>(WindowLength),
                                        SoundSettings.engine == TransformEngine::Fft) +
                           ShapingWords(SoundSettings);
    constexpr size_t kCells = 98;
    const size_t room = kCells - keys.size() - 3;
    if (settings.size() > room) settings = "..." + settings.substr(settings.size() - (room - 3));
    const std::string line = settings + "   " + keys;
    DrawText(line, 10, kTop);
    // The arrows in the four cells left blank for them.
    const float keysLeft = 10.0f + 8.0f * static_cast<float>(settings.size() + 3);
    DrawArrow(keysLeft + 8 * 8, kTop, 0, -1);
    DrawArrow(keysLeft + 8 * 9, kTop, 0, 1);
    DrawArrow(keysLeft + 8 * 20, kTop, -1, 0);
    DrawArrow(keysLeft + 8 * 21, kTop, 1, 0);
  }
  SetColor(255, 255, 255);
}

}  // namespace
