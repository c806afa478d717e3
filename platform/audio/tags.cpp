/*
 * Gathers a sound file's text tags, embedded pictures, speaker map and channel count.
 * ReadSoundTags drives the work over one FILE handle: it tries FLAC comments, then Ogg Vorbis
 * comments, and takes libsndfile's strings when neither is found. Pictures from FLAC blocks, Ogg
 * comment headers and ID3v2 APIC frames all end up as the same FLAC picture body, so later users
 * see a single layout. The parsers share limits on picture count and bytes, and compare each
 * stored length with the bytes left before using it. Helpers seek to absolute offsets, so the
 * position they leave behind carries no meaning.
 */
#include "platform/audio/tags.h"

#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/audio/tags_sndfile.h"

namespace {

// Read only: tags never change the source.
sf_count_t Length(void* data) { return FileLengthOf(static_cast<std::FILE*>(data)); }
// libsndfile passes the user data last, while SeekFile takes the handle first, so the arguments
// are reordered here. The result is the new position, which is also how Tell gets its answer: a
// move of 0 from the current place.
sf_count_t Seek(sf_count_t offset, int whence, void* data) { return SeekFile(static_cast<std::FILE*>(data), offset, whence); }
sf_count_t Read(void* out, sf_count_t count, void* data) {
  // A negative count cast to size_t would become a huge read, so it ends here.
  if (count <= 0) return 0;
  return static_cast<sf_count_t>(std::fread(out, 1, static_cast<size_t>(count), static_cast<std::FILE*>(data)));
}
sf_count_t Write(const void*, sf_count_t, void*) { return 0; }
sf_count_t Tell(void* data) { return SeekFile(static_cast<std::FILE*>(data), 0, SEEK_CUR); }

// Indexed by TSoundTag's value, as are text and more in TSoundTags and kSndfileStringIds, so the
// order must match theirs. The names are in capitals because SameName raises only the file's side
// of the comparison.
constexpr const char* kVorbisNames[kSoundTagCount] = {"TITLE", "COPYRIGHT", "SOFTWARE", "ARTIST",      "COMMENT",
                                                      "DATE",  "ALBUM",     "LICENSE",  "TRACKNUMBER", "GENRE"};

// Succeeds only when the whole count was read. The buffer is resized before the read, so a caller
// must bound count first, and after a failure its contents mean nothing.
bool ReadBytes(std::FILE* f, int64_t at, size_t count, std::vector<unsigned char>& to) {
  to.resize(count);
  return SeekFile(f, at, SEEK_SET) == at && std::fread(to.data(), 1, count, f) == count;
}

// The caller must have checked that four bytes are there. Each byte is widened to unsigned before
// the shift, as a high byte moved 24 places would not fit a signed int.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The entries ("NAME=value") of a FLAC file's first comment block; nothing
// when the file is no FLAC or its blocks are damaged. Blocks are walked by
// their 24-bit sizes, each read only when it is the comment block, and every
// length inside it checked against what is left of it.
// Whether a PICTURE block's body holds what it says: its MIME type,
// description and image lengths each within what is left of it.
bool WellFormedPicture(std::span<const unsigned char> body) {
  const auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(body[at]) << 24 | static_cast<uint32_t>(body[at + 1]) << 16 |
           static_cast<uint32_t>(body[at + 2]) << 8 | static_cast<uint32_t>(body[at + 3]);
  };
  // Needs at least 4 bytes in body, or the subtractions below would wrap. Both callers pass 32 or
  // more, the size of the fixed fields alone: 4 for the type, 4 for each of the two text lengths,
  // and 20 for the rest.
  size_t pos = 4;  // the picture's type
  for (int text = 0; text < 2; ++text) {  // MIME type, description
    if (body.size() - pos < 4) return false;
    const uint32_t n = be32(pos);
    pos += 4;
    // Compared with what is left instead of adding n to pos, so a huge length cannot overflow.
    // This keeps pos at or below body.size() throughout.
    if (n > body.size() - pos) return false;
    pos += n;
  }
  if (body.size() - pos < 20) return false;  // width, height, depth, colours, length
  pos += 16;
  const uint32_t image = be32(pos);
  pos += 4;
  // The image must fill the rest exactly: an empty one, or one with bytes after it, is refused.
  return image > 0 && image == body.size() - pos;
}

