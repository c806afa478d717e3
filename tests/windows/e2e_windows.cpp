// Drives the Windows program through the Windows API, as a user's desktop
// would: finds its window, reads its pixels, sends it keys and dismisses its
// message box. Runs on Windows or under Wine on an X display.
//
//   e2e_windows PROGRAM window     a generated one-second sound: the window,
//                                  the status line going from busy to the
//                                  instructions, standard output, Escape
//   e2e_windows PROGRAM no_sound   no dhm.wav: the "Cant load audio" box over
//                                  the window, dismissed with Return, exit 0
//   e2e_windows PROGRAM tool       the keys beyond the demo's: Up and Right
//                                  start the stretch over (new jobs, busy,
//                                  then idle), O opens the common Open dialog
//                                  while the window keeps drawing, and
//                                  cancelling it changes nothing; a click,
//                                  a drag, L and F

//
// The program is copied into a fresh folder (with or without dhm.wav) and
// started from another folder, so it must find the sound beside itself.
#include <windows.h>
// windows.h makes DrawText a name of its own; here it is the program's.
#undef DrawText

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/display/graphics.h"

namespace {

namespace fs = std::filesystem;

const wchar_t kTitle[] = L"Timestretch audio in Quillon";
const char kBusy[] = "Working, wait....";
const char kIdle[] = "Press 1 to play original sound, Press 2 to play stretched sound";
constexpr int kWidth = 800;
constexpr int kHeight = 600;
// The status line sits at the top; the waveform bands never come above y = 100.
constexpr int kStatusRows = 100;

int failures = 0;

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Fail(const char* format, ...) {
  std::fputs("FAIL ", stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ++failures;
}

uint64_t Now() { return GetTickCount64(); }

// Calls until(now) every few ms until it is true or timeoutMs pass.
template <typename F>
bool Poll(uint64_t timeoutMs, F until) {
  const uint64_t end = Now() + timeoutMs;
  for (;;) {
    if (until()) return true;
    if (Now() > end) return false;
    Sleep(5);
  }
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One second of a 440 Hz tone, 44100 Hz mono 16-bit RIFF WAVE.
void WriteSound(const fs::path& file) {
  const uint32_t frames = 44100;
  std::vector<uint8_t> bytes;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto tag = [&](const char* t) { bytes.insert(bytes.end(), t, t + 4); };
  tag("RIFF");
  put32(36 + frames * 2);
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(1);
  put16(1);
  put32(44100);
  put32(44100 * 2);
  put16(2);
  put16(16);
  tag("data");
  put32(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    put16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(12000.0 * std::sin(i * 2.0 * 3.14159265358979 * 440.0 / 44100.0)))));
  }
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct Program {
  PROCESS_INFORMATION process{};
  fs::path dir;

  bool Running() const { return WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT; }

  // Waits for the end; returns the exit status, or -1 if still running.
  long WaitExit(DWORD timeoutMs) const {
    if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<long>(status);
  }

  void Kill() const {
    if (Running()) {
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, 5000);
    }
  }

  std::string Stdout() const { return ReadFile(dir / "stdout.txt"); }
  std::string Stderr() const { return ReadFile(dir / "stderr.txt"); }
};

// Starts dir/timestretch.exe from dir's parent folder, its standard output and
// error going to files in dir.
bool Start(const fs::path& dir, Program& program) {
  program.dir = dir;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto create = [&](const fs::path& file) {
    return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE out = create(dir / "stdout.txt");
  HANDLE err = create(dir / "stderr.txt");
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  const fs::path exe = dir / "timestretch.exe";
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  const std::wstring from = dir.parent_path().wstring();
  const BOOL ok = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, from.c_str(),
                                 &startup, &program.process);
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
  if (!ok) Fail("cannot start %ls (error %lu)", exe.c_str(), GetLastError());
  return ok != 0;
}

