// The float writer's finished files, read back with libsndfile: the source's
// speakers kept (WAV's channel mask, FLAC's comment), a float WAV's header
// as the format asks, and dither that never counts as clipping.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/tags.h"
#include "platform/audio/write.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder named after the process id and removes it afterwards with
// whatever was written. Tests may therefore reuse file names, and separate test processes do not
// meet in one folder.
class WriteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("audio_write_test_" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
  fs::path folder_;
};

// A file that cannot be opened gives an empty vector, so callers that index into the result check
// its size first.
std::vector<unsigned char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes without a bounds check; the caller must know that at + 3 lies inside b. The top
// byte is made unsigned before the shift, since 128 or more shifted by 24 does not fit a signed
// int. The bytes 12 00 00 00 (hex) give 18.
uint32_t Le32At(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

bool Contains(const std::vector<unsigned char>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Interleaved: channel c of frame i is a tone of its own.
float Value(int64_t i, int c) { return 0.25f * std::sin(0.01f * static_cast<float>(i) * static_cast<float>(c + 1)); }

// The fill keeps no state: a value depends just on first and the position in the piece, so the
// writer may ask for pieces of any length, provided each starts on a whole frame. With 2 channels,
// first = 100 and k = 5, the sample is frame 102, channel 1.
TFloatFill Tones(int channels) {
  return [channels](int64_t first, std::span<float> piece) {
    for (size_t k = 0; k < piece.size(); ++k) {
      piece[k] = Value(first + static_cast<int64_t>(k / channels), static_cast<int>(k % channels));
    }
  };
}

struct TReadBack {
  // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading.
  SF_INFO info{};
  std::vector<float> frames;
  std::vector<int> speakers;  // empty: none said
};

TReadBack ReadBack(const std::string& path) {
  TReadBack r;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &r.info);
  // A file that does not open comes back with no frames, which the callers' size checks turn into
  // a failure.
  if (f == nullptr) return r;
  r.frames.resize(static_cast<size_t>(r.info.frames * r.info.channels));
  // First sized by the header's frame count, then cut to the frames that were really decoded, so a
  // stream that breaks off early shows as a shorter vector.
  r.frames.resize(static_cast<size_t>(sf_readf_float(f, r.frames.data(), r.info.frames) * r.info.channels));
  std::vector<int> speakers(static_cast<size_t>(r.info.channels));
  // The command returns true when the file names its speakers. Its size argument is in bytes and
  // has to match the channel count.
  if (sf_command(f, SFC_GET_CHANNEL_MAP_INFO, speakers.data(), static_cast<int>(speakers.size() * sizeof(int)))) {
    r.speakers = speakers;
  }
  sf_close(f);
  return r;
}

// A source with these speakers, as a WAV with a channel mask.
void WriteSource(const std::string& path, const std::vector<int>& speakers) {
  SF_INFO info{};
  info.samplerate = 22050;
  info.channels = static_cast<int>(speakers.size());
  // WAVEX is the extensible WAV header, the one with room for the channel mask.
  info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // sf_command takes a non-const pointer, hence the copy.
  std::vector<int> map = speakers;
  sf_command(f, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
  std::vector<short> silence(100 * speakers.size());
  sf_writef_short(f, silence.data(), 100);
  sf_close(f);
}

// A FLAC file's pictures as the tag reader takes them, from hand-made
// blocks: each length inside a PICTURE block is checked against the block,
// and a block that claims more than the file holds ends the walk; nothing
// is read beyond either.
TEST_F(WriteFiles, PicturesReadOnlyWhereEveryLengthHolds) {
  // FLAC's picture fields are big-endian: the highest byte goes first.
  const auto be32 = [](std::string& to, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) to += static_cast<char>(v >> s);
  };
  // type, MIME type, description, width/height/depth/colours, image.
  const auto picture = [&](uint32_t mime, uint32_t description, uint32_t image, size_t imageBytes) {
    // The three lengths are claims written as given, while the MIME type is really 9 bytes, the
    // description 5 and the image imageBytes long. picture(9, 5, 40, 40) is therefore the
    // consistent one, and each other call breaks a single length.
    std::string p;
    be32(p, 3);
    be32(p, mime);
    p += "image/png";
    be32(p, description);
    p += "front";
    p += std::string(16, '\0');
    be32(p, image);
    p += std::string(imageBytes, 'i');
    return p;
  };
  // A metadata block: one byte with the type and, in its top bit, the mark of the last block, then
  // a 24-bit length and the body. A claimed length of 0 stands for the body's real length.
  const auto block = [](int type, const std::string& body, bool last, uint32_t claimed = 0) {
    const uint32_t n = claimed != 0 ? claimed : static_cast<uint32_t>(body.size());
    std::string b;
    b += static_cast<char>(type | (last ? 0x80 : 0));
    b += static_cast<char>(n >> 16);
    b += static_cast<char>(n >> 8);
    b += static_cast<char>(n);
    return b + body;
  };
  const std::string good = picture(9, 5, 40, 40);
  struct Case {
    const char* what;
    std::string blocks;
    size_t kept;
  };
  // A wrong length inside a picture costs that picture alone: the block's own length still leads
  // to the next one, which is kept. The image has to fill the block exactly, so with 40 bytes
  // stored both 41 and 39 are refused. 0xFFFFFFF0 is so near the top of 32 bits that adding 16 to
  // it there would wrap to 0. A block claiming 1 << 20 bytes ends the walk, and the picture before
  // it stays.
  const Case cases[] = {
      {"one picture", block(6, good, true), 1},
      {"MIME type beyond the block", block(6, picture(0xFFFFFFF0u, 5, 40, 40), false) + block(6, good, true), 1},
      {"description beyond the block", block(6, picture(9, 1000, 40, 40), true), 0},
      {"image longer than stored", block(6, picture(9, 5, 41, 40), true), 0},
      {"image shorter than stored", block(6, picture(9, 5, 39, 40), true), 0},
      {"block beyond the file", block(6, good, false) + block(6, good, true, 1 << 20), 1},
      {"block cut inside its header", block(6, good, false) + "\x06\x00", 1},
  };
  for (const Case& c : cases) {
    const std::string path = Path("pictures.flac");
    // The smallest file the tag reader needs: the marker, a STREAMINFO block of 34 bytes and the
    // blocks under test, with no audio. The temporary stream closes at the end of the statement,
    // before the file is read.
    std::ofstream(path, std::ios::binary) << "fLaC" + block(0, std::string(34, '\0'), false) + c.blocks;
    const TSoundTags tags = ReadSoundTags(path);
    // Fatal for the whole test, so a wrong count stops here with the name of the case.
    ASSERT_EQ(tags.pictures.size(), c.kept) << c.what;
    for (const std::string& p : tags.pictures) EXPECT_EQ(p, good) << c.what;
  }
  // At most 16 pictures of a file.
  std::string many;
  // The last-block mark is set on the twentieth alone, so the walk is not ended early by the
  // blocks themselves.
  for (int i = 0; i < 20; ++i) many += block(6, good, i == 19);
  std::ofstream(Path("many.flac"), std::ios::binary) << "fLaC" + block(0, std::string(34, '\0'), false) + many;
  EXPECT_EQ(ReadSoundTags(Path("many.flac")).pictures.size(), 16u);
}

// An ID3v2 tag's APIC frames as FLAC PICTURE bodies: every length checked
// against the frame and the tag, frames that cannot be read as they are
// (compressed, unsynchronised, a link) left out, damage ending the walk.
TEST(Id3Pictures, EachApicFrameWhereEveryLengthHolds) {
  // Seven bits to a byte, highest first, with each top bit clear, as ID3v2 writes its tag size.
  // 300 is 2 * 128 + 44 and becomes 00 00 02 2C in hex.
  const auto syncSafe = [](uint32_t v) {
    std::string b;
    for (int s = 21; s >= 0; s -= 7) b += static_cast<char>(v >> s & 0x7F);
    return b;
  };
  // An ID3v2 frame: id, size, two flag bytes, body. Version 2.4 stores the size sync-safe and 2.3
  // as a plain big-endian number; the two differ from 128 upwards. format is the second flag byte,
  // and a nonzero claimed replaces the true size.
  const auto frame = [&](const std::string& id, const std::string& body, int version, char format = 0,
                         uint32_t claimed = 0) {
    const uint32_t n = claimed != 0 ? claimed : static_cast<uint32_t>(body.size());
    std::string size;
    if (version == 4) {
      size = syncSafe(n);
    } else {
      for (int s = 24; s >= 0; s -= 8) size += static_cast<char>(n >> s);
    }
    return id + size + std::string(1, '\0') + std::string(1, format) + body;
  };
  // The size in the tag header counts frames and padding but not the 10 header bytes. The zero
  // padding after the last frame is where a reader finds no further frame id.
  const auto tag = [&](int version, const std::string& frames, uint32_t padding = 16) {
    return std::string("ID3") + static_cast<char>(version) + std::string(2, '\0') +
           syncSafe(static_cast<uint32_t>(frames.size() + padding)) + frames + std::string(padding, '\0');
  };
  // The eight bytes of the PNG signature and seven more; the tests compare the image as bytes and
  // never decode it.
  const std::string image = "\x89PNG\r\n\x1a\n-image-";
  // Latin-1 "fr\xf6nt", UTF-8 "b\xc3\xa4ck", UTF-16 "a" (with its byte order mark).
  const std::string latin = std::string("\0image/png\0\x03" "fr\xf6" "nt\0", 18) + image;
  // The length 18 is given because the text contains zero bytes, at which a plain C string would
  // end. The literal is split because a hex escape takes in all hex digits that follow, so the c
  // of "ck" would join \xa4.
  const std::string utf8 = std::string("\x03image/png\0\x04" "b\xc3\xa4" "ck\0", 18) + image;
  const std::string utf16 = std::string("\x01image/png\0\x05\xff\xfe" "a\0\0\0", 18) + image;
  // The expected bodies hold the description in UTF-8, whatever encoding the frame used, and the
  // frame's picture type byte as a number: 3, 4 and 5.
  const std::string front = FlacPictureBody(3, "image/png", "fr\xc3\xb6nt", image);
  const std::string back = FlacPictureBody(4, "image/png", "b\xc3\xa4" "ck", image);
  const std::string other = FlacPictureBody(5, "image/png", "a", image);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> want;
  };
  // A frame that cannot be used is stepped over by its size, so the compressed one does not hide
  // the good one behind it. A frame that claims 1000 bytes in a smaller tag ends the walk, and the
  // picture before it is kept. Cutting at 14 bytes leaves the 10-byte tag header and just the id
  // of the first frame. The MIME type "-->" marks a link in place of image data.
  const Case cases[] = {
      {"2.3, Latin-1", tag(3, frame("TIT2", "\0Title", 3) + frame("APIC", latin, 3)), {front}},
      {"2.4, UTF-8 and UTF-16", tag(4, frame("APIC", utf8, 4) + frame("APIC", utf16, 4)), {back, other}},
      {"2.4 data length before the body", tag(4, frame("APIC", syncSafe(19) + utf8, 4, 0x01)), {back}},
      {"2.3 compressed frame left out", tag(3, frame("APIC", latin, 3, 0x40) + frame("APIC", utf8, 3)), {back}},
      {"2.4 unsynchronised frame left out", tag(4, frame("APIC", utf8, 4, 0x02)), {}},
      {"a link, not an image", tag(3, frame("APIC", std::string("\0-->\0\x03\0http://x", 15), 3)), {}},
      {"frame beyond the tag", tag(3, frame("APIC", latin, 3) + frame("APIC", utf8, 3, 0, 1000)), {front}},
      {"MIME type without its end", tag(3, frame("APIC", "\0image/png", 3)), {}},
      {"description without its end", tag(3, frame("APIC", std::string("\0image/png\0\x03" "front", 17), 3)), {}},
      {"no image after the description", tag(3, frame("APIC", std::string("\0image/png\0\x03" "front\0", 18), 3)), {}},
      {"tag cut inside a frame header", tag(3, frame("APIC", latin, 3)).substr(0, 14), {}},
      {"2.2 holds no APIC", tag(2, frame("APIC", latin, 3)), {}},
      {"not ID3", "ID4" + tag(3, frame("APIC", latin, 3)).substr(3), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // The span carries the size explicitly, as the tag is full of zero bytes.
    Id3Pictures(std::span(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), &got);
    EXPECT_EQ(got, c.want) << c.what;
  }
  // At most 16 pictures.
  std::string many;
  // These twenty frames are alike and readable, so the count of 16 comes from the limit and not
  // from a refused frame.
  for (int i = 0; i < 20; ++i) many += frame("APIC", latin, 3);
  const std::string manyTag = tag(3, many);
  std::vector<std::string> got;
  Id3Pictures(std::span(reinterpret_cast<const unsigned char*>(manyTag.data()), manyTag.size()), &got);
  EXPECT_EQ(got.size(), 16u);
}

// Base64 both ways, and a Vorbis comment's METADATA_BLOCK_PICTURE entries as
// the Ogg reader takes them: each decoded body checked as a FLAC one.
TEST(OggPictures, Base64AndCommentEntriesWhereEveryLengthHolds) {
  const std::string all = [] {
    std::string b;
    for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
    return b;
  }();
  // Lengths 0 to 7 go through each remainder of division by 3, and so through no padding, one sign
  // and two. The start moves from 250 down to 40, so both high and low byte values are encoded.
  for (size_t n = 0; n < 8; ++n) {
    const std::string bytes = all.substr(250 - n * 30, n);
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), 100, &back)) << n;
    EXPECT_EQ(back, bytes) << n;
  }
  EXPECT_EQ(Base64Encode("Man"), "TWFu");
  EXPECT_EQ(Base64Encode("Ma"), "TWE=");
  EXPECT_EQ(Base64Encode("M"), "TQ==");
  struct Decode {
    const char* text;
    bool ok;
    const char* bytes;
  };
  // Padding may be missing, but where it stands it must complete the group: "TWE" and "TWE=" both
  // decode, "TWE==" does not. A lone "T" carries 6 bits, too few for a byte. Line ends and the URL
  // alphabet's "-" are refused.
  const Decode decodes[] = {
      {"TWFu", true, "Man"}, {"TWE=", true, "Ma"}, {"TWE", true, "Ma"}, {"TQ==", true, "M"},
      {"TQ", true, "M"},     {"T", false, ""},     {"TW=u", false, ""}, {"TWFu\n", false, ""},
      {"TQ===", false, ""},  {"TWE==", false, ""}, {"TW-u", false, ""}, {"", true, ""},
  };
  for (const Decode& d : decodes) {
    // Starts filled, so that a successful decode, even of empty text, is seen to replace what was
    // there.
    std::string bytes = "left";
    EXPECT_EQ(Base64Decode(d.text, 100, &bytes), d.ok) << d.text;
    if (d.ok) {
      EXPECT_EQ(bytes, d.bytes) << d.text;
    }
  }
  std::string bytes;
  // 1000 characters are 250 groups of 3 bytes, 750 in all: a limit of 749 refuses them and 750 is
  // just enough.
  EXPECT_FALSE(Base64Decode(std::string(1000, 'A'), 749, &bytes)) << "beyond the most it may hold";
  EXPECT_TRUE(Base64Decode(std::string(1000, 'A'), 750, &bytes));

  const std::string image = "\x89PNG\r\n\x1a\n-image-";
  const std::string front = FlacPictureBody(3, "image/png", "front", image);
  const std::string back = FlacPictureBody(4, "image/jpeg", "b\xc3\xa4" "ck", image);
  // Lengths in a Vorbis comment are little-endian, unlike those inside the picture body.
  const auto le32 = [](size_t v) {
    std::string b;
    for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i) & 0xFF);
    return b;
  };
  // A comment packet's content: vendor length and text, the number of entries, then each entry
  // behind its own length. A nonzero claimed replaces the number of entries without adding one.
  const auto comment = [&](const std::vector<std::string>& entries, size_t claimed = 0) {
    std::string c = le32(6) + "vendor" + le32(claimed != 0 ? claimed : entries.size());
    for (const std::string& e : entries) c += le32(e.size()) + e;
    return c;
  };
  const auto picture = [](const std::string& body) { return "METADATA_BLOCK_PICTURE=" + Base64Encode(body); };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> want;
  };
  // A bad entry is skipped and the next one still read, while a length that leads out of the
  // comment ends the reading. In the cut case an entry is 23 characters of name and 84 of base64,
  // so the first ends at byte 14 + 4 + 107 = 125 and the second would end at 236. The cut at 200
  // falls inside the second, and the first is kept.
  const Case cases[] = {
      {"two pictures among text", comment({"TITLE=x", picture(front), "ARTIST=y", picture(back)}), {front, back}},
      {"the name in any case", comment({"metadata_block_picture=" + Base64Encode(front)}), {front}},
      {"not base64", comment({"METADATA_BLOCK_PICTURE=!!!!", picture(back)}), {back}},
      {"a body whose image length is wrong", comment({picture(front.substr(0, front.size() - 1)), picture(back)}),
       {back}},
      {"a body too short", comment({picture("abc")}), {}},
      {"more entries claimed than there are", comment({picture(front)}, 5), {front}},
      {"an entry beyond the comment", comment({picture(front), picture(back)}).substr(0, 200), {front}},
      {"vendor beyond the comment", le32(1000) + "vendor", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    VorbisCommentPictures(std::span(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), &got);
    EXPECT_EQ(got, c.want) << c.what;
  }
  // At most 16 pictures, and 16 MiB of them.
  std::vector<std::string> entries(20, picture(front));
  std::string many = comment(entries);
  std::vector<std::string> got;
  VorbisCommentPictures(std::span(reinterpret_cast<const unsigned char*>(many.data()), many.size()), &got);
  EXPECT_EQ(got.size(), 16u);
  // Two images of 9 MiB exceed 16 MiB together, so the second is left out. The small picture after
  // it still fits and is kept: the limit skips a picture and does not end the search.
  const std::string big = FlacPictureBody(3, "image/png", "", std::string((size_t{9} << 20), 'x'));
  many = comment({picture(big), picture(big), picture(front)});
  // The 16 pictures of the previous call are still in the vector.
  got.clear();
  VorbisCommentPictures(std::span(reinterpret_cast<const unsigned char*>(many.data()), many.size()), &got);
  EXPECT_EQ(got, (std::vector<std::string>{big, front}));
}

