// The Ogg Vorbis loader, on streams encoded here with libvorbisenc.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <numbers>
#include <vector>

#include "platform/audio/audio.h"

namespace {

// Links joined into one chained stream need different serial numbers, which is how Ogg tells one
// logical stream from the next.
struct EncodeOptions {
  int serial = 1;
  // The first header packet claims zero channels; the pages stay intact.
  bool breakIdHeader = false;
};

// Encodes interleaved float frames in [-1, 1] to an Ogg Vorbis stream.
std::vector<uint8_t> EncodeVorbis(const std::vector<float>& interleaved, int channels, long rate,
                                  EncodeOptions options = {}) {
  std::vector<uint8_t> out;
  // A page only points into the stream state's own buffers, which later calls reuse, so its bytes
  // are copied out at once.
  auto put = [&out](const ogg_page& page) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  };
  vorbis_info info;
  vorbis_info_init(&info);
  // When the encoder refuses the setup the result is empty. Callers that expect a loader to return
  // null could mistake that for a refusal of real content, so others first assert that the stream
  // is not empty.
  if (vorbis_encode_init_vbr(&info, channels, rate, 0.5f) != 0) {
    vorbis_info_clear(&info);
    return out;
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, options.serial);
  ogg_packet header, commentHeader, codeHeader;
  vorbis_analysis_headerout(&dsp, &comment, &header, &commentHeader, &codeHeader);
  // The packet's memory belongs to the encoder, so the header is changed in a copy. The change
  // comes before the page is built, so the page checksum covers it and only the Vorbis header
  // itself is wrong.
  std::vector<uint8_t> id(header.packet, header.packet + header.bytes);
  // Byte 11 of the identification header is the channel count.
  if (options.breakIdHeader) id[11] = 0;
  header.packet = id.data();
  // Vorbis fixes this order: identification, comment, then codebooks. Each call copies the packet
  // into the stream.
  ogg_stream_packetin(&stream, &header);
  ogg_stream_packetin(&stream, &commentHeader);
  ogg_stream_packetin(&stream, &codeHeader);
  // Flushing ends the header pages even when they are not full, so that the first audio packet
  // begins a page of its own, as Vorbis in Ogg requires.
  ogg_page page;
  while (ogg_stream_flush(&stream, &page)) put(page);

  const long frames = static_cast<long>(interleaved.size()) / channels;
  // Feeds blocks of at most 1024 frames, then one empty block: 4410 frames go in as four times
  // 1024, then 314, then 0.
  for (long pos = 0;;) {
    const long n = std::min(1024L, frames - pos);
    if (n > 0) {
      // The encoder wants one array per channel, so the interleaved input is taken apart here.
      float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(n));
      for (long i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) buffer[c][i] = interleaved[static_cast<size_t>((pos + i) * channels + c)];
      }
    }
    // Zero frames written marks the end of the stream.
    vorbis_analysis_wrote(&dsp, static_cast<int>(n));
    // A write may complete no block or several, so each stage is drained before more input is
    // given.
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      // No packet is asked for here, because the bitrate stage below hands them out.
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page)) put(page);
      }
    }
    // Leaves only after the drain above, since the empty write is what releases the last packets
    // and marks the end of the stream.
    if (n == 0) break;
    pos += n;
  }
  while (ogg_stream_flush(&stream, &page)) put(page);
  // Torn down in reverse order of dependence: the block uses the dsp state, which uses the info,
  // so the info goes last.
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

// `frames` frames of a sine per channel; channel c has its phase turned by c half-turns.
std::vector<float> Sine(long frames, int channels, long rate, double hertz) {
  std::vector<float> out;
  for (long i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // The product is already a double when it is divided by the rate, so no integer division
      // takes place. A half-turn negates the sine, which makes channel 1 the mirror image of
      // channel 0.
      out.push_back(static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hertz * i / rate + c * std::numbers::pi)));
    }
  }
  return out;
}

