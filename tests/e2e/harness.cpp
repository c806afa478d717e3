/*
 * Puts a private X server and the tested program into child processes and lets a test drive and
 * watch both. The server's constructor forks Xvfb, reads the display number from a pipe and opens
 * the one Xlib connection its window, input and grab methods share, so up() must hold before they
 * are used. Windows are found by title and described afresh on each call, and their ids then go to
 * the input and grab methods. A program run holds one child at a time: Start ends the previous
 * one, and Running collects the exit status that WaitExit and Kill rely on.
 */
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {

// Windows come and go under the tests' feet (a message box closes, the
// program ends): a request about a vanished window must not end the test.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The child's side of a fork: dies with the test process, whatever ends it.
void DieWithParent(pid_t parent) {
  // The death signal covers only a parent that dies after this call. If the parent was gone
  // already, getppid() no longer matches the pid taken before the fork, and the child leaves by
  // itself.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

// For a forked child only: a file that cannot be opened ends the process. It uses _exit so that
// the stdio buffers and exit handlers copied from the test process do not run a second time.
void RedirectOutput(int target, const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) _exit(127);
  dup2(fd, target);
  close(fd);
}

// Keeps the child from reading the test's own input. If /dev/null cannot be opened, standard input
// stays as it was.
void StdinFromDevNull() {
  const int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0) {
    dup2(fd, 0);
    close(fd);
  }
}

// Builds the null-terminated array the exec calls expect. The pointers lead into the given
// strings, so that vector must outlive the result and stay unchanged while it is in use.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// False makes the server create an atom that does not exist yet, so a name no client has used
// still gives a valid atom.
Atom Intern(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

// A property's raw bytes (8-bit formats) or 32-bit items, any type.
bool ReadProperty(Display* dpy, Window w, Atom property, Atom* type, int* format, std::vector<unsigned long>* items,
                  std::string* text) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A missing property still returns Success, with the type None, so both are tested. The length
  // is in 32-bit units: 65536 of them read at most 256 KiB, and anything beyond is left out.
  if (XGetWindowProperty(dpy, w, property, 0, 65536, False, AnyPropertyType, &actualType, &actualFormat, &count,
                         &after, &data) != Success ||
      actualType == None) {
    if (data != nullptr) XFree(data);
    return false;
  }
  if (type != nullptr) *type = actualType;
  if (format != nullptr) *format = actualFormat;
  // Only the output matching the property's format is filled. With the other format the function
  // still returns true and leaves the caller's text or items as they were, which is why Describe
  // also checks the item count.
  if (actualFormat == 8 && text != nullptr) text->assign(reinterpret_cast<char*>(data), count);
  if (actualFormat == 32 && items != nullptr) {
    // Xlib hands 32-bit items over as longs.
    const unsigned long* longs = reinterpret_cast<const unsigned long*>(data);
    items->assign(longs, longs + count);
  }
  XFree(data);
  return true;
}

}  // namespace

