#include "app/tool.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/live.h"
#include "app/output.h"
#include "app/progress.h"
#include "app/save.h"
#include "app/session.h"
#include "engine/bands.h"
#include "platform/audio/audio.h"
#include "platform/audio/tags.h"
#include "platform/audio/write.h"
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
  // The frame of its whole sound the play started from.
  int64_t offset = 0;
  // A play made as it is heard, which knows the source moment it is at.
  std::shared_ptr<TLivePlay> live;
};
std::vector<Play> plays;

// Key 2 with a stretch kept as peaks (too long to hold).
constexpr const char* kTooLongToPlay = "Too long to play in the window: S saves it, or a lower factor plays here";

constexpr int kKeyL = 76;
constexpr int kKeyF = 70;
// A drag shorter than this is a click.
constexpr int kClickPixels = 3;

// Where keys 1 and 2 play from, as a frame of the source; the range a drag
// chose (source frames, first and end), if any; whether the plays loop (L)
// and whether the stretched play holds its moment (F).
int64_t playFrom = 0;
std::optional<std::pair<int64_t, int64_t>> selection;
bool looping = false;
bool frozen = false;
// The moment heard when F was pressed: shown as the held one until the play
// says which it holds (or for good, where no device plays).
int64_t heldAt = 0;

// What L loops: the selection, else the whole sound.
TLivePlay::Range LoopRange() { return selection.value_or(TLivePlay::Range{0, SourceLength()}); }

// The play of `band` made as it is heard and still playing, or null.
TLivePlay* LivePlay(int band) {
  for (const Play& play : plays) {
    if (play.band == band && play.live && play.live->Playing()) return play.live.get();
  }
  return nullptr;
}

// For a source of more than two channels, each one's share of the left and
// the right as key 2's held sound mixes them; else none.
std::vector<std::pair<float, float>> StereoShares(size_t channels) {
  if (channels <= 2) return {};
  std::vector<int> speakers = ReadSoundTags(SourcePath).speakers;
  if (speakers.size() != channels) speakers = DefaultSpeakers(static_cast<int>(channels));
  std::vector<std::pair<float, float>> shares;
  for (const int speaker : speakers) shares.push_back(StereoShare(speaker));
  return shares;
}

// A play of the source (band 0) or of its stretch with the settings in use
// (band 1) from `from`, made as it is heard; in L's loop while it is on,
// and holding that moment at once when `hold`.
void StartLivePlay(int band, int64_t from, bool hold = false) {
  const TFrameSourceRef source = CurrentSource();
  std::optional<TStretchSettings> settings;
  if (band == 1) settings = CurrentSettings();
  TPlayStart start;
  if (looping) start.loop = LoopRange();
  start.hold = hold;
  auto live = std::make_shared<TLivePlay>(source, settings, from, StretchedRate(), WorkerPool,
                                          StereoShares(source->channels()), PlayStream, start);
  plays.push_back(Play{live->channel(), band, 0, live});
}

void StopPlays(int band) {
  for (Play& play : plays) {
    if (play.band == band) play.channel->Stop();
  }
  std::erase_if(plays, [band](const Play& play) { return play.band == band; });
}

// Output frames per source frame: the two bands share one time scale.
double OutputPerSource() {
  const int64_t in = SourceLength();
  return in > 0 ? static_cast<double>(OutputLength()) / static_cast<double>(in) : 1.0;
}

// The source frame under x in a band (0 the original, 1 the stretched).
int64_t SourceFrameAt(int x, int band) {
  const int64_t in = SourceLength();
  const double out = static_cast<double>(OutputLength());
  const double frame = static_cast<double>(std::clamp(x, 0, 800)) * out / 800.0;
  const double source = band == 0 ? frame : frame / OutputPerSource();
  return std::clamp<int64_t>(static_cast<int64_t>(source), 0, in);
}

void DrawPlayheadsAndSettings(bool noticeShown);

// The stretch the bottom line's progress is about, and when it started.
std::weak_ptr<TStretch> progressRun;
int32_t progressStart = 0;