// At most this many pictures and bytes of them are kept from a file.
constexpr size_t kMostPictures = 16;
// The total over all pictures of a file, not a limit for each. Readers add a picture only if it
// fits in what is left, so the unsigned subtraction from this limit does not wrap.
constexpr size_t kMostPictureBytes = size_t{16} << 20;

uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
// ID3v2's 28-bit sizes, seven bits a byte.
uint32_t SyncSafe(const unsigned char* p) {
  // The top bit of each byte is dropped. The bytes 00 00 02 01 give 2 * 128 + 1 = 257, where a
  // plain big-endian read would give 513.
  return static_cast<uint32_t>(p[0] & 0x7F) << 21 | static_cast<uint32_t>(p[1] & 0x7F) << 14 |
         static_cast<uint32_t>(p[2] & 0x7F) << 7 | static_cast<uint32_t>(p[3] & 0x7F);
}

// An ID3v2 tag is read up to this many bytes: its pictures fit well within,
// beside the 16 MiB of text an MP3 we write may hold.
constexpr size_t kMostId3Bytes = size_t{40} << 20;

// Returns nothing for a file that is no FLAC, has no comment block, or whose comment block is
// damaged before its first entry. Pictures found up to then stay in the caller's list even so. An
// engaged but empty result means that a comment block was there and held no entries.
std::optional<std::vector<std::string>> FlacComments(std::FILE* f, std::vector<std::string>* pictures) {
  std::vector<unsigned char> head;
  int64_t at = 0;
  const int64_t size = FileLengthOf(f);
  // An ID3v2 tag some tools put in front.
  if (!ReadBytes(f, 0, 10, head)) return std::nullopt;
  if (std::memcmp(head.data(), "ID3", 3) == 0) {
    // The tag's size field leaves out its own 10-byte header, and also the 10-byte footer that
    // flag 0x10 announces, so both are added to reach the "fLaC" marker.
    at = 10 + (int64_t{head[6] & 0x7F} << 21 | int64_t{head[7] & 0x7F} << 14 | int64_t{head[8] & 0x7F} << 7 |
               int64_t{head[9] & 0x7F});
    if ((head[5] & 0x10) != 0) at += 10;
  }
  if (!ReadBytes(f, at, 4, head) || std::memcmp(head.data(), "fLaC", 4) != 0) return std::nullopt;
  at += 4;
  std::optional<std::vector<std::string>> entries;
  // At most 128 blocks: more is damage, not metadata.
  for (int blocks = 0; blocks < 128; ++blocks) {
    // Damage after the comments found keeps them (and the pictures before).
    if (!ReadBytes(f, at, 4, head)) break;
    // A block header is one byte with the last-block flag in its top bit and the type in the other
    // seven, then a 24-bit big-endian length.
    const bool last = (head[0] & 0x80) != 0;
    const int type = head[0] & 0x7F;
    const size_t length = static_cast<size_t>(head[1]) << 16 | static_cast<size_t>(head[2]) << 8 | head[3];
    at += 4;
    // A block said to run past the end of the file stops the walk before any buffer is sized from
    // its length.
    if (static_cast<int64_t>(length) > size - at) break;
    size_t pictureBytes = 0;
    for (const std::string& p : *pictures) pictureBytes += p.size();
    // Type 6 is a picture. Its body is stored as it stands in the file, once WellFormedPicture has
    // agreed to it. One that is too large or malformed is passed over, and the walk goes on.
    if (type == 6 && length >= 32 && pictures->size() < kMostPictures && length <= kMostPictureBytes - pictureBytes) {
      std::vector<unsigned char> body;
      if (ReadBytes(f, at, length, body) && WellFormedPicture(body)) {
        pictures->emplace_back(reinterpret_cast<const char*>(body.data()), body.size());
      }
    }
    // Type 4 is the comment block; the first one wins. Its smallest size is 8 bytes, an empty
    // vendor string's length and a count of zero.
    if (type == 4 && !entries) {
      std::vector<unsigned char> body;
      if (!ReadBytes(f, at, length, body) || length < 8) return std::nullopt;
      size_t pos = 0;
      // Reads the next little-endian length and moves pos past it, or fails with pos unmoved when
      // fewer than four bytes are left. The numbers inside this block are little-endian, unlike
      // the block header's.
      const auto word = [&](uint32_t* v) {
        if (length - pos < 4) return false;
        *v = Le32(body.data() + pos);
        pos += 4;
        return true;
      };
      uint32_t vendor = 0, count = 0;
      if (!word(&vendor) || vendor > length - pos) return std::nullopt;
      pos += vendor;
      if (!word(&count)) return std::nullopt;
      entries.emplace();
      // The count comes from the file and is not used to reserve memory: if it is far too high,
      // the loop just ends when the bytes run out.
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        if (!word(&n) || n > length - pos) break;  // a cut block keeps the entries before the cut
        entries->emplace_back(reinterpret_cast<const char*>(body.data() + pos), n);
        pos += n;
      }
    }
    // Steps over the body by its stated length whether or not it was read, which is how blocks of
    // other types are skipped.
    at += static_cast<int64_t>(length);
    if (last) break;
  }
  return entries;
}