// The condition is tried at least once, even with zero seconds. The time limit is looked at only
// between tries, so a slow condition or a long interval can run past it.
bool Poll(double seconds, const std::function<bool()>& done, double interval) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > end) return done();
    Sleep(interval);
  }
  return true;
}

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Log(const std::string& text) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  gmtime_r(&ts.tv_sec, &parts);
  // The time is UTC. The milliseconds are the nanoseconds cut down, not rounded: 987654321 gives
  // 987.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld", parts.tm_hour, parts.tm_min, parts.tm_sec,
                ts.tv_nsec / 1000000);
  std::cout << "[" << stamp << "] " << text << std::endl;
}

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry traditionally means the current directory; it is not searched here.
    if (dir.empty()) continue;
    if (access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

ScratchDir::ScratchDir() {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place with the name it created.
  char pattern[] = "/tmp/timestretch-e2e.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Setting E2E_KEEP to any value, even an empty one, keeps the folder for a look afterwards.
  if (std::getenv("E2E_KEEP")) return;
  std::error_code ec;
  // The error code overload reports a failed removal without throwing, since an exception leaving
  // a destructor would end the process.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file. Callers can
// therefore poll an output that has not been created yet.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void SaveShot(const Shot& shot, const std::filesystem::path& png) {
  if (shot.empty()) return;
  std::filesystem::create_directories(png.parent_path());
  std::filesystem::path ppm = png;
  ppm.replace_extension(".ppm");
  {
    // The inner block closes the stream, and so flushes it, before convert reads the file.
    std::ofstream out(ppm, std::ios::binary | std::ios::trunc);
    out << "P6\n" << shot.w << " " << shot.h << "\n255\n";
    for (uint32_t c : shot.px) {
      // Each cast keeps the low eight bits: 0x123456 is written as the bytes 12, 34 and 56.
      const char rgb[3] = {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
      out.write(rgb, 3);
    }
  }
  if (!OnPath("convert")) {
    Log("kept " + ppm.string() + " (no ImageMagick convert for a PNG)");
    return;
  }
  pid_t pid = -1;
  std::vector<std::string> args = {"convert", ppm.string(), png.string()};
  auto argv = CStrings(args);
  int status = 0;
  // The PPM is removed only after convert was started, waited for and ended with status 0.
  // Otherwise it stays as the one copy of the picture.
  if (posix_spawnp(&pid, "convert", nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
      ExitedWithZero(status)) {
    std::filesystem::remove(ppm);
    Log("kept " + png.string());
  } else {
    Log("kept " + ppm.string() + " (convert failed)");
  }
}

// ------------------------------------------------------------------ XServer

XServer::XServer(const std::filesystem::path& logDir, std::vector<std::string> extraArgs)
    : logPath_(logDir / "xvfb.log") {
  // The handler holds for the whole process, not just this connection. Without it, Xlib's default
  // handler would exit the test on the first request about a vanished window.
  XSetErrorHandler(IgnoreXError);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    DieWithParent(parent);
    // The write end without close-on-exec, for -displayfd.
    const int fd = dup(fds[1]);
    RedirectOutput(1, logPath_);
    RedirectOutput(2, logPath_);
    StdinFromDevNull();
    std::vector<std::string> args = {"Xvfb",   "-displayfd", std::to_string(fd), "-screen", "0",
                                     std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24",
                                     "-nolisten", "tcp",      "-noreset"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    auto argv = CStrings(args);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  // The parent must drop its own write end, or read() would never see the end of the pipe when the
  // server dies before writing a number.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  std::string number;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits in slices of 100 ms so that the 20 second limit is checked again after a timeout or an
    // interrupted call.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the server ended
    // The number may come in pieces, so they are joined until the newline. "12\n" then loses its
    // newline below and becomes display ":12".
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() < '0' || number.back() > '9')) number.pop_back();
  // Without a number dpy_ stays null and up() is false, but pid_ is kept so that the destructor
  // still ends and reaps the child.
  if (number.empty()) return;
  name_ = ":" + number;
  dpy_ = XOpenDisplay(name_.c_str());
  if (dpy_ != nullptr) Log("Xvfb on " + name_ + " (pid " + std::to_string(pid_) + ")");
}

XServer::~XServer() {
  if (pid_ > 0) Kill(SIGTERM);
}

std::string XServer::log() const { return ReadFile(logPath_); }

void XServer::Kill(int sig) {
  if (dpy_ != nullptr) {
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  // This guard matters: kill() with -1 would signal every process the user may signal, and with 0
  // the test's own process group.
  if (pid_ <= 0) return;
  kill(pid_, sig);
  int status = 0;
  // A server asked to stop gets a few seconds, then goes anyway.
  const auto end = Clock::now() + std::chrono::seconds(5);
  // WNOHANG returns 0 only while the server still runs; its pid or an error ends the loop. After
  // five seconds SIGKILL makes the blocking wait below short.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    Sleep(0.01);
  }
  // Once reaped, the pid may be given to another process. Resetting it also makes a second Kill,
  // such as the destructor's, do nothing.
  pid_ = -1;
}

std::string XServer::WmName(XWindowId w) const {
  std::string text;
  ReadProperty(dpy_, w, XA_WM_NAME, nullptr, nullptr, nullptr, &text);
  return text;
}

// Gives nothing when the window has vanished, which can happen between listing the windows and
// asking about one.
std::optional<TopWindow> XServer::Describe(XWindowId w) const {
  XWindowAttributes a{};
  if (XGetWindowAttributes(dpy_, w, &a) == 0) return std::nullopt;
  TopWindow t;
  t.id = w;
  t.w = a.width;
  t.h = a.height;
  t.viewable = a.map_state == IsViewable;
  Window child = 0;
  // Translates the window's own corner (0, 0) to the root, because the x and y in its attributes
  // are relative to its parent.
  if (XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &t.x, &t.y, &child) == 0) return std::nullopt;
  std::vector<unsigned long> pid;
  if (ReadProperty(dpy_, w, Intern(dpy_, "_NET_WM_PID"), nullptr, nullptr, &pid, nullptr) && pid.size() == 1) {
    t.pid = static_cast<long>(pid[0]);
  }
  std::string text;
  // The newer _NET_WM_NAME wins when it is set, and WM_NAME is the fallback.
  if (ReadProperty(dpy_, w, Intern(dpy_, "_NET_WM_NAME"), nullptr, nullptr, nullptr, &text)) {
    t.title = text;
  } else {
    t.title = WmName(w);
  }
  return t;
}

std::vector<TopWindow> XServer::TitledWindows(const std::string& title) const {
  std::vector<TopWindow> out;
  if (dpy_ == nullptr) return out;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count) == 0) return out;
  for (unsigned i = 0; i < count; ++i) {
    auto t = Describe(children[i]);
    if (t && t->title == title) out.push_back(*t);
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::optional<TopWindow> XServer::MainWindow(long pid) const {
  for (const auto& t : TitledWindows()) {
    // The size must match exactly, so a resized window is no longer found here. Keep its id from
    // before the resize and use Describe.
    if (t.w == kWidth && t.h == kHeight && t.viewable && (pid == 0 || t.pid == pid)) return t;
  }
  return std::nullopt;
}

Shot XServer::Grab(XWindowId w, int width, int height) const {
  Shot shot;
  // The server refuses a window that is not viewable or an area reaching off the screen. The
  // caller then gets an empty Shot, whose at() must not be called.
  XImage* img = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                          ZPixmap);
  if (img == nullptr) return shot;
  shot.w = width;
  shot.h = height;
  shot.px.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  // With this common layout the bytes can be read directly, much faster than one XGetPixel call
  // per pixel. In memory blue comes first: 33 22 11 00 gives 0x112233.
  const bool direct = img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
                      img->blue_mask == 0xFF && img->byte_order == LSBFirst;
  for (int y = 0; y < height; ++y) {
    // Rows are found through bytes_per_line, since an image row may be padded beyond its pixels.
    const auto* row = reinterpret_cast<const uint8_t*>(img->data + static_cast<ptrdiff_t>(y) * img->bytes_per_line);
    for (int x = 0; x < width; ++x) {
      uint32_t c;
      if (direct) {
        const uint8_t* p = row + 4 * x;
        c = static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
      } else {
        c = static_cast<uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF;
      }
      shot.px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = c;
    }
  }
  XDestroyImage(img);
  return shot;
}

