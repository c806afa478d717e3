// A sound file's text tags (title, artist, ...), read and written through
// libsndfile's string API where the format holds them (FLAC and Ogg
// comments, WAV INFO, AIFF, ...).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class TSoundTag { Title, Copyright, Software, Artist, Comment, Date, Album, License, TrackNumber, Genre };
inline constexpr int kSoundTagCount = 10;

struct TSoundTags {
  std::array<std::string, kSoundTagCount> text;  // by TSoundTag; empty: none
  // The values after the first, where the file repeats a field (FLAC and Ogg
  // Vorbis comments may hold two ARTISTs): by TSoundTag, in the file's order.
  std::array<std::vector<std::string>, kSoundTagCount> more;
  // Not text, but read and written with the tags so that it travels with
  // them: the speaker of each channel (libsndfile's SF_CHANNEL_MAP_...), as
  // the file says it (a WAV's channel mask, AIFF's and CAF's layouts);
  // empty when it says none.
  std::vector<int> speakers;
  // The pictures (cover art) a FLAC file holds (an MP3's ID3 APIC frames
  // and an Ogg file's METADATA_BLOCK_PICTURE comments as the same): each
  // PICTURE block's body as stored (type, MIME type, description, size,
  // the image), every length in it checked; at most 16 of them and 16 MiB
  // in all.
  std::vector<std::string> pictures;
  std::string& operator[](TSoundTag tag) { return text[static_cast<size_t>(tag)]; }
  const std::string& operator[](TSoundTag tag) const { return text[static_cast<size_t>(tag)]; }
  // Every value of a tag, the first one first; none when it is empty.
  std::vector<std::string> Values(TSoundTag tag) const;
  // The tag gone, all of its values.
  void Clear(TSoundTag tag);
};

// A FLAC PICTURE block's body for an image: its type (3 the front cover),
// MIME type, description (UTF-8), width, height, depth and colours as 0
// (not known), and the image's bytes.
std::string FlacPictureBody(uint32_t type, std::string_view mime, std::string_view description,
                            std::string_view image);

// The pictures of an ID3v2.3 or 2.4 tag (`tag` from its "ID3" on, or a
// part of it from its start): each APIC frame as a FLAC PICTURE body
// (FlacPictureBody), added to `pictures` while there are fewer than 16 of
// them and 16 MiB in all. Every length is checked against the bytes there
// are; a compressed, encrypted or unsynchronised frame, or a damaged one,
// is left out, and damage ends the walk keeping what came before. A UTF-16
// description becomes UTF-8 (an unpaired surrogate U+FFFD).
void Id3Pictures(std::span<const unsigned char> tag, std::vector<std::string>* pictures);

// Base64 (RFC 4648's alphabet) of `bytes`, with '=' padding.
std::string Base64Encode(std::string_view bytes);
// The bytes `text` (base64, its '=' padding optional) holds, or false when
// it holds a character outside the alphabet, padding before its end, or
// would decode to more than `most` bytes (told from its length before any
// byte is decoded).
bool Base64Decode(std::string_view text, size_t most, std::string* bytes);

// The pictures of a Vorbis comment (as Ogg Vorbis and Opus carry it, from
// the vendor string's length on): each METADATA_BLOCK_PICTURE entry's
// base64 decoded into a FLAC PICTURE body, kept when every length in it
// holds, while there are fewer than 16 pictures and 16 MiB in all. Every
// length is checked against the bytes there are; a cut comment keeps the
// pictures before the cut.
void VorbisCommentPictures(std::span<const unsigned char> comment, std::vector<std::string>* pictures);

// Reads `count` bytes at `at` into the vector (replacing what it held), or
// returns false.
using TByteReader = std::function<bool(int64_t at, size_t count, std::vector<unsigned char>& to)>;

// The pictures of an Ogg Vorbis or Opus stream's comment header (see
// VorbisCommentPictures): the first stream's pages are walked from the
// file's start, by their own lengths, until its second packet is whole. At
// most 48 MiB of pages are read; a comment cut short (by damage, the file's
// end or that bound) gives the pictures whole before the cut.
void OggPictures(const TByteReader& read, std::vector<std::string>* pictures);

// The name a Vorbis comment gives a tag: "TITLE", "ARTIST", ...
const char* VorbisCommentName(TSoundTag tag);

// `text` as valid UTF-8: each byte that does not begin or continue a
// well-formed character (overlong forms, surrogates and values beyond
// U+10FFFF included) becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

// The tags and speakers of a sound file libsndfile reads; none for anything else (our own
// readers' formats included: WAV and Ogg Vorbis are read through libsndfile
// here too). Never more than the file's header is read. A FLAC file's and an
// Ogg Vorbis file's comments are read whole, every value of a repeated field
// kept, whatever their size (a FLAC comment block holds up to 16 MiB). Every
// value is valid UTF-8 (see ValidUtf8).
TSoundTags ReadSoundTags(const std::string& fileName);

// The channels a sound file's header gives, as libsndfile reads it (only
// the header is read); 0 when it cannot be told.
int SoundFileChannels(const std::string& fileName);
