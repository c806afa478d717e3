#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <system_error>

#include "app/command_line.h"
#include "app/render.h"
#include "platform/system/system.h"
#ifndef _WIN32
#include <unistd.h>
#endif
#ifndef TIMESTRETCH_WINDOW_APART
#include "app/app.h"
#include "platform/display/graphics.h"
#endif

namespace {

// A relative name on the command line is taken from where the user started
// the program, before it moves to its own folder.
std::string FromStartingFolder(const std::string& name) {
  // "-" is standard input or output, not a file.
  if (name.empty() || name == "-") return name;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(name, ec);
  return ec ? name : full.string();
}

// The folder a window program started by the render program (below) looks
// for its demo sound in: the render program's own.
constexpr const char* kFolderVariable = "TIMESTRETCH_FOLDER";

#ifdef TIMESTRETCH_WINDOW_APART
// The window is a program of its own, window/timestretch beside this one, so
// that a render, --help and --version load none of the window system's, sound
// server's or desktop bus's libraries. It takes over this process (same id,
// descriptors, arguments and, with the folder added, environment) and looks
// for "dhm.wav" beside this program, not beside itself. Where this program
// was copied alone, the window program it was built with stands in. Returns
// only when neither can be started.
[[noreturn]] void BecomeWindowProgram(char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path window = TIMESTRETCH_WINDOW_BUILT;
  if (!ec) {
    ::setenv(kFolderVariable, self.parent_path().c_str(), 1);
    const std::filesystem::path beside = self.parent_path() / "window" / "timestretch";
    if (std::filesystem::exists(beside, ec)) window = beside;
  }
  ::execv(window.c_str(), argv);
  const int error = errno;
  std::fprintf(stderr, "timestretch: cannot open a window: %s: %s\n", window.c_str(), std::strerror(error));
  EndProcessWithStatus(1);
}
#else
// "dhm.wav" is looked up beside the program, wherever it is started from
// (beside the render program that started this one, on Linux).
void ChangeToDemoFolder() {
#ifndef _WIN32
  if (const char* folder = std::getenv(kFolderVariable)) {
    const std::string path = folder;
    // Not passed on to the programs this one starts.
    ::unsetenv(kFolderVariable);
    std::error_code ec;
    std::filesystem::current_path(path, ec);
    if (!ec) return;
  }
#endif
  ChangeToProgramDirectory();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file.
  OpenStandardDescriptors();
  const ParsedCommandLine parsed = ParseCommandLine(argc, argv, std::cout, std::cerr);
  if (parsed.exitStatus) return *parsed.exitStatus;
#ifdef TIMESTRETCH_WINDOW_APART
  if (parsed.options.output.empty()) BecomeWindowProgram(argv);
#endif
  CommandLine options = parsed.options;
  options.file = FromStartingFolder(options.file);
  for (std::string& file : options.files) file = FromStartingFolder(file);
  options.output = FromStartingFolder(options.output);
#ifdef TIMESTRETCH_WINDOW_APART
  // "dhm.wav" is looked up beside the program, wherever it is started from.
  ChangeToProgramDirectory();
#else
  ChangeToDemoFolder();
#endif
  const bool render = !options.output.empty();
  // The system may refuse the workers' threads (a process or address-space
  // limit): one line, as for any other start that fails, never an abort.
  std::string failure;
  try {
    if (render) EndProcessWithStatus(RenderMain(options));
#ifndef TIMESTRETCH_WINDOW_APART
    AppMain(options, argc > 1);
    EndProcess();
#endif
  } catch (const std::system_error& e) {
    failure = std::string("cannot start a thread: ") + e.what();
  } catch (const std::bad_alloc&) {
    failure = "not enough memory to start";
  }
  if (render) {
    std::fprintf(stderr, "timestretch: %s\n", failure.c_str());
    EndProcessWithStatus(1);
  }
#ifndef TIMESTRETCH_WINDOW_APART
  ShowMessage("Cannot start: " + failure, 1);
  EndProcess();
#endif
}