// The comments of an Ogg Vorbis file through libvorbisfile (its headers
// alone), or nothing for any other file.
size_t VorbisRead(void* out, size_t size, size_t count, void* data) {
  return std::fread(out, size, count, static_cast<std::FILE*>(data));
}
// libvorbisfile expects 0 for success as from fseek, while SeekFile gives the new position, so the
// result is translated.
int VorbisSeek(void* data, ogg_int64_t offset, int whence) {
  return SeekFile(static_cast<std::FILE*>(data), offset, whence) < 0 ? -1 : 0;
}
long VorbisTell(void* data) { return static_cast<long>(SeekFile(static_cast<std::FILE*>(data), 0, SEEK_CUR)); }

std::optional<std::vector<std::string>> VorbisComments(std::FILE* f) {
  if (SeekFile(f, 0, SEEK_SET) != 0) return std::nullopt;
  char magic[4];
  if (std::fread(magic, 1, 4, f) != 4 || std::memcmp(magic, "OggS", 4) != 0) return std::nullopt;
  SeekFile(f, 0, SEEK_SET);
  OggVorbis_File vf;
  // The close callback is null, so ov_clear frees the decoder's state but leaves the file open.
  // ReadSoundTags goes on using it and closes it itself.
  const ov_callbacks callbacks{VorbisRead, VorbisSeek, nullptr, VorbisTell};
  if (ov_test_callbacks(f, &vf, nullptr, 0, callbacks) != 0) return std::nullopt;
  std::optional<std::vector<std::string>> entries;
  if (const vorbis_comment* vc = ov_comment(&vf, 0); vc != nullptr) {
    entries.emplace();
    for (int i = 0; i < vc->comments; ++i) {
      if (vc->user_comments[i] != nullptr && vc->comment_lengths[i] >= 0) {
        // The length is passed on explicitly, so a value with a zero byte inside is not cut short
        // there.
        entries->emplace_back(vc->user_comments[i], static_cast<size_t>(vc->comment_lengths[i]));
      }
    }
  }
  ov_clear(&vf);
  return entries;
}

