#include "platform/audio/tags.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/audio/tags_sndfile.h"

namespace {

// Read only: tags never change the source.
sf_count_t Length(void* data) { return FileLengthOf(static_cast<std::FILE*>(data)); }
sf_count_t Seek(sf_count_t offset, int whence, void* data) { return SeekFile(static_cast<std::FILE*>(data), offset, whence); }
sf_count_t Read(void* out, sf_count_t count, void* data) {
  if (count <= 0) return 0;
  return static_cast<sf_count_t>(std::fread(out, 1, static_cast<size_t>(count), static_cast<std::FILE*>(data)));
}
sf_count_t Write(const void*, sf_count_t, void*) { return 0; }
sf_count_t Tell(void* data) { return SeekFile(static_cast<std::FILE*>(data), 0, SEEK_CUR); }

}  // namespace

TSoundTags ReadSoundTags(const std::string& fileName) {
  TSoundTags tags;
  std::FILE* f = std::fopen(fileName.c_str(), "rb");
  if (f == nullptr) return tags;
  SF_VIRTUAL_IO io{Length, Seek, Read, Write, Tell};
  SF_INFO info{};
  if (SNDFILE* sound = sf_open_virtual(&io, SFM_READ, &info, f)) {
    for (int i = 0; i < kSoundTagCount; ++i) {
      if (const char* text = sf_get_string(sound, kSndfileStringIds[i])) tags.text[static_cast<size_t>(i)] = text;
    }
    if (info.channels > 0 && info.channels <= 64) {
      std::vector<int> speakers(static_cast<size_t>(info.channels));
      if (sf_command(sound, SFC_GET_CHANNEL_MAP_INFO, speakers.data(),
                     static_cast<int>(speakers.size() * sizeof(int))) == SF_TRUE) {
        tags.speakers = std::move(speakers);
      }
    }
    sf_close(sound);
  }
  std::fclose(f);
  return tags;
}