bool XServer::FixedSize(XWindowId w, int width, int height, std::string* seen) const {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(dpy_, w, &hints, &supplied) == 0) {
    *seen = "no WM_NORMAL_HINTS";
    return false;
  }
  std::ostringstream s;
  s << "flags " << hints.flags << ", minimum " << hints.min_width << "x" << hints.min_height << ", maximum "
    << hints.max_width << "x" << hints.max_height;
  *seen = s.str();
  // The flags are checked first because the size fields mean something only when their flag is
  // set. A fixed size is a minimum and a maximum that both equal the expected size.
  return (hints.flags & PMinSize) != 0 && (hints.flags & PMaxSize) != 0 && hints.min_width == width &&
         hints.min_height == height && hints.max_width == width && hints.max_height == height;
}

Window XServer::TransientFor(XWindowId w) const {
  Window owner = 0;
  // 0 stands for a window without an owner hint, as no window has that id.
  if (XGetTransientForHint(dpy_, w, &owner) == 0) return 0;
  return owner;
}

std::vector<std::string> XServer::NetWmState(XWindowId w) const {
  std::vector<unsigned long> atoms;
  std::vector<std::string> names;
  if (!ReadProperty(dpy_, w, Intern(dpy_, "_NET_WM_STATE"), nullptr, nullptr, &atoms, nullptr)) return names;
  for (unsigned long a : atoms) {
    char* n = XGetAtomName(dpy_, static_cast<Atom>(a));
    if (n != nullptr) {
      names.emplace_back(n);
      XFree(n);
    }
  }
  return names;
}