// Compares without regard to ASCII case, whatever the locale. Only a is raised to capitals, so b
// must already be in capitals.
bool SameName(std::string_view a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

// ID3's UTF-16 text as UTF-8: with a byte order mark where `marked` (none
// read as big-endian), else big-endian. An unpaired surrogate becomes
// U+FFFD.
std::string Utf16ToUtf8(std::span<const unsigned char> text, bool marked) {
  bool little = false;
  size_t i = 0;
  if (marked && text.size() >= 2 && ((text[0] == 0xFF && text[1] == 0xFE) || (text[0] == 0xFE && text[1] == 0xFF))) {
    little = text[0] == 0xFF;
    i = 2;
  }
  const auto unit = [&](size_t at) {
    return little ? static_cast<uint32_t>(text[at]) | static_cast<uint32_t>(text[at + 1]) << 8
                  : static_cast<uint32_t>(text[at]) << 8 | static_cast<uint32_t>(text[at + 1]);
  };
  std::string out;
  // Takes two bytes at a time; an odd byte at the end is dropped.
  for (; i + 1 < text.size(); i += 2) {
    uint32_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF && i + 3 < text.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      // A surrogate pair carries ten bits in each half. D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600. The extra step of 2 skips the low half, which would otherwise be read
      // again as unpaired.
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

size_t PictureBytes(const std::vector<std::string>& pictures) {
  size_t bytes = 0;
  for (const std::string& p : pictures) bytes += p.size();
  return bytes;
}

// An Ogg stream's comment packet is read up to this many bytes, and this
// many bytes of pages at most are walked to find it: 16 MiB of pictures in
// base64 and 16 MiB of text fit.
constexpr size_t kMostOggHeaderBytes = size_t{48} << 20;

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Four characters for each group of three bytes, rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])); };
  for (; bytes.size() - i >= 3; i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[v >> shift & 0x3F];
  }
  // One byte left fills two characters, its missing low bits zero, and is padded to a group of
  // four. "M" (0x4D) gives the indices 19 and 16, so "TQ==".
  if (bytes.size() - i == 1) {
    const uint32_t v = byte(i) << 16;
    text += kAlphabet[v >> 18 & 0x3F];
    text += kAlphabet[v >> 12 & 0x3F];
    text += "==";
  } else if (bytes.size() - i == 2) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    text += kAlphabet[v >> 18 & 0x3F];
    text += kAlphabet[v >> 12 & 0x3F];
    text += kAlphabet[v >> 6 & 0x3F];
    text += '=';
  }
  return text;
}

// Padding may be absent, but when present it must complete a group of four. Characters outside the
// alphabet, line breaks included, make it fail. On failure bytes is left empty; most bounds the
// decoded size and is checked before memory is reserved.
bool Base64Decode(std::string_view text, size_t most, std::string* bytes) {
  bytes->clear();
  // '=' only at the end, at most two of them, and only to fill a group.
  size_t length = text.size();
  size_t padding = 0;
  while (length > 0 && text[length - 1] == '=' && padding < 2) {
    --length;
    ++padding;
  }
  if (padding > 0 && text.size() % 4 != 0) return false;
  // A single character left over holds only six bits, too few for a byte.
  if (length % 4 == 1) return false;
  // A last group of two characters gives one byte and one of three gives two. "TQ==" has length 2
  // after its padding is taken off, so 0 + 2 - 1 = 1 byte.
  const size_t size = length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
  if (size > most) return false;
  bytes->reserve(size);
  uint32_t v = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    uint32_t d = 0;
    if (c >= 'A' && c <= 'Z') {
      d = static_cast<uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0' + 52);
    } else if (c == '+') {
      d = 62;
    } else if (c == '/') {
      d = 63;
    } else {
      bytes->clear();
      return false;
    }
    // The mask keeps the last four characters' bits, enough since fewer than 8 bits are ever
    // pending before a character is added. Bits left at the end are ignored.
    v = (v << 6 | d) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *bytes += static_cast<char>(v >> bits & 0xFF);
    }
  }
  return true;
}

// Expects the comment without its codec prefix, starting at the vendor length. An entry that is
// not a usable picture is skipped, while a length past the end stops the walk and keeps the
// pictures found before it, so a packet cut short may be passed in.
void VorbisCommentPictures(std::span<const unsigned char> comment, std::vector<std::string>* pictures) {
  static constexpr std::string_view kName = "METADATA_BLOCK_PICTURE=";
  size_t pos = 0;
  const auto word = [&](uint32_t* v) {
    if (comment.size() - pos < 4) return false;
    *v = Le32(comment.data() + pos);
    pos += 4;
    return true;
  };
  uint32_t vendor = 0, count = 0;
  if (!word(&vendor) || vendor > comment.size() - pos) return;
  pos += vendor;
  if (!word(&count)) return;
  // Pictures already in the list count towards the limit, and must not exceed it on entry.
  size_t pictureBytes = PictureBytes(*pictures);
  std::string body;
  for (uint32_t i = 0; i < count && pictures->size() < kMostPictures; ++i) {
    uint32_t n = 0;
    if (!word(&n) || n > comment.size() - pos) return;
    const std::string_view entry(reinterpret_cast<const char*>(comment.data() + pos), n);
    pos += n;
    if (entry.size() < kName.size() || !SameName(entry.substr(0, kName.size() - 1), "METADATA_BLOCK_PICTURE") ||
        entry[kName.size() - 1] != '=') {
      continue;
    }
    // Decoding is bounded by what is left of the byte limit, so an oversized picture is refused
    // before its memory is reserved. The 32-byte minimum is what WellFormedPicture relies on.
    if (!Base64Decode(entry.substr(kName.size()), kMostPictureBytes - pictureBytes, &body) || body.size() < 32) {
      continue;
    }
    if (!WellFormedPicture(std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size()))) continue;
    pictureBytes += body.size();
    pictures->push_back(std::move(body));
    body = std::string();
  }
}