std::wstring WindowText(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

std::wstring ClassName(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  return name;
}

// The program's visible top-level window with our title: the main window, or
// the message box (a dialog, class "#32770").
HWND FindTitled(DWORD pid, bool dialog) {
  struct Search {
    DWORD pid;
    bool dialog;
    HWND found;
  } search{pid, dialog, nullptr};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != s->pid || !IsWindowVisible(window)) return TRUE;
        if (WindowText(window) != kTitle) return TRUE;
        if ((ClassName(window) == L"#32770") != s->dialog) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void CheckMainWindow(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  if (client.right - client.left != kWidth || client.bottom - client.top != kHeight) {
    Fail("client area is %ldx%ld, not 800x600", client.right - client.left, client.bottom - client.top);
  }
  // A desktop window with caption, close and minimise buttons, not resizable.
  const LONG style = GetWindowLongW(window, GWL_STYLE);
  if ((style & WS_CAPTION) != WS_CAPTION || !(style & WS_SYSMENU) || !(style & WS_MINIMIZEBOX)) {
    Fail("window style 0x%08lx lacks caption, close or minimise button", static_cast<unsigned long>(style));
  }
  if (style & (WS_THICKFRAME | WS_MAXIMIZEBOX)) {
    Fail("window style 0x%08lx is resizable", static_cast<unsigned long>(style));
  }
  // Centred: the client area's top-left at (desktop width div 2 - 400, ...).
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  const int left = GetSystemMetrics(SM_CXSCREEN) / 2 - kWidth / 2;
  const int top = GetSystemMetrics(SM_CYSCREEN) / 2 - kHeight / 2;
  if (origin.x != left || origin.y != top) {
    Fail("client area at (%ld, %ld), centred would be (%d, %d)", origin.x, origin.y, left, top);
  }
  Log("window: client 800x600 at (%ld, %ld), style 0x%08lx", origin.x, origin.y, static_cast<unsigned long>(style));
}

// The client area's pixels as 0x00RRGGBB, row-major.
bool Capture(HWND window, std::vector<uint32_t>& pixels) {
  HDC screen = GetDC(window);
  if (screen == nullptr) return false;
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = kWidth;
  info.bmiHeader.biHeight = -kHeight;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    ok = BitBlt(memory, 0, 0, kWidth, kHeight, screen, 0, 0, SRCCOPY) != 0;
    GdiFlush();
    const auto* p = static_cast<const uint32_t*>(bits);
    pixels.resize(kWidth * kHeight);
    for (int i = 0; i < kWidth * kHeight; ++i) pixels[i] = p[i] & 0xFFFFFFu;
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(window, screen);
  return ok;
}

// The status rows as the program draws them: white text at (10, 10) on black,
// in the program's own font.
std::vector<uint32_t> ExpectedStatus(const char* text) {
  SetClearColor(0, 0, 0);
  ClearFrame();
  SetColor(255, 255, 255);
  DrawText(text, 10, 10);
  const uint32_t* p = BackBuffer().pixels;
  return {p, p + kWidth * kStatusRows};
}

// Whether the bottom line (grey text at y = 580) shows `word` anywhere along
// it: the word's pixels, drawn in the program's own font, are all grey there
// and the cells' other pixels are not.
bool BottomLineShows(const std::vector<uint32_t>& frame, const char* word) {
  constexpr uint32_t kGrey = 0xA0A0A0;
  constexpr int kTop = 580, kRows = 16;
  SetClearColor(0, 0, 0);
  ClearFrame();
  SetColor(255, 255, 255);
  DrawText(word, 0, 0);
  const int width = 8 * static_cast<int>(std::string(word).size());
  const uint32_t* p = BackBuffer().pixels;
  for (int x0 = 0; x0 + width <= kWidth; ++x0) {
    bool match = true;
    for (int y = 0; y < kRows && match; ++y) {
      for (int x = 0; x < width && match; ++x) {
        const bool ink = (p[y * kWidth + x] & 0xFFFFFFu) != 0;
        match = ink == (frame[static_cast<size_t>(kTop + y) * kWidth + static_cast<size_t>(x0 + x)] == kGrey);
      }
    }
    if (match) return true;
  }
  return false;
}

bool StatusIs(const std::vector<uint32_t>& frame, const std::vector<uint32_t>& expected) {
  return std::equal(expected.begin(), expected.end(), frame.begin());
}

// scanCode 0x100 and up: an extended key (the arrows), flagged as such.
void PostKey(HWND window, WPARAM key, unsigned scanCode) {
  const LPARAM down =
      1 | (static_cast<LPARAM>(scanCode & 0xFF) << 16) | ((scanCode & 0x100) != 0 ? (1L << 24) : 0);
  const LPARAM up = down | (1L << 30) | (1L << 31);
  PostMessageW(window, WM_KEYDOWN, key, down);
  Sleep(50);
  PostMessageW(window, WM_KEYUP, key, up);
}

void CheckStdout(const std::string& out, int jobs) {
  int news = 0, heres = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find("\r\n", start);
    if (end == std::string::npos) {
      Fail("standard output ends without CR LF");
      break;
    }
    const std::string line = out.substr(start, end - start);
    if (line.find_first_of("\r\n") != std::string::npos) Fail("stray CR or LF in a line of standard output");
    if (line == "task::new") {
      ++news;
    } else if (line.rfind("HERE  ", 0) == 0) {
      ++heres;
    } else {
      Fail("unexpected line on standard output: \"%s\"", line.c_str());
    }
    start = end + 2;
  }
  if (news != jobs || heres != jobs) {
    Fail("standard output: %d task::new and %d HERE lines, expected %d of each", news, heres, jobs);
  } else {
    Log("standard output: %d task::new and %d HERE lines, all ending in CR LF", news, heres);
  }
}