// The source's pictures into each output that holds them (FLAC's PICTURE
// blocks, MP3's APIC frames, Ogg's METADATA_BLOCK_PICTURE comments), read
// back as they went in, the text tags beside them kept; the sound decodes
// to the same samples as without them; WAV and AIFF hold none.
TEST_F(WriteFiles, PicturesIntoEveryOutputThatHoldsThem) {
  const std::string image = "\x89PNG\r\n\x1a\n" + std::string(3000, 'p');
  TSoundTags tags;
  tags[TSoundTag::Title] = "Bell";
  // The second image is one byte longer and its description has characters outside ASCII, so
  // swapped pictures or a damaged encoding would not compare equal.
  tags.pictures = {FlacPictureBody(3, "image/png", "front", image),
                   FlacPictureBody(4, "image/jpeg", "b\xc3\xa4" "ck \xf0\x9f\x8e\xb5", image + "2")};
  // Differs from tags in the pictures alone; the title stays in both, so differences between the
  // two files come from the pictures.
  TSoundTags plain = tags;
  plain.pictures.clear();
  struct Case {
    const char* name;
    bool holds;
  };
  const Case cases[] = {{"flac", true}, {"mp3", true}, {"ogg", true}, {"opus", true}, {"wav", false}, {"aiff", false}};
  const int64_t frames = 30000;
  for (const Case& c : cases) {
    TWriteOptions options;
    // One fixed seed for both files, so that random dither cannot make their samples differ.
    options.ditherSeed = 7;
    options.tags = &tags;
    const std::string with = Path(std::string("with.") + c.name);
    const std::string without = Path(std::string("without.") + c.name);
    const TWriteResult written = WriteSoundFile(with, frames, Tones(2), 48000, {2, 16}, options);
    ASSERT_TRUE(written.ok) << c.name << ": " << written.reason;
    // Even a format that holds no pictures, such as WAV, is written without a note about them.
    EXPECT_TRUE(written.notes.empty()) << c.name;
    options.tags = &plain;
    ASSERT_TRUE(WriteSoundFile(without, frames, Tones(2), 48000, {2, 16}, options).ok) << c.name;
    const TSoundTags read = ReadSoundTags(with);
    EXPECT_EQ(read.pictures, c.holds ? tags.pictures : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(read[TSoundTag::Title], "Bell") << c.name;
    const TReadBack a = ReadBack(with), b = ReadBack(without);
    EXPECT_GT(a.frames.size(), 0u) << c.name;
    EXPECT_EQ(a.frames, b.frames) << c.name;
    if (!c.holds) {
      // Where pictures cannot be held, having them in the tags must not change a single byte of
      // the file.
      EXPECT_EQ(Bytes(with), Bytes(without)) << c.name;
    }
    // MP3: the frames themselves unchanged, the tag grown in front of them.
    if (std::string(c.name) == "mp3") {
      const std::vector<unsigned char> x = Bytes(with), y = Bytes(without);
      // The length of a leading ID3v2 tag: 10 header bytes plus the sync-safe size in bytes 6 to
      // 9, or 0 when the file starts otherwise. Size bytes 00 00 17 38 in hex mean 23 * 128 + 56 =
      // 3000, so the tag takes 3010 bytes.
      const auto tagLength = [](const std::vector<unsigned char>& f) {
        return f.size() >= 10 && std::memcmp(f.data(), "ID3", 3) == 0
                   ? 10 + (size_t{f[6]} << 21 | size_t{f[7]} << 14 | size_t{f[8]} << 7 | size_t{f[9]})
                   : 0;
      };
      ASSERT_GT(tagLength(x), tagLength(y));
      // With both ends given, std::equal compares the lengths too, so a missing or added frame at
      // the end fails as well.
      EXPECT_TRUE(std::equal(x.begin() + static_cast<ptrdiff_t>(tagLength(x)), x.end(),
                             y.begin() + static_cast<ptrdiff_t>(tagLength(y)), y.end()));
    }
  }
}

// An Ogg file's pictures read from its pages: a file cut anywhere gives the
// pictures whole before the cut, never a part of one.
TEST_F(WriteFiles, OggPicturesOfACutFileAreThoseBeforeTheCut) {
  TSoundTags tags;
  for (int i = 0; i < 3; ++i) {
    // Each image has 40,000 bytes, about 53,400 as base64. An Ogg page carries at most 65,025
    // bytes of data, so the comment with three of them runs over several pages. Each image repeats
    // its own letter, which would show up mixed pieces.
    tags.pictures.push_back(FlacPictureBody(3 + i, "image/png", "p" + std::to_string(i),
                                            std::string(40000, static_cast<char>('a' + i))));
  }
  for (const char* type : {"ogg", "opus"}) {
    const std::string path = Path(std::string("cut.") + type);
    TWriteOptions options;
    options.tags = &tags;
    ASSERT_TRUE(WriteSoundFile(path, 20000, Tones(1), 48000, {1, 16}, options).ok) << type;
    const std::vector<unsigned char> bytes = Bytes(path);
    size_t lastCount = 0;
    std::set<size_t> counts;
    // Steps of 997 bytes are far shorter than one picture, so no count is jumped over. The min
    // makes the last cut the whole file, where the loop leaves through the break at its end.
    for (size_t cut = 0;; cut = std::min(cut + 997, bytes.size())) {
      const TByteReader read = [&](int64_t at, size_t count, std::vector<unsigned char>& to) {
        // Acts as if the file ended at cut: a range that is not wholly before it fails and hands
        // out nothing. The test of at comes first, because the unsigned cut - at would wrap for a
        // position beyond the cut.
        if (at < 0 || static_cast<size_t>(at) > cut || count > cut - static_cast<size_t>(at)) return false;
        to.assign(bytes.begin() + at, bytes.begin() + at + static_cast<ptrdiff_t>(count));
        return true;
      };
      std::vector<std::string> got;
      OggPictures(read, &got);
      // Must precede the comparison below, which takes its length from got and would run past
      // tags.pictures if got were longer.
      ASSERT_LE(got.size(), tags.pictures.size()) << type << " cut at " << cut;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), tags.pictures.begin())) << type << " cut at " << cut;
      // A longer piece of the file may not yield fewer pictures than a shorter one did.
      EXPECT_GE(got.size(), lastCount) << type << " cut at " << cut;
      lastCount = got.size();
      counts.insert(got.size());
      if (cut == bytes.size()) break;
    }
    // Every count on the way: a cut inside the comment keeps what came before it.
    EXPECT_EQ(counts, (std::set<size_t>{0, 1, 2, 3})) << type;
  }
}

