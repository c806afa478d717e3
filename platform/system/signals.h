// The end signals, and the temporary file a save is writing when one comes.
#pragma once

// Render mode: SIGINT, SIGTERM and SIGHUP remove the temporary file being
// written (if any), write one line on standard error and end the process
// with status 128 + the signal's number. SIGPIPE and SIGXFSZ are ignored: a
// closed standard output loses the lines, and a file past the size limit
// fails its write (EFBIG) and takes the normal failure path.
void CatchRenderSignals();

// The file a save is writing under its temporary name: the end signals
// remove it by exactly this name and say that `finalName` was not written.
// One at a time, from one thread; names longer than the room kept for them
// are not held (nothing is removed then).
// Claim the name just before the exclusive create, Settle right after it
// (created: the file is ours; otherwise the name is somebody else's and is
// never removed). A signal that comes in between waits for Settle, so the
// file is neither left behind nor somebody else's removed. Release once it
// has its final name or is removed.
// With folderFd (an open descriptor of the folder holding the file, kept open
// until Release), the file is removed through it, so also after its folder
// was moved or renamed; temporaryName's last part is then its name there.
void ClaimTemporaryName(const char* temporaryName, const char* finalName, int folderFd = -1);
void SettleTemporaryName(bool created);
void ReleaseTemporaryFile();

// The descriptor the end signals' line is written to: standard error, or
// while standard error is silenced (TQuietStderr), the terminal's own copy.
// -1 gives standard error back.
void SetSignalLineDescriptor(int fd);