// Rebuilds the first two packets of the first stream from its pages: packet 0 names the codec and
// packet 1 holds the comment. Bytes come through read, so the source need not be a file. When
// pages run out or are damaged, what has been gathered of packet 1 is still searched.
void OggPictures(const TByteReader& read, std::vector<std::string>* pictures) {
  std::vector<unsigned char> head, lacing, data;
  std::vector<unsigned char> packet;
  int64_t at = 0;
  bool first = true;
  uint32_t serial = 0;
  int packets = 0;  // packets whole so far
  bool opus = false;
  // The comment header: "\x03vorbis" or "OpusTags", then the comment, whole
  // or as much of it as there is.
  const auto comment = [&] {
    const size_t prefix = opus ? 8 : 7;
    const char* magic = opus ? "OpusTags" : "\x03vorbis";
    // Before packet 0 is whole there is no comment to search, so an early end of the pages adds
    // nothing.
    if (packets != 1 || packet.size() < prefix || std::memcmp(packet.data(), magic, prefix) != 0) return;
    VorbisCommentPictures(std::span<const unsigned char>(packet).subspan(prefix), pictures);
  };
  while (static_cast<uint64_t>(at) < kMostOggHeaderBytes) {
    // A page starts with a 27-byte header: the stream's serial number is at byte 14, and byte 26
    // counts the lacing values that follow. Their sum is the size of the page's body.
    if (!read(at, 27, head) || std::memcmp(head.data(), "OggS", 4) != 0 || head[4] != 0) return comment();
    const uint32_t pageSerial = Le32(head.data() + 14);
    if (!read(at + 27, head[26], lacing)) return comment();
    size_t bodyBytes = 0;
    for (const unsigned char l : lacing) bodyBytes += l;
    const int64_t bodyAt = at + 27 + static_cast<int64_t>(lacing.size());
    // Moved on to the next page before the serial check, so that skipping another stream's page
    // still makes progress.
    at = bodyAt + static_cast<int64_t>(bodyBytes);
    if (first) {
      serial = pageSerial;
      first = false;
    } else if (pageSerial != serial) {
      continue;  // another stream's page
    }
    if (!read(bodyAt, bodyBytes, data)) return comment();
    size_t offset = 0;
    for (const unsigned char l : lacing) {
      if (packets <= 1) {
        packet.insert(packet.end(), data.begin() + static_cast<ptrdiff_t>(offset),
                      data.begin() + static_cast<ptrdiff_t>(offset + l));
      }
      offset += l;
      // A lacing value of 255 means that the packet goes on, perhaps on the next page; a smaller
      // one ends it. Values 255, 255, 10 make a packet of 520 bytes, and a packet of exactly 255
      // is written as 255, 0.
      if (l == 255) continue;
      if (packets == 0) {
        // The identification header says which codec this is.
        const bool vorbis = packet.size() >= 7 && std::memcmp(packet.data(), "\x01vorbis", 7) == 0;
        opus = packet.size() >= 8 && std::memcmp(packet.data(), "OpusHead", 8) == 0;
        if (!vorbis && !opus) return;
      } else {
        return comment();
      }
      ++packets;
      // Emptied so that the comment packet starts at its own prefix.
      packet.clear();
    }
  }
  comment();
}