TEST_F(WriteFiles, SpeakersKeptThroughWavAndFlac) {
  struct Layout {
    const char* name;
    std::vector<int> speakers;
    const char* mask;
  };
  // The mask is the sum of the speaker bits: left 1, right 2, centre 4, LFE 8, rear pair 0x10 and
  // 0x20, side pair 0x200 and 0x400. Left, right and LFE give 0x000B; 5.1 with side speakers gives
  // 0xF + 0x600 = 0x060F.
  const Layout layouts[] = {
      {"5.1", {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
               SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT}, "0x003F"},
      {"5.1 side", {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                    SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT}, "0x060F"},
      {"2.1", {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_LFE}, "0x000B"},
      // Stereo's own speakers need no word in FLAC; a centre and an LFE do.
      {"centre and LFE", {SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE}, "0x000C"},
  };
  const int64_t frames = 5000;
  for (const Layout& layout : layouts) {
    const std::string source = Path("source.wav");
    WriteSource(source, layout.speakers);
    TSoundTags tags = ReadSoundTags(source);
    // Checks the starting point: the speakers must have come out of the source file before it
    // means anything that the outputs keep them.
    ASSERT_EQ(tags.speakers, layout.speakers) << layout.name;
    const int channels = static_cast<int>(layout.speakers.size());
    // With text tags (a comment block libsndfile writes) and without.
    for (const bool tagged : {true, false}) {
      // The same tags serve both passes; the speakers stay in them and just the comment changes.
      tags[TSoundTag::Comment] = tagged ? "stretched x4" : "";
      TWriteOptions options;
      options.tags = &tags;
      for (const int bits : {16, 24, 32}) {
        const std::string wav = Path("out" + std::to_string(bits) + ".wav");
        ASSERT_TRUE(WriteSoundFile(wav, frames, Tones(channels), 22050, {channels, bits}, options).ok);
        const TReadBack back = ReadBack(wav);
        EXPECT_EQ(back.speakers, layout.speakers) << layout.name << ", " << bits << " bits";
        EXPECT_EQ(back.frames.size(), static_cast<size_t>(frames * channels)) << layout.name;
      }
      const std::string flac = Path("out.flac");
      ASSERT_TRUE(WriteSoundFile(flac, frames, Tones(channels), 22050, {channels, 24}, options).ok);
      const TReadBack back = ReadBack(flac);
      // The whole stream decodes after the comment went in, every sample
      // where it was.
      ASSERT_EQ(back.frames.size(), static_cast<size_t>(frames * channels)) << layout.name << ", tagged " << tagged;
      // 97 shares no factor with 6, 3 or 2, the channel counts used here, so the steps visit each
      // channel in turn and not one over and over.
      for (size_t k = 0; k < back.frames.size(); k += 97) {
        // The tolerance of 1e-6 is about eight steps of 24-bit sound, each being 1/8388608.
        ASSERT_NEAR(back.frames[k], Value(static_cast<int64_t>(k) / channels, static_cast<int>(k) % channels), 1e-6)
            << layout.name << " sample " << k;
      }
      const std::vector<unsigned char> bytes = Bytes(flac);
      EXPECT_TRUE(Contains(bytes, std::string("WAVEFORMATEXTENSIBLE_CHANNEL_MASK=") + layout.mask))
          << layout.name << ", tagged " << tagged;
      EXPECT_EQ(Contains(bytes, "stretched x4"), tagged) << layout.name;
    }
  }
}