void WindowCase(const fs::path& dir) {
  WriteSound(dir / "dhm.wav");
  Program program;
  if (!Start(dir, program)) return;
  HWND window = nullptr;
  if (!Poll(60000, [&] { return (window = FindTitled(program.process.dwProcessId, false)) != nullptr; })) {
    Fail("no window titled \"Timestretch audio in Quillon\" within 60 s");
    program.Kill();
    return;
  }
  CheckMainWindow(window);

  // Busy first, then the instructions once every job is done.
  const std::vector<uint32_t> busy = ExpectedStatus(kBusy);
  const std::vector<uint32_t> idle = ExpectedStatus(kIdle);
  std::vector<uint32_t> frame;
  bool sawBusy = false, sawIdleAfterBusy = false, captured = false;
  const uint64_t t0 = Now();
  uint64_t busyAt = 0, idleAt = 0;
  Poll(120000, [&] {
    if (!Capture(window, frame)) return false;
    captured = true;
    if (!sawBusy && StatusIs(frame, busy)) {
      sawBusy = true;
      busyAt = Now();
    } else if (sawBusy && StatusIs(frame, idle)) {
      sawIdleAfterBusy = true;
      idleAt = Now();
    }
    return sawIdleAfterBusy;
  });
  if (!captured) Fail("cannot read the window's pixels");
  if (!sawBusy) Fail("status line never showed \"%s\"", kBusy);
  if (sawBusy && !sawIdleAfterBusy) Fail("status line did not turn to the instructions within 120 s");
  if (sawIdleAfterBusy) {
    Log("status: \"%s\" at %llu ms, the instructions at %llu ms", kBusy,
        static_cast<unsigned long long>(busyAt - t0), static_cast<unsigned long long>(idleAt - t0));
  }
  // The original band is drawn around y = 200.
  bool band = false;
  for (int y = 100; y <= 300 && !band; ++y) {
    for (int x = 0; x < kWidth && !band; ++x) band = frame[y * kWidth + x] != 0;
  }
  if (!band) Fail("nothing drawn in the original's band");

  PostKey(window, VK_ESCAPE, 0x01);
  const long status = program.WaitExit(10000);
  if (status == -1) {
    Fail("still running 10 s after Escape");
    program.Kill();
  } else if (status != 0) {
    Fail("exit status %ld after Escape", status);
  } else {
    Log("Escape: exit status 0");
  }
  // 44100 input samples make 79 windows.
  CheckStdout(program.Stdout(), 79);
}

void NoSoundCase(const fs::path& dir) {
  Program program;
  if (!Start(dir, program)) return;
  HWND box = nullptr;
  if (!Poll(60000, [&] { return (box = FindTitled(program.process.dwProcessId, true)) != nullptr; })) {
    Fail("no message box titled \"Timestretch audio in Quillon\" within 60 s");
    program.Kill();
    return;
  }
  HWND window = FindTitled(program.process.dwProcessId, false);
  if (window == nullptr) {
    Fail("the main window is not open under the message box");
  } else {
    CheckMainWindow(window);
    if (GetWindow(box, GW_OWNER) != window) Fail("the message box is not owned by the main window");
    // Modal: the window takes no input while the box is up.
    if (IsWindowEnabled(window)) Fail("the main window still takes input under the message box");
  }
  // The text is one of the box's controls.
  struct Texts {
    std::vector<std::wstring> all;
    HWND button = nullptr;
  } texts;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM param) -> BOOL {
        auto* t = reinterpret_cast<Texts*>(param);
        t->all.push_back(WindowText(child));
        if (ClassName(child) == L"Button" && t->button == nullptr) t->button = child;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  bool said = false;
  for (const std::wstring& t : texts.all) said = said || t == L"Cant load audio";
  if (!said) Fail("the message box does not say \"Cant load audio\"");
  else Log("message box: \"Cant load audio\", owned by the window, modal");
  Sleep(300);
  if (!program.Running()) Fail("the program did not wait for the message box");

  // Return on the box, as a user would; its OK button if that was not enough.
  PostKey(box, VK_RETURN, 0x1C);
  long status = program.WaitExit(5000);
  if (status == -1 && texts.button != nullptr) {
    Log("Return did not dismiss the box; clicking its button");
    PostMessageW(texts.button, BM_CLICK, 0, 0);
    status = program.WaitExit(5000);
  }
  if (status == -1) {
    Fail("still running after the message box was dismissed");
    program.Kill();
  } else if (status != 0) {
    Fail("exit status %ld after the message box", status);
  } else {
    Log("dismissed: exit status 0");
  }
  if (program.Stderr().find("Cant load audio") == std::string::npos) Fail("no \"Cant load audio\" on standard error");
  if (program.Stdout().find("task::new") != std::string::npos) Fail("jobs were planned without a sound");
}