// `frames` frames of white noise per channel, the same every run.
std::vector<float> Noise(long frames, int channels) {
  std::vector<float> out;
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same sequence on
  // each run.
  uint32_t state = 12345;
  for (long i = 0; i < frames * channels; ++i) {
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly; divided by 2^24 and shifted down they lie in [-0.5,
    // 0.5).
    out.push_back(static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
  }
  return out;
}

// The index counts single values, not frames: in a stereo sample the right side of frame 3 is
// value 7.
int16_t Value(const TAudioSample& sample, int64_t index) {
  const auto* bytes = static_cast<const uint8_t*>(sample.samples);
  return static_cast<int16_t>(bytes[2 * index] | bytes[2 * index + 1] << 8);
}

// Root mean square of decoded minus original, in full-scale units.
double RmsError(const TAudioSample& sample, const std::vector<float>& original) {
  // Reads as many values as the original has, so the caller must have checked the sample's length
  // first. Extra decoded values would go unnoticed here.
  double sum = 0;
  for (size_t i = 0; i < original.size(); ++i) {
    const double d = Value(sample, static_cast<int64_t>(i)) / 32768.0 - original[i];
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(original.size()));
}

TEST(VorbisLoader, MonoRoundTrip) {
  const std::vector<float> input = Sine(4410, 1, 44100, 440);
  const std::vector<uint8_t> ogg = EncodeVorbis(input, 1, 44100);
  ASSERT_FALSE(ogg.empty());
  const TAudioSampleRef sample = CreateVorbisLoader()->LoadAudioSample(ogg);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->format, kFormatMono16);
  EXPECT_EQ(sample->hertz, 44100);
  ASSERT_EQ(sample->length, 4410);
  EXPECT_EQ(sample->capacity, 2 * 4410);
  // Vorbis is lossy, so the values are only close. Pure silence would score about 0.35, the root
  // mean square of a sine of amplitude 0.5.
  EXPECT_LT(RmsError(*sample, input), 0.05);
}

TEST(VorbisLoader, StereoRoundTripKeepsTheSidesApart) {
  // With 300 Hz the sides differ by a sine of amplitude 1, so swapping them would give an error of
  // about 0.71, and averaging them to silence about 0.35.
  const std::vector<float> input = Sine(2205, 2, 22050, 300);
  const TAudioSampleRef sample = CreateVorbisLoader()->LoadAudioSample(EncodeVorbis(input, 2, 22050));
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->format, kFormatStereo16);
  EXPECT_EQ(sample->hertz, 22050);
  ASSERT_EQ(sample->length, 2205);
  // Right is the left turned over: swapped or mixed sides would fail this.
  EXPECT_LT(RmsError(*sample, input), 0.05);
}

TEST(VorbisLoader, ThroughTheRegistryAfterTheWavLoader) {
  // RefusalOf makes this call each time as well, so registering has to bear repetition within one
  // program.
  RegisterDefaultAudioSampleLoaders();
  const TAudioSampleRef sample = LoadAudioSampleFromMemory(EncodeVorbis(Sine(1000, 1, 8000, 200), 1, 8000));
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->format, kFormatMono16);
  EXPECT_EQ(sample->hertz, 8000);
}

