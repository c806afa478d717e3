// Linked into every test program of the Windows build: files the tests open
// (and GoogleTest's captured output, which it reads back with a plain "r")
// are binary, so the CR LF the program writes reads back unchanged.
#include <fcntl.h>
#include <stdlib.h>

namespace {
const int binaryStreams = (*__p__fmode() = _O_BINARY, 0);
}  // namespace
