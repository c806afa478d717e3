// A sound file's text tags (title, artist, ...), read and written through
// libsndfile's string API where the format holds them (FLAC and Ogg
// comments, WAV INFO, AIFF, ...).
#pragma once

#include <array>
#include <string>
#include <vector>

enum class TSoundTag { Title, Copyright, Software, Artist, Comment, Date, Album, License, TrackNumber, Genre };
inline constexpr int kSoundTagCount = 10;

struct TSoundTags {
  std::array<std::string, kSoundTagCount> text;  // by TSoundTag; empty: none
  // Not text, but read and written with the tags so that it travels with
  // them: the speaker of each channel (libsndfile's SF_CHANNEL_MAP_...), as
  // the file says it (a WAV's channel mask, AIFF's and CAF's layouts);
  // empty when it says none.
  std::vector<int> speakers;
  std::string& operator[](TSoundTag tag) { return text[static_cast<size_t>(tag)]; }
  const std::string& operator[](TSoundTag tag) const { return text[static_cast<size_t>(tag)]; }
};

// The tags and speakers of a sound file libsndfile reads; none for anything else (our own
// readers' formats included: WAV and Ogg Vorbis are read through libsndfile
// here too). Never more than the file's header is read.
TSoundTags ReadSoundTags(const std::string& fileName);
