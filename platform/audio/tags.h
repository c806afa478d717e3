// A sound file's text tags (title, artist, ...), read and written through
// libsndfile's string API where the format holds them (FLAC and Ogg
// comments, WAV INFO, AIFF, ...).
#pragma once

#include <array>
#include <string>

enum class TSoundTag { Title, Copyright, Software, Artist, Comment, Date, Album, License, TrackNumber, Genre };
inline constexpr int kSoundTagCount = 10;

struct TSoundTags {
  std::array<std::string, kSoundTagCount> text;  // by TSoundTag; empty: none
  std::string& operator[](TSoundTag tag) { return text[static_cast<size_t>(tag)]; }
  const std::string& operator[](TSoundTag tag) const { return text[static_cast<size_t>(tag)]; }
};

// The tags of a sound file libsndfile reads; none for anything else (our own
// readers' formats included: WAV and Ogg Vorbis are read through libsndfile
// here too). Never more than the file's header is read.
TSoundTags ReadSoundTags(const std::string& fileName);