void ActOnChooser() {
  std::optional<ChooserOutcome> outcome = ::TakeChooserOutcome();
  if (!outcome) return;
  switch (outcome->kind) {
    case ChooserOutcome::Kind::Chosen:
      StartOver(outcome->path);
      break;
    case ChooserOutcome::Kind::NoChooser:
      ShowFailure(outcome->reason);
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
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(factor));
  return SettingsLine(sourcePath, std::string(text), window, fft);
}

std::string SettingsLine(const std::string& sourcePath, const std::string& factorText, int window, bool fft) {
  char text[64];
  std::snprintf(text, sizeof text, "   window %d   %s", window, fft ? "FFT" : "exact");
  return std::filesystem::path(sourcePath).filename().string() + "   x" + factorText + text;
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
  // The bands in use: a small window leaves room for fewer than asked.
  if (const size_t bands = BandWindows(settings).size(); bands > 1) words += "   bands " + std::to_string(bands);
  return words;
}

namespace {

// The factors Up and Down step through: doubling up to 512, then 1000, so
// every step comes back the way it went. Shift steps between them too.
constexpr float kFactorSteps[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000};
constexpr float kFineFactorSteps[] = {1,  1.5f, 2,  3,  4,   6,   8,   12,  16,  24,  32,
                                      48, 64,   96, 128, 192, 256, 384, 512, 768, 1000};

template <size_t N>
float StepOnLadder(const float (&ladder)[N], float factor, int direction) {
  // The next rung beyond the factor in the key's direction: a factor between
  // two rungs goes to the next one, a factor on a rung to its neighbour, and
  // one beyond the ladder's end stays.
  if (direction > 0) {
    for (const float step : ladder) {
      if (step > factor) return step;
    }
    return factor;
  }
  for (size_t k = N; k-- > 0;) {
    if (ladder[k] < factor) return ladder[k];
  }
  return factor;
}

}  // namespace

float NextFactor(float factor, int direction, bool fine) {
  return fine ? StepOnLadder(kFineFactorSteps, factor, direction) : StepOnLadder(kFactorSteps, factor, direction);
}

int NextWindow(int window, int direction) {
  return std::clamp(direction > 0 ? window * 2 : window / 2, kMinWindow, kMaxWindow);
}

void EnterToolMode() {
  if (toolMode) return;
  toolMode = true;
  AllowWindowResize();
  AnswerInputAtOnce();
  UseFullPlayback();
}

bool InToolMode() { return toolMode; }

void ShowNotice(std::string text) {
  // One line of the 8-pixel font across the window; a long path keeps its end.
  constexpr size_t kMaxCells = 98;
  notice = FitTextCells(text, kMaxCells);
  noticeUntil = Millisecs() + kNoticeMs;
}

void ShowFailure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  ShowNotice(text);
}

void StartOver(const std::string& file) {
  EnterToolMode();
  if (const std::optional<std::string> problem = StartOverWith(file)) {
    ShowFailure(*problem);
    return;
  }
  // A new sound: it plays from its start, with nothing chosen.
  playFrom = 0;
  selection.reset();
  looping = false;
  frozen = false;
  ShowNotice("");
}

void TrackPlay(std::shared_ptr<TChannel> channel, int band, int64_t offset) {
  std::erase_if(plays, [](const Play& play) { return !play.channel->Playing(); });
  plays.push_back(Play{std::move(channel), band, offset, nullptr});
}

int64_t PlayPosition() { return playFrom; }

bool HaveSound() { return SourceSample && InputSignal && OutputSignal && CurrentRun; }

void PlayOriginalFromPosition() {
  if (!SourceSample || SourceLength() == 0) return;
  if (HaveSound()) {
    try {
      StartLivePlay(0, std::max<int64_t>(playFrom, 0));
    } catch (const std::exception&) {
      ShowFailure("Cannot play the original sound: not enough memory");
    }
    return;
  }
  std::shared_ptr<TSound> sound;
  if (playFrom <= 0) {
    sound = SourceSound();
  } else {
    try {
      if (const TAudioSampleRef piece = SourcePiece(playFrom, SourceLength() - playFrom)) {
        sound = LoadSound(*piece, 0);
      }
    } catch (const std::bad_alloc&) {
    }
  }
  if (!sound) {
    ShowFailure("Cannot play the original sound: not enough memory");
    return;
  }
  // A sound read from its file plays a piece of it at a time.
  if (SourceFrames && SourceLength() - std::max<int64_t>(playFrom, 0) > MostFilePlayFrames()) {
    ShowNotice("Too long to play whole in the window: key 1 plays its next minutes from here");
  }
  TrackPlay(sound->Play(), 0, std::max<int64_t>(playFrom, 0));
}