// A plain stereo source says nothing: nothing is added for it.
TEST_F(WriteFiles, NoSpeakersNoWord) {
  const std::string flac = Path("plain.flac");
  // The options are left at their defaults, so no speakers are handed to the writer.
  ASSERT_TRUE(WriteSoundFile(flac, 1000, Tones(2), 22050, {2, 16}, TWriteOptions{}).ok);
  EXPECT_FALSE(Contains(Bytes(flac), "WAVEFORMATEXTENSIBLE_CHANNEL_MASK"));
}

// IEEE float: an 18-byte fmt chunk, cbSize 0, and a fact chunk holding the
// frame count, with or without a tag list, into a file or onto a stream.
TEST_F(WriteFiles, FloatWavHeader) {
  for (const int channels : {1, 2}) {
    for (const bool tagged : {false, true}) {
      TSoundTags tags;
      if (tagged) tags[TSoundTag::Title] = "Bell";
      TWriteOptions options;
      options.tags = &tags;
      const std::string path = Path("float.wav");
      const int64_t frames = 1234;
      ASSERT_TRUE(WriteSoundFile(path, frames, Tones(channels), 44100, {channels, 32}, options).ok);
      const std::vector<unsigned char> b = Bytes(path);
      // Lets the fixed offsets below be read without further checks; the highest byte used is 49.
      ASSERT_GT(b.size(), 64u);
      EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
      // The RIFF size leaves out the id and the size field itself, 8 bytes.
      EXPECT_EQ(Le32At(b, 4), b.size() - 8);
      EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "fmt ");
      EXPECT_EQ(Le32At(b, 16), 18u);
      EXPECT_EQ(b[20] | b[21] << 8, 3);      // WAVE_FORMAT_IEEE_FLOAT
      EXPECT_EQ(b[36] | b[37] << 8, 0);      // cbSize
      // 12 bytes of RIFF header, 8 of chunk header and 18 of fmt body put the next chunk at byte
      // 38; its content follows 8 bytes later, at 46.
      EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 42), "fact");
      // Frames, not samples: 1234 for stereo too, where there are 2468 samples.
      EXPECT_EQ(Le32At(b, 46), static_cast<uint32_t>(frames));
      EXPECT_EQ(Contains(b, "Bell"), tagged);
      const TReadBack back = ReadBack(path);
      ASSERT_EQ(back.frames.size(), static_cast<size_t>(frames * channels));
      for (size_t k = 0; k < back.frames.size(); ++k) {
        // Exact equality, since 32-bit float samples are stored as they are, without rounding or
        // dither.
        ASSERT_EQ(back.frames[k], Value(static_cast<int64_t>(k) / channels, static_cast<int>(k) % channels)) << k;
      }
      // The same bytes onto a stream.
      std::FILE* stream = std::tmpfile();
      ASSERT_NE(stream, nullptr);
      // Set for the stream, which has no file name ending to tell the type by.
      options.type = TSoundFileType::Wav;
      ASSERT_TRUE(WriteSoundStream(stream, "a stream", frames, Tones(channels), 44100, {channels, 32}, options).ok);
      std::rewind(stream);
      // One byte more than expected, so that a stream that is too long reads back longer and fails
      // the comparison instead of being cut to fit.
      std::vector<unsigned char> streamed(b.size() + 1);
      streamed.resize(std::fread(streamed.data(), 1, streamed.size(), stream));
      std::fclose(stream);
      EXPECT_EQ(streamed, b);
    }
  }
}