int XServer::CoreFonts(const char* pattern) const {
  int count = 0;
  char** names = XListFonts(dpy_, pattern, 100, &count);
  if (names != nullptr) XFreeFontNames(names);
  return count;
}

void XServer::Focus(XWindowId w) const {
  // If the focused window goes away, the focus falls back to whichever window is under the
  // pointer.
  XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
  XSync(dpy_, False);
  // One frame for the focus change to be taken in before any key.
  Sleep(0.25);
}

void XServer::Key(const char* keysymName) const {
  const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysymName));
  Log(std::string("key ") + keysymName);
  // The event goes to whatever window holds the focus, so call Focus first. The last argument of
  // the XTest calls is a delay in milliseconds, and CurrentTime is 0: send at once.
  XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
  // Without this flush both events could sit in Xlib's buffer and reach the server together, with
  // no time between press and release.
  XFlush(dpy_);
  Sleep(0.02);
  XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
  XFlush(dpy_);
}

void XServer::Click(XWindowId w, int x, int y) const {
  int rx = 0, ry = 0;
  Window child = 0;
  // XTest moves the pointer in screen coordinates, so the point inside the window is translated
  // first. The click lands on the topmost window there, which need not be w if another covers it.
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
  Log("click at (" + std::to_string(x) + ", " + std::to_string(y) + ") in window " + std::to_string(w));
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), rx, ry, CurrentTime);
  XFlush(dpy_);
  Sleep(0.05);
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  XFlush(dpy_);
  Sleep(0.05);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  XFlush(dpy_);
}

void XServer::Drag(XWindowId w, int x0, int y0, int x1, int y1) const {
  Log("drag from (" + std::to_string(x0) + ", " + std::to_string(y0) + ") to (" + std::to_string(x1) + ", " +
      std::to_string(y1) + ") in window " + std::to_string(w));
  const auto move = [&](int x, int y) {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), rx, ry, CurrentTime);
    XFlush(dpy_);
    Sleep(0.05);
  };
  move(x0, y0);
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  XFlush(dpy_);
  Sleep(0.05);
  // Multiplying before dividing keeps short drags accurate, and the last step lands exactly on the
  // end point. From 100 to 110 the stops are 102, 105, 107 and 110.
  for (int k = 1; k <= 4; ++k) move(x0 + (x1 - x0) * k / 4, y0 + (y1 - y0) * k / 4);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  XFlush(dpy_);
}

void XServer::CloseRequest(XWindowId w) const {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = Intern(dpy_, "WM_PROTOCOLS");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(Intern(dpy_, "WM_DELETE_WINDOW"));
  ev.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends it to the client that made the window.
  XSendEvent(dpy_, w, False, NoEventMask, &ev);
  // Returns once the server has handled the request, not once the program has closed; wait for
  // that with WaitExit.
  XSync(dpy_, False);
}

// ------------------------------------------------------------------ ProgramRun