void PlayStretchedFromPosition() {
  if (!HaveSound()) return;
  // One play of the stretched sound at a time: this one starts over (a held
  // moment ends; L's loop goes on).
  StopPlays(1);
  frozen = false;
  // Made as it is heard, from the moment on: nothing waits for the stretch.
  try {
    StartLivePlay(1, std::max<int64_t>(playFrom, 0));
    return;
  } catch (const std::exception&) {
    // No thread or no memory for it: the held sound below, if there is one.
  }
  if (!OutputHeld()) {
    ShowNotice(kTooLongToPlay);
    return;
  }
  const int64_t first = static_cast<int64_t>(static_cast<double>(playFrom) * OutputPerSource());
  if (first <= 0) {
    if (const std::shared_ptr<TSound> sound = StretchedSound(StretchDone())) {
      TrackPlay(sound->Play(), 1);
    } else {
      ShowFailure("Cannot play the stretched sound: not enough memory");
    }
    return;
  }
  TAudioSampleRef piece;
  try {
    piece = StretchedPiece(first, OutputSignal->size() - first);
  } catch (const std::bad_alloc&) {
  }
  if (!piece) {
    ShowFailure("Cannot play the stretched sound: not enough memory");
    return;
  }
  TrackPlay(LoadSound(*piece, 0)->Play(), 1, first);
}

namespace {

// L: the plays loop the selection (the whole sound without one) until L
// again; with nothing playing, the stretched sound starts at its start.
void ToggleLoop() {
  if (!HaveSound() || SourceLength() == 0) return;
  looping = !looping;
  TLivePlay* original = LivePlay(0);
  TLivePlay* stretched = LivePlay(1);
  for (TLivePlay* live : {original, stretched}) {
    if (live != nullptr) live->Loop(looping ? std::optional(LoopRange()) : std::nullopt);
  }
  if (!looping || original != nullptr || stretched != nullptr) return;
  playFrom = LoopRange().first;
  PlayStretchedFromPosition();
}

// The moment of the source heard now: the stretched play's, else the
// original's, else where the keys would play from.
int64_t MomentHeard() {
  const double ratio = OutputPerSource();
  for (const int band : {1, 0}) {
    for (const Play& play : plays) {
      if (play.band != band || !play.channel->Playing() || play.channel->Frame() < 0) continue;
      if (play.live) {
        const int64_t moment = play.live->MomentHeard();
        if (moment >= 0) return moment;
        continue;
      }
      const double frame = static_cast<double>(play.offset + play.channel->Frame());
      return static_cast<int64_t>(band == 1 ? frame / ratio : frame);
    }
  }
  return playFrom;
}

// F: the stretched play holds the moment it is at, fresh phases each
// window, until F again; then it goes on from that moment. With no stretched
// play, the moment heard (the original's, or where the keys play from) is
// held.
void ToggleFreeze() {
  if (!HaveSound() || SourceLength() == 0) return;
  TLivePlay* stretched = LivePlay(1);
  if (frozen) {
    frozen = false;
    if (stretched != nullptr) stretched->Freeze(false);
    return;
  }
  const int64_t moment = MomentHeard();
  heldAt = moment;
  if (stretched != nullptr) {
    StopPlays(0);
    stretched->Freeze(true);
    frozen = true;
    return;
  }
  StopPlays(0);
  StopPlays(1);
  try {
    StartLivePlay(1, moment, true);
  } catch (const std::exception&) {
    ShowFailure("Cannot hold the moment: not enough memory");
    return;
  }
  frozen = true;
}

// The press of the gesture under way was answered as a click.
bool pressAnswered = false;

// A click sets where keys 1 and 2 play from (a play under way jumps there);
// a drag chooses a range for L.
void TakeMouse() {
  const std::optional<MouseDrag> drag = TakeMouseDrag();
  if (!drag || !InputSignal || !OutputSignal || OutputLength() == 0) return;
  // Only what starts on one of the bands.
  if (drag->downY < 100 || drag->downY >= 500) return;
  EnterToolMode();
  const int band = drag->downY < 300 ? 0 : 1;
  const int64_t down = SourceFrameAt(drag->downX, band), now = SourceFrameAt(drag->x, band);
  if (std::abs(drag->x - drag->downX) >= kClickPixels) {
    selection = std::pair{std::min(down, now), std::max(down, now)};
    playFrom = selection->first;
    if (drag->released) pressAnswered = false;
    // A loop takes the new range once it is chosen.
    if (drag->released && looping) {
      for (TLivePlay* live : {LivePlay(0), LivePlay(1)}) {
        if (live != nullptr) live->Loop(LoopRange());
      }
    }
    return;
  }
  // A click answers on its press (a user hears the jump from the moment
  // the button goes down), or on its release when both came at once.
  if (pressAnswered) {
    pressAnswered = !drag->released;
    return;
  }
  pressAnswered = !drag->released;
  // A loop keeps its range; a play jumps into it or out of it alike.
  if (!looping) selection.reset();
  playFrom = down;
  bool original = false, stretched = false;
  for (const Play& play : plays) {
    if (!play.channel->Playing()) continue;
    (play.band == 0 ? original : stretched) = true;
  }
  // A play made as it is heard jumps there, crossfaded.
  if (TLivePlay* live = LivePlay(0)) {
    live->JumpTo(down);
  } else if (original) {
    StopPlays(0);
    PlayOriginalFromPosition();
  }
  if (TLivePlay* live = LivePlay(1)) {
    live->JumpTo(down);
  } else if (stretched && !looping) {
    PlayStretchedFromPosition();
  }
}

}  // namespace

