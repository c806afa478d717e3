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
// One at a time; names longer than the room kept for them are not held
// (nothing is removed then). Hold before the file is created, Release once
// it has its final name or is removed.
void HoldTemporaryFile(const char* temporaryName, const char* finalName);
void ReleaseTemporaryFile();