ProgramRun::ProgramRun(std::filesystem::path dir) : dir_(std::move(dir)) {
  // The program runs from its own copy, so each run has a separate folder for its sound, output
  // and capture. Use an absolute folder: Start changes directory before it executes the copy.
  std::filesystem::create_directories(dir_);
  std::filesystem::copy_file(ProgramPath(), dir_ / "timestretch", std::filesystem::copy_options::overwrite_existing);
}

ProgramRun::~ProgramRun() { Kill(); }

void ProgramRun::Start(const std::string& display, const std::vector<std::string>& extraArgs,
                       const std::filesystem::path& cwd) {
  Kill();
  std::error_code ec;
  // A capture left by an earlier run would otherwise be counted by CapturedSamples before the new
  // program writes its own.
  std::filesystem::remove(audioFile(), ec);
  status_.reset();
  // The environment as given, without anything that picks another display
  // or other SDL drivers.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    // rfind with position 0 compares only the start of the string, which makes it a prefix test.
    if (v.rfind("SDL_", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 || v.rfind("XAUTHORITY=", 0) == 0 ||
        v.rfind("WAYLAND_DISPLAY=", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  env.push_back("SDL_AUDIODRIVER=disk");
  env.push_back("SDL_DISKAUDIOFILE=" + audioFile().string());
  std::vector<std::string> args = {(dir_ / "timestretch").string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // Built only after the last push_back: adding to env or args later could move the strings these
  // pointers lead to.
  auto envp = CStrings(env);
  auto argv = CStrings(args);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    DieWithParent(parent);
    RedirectOutput(1, dir_ / "stdout");
    RedirectOutput(2, dir_ / "stderr");
    StdinFromDevNull();
    // Started from elsewhere: the program finds "dhm.wav" beside itself.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Log("program started (pid " + std::to_string(pid_) + ")");
}

bool ProgramRun::Running() {
  // A child can be reaped only once. With the status stored, later calls answer from it and never
  // wait on a pid that may belong to another process.
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  // 0 means the child still runs; an error from waitpid counts as not running and stores no
  // status.
  return r == 0;
}

std::optional<int> ProgramRun::WaitExit(double seconds) {
  if (pid_ <= 0) return std::nullopt;
  // Running() stores the status as it notices the end, so the result is there when the poll
  // returns. On a timeout it is still empty.
  Poll(seconds, [&] { return !Running(); }, 0.001);
  return status_;
}

void ProgramRun::Kill() {
  // Asking Running() first collects a program that has already ended, so its real status is kept
  // and no signal goes to a stale pid.
  if (Running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
  }
}

size_t ProgramRun::CapturedSamples() const {
  struct stat st{};
  if (stat(audioFile().c_str(), &st) != 0) return 0;
  // Two bytes a sample: 88200 bytes make 44100 samples. Half a sample at the end of a growing file
  // is dropped by the division.
  return static_cast<size_t>(st.st_size) / 2;
}

size_t ProgramRun::HereLines() const {
  const std::string out = Stdout();
  size_t n = 0;
  for (size_t at = 0; (at = out.find("HERE  ", at)) != std::string::npos; ++at) {
    // Counts only matches at the start of a line: "HERE  a\nx HERE  b\nHERE  c" gives 2.
    if (at == 0 || out[at - 1] == '\n') ++n;
  }
  return n;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Follows the shells' convention of 128 plus the signal number: SIGTERM, 15, reads as exit
    // code 143.
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (exit code " +
           std::to_string(128 + WTERMSIG(status)) + ")";
  }
  return "wait status " + std::to_string(status);
}

// Both checks are needed: a program killed by signal 9 has the wait status 9, whose exit status
// bits are also 0.
bool ExitedWithZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// An E2E_PROGRAM that is set but empty counts as not set.
std::filesystem::path ProgramPath() {
  // E2E_PROGRAM tries the tests on another build of the program.
  const char* other = std::getenv("E2E_PROGRAM");
  return other != nullptr && *other != '\0' ? other : TIMESTRETCH_PROGRAM;
}

}  // namespace e2e