void RunToolKeys() {
  if (KeyHit(kKeySpace)) {
    EnterToolMode();
    for (const Play& play : plays) play.channel->Stop();
    plays.clear();
    looping = false;
    frozen = false;
  }
  int shiftedUp = 0, shiftedDown = 0;
  const int up = KeyHit(kKeyUp, &shiftedUp), down = KeyHit(kKeyDown, &shiftedDown);
  const int right = KeyHit(kKeyRight), left = KeyHit(kKeyLeft);
  if (up + down + right + left > 0 && !HaveSound()) {
    ShowFailure("No sound to stretch: open one with O, or drop one on the window");
  } else if (up + down + right + left > 0) {
    EnterToolMode();
    float factor = StretchFactor;
    int window = static_cast<int>(WindowLength);
    for (int k = 0; k < up; ++k) factor = NextFactor(factor, 1, k < shiftedUp);
    for (int k = 0; k < down; ++k) factor = NextFactor(factor, -1, k < shiftedDown);
    for (int k = 0; k < right; ++k) window = NextWindow(window, 1);
    for (int k = 0; k < left; ++k) window = NextWindow(window, -1);
    // At a limit nothing changes and nothing starts over.
    if (factor != StretchFactor || window != static_cast<int>(WindowLength)) {
      if (const std::optional<std::string> problem = Restretch(factor, window)) {
        ShowFailure(*problem);
      } else if (TLivePlay* live = LivePlay(1)) {
        // The play goes on from where it is with the new setting.
        live->Change(CurrentSettings());
      }
    }
  }
  // [ and ]: the pitch a semitone down or up, stretched again as the
  // arrows do.
  const int lower = KeyHit(kKeyLeftBracket), raise = KeyHit(kKeyRightBracket);
  if (lower + raise > 0 && !HaveSound()) {
    ShowFailure("No sound to stretch: open one with O, or drop one on the window");
  } else if (lower + raise > 0) {
    EnterToolMode();
    const float pitch = std::clamp(SoundSettings.pitch + static_cast<float>(raise - lower), -kMostSemitones,
                                   kMostSemitones);
    if (pitch != SoundSettings.pitch) {
      SoundSettings.pitch = pitch;
      if (const std::optional<std::string> problem = Restretch(StretchFactor, static_cast<int>(WindowLength))) {
        ShowFailure(*problem);
      } else if (TLivePlay* live = LivePlay(1)) {
        live->Change(CurrentSettings());
      }
    }
  }
  if (KeyHit(kKeyO)) {
    EnterToolMode();
    OpenFileChooser();
  }
  if (KeyHit(kKeyL) % 2 == 1) {
    EnterToolMode();
    ToggleLoop();
  }
  if (KeyHit(kKeyF) % 2 == 1) {
    EnterToolMode();
    ToggleFreeze();
  }
  TakeMouse();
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
  const double step = OutputSignal ? 800.0 / static_cast<double>(OutputLength()) : 0.0;
  SetColor(255, 255, 0);
  const double ratio = OutputPerSource();
  for (const Play& play : plays) {
    const int64_t frame = play.channel->Frame();
    if (frame < 0) continue;
    double at = static_cast<double>(play.offset + frame);
    if (play.live) {
      // The moment heard, on the scale of the stretch shown.
      const int64_t moment = play.live->MomentHeard();
      if (moment < 0) continue;
      at = static_cast<double>(moment) * (play.band == 1 ? ratio : 1.0);
    }
    const float x = static_cast<float>(at * step);
    FillRect(x, play.band == 0 ? 100.0f : 300.0f, 1, 200);
  }
  // The chosen range under each band, and where keys 1 and 2 play from.
  if (frozen) {
    // The held moment in both bands, where it stands still: the play's once
    // it is heard.
    TLivePlay* live = LivePlay(1);
    const int64_t moment = live != nullptr ? live->MomentHeard() : -1;
    const double at = static_cast<double>(moment >= 0 ? moment : heldAt);
    FillRect(static_cast<float>(at * step), 100, 1, 200);
    if (live == nullptr) FillRect(static_cast<float>(at * ratio * step), 300, 1, 200);
  }
  if (selection) {
    SetColor(80, 160, 255);
    const double a = static_cast<double>(selection->first), b = static_cast<double>(selection->second);
    FillRect(static_cast<float>(a * step), 302, static_cast<float>(std::max(1.0, (b - a) * step)), 2);
    FillRect(static_cast<float>(a * ratio * step), 502, static_cast<float>(std::max(1.0, (b - a) * ratio * step)), 2);
  }
  if (playFrom > 0) {
    SetColor(0, 255, 255);
    const double from = static_cast<double>(playFrom);
    FillRect(static_cast<float>(from * step), 100, 1, 8);
    FillRect(static_cast<float>(from * ratio * step), 300, 1, 8);
  }
  if (!noticeShown) {
    SetColor(160, 160, 160);
    constexpr float kTop = 580;
    // The keys take 47 cells; the name gives way to them.
    const std::string keys = "O open  " "  " " stretch  " "  " " window  S save  Space stop";
    std::string settings = SettingsLine(SourcePath, FactorText(), static_cast<int>(WindowLength),
                                        SoundSettings.engine == TransformEngine::Fft) +
                           ShapingWords(CurrentSettings());
    // While the stretch is made: how far it is and how long it will take.
    if (CurrentRun != progressRun.lock()) {
      progressRun = CurrentRun;
      progressStart = Millisecs();
    }
    if (looping) settings += "   loop";
    if (frozen) settings += "   held";
    if (!StretchDone()) {
      settings += "   " + ProgressText(CurrentRun->jobsDone(), PlannedJobs, Millisecs() - progressStart);
    }
    // While key S writes: how far that is.
    if (const std::string saving = SavingText(); !saving.empty()) settings += "   " + saving;
    constexpr size_t kCells = 98;
    const size_t room = kCells - keys.size() - 3;
    settings = FitTextCells(settings, room);
    const std::string line = settings + "   " + keys;
    DrawText(line, 10, kTop);
    // The arrows in the four cells left blank for them.
    const float keysLeft = 10.0f + 8.0f * static_cast<float>(TextCells(settings) + 3);
    DrawArrow(keysLeft + 8 * 8, kTop, 0, -1);
    DrawArrow(keysLeft + 8 * 9, kTop, 0, 1);
    DrawArrow(keysLeft + 8 * 20, kTop, -1, 0);
    DrawArrow(keysLeft + 8 * 21, kTop, 1, 0);
  }
  SetColor(255, 255, 255);
}

}  // namespace