// The main value comes first, then the further ones in stored order. Empty strings are left out,
// so an unset tag gives an empty list.
std::vector<std::string> TSoundTags::Values(TSoundTag tag) const {
  std::vector<std::string> values;
  const auto i = static_cast<size_t>(tag);
  if (!text[i].empty()) values.push_back(text[i]);
  for (const std::string& v : more[i]) {
    if (!v.empty()) values.push_back(v);
  }
  return values;
}

void TSoundTags::Clear(TSoundTag tag) {
  text[static_cast<size_t>(tag)].clear();
  more[static_cast<size_t>(tag)].clear();
}

const char* VorbisCommentName(TSoundTag tag) { return kVorbisNames[static_cast<size_t>(tag)]; }

// Copies well-formed sequences and puts U+FFFD in place of each byte that cannot start or complete
// one. After a bad byte only that byte is passed, so C3 28 becomes U+FFFD and then "(".
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    size_t len = 0;
    // The smallest code that needs this many bytes; anything lower is an overlong form. E0 80 80
    // decodes to 0, below 0x800, and is refused.
    uint32_t lowest = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      lowest = 0x10000;
    }
    bool good = len != 0 && n - i >= len;
    uint32_t code = len == 1 ? c : len == 2 ? c & 0x1Fu : len == 3 ? c & 0x0Fu : c & 0x07u;
    for (size_t k = 1; good && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        good = false;
      } else {
        code = code << 6 | (p[i + k] & 0x3Fu);
      }
    }
    // Surrogates and codes past U+10FFFF fit the bit pattern but are not characters, so they are
    // refused after decoding.
    if (good && len > 1 && (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) good = false;
    if (good) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Writes the layout that WellFormedPicture checks, with big-endian numbers: 32 bytes of fixed
// fields plus the two texts and the image.
std::string FlacPictureBody(uint32_t type, std::string_view mime, std::string_view description,
                            std::string_view image) {
  std::string body;
  const auto put = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>(v >> shift & 0xFF);
  };
  put(type);
  put(static_cast<uint32_t>(mime.size()));
  body += mime;
  put(static_cast<uint32_t>(description.size()));
  body += description;
  for (int i = 0; i < 4; ++i) put(0);  // width, height, depth, colours: not known
  put(static_cast<uint32_t>(image.size()));
  body += image;
  return body;
}