// Dither moves a sample by less than a step either way and never counts as
// clipping, full scale included; a value beyond full scale or not a number
// still does.
TEST_F(WriteFiles, DitherIsNoClipping) {
  // A constant value for the whole file, whether its samples must count as clipped, and whether
  // dither must show in the result. The clipped values are expected to come back exactly, without
  // dither.
  struct Case {
    float value;
    bool clipped;
    bool moved;  // some samples a step away from the value rounded
  };
  const Case cases[] = {
      {1.0f, false, true}, {-1.0f, false, true}, {0.0f, false, true}, {1.5f, true, false}, {NAN, true, false}};
  for (const int bits : {16, 24}) {
    // The largest positive sample, the one that 1.0 is written as.
    const double step = bits == 16 ? 32767.0 : 8388607.0;
    for (const Case& c : cases) {
      const int64_t frames = 4000;
      // Holds c by reference, which is enough because the fill is used just within this pass of
      // the loop.
      const TFloatFill fill = [&c](int64_t, std::span<float> piece) { std::fill(piece.begin(), piece.end(), c.value); };
      TWriteOptions options;
      options.dither = true;
      options.ditherSeed = 9;
      const std::string path = Path("dither.wav");
      const TWriteResult r = WriteSoundFile(path, frames, fill, 44100, {2, bits}, options);
      ASSERT_TRUE(r.ok) << r.reason;
      // The count is of samples, not frames: 4000 stereo frames of 1.5 give 8000.
      EXPECT_EQ(r.clipped, c.clipped ? frames * 2 : 0) << c.value << " at " << bits << " bits";
      const TReadBack back = ReadBack(path);
      ASSERT_EQ(back.frames.size(), static_cast<size_t>(frames * 2));
      // What should be stored: NaN becomes silence, and 1.5 is held at full scale.
      const double want = std::isnan(c.value) ? 0.0 : std::clamp(static_cast<double>(c.value), -1.0, 1.0);
      bool moved = false;
      for (size_t k = 0; k < back.frames.size(); k += 2) {
        // libsndfile reads full scale as 32768 or 2^23 steps.
        const double got = back.frames[k] * (step + 1.0);
        ASSERT_LE(std::abs(got - want * step), 1.0) << c.value << " at " << bits << " bits, frame " << k / 2;
        // One dither value for both channels of a frame.
        ASSERT_EQ(back.frames[k], back.frames[k + 1]);
        // Stored samples are whole steps and the values used here land on whole steps too, so more
        // than half a step away means a full step moved by dither.
        moved = moved || std::abs(got - want * step) > 0.5;
      }
      EXPECT_EQ(moved, c.moved) << c.value << " at " << bits << " bits";
    }
  }
}

}  // namespace
