// Standard error as a terminal line for a progress bar, library messages
// kept off it, and scratch files for sounds that arrive through a pipe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/system/escape.h"

// Columns of the terminal on standard error (TIOCGWINSZ, or the console's
// window on Windows); 0 when it is no terminal or does not say.
int StderrColumns();

// True when standard output goes to, or standard input comes from, a terminal.
bool StdoutIsTerminal();
bool StdinIsTerminal();


// Writes text to standard error as it was when the program started, even
// while TQuietStderr holds it: the progress bar's own way out.
void WriteToTerminal(const std::string& text);

// While one lives, whatever a library writes to standard error is dropped;
// the program's own reason follows once it is gone. Not nested; one at a time.
class TQuietStderr {
 public:
  TQuietStderr();
  ~TQuietStderr();
  TQuietStderr(const TQuietStderr&) = delete;
  TQuietStderr& operator=(const TQuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// A new file of its own in the temporary folder, open for reading and
// writing, gone at every end: on Linux its name is removed at once and `path`
// is its /proc/self/fd link; elsewhere the file is removed when this closes.
class TScratchFile {
 public:
  TScratchFile() = default;
  ~TScratchFile();
  TScratchFile(const TScratchFile&) = delete;
  TScratchFile& operator=(const TScratchFile&) = delete;
  // False with a reason, naming every folder tried, when no such file can
  // be made. Made in $TMPDIR, or /tmp when that is unset or fails.
  bool Create(std::string* reason);
  std::FILE* file() const { return file_; }
  // A name the file can be opened by while this lives.
  const std::string& path() const { return path_; }
  // The folder it was made in.
  const std::string& folder() const { return folder_; }

 private:
  bool CreateIn(const std::string& folder, std::string* reason);
  std::FILE* file_ = nullptr;
  std::string path_;
  std::string folder_;
  std::string removeAtClose_;
};

// The folder scratch files are made in: $TMPDIR when it is a folder this
// process may write, else /tmp.
std::string TemporaryFolder();

// The free space a file system holding `total` bytes keeps when this
// program fills it with a scratch file: 5 %, at least 16 MiB, at most 1 GiB.
uint64_t FreeSpaceMargin(uint64_t total);

// A stream copied into a scratch file stops before `folder` is left with
// less than its margin free, or beyond `most` bytes.
struct TCopyBound {
  std::string folder;
  uint64_t most = UINT64_MAX;
};

// Copies everything from `in` to `out`; false with a reason on a failed read
// or write, or (with a bound) when the stream goes on beyond it.
bool CopyStream(std::FILE* in, std::FILE* out, std::string* reason, const TCopyBound* bound = nullptr);

// Standard input and output in binary mode (Windows would change line ends).
void BinaryStdio();