// The span may be shorter than the tag's stated size, as when ReadSoundTags caps its read: frames
// wholly inside it are still used, and one that is cut ends the walk.
void Id3Pictures(std::span<const unsigned char> tag, std::vector<std::string>* pictures) {
  if (tag.size() < 10 || std::memcmp(tag.data(), "ID3", 3) != 0) return;
  const int version = tag[3];
  const int flags = tag[5];
  // 2.3 and 2.4 (2.2's three-letter frames hold no APIC); a tag made
  // unsynchronised as a whole is left alone.
  if ((version != 3 && version != 4) || (flags & 0x80) != 0) return;
  size_t end = 10 + static_cast<size_t>(SyncSafe(tag.data() + 6));
  end = std::min(end, tag.size());
  size_t pos = 10;
  if ((flags & 0x40) != 0) {  // an extended header
    if (end - pos < 4) return;
    // In 2.3 the extended header's size leaves out its own four bytes, so they are added; in 2.4
    // it includes them and is sync-safe.
    const size_t size = version == 3 ? size_t{Be32(tag.data() + pos)} + 4 : SyncSafe(tag.data() + pos);
    if (size < 4 || size > end - pos) return;
    pos += size;
  }
  size_t pictureBytes = 0;
  for (const std::string& p : *pictures) pictureBytes += p.size();
  while (end - pos >= 10 && pictures->size() < kMostPictures) {
    const unsigned char* head = tag.data() + pos;
    if (head[0] == 0) break;  // padding
    // Frame sizes are plain in 2.3 and sync-safe in 2.4. The bytes 00 00 01 00 mean 256 in the
    // first and 128 in the second, so the wrong choice would lose the start of the next frame.
    const size_t size = version == 3 ? Be32(head + 4) : SyncSafe(head + 4);
    const int format = head[9];
    pos += 10;
    if (size > end - pos) break;
    std::span<const unsigned char> body = tag.subspan(pos, size);
    // Moved past the frame before its body is examined, so each continue below lands on the next
    // frame.
    pos += size;
    if (std::memcmp(head, "APIC", 4) != 0) continue;
    // Compressed, encrypted or unsynchronised frames are left out; 2.4's
    // data length before the body is stepped over.
    if (version == 3 && (format & 0xE0) != 0) continue;
    if (version == 4 && (format & 0x0E) != 0) continue;
    if (version == 4 && (format & 0x01) != 0) {
      if (body.size() < 4) continue;
      body = body.subspan(4);
    }
    // Text encoding, MIME type (Latin-1, ends in 0), picture type,
    // description (in the encoding, ends in its 0), the image.
    if (body.size() < 4) continue;
    // 0 is Latin-1, 1 is UTF-16 with a byte order mark, 2 is big-endian UTF-16 and 3 is UTF-8. It
    // governs the description alone.
    const int encoding = body[0];
    if (encoding > 3) continue;
    size_t at = 1;
    const auto* mimeEnd = static_cast<const unsigned char*>(std::memchr(body.data() + at, 0, body.size() - at));
    if (mimeEnd == nullptr) continue;
    const size_t mimeLength = static_cast<size_t>(mimeEnd - (body.data() + at));
    std::string mime(reinterpret_cast<const char*>(body.data() + at), mimeLength);
    at += mimeLength + 1;
    if (body.size() - at < 1) continue;
    const uint32_t type = body[at];
    at += 1;
    std::string description;
    bool ended = false;
    if (encoding == 0 || encoding == 3) {
      for (size_t i = at; i < body.size(); ++i) {
        if (body[i] != 0) continue;
        const std::string_view text(reinterpret_cast<const char*>(body.data() + at), i - at);
        if (encoding == 3) {
          description = ValidUtf8(text);
        } else {
          for (const char c : text) {  // Latin-1 to UTF-8
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x80) {
              description += c;
            } else {
              // Codes from 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes C3 A9.
              description += static_cast<char>(0xC0 | u >> 6);
              description += static_cast<char>(0x80 | (u & 0x3F));
            }
          }
        }
        at = i + 1;
        ended = true;
        break;
      }
    } else {
      // UTF-16, ending in its two-byte 0 on a character's boundary.
      for (size_t i = at; i + 1 < body.size(); i += 2) {
        if (body[i] == 0 && body[i + 1] == 0) {
          description = Utf16ToUtf8(body.subspan(at, i - at), encoding == 1);
          at = i + 2;
          ended = true;
          break;
        }
      }
    }
    // Without the description's end the image's start is unknown, and an empty image would fail
    // WellFormedPicture.
    if (!ended || at >= body.size()) continue;
    if (mime.empty()) mime = "image/";
    if (mime == "-->") continue;  // a link, not an image
    const std::string_view image(reinterpret_cast<const char*>(body.data() + at), body.size() - at);
    std::string picture = FlacPictureBody(type, ValidUtf8(mime), description, image);
    // The size compared includes the fixed fields and texts, not the image alone. A picture that
    // does not fit is skipped, and a smaller one later may still be taken.
    if (picture.size() > kMostPictureBytes - pictureBytes) continue;
    pictureBytes += picture.size();
    pictures->push_back(std::move(picture));
  }
}

