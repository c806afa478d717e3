// Linked into every test program of the Windows build: files the tests open
// (and GoogleTest's captured output, which it reads back with a plain "r")
// and the standard streams are binary, so a test sees the bytes the code
// wrote: the CR LF the program writes on purpose, and no CR added to a LF.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>

namespace {
int BinaryStreams() {
  *__p__fmode() = _O_BINARY;
  for (FILE* stream : {stdout, stderr}) {
    const int fd = _fileno(stream);
    if (fd >= 0) _setmode(fd, _O_BINARY);
  }
  return 0;
}
const int binaryStreams = BinaryStreams();
}  // namespace
