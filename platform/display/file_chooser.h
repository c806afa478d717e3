// The desktop's own dialog for choosing a sound to open, run beside the
// frame loop so that the window keeps drawing while it is open.
//
// Linux: the XDG desktop portal's FileChooser over the session bus when a
// portal answers; else `zenity --file-selection`; else
// `kdialog --getopenfilename`. Windows: the common Open dialog.
#pragma once

#include <optional>
#include <string>

struct ChooserOutcome {
  enum class Kind { Chosen, Cancelled, NoChooser };
  Kind kind = Kind::Cancelled;
  std::string path;    // Chosen: the file, as a local path
  std::string reason;  // NoChooser: one line saying why
};

// Opens the chooser unless one is open already; returns at once.
void OpenFileChooser();
// True from OpenFileChooser until its outcome is taken.
bool FileChooserOpen();
// The outcome, once the user has chosen or cancelled; nothing before (and
// nothing again after it was taken).
std::optional<ChooserOutcome> TakeChooserOutcome();
// Closes a chooser the program started as a process of its own (the end of
// the program); safe to call from anywhere, at any time.
void CloseFileChooser();

// The local path a file:// URI names ("file:///a%20b" gives "/a b"); nothing
// for any other URI or a broken escape.
std::optional<std::string> PathFromFileUri(const std::string& uri);
