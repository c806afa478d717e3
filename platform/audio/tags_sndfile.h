// What the tag reader and the writer share for libsndfile: TSoundTag in its
// numbers, and 64-bit positions in a FILE for its virtual I/O.
#pragma once

#include <sndfile.h>
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <cstdint>
#include <cstdio>

#include "platform/audio/tags.h"

inline constexpr int kSndfileStringIds[kSoundTagCount] = {
    SF_STR_TITLE, SF_STR_COPYRIGHT, SF_STR_SOFTWARE, SF_STR_ARTIST,       SF_STR_COMMENT,
    SF_STR_DATE,  SF_STR_ALBUM,     SF_STR_LICENSE,  SF_STR_TRACKNUMBER, SF_STR_GENRE,
};

// Moves to `offset` from `whence` and returns the new position, or -1.
inline int64_t SeekFile(std::FILE* f, int64_t offset, int whence) {
#ifdef _WIN32
  if (_fseeki64(f, offset, whence) != 0) return -1;
  return _ftelli64(f);
#else
  if (fseeko(f, static_cast<off_t>(offset), whence) != 0) return -1;
  return static_cast<int64_t>(ftello(f));
#endif
}

// The file's length, the position kept.
inline int64_t FileLengthOf(std::FILE* f) {
  const int64_t here = SeekFile(f, 0, SEEK_CUR);
  const int64_t end = SeekFile(f, 0, SEEK_END);
  SeekFile(f, here, SEEK_SET);
  return end;
}