int CountLines(const std::string& out, const std::string& line) {
  int n = 0;
  for (size_t at = out.find(line + "\r\n"); at != std::string::npos; at = out.find(line + "\r\n", at + 1)) ++n;
  return n;
}

// A visible top-level dialog of the process with this title.
HWND FindDialog(DWORD pid, const std::wstring& title) {
  struct Search {
    DWORD pid;
    const std::wstring* title;
    HWND found;
  } search{pid, &title, nullptr};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != s->pid || !IsWindowVisible(window) || WindowText(window) != *s->title) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void ToolCase(const fs::path& dir) {
  WriteSound(dir / "dhm.wav");
  Program program;
  if (!Start(dir, program)) return;
  HWND window = nullptr;
  if (!Poll(60000, [&] { return (window = FindTitled(program.process.dwProcessId, false)) != nullptr; })) {
    Fail("no window titled \"Timestretch audio in Quillon\" within 60 s");
    program.Kill();
    return;
  }
  const std::vector<uint32_t> busy = ExpectedStatus(kBusy);
  const std::vector<uint32_t> idle = ExpectedStatus(kIdle);
  std::vector<uint32_t> frame;
  const auto waitIdle = [&](const char* after) {
    if (!Poll(120000, [&] { return Capture(window, frame) && StatusIs(frame, idle); })) {
      Fail("not idle within 120 s after %s", after);
      return false;
    }
    return true;
  };
  if (!waitIdle("the start")) {
    program.Kill();
    return;
  }
  // 44100 frames: 79 jobs of 4096 by 4; Up makes the factor 8 (157 jobs),
  // Right the window 8192 (71 jobs at factor 8).
  struct Step {
    WPARAM key;
    unsigned scanCode;
    const char* name;
    int jobs;
  };
  int planned = 79;
  for (const Step& step : {Step{VK_UP, 0x148, "Up", 157}, Step{VK_RIGHT, 0x14D, "Right", 71}}) {
    PostKey(window, step.key, step.scanCode);
    planned += step.jobs;
    if (!Poll(10000, [&] { return CountLines(program.Stdout(), "task::new") >= planned; })) {
      Fail("%s did not start the stretch over: %d jobs planned, expected %d", step.name,
           CountLines(program.Stdout(), "task::new"), planned);
    }
    if (!waitIdle(step.name)) break;
    Log("%s: the stretch started over (%d jobs in all) and finished", step.name, planned);
  }

  PostKey(window, 'O', 0x18);
  HWND dialog = nullptr;
  if (!Poll(30000, [&] { return (dialog = FindDialog(program.process.dwProcessId, L"Open a sound")) != nullptr; })) {
    Fail("key O opened no \"Open a sound\" dialog within 30 s");
  } else {
    Log("key O: the Open dialog (class %ls) is up", ClassName(dialog).c_str());
    // The window keeps drawing while the dialog is open; the dialog is moved
    // off the window first, as it may open over the status line.
    SetWindowPos(dialog, nullptr, 4000, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (!Poll(10000, [&] { return Capture(window, frame) && StatusIs(frame, idle); })) {
      Fail("the window does not draw while the dialog is open");
    }
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    if (!Poll(10000, [&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); })) {
      Fail("the dialog stays after Cancel");
    }
    Sleep(500);
    if (CountLines(program.Stdout(), "task::new") != planned) Fail("Cancel started the stretch over");
    // The window draws its next frame over where the dialog was.
    if (!Poll(10000, [&] { return Capture(window, frame) && StatusIs(frame, idle); })) Fail("not idle after Cancel");
  }

  // The mouse and the listening keys. At x8 the original's band takes the
  // window's left eighth. A click marks where keys 1 and 2 play from (a cyan
  // tick at the top of each band); a drag chooses a range (a blue bar under
  // both bands); L starts the stretched sound in its loop ("loop" on the
  // bottom line); F holds the moment the loop is at (a yellow line in the
  // original's band, within the range, standing still, "held" on the bottom
  // line); F again lets go, L again ends the loop.
  // The button's state rides along in wParam, as Windows sends it.
  const auto mouse = [&](UINT message, int x, int y, bool held) {
    PostMessageW(window, message, held ? MK_LBUTTON : 0, MAKELPARAM(x, y));
    Sleep(50);
  };
  const auto seen = [&](int x0, int x1, int y, uint32_t colour) {
    return Poll(5000, [&] {
      if (!Capture(window, frame)) return false;
      for (int x = x0; x < x1; ++x) {
        if (frame[static_cast<size_t>(y) * kWidth + x] == colour) return true;
      }
      return false;
    });
  };
  constexpr uint32_t kCyan = 0x00FFFF, kBlue = 0x50A0FF, kYellow = 0xFFFF00;
  mouse(WM_MOUSEMOVE, 50, 200, false);
  mouse(WM_LBUTTONDOWN, 50, 200, true);
  mouse(WM_LBUTTONUP, 50, 200, false);
  if (!seen(47, 52, 102, kCyan)) Fail("a click in the band marked no play position");
  mouse(WM_MOUSEMOVE, 20, 200, false);
  mouse(WM_LBUTTONDOWN, 20, 200, true);
  mouse(WM_MOUSEMOVE, 50, 200, true);
  mouse(WM_MOUSEMOVE, 80, 200, true);
  mouse(WM_LBUTTONUP, 80, 200, false);
  if (!seen(30, 70, 302, kBlue) || !seen(200, 600, 502, kBlue)) Fail("a drag chose no range");
  const auto shows = [&](const char* word, bool shown) {
    return Poll(5000, [&] { return Capture(window, frame) && BottomLineShows(frame, word) == shown; });
  };
  // The yellow line's column in the original's band within the range, or -1.
  const auto heldColumn = [&] {
    for (int x = 19; x < 82; ++x) {
      if (frame[200 * kWidth + x] == kYellow) return x;
    }
    return -1;
  };
  PostKey(window, 'L', 0x26);
  if (!shows("loop", true)) Fail("L did not say it loops");
  PostKey(window, 'F', 0x21);
  if (!shows("held", true)) Fail("F did not say it holds a moment; standard error: %s", program.Stderr().c_str());
  // Past the crossfade into the held moment (the line shows what is heard).
  Sleep(700);
  int column = -1;
  if (!Poll(5000, [&] { return Capture(window, frame) && (column = heldColumn()) >= 0; })) {
    Fail("F held no moment within the range");
  } else {
    Sleep(500);
    if (!Capture(window, frame) || heldColumn() != column) Fail("the held moment's line moved");
  }
  PostKey(window, 'F', 0x21);
  if (!shows("held", false)) Fail("F again did not let the moment go");
  PostKey(window, 'L', 0x26);
  if (!shows("loop", false)) Fail("L again did not end the loop");
  Log("mouse, L and F: the play position, the range, the loop and the held moment shown");

  PostKey(window, VK_ESCAPE, 0x01);
  const long status = program.WaitExit(10000);
  if (status == -1) {
    Fail("still running 10 s after Escape");
    program.Kill();
  } else if (status != 0) {
    Fail("exit status %ld after Escape", status);
  } else {
    Log("Escape: exit status 0");
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: e2e_windows PROGRAM window|no_sound|tool\n");
    return 2;
  }
  const fs::path program = argv[1];
  const std::wstring mode = argv[2];
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path() / ("timestretch-e2e-" + std::to_string(GetCurrentProcessId())) / "app";
  fs::remove_all(dir.parent_path(), ec);
  fs::create_directories(dir, ec);
  if (ec || !fs::copy_file(program, dir / "timestretch.exe", fs::copy_options::overwrite_existing, ec)) {
    std::fprintf(stderr, "cannot copy %ls into %ls\n", program.c_str(), dir.c_str());
    return 2;
  }
  if (mode == L"window") {
    WindowCase(dir);
  } else if (mode == L"no_sound") {
    NoSoundCase(dir);
  } else if (mode == L"tool") {
    ToolCase(dir);
  } else {
    std::fprintf(stderr, "unknown case %ls\n", mode.c_str());
    return 2;
  }
  fs::remove_all(dir.parent_path(), ec);
  Log(failures == 0 ? "passed" : "failed");
  return failures == 0 ? 0 : 1;
}