TEST(VorbisLoader, RefusesOtherChannelCountsAndOtherBytes) {
  const auto loader = CreateVorbisLoader();
  EXPECT_EQ(loader->LoadAudioSample(EncodeVorbis(Sine(1000, 3, 44100, 440), 3, 44100)), nullptr);
  const std::vector<uint8_t> riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(loader->LoadAudioSample(riff), nullptr);
  // Starts with the pattern that opens an Ogg page, but what follows is no valid page.
  const std::vector<uint8_t> oggJunk = {'O', 'g', 'g', 'S', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(loader->LoadAudioSample(oggJunk), nullptr);
  EXPECT_EQ(loader->LoadAudioSample({}), nullptr);
}

// Cut and damaged streams: nothing crashes or reads outside the bytes (the
// sanitizer build checks that), and nothing shorter than the whole is passed
// off as the recording.
TEST(VorbisLoader, CutAndDamagedStreamsAreSafe) {
  const auto loader = CreateVorbisLoader();
  const std::vector<uint8_t> ogg = EncodeVorbis(Sine(4410, 2, 44100, 440), 2, 44100);
  ASSERT_FALSE(ogg.empty());
  // Stops below the full size, so each prefix lacks at least one byte and has to be refused.
  for (size_t n = 0; n < ogg.size(); n += 37) {
    const std::vector<uint8_t> prefix(ogg.begin(), ogg.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(loader->LoadAudioSample(prefix), nullptr) << n;
  }
  for (size_t at = 0; at < ogg.size(); at += 53) {
    std::vector<uint8_t> damaged = ogg;
    // The mask is not zero, so each byte it touches really changes; the bound keeps the last run
    // inside the stream.
    for (size_t i = at; i < std::min(at + 8, damaged.size()); ++i) damaged[i] ^= 0xA5;
    const TAudioSampleRef sample = loader->LoadAudioSample(damaged);
    // Refusing and loading are both accepted here, but a loaded sample must have its full length.
    if (sample) {
      EXPECT_EQ(sample->length, 4410) << at;
    }
  }
}

// Offset and length in bytes, with the page header counted in.
struct PageSpan {
  size_t at;
  size_t size;
};

// Where each page of a well-formed stream lies.
std::vector<PageSpan> Pages(const std::vector<uint8_t>& ogg) {
  std::vector<PageSpan> pages;
  // A page has 27 fixed bytes, the last of them the number of segments, then one size byte per
  // segment, then the body. Two segments of 255 and 10 bytes make 27 + 2 + 265 = 294. The sizes
  // are believed as they stand, so only undamaged streams may be passed in.
  for (size_t at = 0; at + 27 <= ogg.size();) {
    const size_t segments = ogg[at + 26];
    size_t size = 27 + segments;
    for (size_t i = 0; i < segments; ++i) size += ogg[at + 27 + i];
    pages.push_back({at, size});
    at += size;
  }
  return pages;
}

// Sets the checksum of the page at `at` to match its bytes.
void Reseal(std::vector<uint8_t>& ogg, const PageSpan& page) {
  // The page structure points into the vector, so the checksum is written there in place. Call it
  // after the last change to the page; without it the damage would be caught as a bad page and not
  // reach the decoder.
  ogg_page p;
  const long header = 27 + ogg[page.at + 26];
  p.header = ogg.data() + page.at;
  p.header_len = header;
  p.body = ogg.data() + page.at + header;
  p.body_len = static_cast<long>(page.size) - header;
  ogg_page_checksum_set(&p);
}

// One page holding the whole of a stream of some other codec.
std::vector<uint8_t> ForeignStream(int serial) {
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);
  // The body lacks the Vorbis signature, while the page around it is well formed, so the codec is
  // the only ground for refusal.
  std::vector<uint8_t> body = {0x7F, 'N', 'O', 'T', 'V', 'O', 'R', 'B', 'I', 'S'};
  ogg_packet packet{};
  packet.packet = body.data();
  packet.bytes = static_cast<long>(body.size());
  packet.b_o_s = 1;
  // Marks the single page as the end as well, so the stream does not count as cut short.
  packet.e_o_s = 1;
  ogg_stream_packetin(&stream, &packet);
  std::vector<uint8_t> out;
  ogg_page page;
  while (ogg_stream_flush(&stream, &page)) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  }
  ogg_stream_clear(&stream);
  return out;
}

// Chaining Ogg streams is plain concatenation, so this builds chains as well as streams with bytes
// after their end.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The line the registry writes on stderr when it refuses the bytes.
std::string RefusalOf(const std::vector<uint8_t>& bytes, int32_t maxFrames = kAnyFrameCount) {
  RegisterDefaultAudioSampleLoaders();
  testing::internal::CaptureStderr();
  const TAudioSampleRef sample = LoadAudioSampleFromMemory(bytes, maxFrames);
  // Fetching the text also ends the capture, so it happens before either return.
  const std::string err = testing::internal::GetCapturedStderr();
  // A stream that loads after all yields this text, which matches none of the expected reasons and
  // shows up in the failure message.
  if (sample) return "loaded " + std::to_string(sample->length) + " frames";
  return err;
}