// A file that cannot be opened gives empty tags, with no error reported. The sources are tried in
// order, and a later one fills in only what the earlier ones did not find.
TSoundTags ReadSoundTags(const std::string& fileName) {
  TSoundTags tags;
  std::FILE* f = std::fopen(fileName.c_str(), "rb");
  if (f == nullptr) return tags;
  // FLAC's and Vorbis's comments, every entry: libsndfile keeps one value
  // of each field, and gives up on a FLAC file whose comments are very large.
  std::optional<std::vector<std::string>> comments = FlacComments(f, &tags.pictures);
  // Both readers return nothing for an Opus file, so its text comes from libsndfile below while
  // its pictures come from OggPictures.
  if (!comments) comments = VorbisComments(f);
  // An Ogg Vorbis or Opus file's pictures, from its comment header.
  if (tags.pictures.empty()) {
    const TByteReader read = [f](int64_t at, size_t count, std::vector<unsigned char>& to) {
      to.clear();
      return ReadBytes(f, at, count, to);
    };
    OggPictures(read, &tags.pictures);
  }
  // An MP3's pictures: the APIC frames of the ID3v2 tag at its start.
  if (!comments && tags.pictures.empty()) {
    std::vector<unsigned char> head;
    if (ReadBytes(f, 0, 10, head) && std::memcmp(head.data(), "ID3", 3) == 0) {
      // The stated size is limited first by kMostId3Bytes and then by the file's length, as
      // ReadBytes fails unless it gets every byte asked for.
      const size_t size = std::min<size_t>(10 + size_t{SyncSafe(head.data() + 6)}, kMostId3Bytes);
      const int64_t length = FileLengthOf(f);
      std::vector<unsigned char> tag;
      if (length > 0 && ReadBytes(f, 0, std::min<size_t>(size, static_cast<size_t>(length)), tag)) {
        Id3Pictures(tag, &tags.pictures);
      }
    }
  }
  if (comments) {
    for (const std::string& entry : *comments) {
      const size_t equals = entry.find('=');
      if (equals == std::string::npos) continue;
      const std::string_view name(entry.data(), equals);
      for (int i = 0; i < kSoundTagCount; ++i) {
        if (!SameName(name, kVorbisNames[i])) continue;
        std::string value = ValidUtf8(std::string_view(entry).substr(equals + 1));
        if (value.empty()) break;
        const auto at = static_cast<size_t>(i);
        // The first value that is not empty becomes the main one and later ones go to more, in
        // file order. ARTIST=A then ARTIST=B gives text "A" and more {"B"}.
        if (tags.text[at].empty()) {
          tags.text[at] = std::move(value);
        } else {
          tags.more[at].push_back(std::move(value));
        }
        break;
      }
    }
  }
  // The readers above leave the position anywhere, so libsndfile is given the file from its start.
  SeekFile(f, 0, SEEK_SET);
  SF_VIRTUAL_IO io{Length, Seek, Read, Write, Tell};
  // libsndfile wants the format field zero when opening for reading, hence the zeroed struct.
  SF_INFO info{};
  if (SNDFILE* sound = sf_open_virtual(&io, SFM_READ, &info, f)) {
    // Tested for presence, not content: a file with an empty comment block keeps its empty tags
    // and does not fall back to libsndfile's strings.
    if (!comments) {
      for (int i = 0; i < kSoundTagCount; ++i) {
        if (const char* text = sf_get_string(sound, kSndfileStringIds[i])) {
          tags.text[static_cast<size_t>(i)] = ValidUtf8(text);
        }
      }
    }
    // The channel count comes from the file, so it is bounded before it sizes the buffer.
    // libsndfile needs exactly one int for each channel here, and speakers is set only when it
    // reports a map.
    if (info.channels > 0 && info.channels <= 64) {
      std::vector<int> speakers(static_cast<size_t>(info.channels));
      if (sf_command(sound, SFC_GET_CHANNEL_MAP_INFO, speakers.data(),
                     static_cast<int>(speakers.size() * sizeof(int))) == SF_TRUE) {
        tags.speakers = std::move(speakers);
      }
    }
    // Closed before the file, because libsndfile reaches it through the callbacks. The strings
    // from sf_get_string belong to sound and have been copied by now.
    sf_close(sound);
  }
  std::fclose(f);
  return tags;
}

// Returns 0 when the file cannot be opened or libsndfile does not recognise it, so a caller cannot
// tell the two apart.
int SoundFileChannels(const std::string& fileName) {
  std::FILE* f = std::fopen(fileName.c_str(), "rb");
  if (f == nullptr) return 0;
  SF_VIRTUAL_IO io{Length, Seek, Read, Write, Tell};
  SF_INFO info{};
  int channels = 0;
  if (SNDFILE* sound = sf_open_virtual(&io, SFM_READ, &info, f)) {
    channels = info.channels > 0 ? info.channels : 0;
    sf_close(sound);
  }
  std::fclose(f);
  return channels;
}