TEST(VorbisLoader, DamagedOrCutStreamsAreRefusedWithTheirReason) {
  // Noise compresses badly, so one second of it fills enough pages to damage one in the middle
  // that is neither a header nor the last.
  const std::vector<uint8_t> ogg = EncodeVorbis(Noise(44100, 2), 2, 44100);
  const std::vector<PageSpan> pages = Pages(ogg);
  ASSERT_GE(pages.size(), 6u);
  // Proves that the walk over the pages ended exactly at the last byte, on which the offsets below
  // depend.
  ASSERT_EQ(pages.back().at + pages.back().size, ogg.size());
  const PageSpan middle = pages[pages.size() / 2];
  const PageSpan last = pages.back();
  auto cut = [&ogg](size_t n) {
    return std::vector<uint8_t>(ogg.begin(), ogg.begin() + static_cast<std::ptrdiff_t>(n));
  };

  std::vector<uint8_t> flipped = ogg;
  // The checksum is left as it was, so this one flipped bit makes the page fail it.
  flipped[middle.at + middle.size / 2] ^= 0x40;
  std::vector<uint8_t> withoutMiddlePage = ogg;
  // The remaining pages keep valid checksums; only the jump in their sequence numbers shows the
  // loss.
  withoutMiddlePage.erase(withoutMiddlePage.begin() + static_cast<std::ptrdiff_t>(middle.at),
                          withoutMiddlePage.begin() + static_cast<std::ptrdiff_t>(middle.at + middle.size));
  // An audio packet whose first bit marks it a header: the page is sound,
  // the decoder drops the packet.
  std::vector<uint8_t> badPacket = ogg;
  // The headers fill the first pages, and the test counts on the fourth holding audio.
  const PageSpan audio = pages[3];
  ASSERT_EQ(badPacket[audio.at + 5] & 1, 0);  // the page starts with a new packet
  // The fixed header and the segment table are skipped to reach the first body byte. Vorbis packs
  // bits from the low end, so bit 0 is the first bit of the packet.
  badPacket[audio.at + 27 + badPacket[audio.at + 26]] |= 1;
  Reseal(badPacket, audio);
  std::vector<uint8_t> damagedHeaderPage = ogg;
  damagedHeaderPage[pages[1].at + 40] ^= 0x01;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string reason;
  };
  // Byte positions in the reasons are computed from the pages found above, so they hold however
  // large the encoder makes its pages.
  const std::vector<Case> cases = {
      {"cut in half", cut(ogg.size() / 2), "the stream ends without its end-of-stream page"},
      {"last byte missing", cut(ogg.size() - 1),
       "the file is cut inside a page at byte " + std::to_string(last.at) +
           ": the stream ends without its end-of-stream page"},
      {"last page missing", cut(last.at), "the stream ends without its end-of-stream page: it is cut short"},
      {"a middle page damaged", flipped,
       "damaged page at byte " + std::to_string(middle.at) + " (its checksum fails, or it is not a page)"},
      {"a middle page lost", withoutMiddlePage, "a page is missing or damaged (a hole in the stream)"},
      {"a damaged packet", badPacket, "its pages promise: a packet is damaged"},
      {"a header page damaged", damagedHeaderPage, "damaged page at byte " + std::to_string(pages[1].at)},
      {"a broken identification header", EncodeVorbis(Sine(1000, 1, 8000, 200), 1, 8000, {.breakIdHeader = true}),
       "link 1: a Vorbis header is damaged or invalid (page at byte 0)"},
      {"cut inside the headers", cut(pages[1].at + 10), "within the Vorbis headers"},
      {"three channels", EncodeVorbis(Sine(1000, 3, 44100, 440), 3, 44100),
       "3 channels are not supported (only 1 or 2)"},
      {"Ogg page header cut", cut(20), "the file ends inside its first page"},
      {"over a MiB of bytes after the end", Join({ogg, std::vector<uint8_t>((1 << 20) + 1, 'x')}),
       "more than 1048576 bytes that are no Ogg pages follow the end of the stream at byte " +
           std::to_string(ogg.size())},
      {"chained links of different layouts",
       Join({EncodeVorbis(Sine(800, 1, 8000, 200), 1, 8000, {.serial = 1}),
             EncodeVorbis(Sine(800, 2, 8000, 200), 2, 8000, {.serial = 2})}),
       "link 2 of the chained stream differs in channels or rate from the first"},
      {"chained, third link broken",
       Join({EncodeVorbis(Sine(800, 1, 8000, 200), 1, 8000, {.serial = 1}),
             EncodeVorbis(Sine(800, 1, 8000, 200), 1, 8000, {.serial = 2}),
             EncodeVorbis(Sine(800, 1, 8000, 200), 1, 8000, {.serial = 3, .breakIdHeader = true})}),
       "link 3: a Vorbis header is damaged or invalid"},
      {"chained, third link of another codec",
       Join({EncodeVorbis(Sine(800, 1, 8000, 200), 1, 8000, {.serial = 1}),
             EncodeVorbis(Sine(800, 1, 8000, 200), 1, 8000, {.serial = 2}), ForeignStream(3)}),
       "link 3 of the chained stream is not Vorbis audio"},
      {"another codec only", ForeignStream(4), "the Ogg stream holds no Vorbis audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = RefusalOf(c.bytes);
    EXPECT_NE(err.find(": Ogg Vorbis: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // One refusal is one line. The text for a loaded stream has no line break and fails here too.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(VorbisLoader, WholeStreamsLoadToTheLastSample) {
  // Links of one layout follow on; bytes after the last page that are no page
  // (a tag some programs append) are left alone.
  const std::vector<float> first = Sine(800, 1, 8000, 200);
  // Another length and pitch than the first link, so links decoded in the wrong order or cut at
  // the wrong place would show in the error.
  const std::vector<float> second = Sine(1200, 1, 8000, 300);
  const std::vector<uint8_t> chain = Join({EncodeVorbis(first, 1, 8000, {.serial = 7}),
                                           EncodeVorbis(second, 1, 8000, {.serial = 8})});
  std::vector<uint8_t> tagged = EncodeVorbis(first, 1, 8000);
  const std::string tag = "TAG" + std::string(125, ' ');
  tagged.insert(tagged.end(), tag.begin(), tag.end());

  const auto loader = CreateVorbisLoader();
  const TAudioSampleRef chained = loader->LoadAudioSample(chain);
  ASSERT_NE(chained, nullptr) << RefusalOf(chain);
  // 800 frames of the first link and 1200 of the second.
  ASSERT_EQ(chained->length, 2000);
  std::vector<float> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_LT(RmsError(*chained, both), 0.05);
  const TAudioSampleRef withTag = loader->LoadAudioSample(tagged);
  ASSERT_NE(withTag, nullptr);
  EXPECT_EQ(withTag->length, 800);
  EXPECT_LT(RmsError(*withTag, first), 0.05);
}

// Counts the bytes a loader reads from memory.
class TCountingBytes : public TByteSource {
 public:
  // Keeps a reference, so the vector must outlive this object.
  explicit TCountingBytes(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  size_t ReadAt(uint64_t offset, void* out, size_t count) override {
    // Comes before the subtraction below, which would wrap around for an offset past the end.
    if (offset >= bytes_.size()) return 0;
    count = std::min<size_t>(count, bytes_.size() - offset);
    std::memcpy(out, bytes_.data() + offset, count);
    // Counts the bytes delivered, not those asked for; bytes read twice count twice.
    read += count;
    return count;
  }
  uint64_t read = 0;

 private:
  const std::vector<uint8_t>& bytes_;
};

TEST(VorbisLoader, TooManyFramesAreRefusedBeforeDecoding) {
  const std::vector<uint8_t> ogg = EncodeVorbis(Sine(44100, 1, 44100, 440), 1, 44100);
  const auto loader = CreateVorbisLoader();
  // The limit is inclusive: exactly 44100 frames pass, and one less is refused below.
  const TAudioSampleRef sample = loader->LoadAudioSample(ogg, 44100);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->length, 44100);
  const std::string err = RefusalOf(ogg, 44099);
  EXPECT_NE(err.find("Ogg Vorbis: the stream holds 44100 frames, more than the 44099 allowed"), std::string::npos)
      << err;

  // Pages that already pass the limit stop the walk through the file: a
  // tenth of the frames allowed costs a fraction of the bytes.
  const std::vector<uint8_t> noise = EncodeVorbis(Noise(160000, 1), 1, 8000);
  // Makes sure the stream is long enough for the comparison of bytes read to mean something.
  ASSERT_GT(noise.size(), 60000u);
  TCountingBytes tenth(noise);
  EXPECT_EQ(loader->LoadAudioSample(tenth, 16000), nullptr);
  EXPECT_LT(tenth.read, noise.size() / 3);
  // The message names no total, unlike the one above, because the walk stopped before the end of
  // the stream was known.
  const std::string tenthErr = RefusalOf(noise, 16000);
  EXPECT_NE(tenthErr.find("Ogg Vorbis: the stream holds more than the 16000 frames allowed"), std::string::npos)
      << tenthErr;
}

}  // namespace
