// The libsndfile loader on files made by real encoders (make_sound_files.sh),
// behind the program's own readers: what loads, with which frames, and what
// is refused when cut or damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/frames.h"
#include "engine/source.h"
#include "fixtures/wav_bytes.h"
#include "platform/audio/audio.h"

namespace {

std::vector<uint8_t> ReadSoundFile(const std::string& name) {
  std::ifstream in(std::string(TIMESTRETCH_SOUND_FILES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The frames of a plain 16-bit RIFF WAVE file made by sox: everything after
// the "data" chunk header.
std::vector<int16_t> WavFrames(const std::vector<uint8_t>& bytes) {
  const uint8_t kData[] = {'d', 'a', 't', 'a'};
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(kData), std::end(kData));
  std::vector<int16_t> out;
  for (auto p = at + 8; p + 1 < bytes.end(); p += 2) out.push_back(static_cast<int16_t>(p[0] | p[1] << 8));
  return out;
}

std::vector<int16_t> Frames(const TAudioSample& sample) {
  const auto* p = static_cast<const int16_t*>(sample.samples);
  return {p, p + int64_t{sample.length} * ChannelCount(sample.format)};
}

// The one line the registry writes for a refusal, and the result.
struct Outcome {
  TAudioSampleRef sample;
  std::string err;
};

Outcome Load(const std::vector<uint8_t>& bytes, int32_t maxFrames = kAnyFrameCount) {
  RegisterEveryAudioSampleLoader();
  testing::internal::CaptureStderr();
  Outcome out;
  out.sample = LoadAudioSampleFromMemory(bytes, maxFrames);
  out.err = testing::internal::GetCapturedStderr();
  return out;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, double fraction) {
  bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
  return bytes;
}

// 64 bytes in the middle of the file, each XOR 0x5A.
std::vector<uint8_t> Damaged(std::vector<uint8_t> bytes) {
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5A;
  return bytes;
}

struct EncodedFile {
  const char* name;
  int32_t frames;
  int32_t hertz;
  bool sameFramesAsSource;  // lossless: every frame equals the 16-bit source's
  const char* cutReason;    // part of the line when the file is cut to 60%
  const char* damageReason = nullptr;  // part of the line when 64 bytes mid-file are damaged
};

std::vector<EncodedFile> EncodedFiles() {
  return {
      {"pcm24.wav", 22050, 44100, true, "RIFF WAVE: the file ends inside the \"data\" chunk"},
      {"pcm32.wav", 22050, 44100, true, "RIFF WAVE: the file ends inside the \"data\" chunk"},
      {"float32.wav", 22050, 44100, true, "RIFF WAVE: the file ends inside the \"data\" chunk"},
      {"pcm16.aiff", 22050, 44100, true, "sound file: the file is cut short or damaged (its header log says \"SSND :"},
      {"pcm24.aiff", 22050, 44100, true, "sound file: the file is cut short or damaged (its header log says \"SSND :"},
      {"pcm16.caf", 22050, 44100, true, "sound file: Supported file format but file is malformed."},
      {"pcm16.w64", 22050, 44100, true, "sound file: the file is cut short or damaged (its header log says \"riff :"},
      {"source.flac", 22050, 44100, true, "sound file: the decoder reports \"Error : flac decoder lost sync.\"",
       "sound file: the decoder reports \"Error : flac decoder lost sync.\""},
      // Opus decodes at 48000 Hz: 0.5 s is 24000 frames. The Ogg walk refuses
      // the damage, under the codec's own name.
      {"source.opus", 24000, 48000, false, "Ogg Opus: the file is cut inside a page at byte",
       "Ogg Opus: damaged page at byte"},
      // LAME's header gives the frame count without the encoder's delay and padding.
      {"counted.mp3", 22050, 44100, false, "sound file: the file decodes to", "sound file: the file decodes to"},
      // Without it every decoded frame counts: 21 MPEG frames of 1152.
      {"uncounted.mp3", 24192, 44100, false, "sound file: the decoder reports"},
  };
}

TEST(SndfileLoader, EveryEncodedFileLoadsWithItsFramesAndRate) {
  const std::vector<int16_t> source = WavFrames(ReadSoundFile("source.wav"));
  ASSERT_EQ(source.size(), 2u * 22050) << "the sound files are missing: " << TIMESTRETCH_SOUND_FILES;
  for (const EncodedFile& f : EncodedFiles()) {
    SCOPED_TRACE(f.name);
    const Outcome out = Load(ReadSoundFile(f.name));
    ASSERT_NE(out.sample, nullptr) << out.err;
    EXPECT_EQ(out.sample->format, kFormatStereo16);
    EXPECT_EQ(out.sample->length, f.frames);
    EXPECT_EQ(out.sample->hertz, f.hertz);
    EXPECT_EQ(out.sample->capacity, int64_t{f.frames} * 4);
    if (f.sameFramesAsSource) {
      EXPECT_EQ(Frames(*out.sample), source);
    }
    // The program's conversion takes it like any other stereo sample.
    const TAudioSampleRef mono = out.sample->Convert(kFormatMono16);
    ASSERT_NE(mono, nullptr);
    EXPECT_EQ(mono->length, f.frames);
  }
}

TEST(SndfileLoader, CutOrDamagedFilesAreRefusedWithTheirReason) {
  for (const EncodedFile& f : EncodedFiles()) {
    SCOPED_TRACE(f.name);
    const std::vector<uint8_t> whole = ReadSoundFile(f.name);
    ASSERT_FALSE(whole.empty());
    const Outcome cut = Load(Cut(whole, 0.6));
    EXPECT_EQ(cut.sample, nullptr);
    EXPECT_NE(cut.err.find(f.cutReason), std::string::npos) << cut.err;
    if (f.damageReason) {
      const Outcome damaged = Load(Damaged(whole));
      EXPECT_EQ(damaged.sample, nullptr);
      EXPECT_NE(damaged.err.find(f.damageReason), std::string::npos) << damaged.err;
    }
  }
}

// Each output frame is the mean of the six channels, rounded to nearest
// (halves away from zero).
TEST(SndfileLoader, SixChannelsMixDownToTheirMean) {
  const std::vector<uint8_t> bytes = ReadSoundFile("six.wav");
  const std::vector<int16_t> six = WavFrames(bytes);
  ASSERT_EQ(six.size(), 6u * 4800);
  const Outcome out = Load(bytes);
  ASSERT_NE(out.sample, nullptr) << out.err;
  EXPECT_EQ(out.sample->format, kFormatMono16);
  EXPECT_EQ(out.sample->hertz, 48000);
  ASSERT_EQ(out.sample->length, 4800);
  const std::vector<int16_t> mono = Frames(*out.sample);
  int differing = 0;
  for (size_t i = 0; i < mono.size(); ++i) {
    int sum = 0;
    for (int c = 0; c < 6; ++c) sum += six[6 * i + c];
    // Round half away from zero with integers alone.
    const int want = sum >= 0 ? (sum + 3) / 6 : -((-sum + 3) / 6);
    if (mono[i] != want && ++differing <= 5) ADD_FAILURE() << "frame " << i << ": " << mono[i] << ", want " << want;
  }
  EXPECT_EQ(differing, 0);
  // Not silence: the check above compared real values.
  EXPECT_GT(*std::max_element(mono.begin(), mono.end()), 1000);
  // Six channels of Ogg Vorbis: the program's own reader passes them on.
  const Outcome vorbis = Load(ReadSoundFile("six.ogg"));
  ASSERT_NE(vorbis.sample, nullptr) << vorbis.err;
  EXPECT_EQ(vorbis.sample->format, kFormatMono16);
  EXPECT_EQ(vorbis.sample->length, 4800);
  EXPECT_EQ(vorbis.sample->hertz, 48000);
}

// Values past full scale are clipped, the rest rounded to nearest.
TEST(SndfileLoader, FloatSamplesRoundAndClip) {
  const std::vector<float> values = {0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 0.5f / 32768, -0.5f / 32768, 100.25f / 32768,
                                     100.75f / 32768};
  const std::vector<int16_t> want = {0, 32767, -32768, 32767, -32768, 1, -1, 100, 101};
  std::vector<uint8_t> data(values.size() * 4);
  std::memcpy(data.data(), values.data(), data.size());
  const Outcome out = Load(WavBytes({.tag = 3, .bits = 32, .data = data}));
  ASSERT_NE(out.sample, nullptr) << out.err;
  EXPECT_EQ(out.sample->format, kFormatMono16);
  EXPECT_EQ(Frames(*out.sample), want);
}

// A file the program's own reader finds damaged keeps that reader's reason
// and is not handed to libsndfile, which would read what is there.
TEST(SndfileLoader, FilesOurReadersFindDamagedStayRefused) {
  std::vector<uint8_t> cut16 = WavBytes({.channels = 2, .data = Int16Bytes({1, 2, 3, 4, 5, 6, 7, 8})});
  cut16.erase(cut16.end() - 5, cut16.end());
  const Outcome wav = Load(cut16);
  EXPECT_EQ(wav.sample, nullptr);
  EXPECT_NE(wav.err.find("RIFF WAVE: the file ends inside the \"data\" chunk (11 of its 16 bytes present)"),
            std::string::npos)
      << wav.err;
  EXPECT_EQ(std::count(wav.err.begin(), wav.err.end(), '\n'), 1) << wav.err;
  // A float file cut the same way: its encoding is not the reader's, but its
  // damage is.
  std::vector<uint8_t> cutFloat = WavBytes({.tag = 3, .bits = 32, .data = std::vector<uint8_t>(16)});
  cutFloat.erase(cutFloat.end() - 5, cutFloat.end());
  const Outcome flt = Load(cutFloat);
  EXPECT_EQ(flt.sample, nullptr);
  EXPECT_NE(flt.err.find("RIFF WAVE: the file ends inside the \"data\" chunk"), std::string::npos) << flt.err;
  // A whole float file is another encoding: passed on, and loaded.
  EXPECT_NE(Load(WavBytes({.tag = 3, .bits = 32, .data = std::vector<uint8_t>(16)})).sample, nullptr);
  // The demo's own formats still load through the program's own reader.
  const std::vector<uint8_t> demo = WavBytes({.bits = 8, .data = {0, 128, 255}});
  const Outcome own = Load(demo);
  ASSERT_NE(own.sample, nullptr);
  EXPECT_EQ(own.sample->format, kFormatMono8);
}

// A LIST sub-chunk whose size wraps libsndfile's 32-bit count sends its
// metadata walk round for ever: such files are refused before the library
// sees them, while well-formed metadata, and a wrap the walk would never
// reach, still load.
TEST(SndfileLoader, ListSubChunksThatWouldNeverEndTheWalkAreRefused) {
  // The fuzzer's input: a LIST chunk at byte 12 whose first sub-chunk says
  // 0xfffffff7 bytes.
  const std::vector<uint8_t> fuzzed = {
      0x52, 0x49, 0x46, 0x46, 0x44, 0x00, 0x10, 0x00, 0x57, 0x41, 0x56, 0x45, 0x4c, 0x49, 0x53, 0x54, 0x04,
      0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x00, 0x69, 0x6e, 0x66, 0x6f, 0x66, 0x6d, 0x74, 0xff,
      0xff, 0xff, 0xff, 0x3b, 0xff, 0xff, 0xff, 0xff, 0xff, 0x69, 0x6e, 0x66, 0x6f, 0x00, 0x00, 0x00, 0x00};
  const Outcome hostile = Load(fuzzed);
  EXPECT_EQ(hostile.sample, nullptr);
  EXPECT_NE(hostile.err.find("the LIST chunk at byte 12 holds a sub-chunk of 4294967288 bytes, past its end"),
            std::string::npos)
      << hostile.err;

  auto subChunk = [](const char* id, uint32_t size, size_t bodyBytes) {
    std::vector<uint8_t> b(id, id + 4);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(size >> (8 * k)));
    b.resize(b.size() + bodyBytes, 'x');
    return b;
  };
  auto listWith = [&](std::vector<std::vector<uint8_t>> subs) {
    std::vector<uint8_t> body = {'I', 'N', 'F', 'O'};
    for (const auto& sub : subs) body.insert(body.end(), sub.begin(), sub.end());
    return WavBytes({.tag = 3, .bits = 32, .chunksBeforeData = {{.id = "LIST", .body = body}},
                     .data = std::vector<uint8_t>(16)});
  };
  // In a float file (another encoding, so libsndfile reads it), after a
  // well-formed sub-chunk of a kind the library does not know.
  const Outcome wraps = Load(listWith({subChunk("ISFT", 4, 4), subChunk("abcd", 6, 6), subChunk("zzzz", 0xFFFFFFF0u, 8)}));
  EXPECT_EQ(wraps.sample, nullptr);
  EXPECT_NE(wraps.err.find("holds a sub-chunk of 4294967280 bytes"), std::string::npos) << wraps.err;
  // Well-formed metadata loads.
  const Outcome tagged = Load(listWith({subChunk("ISFT", 4, 4), subChunk("abcd", 6, 6)}));
  ASSERT_NE(tagged.sample, nullptr) << tagged.err;
  EXPECT_EQ(tagged.sample->length, 4);
  // A sub-chunk that merely runs past the LIST chunk ends the library's walk
  // there: the file loads as before.
  const Outcome overlong = Load(listWith({subChunk("abcd", 100, 4)}));
  EXPECT_NE(overlong.sample, nullptr) << overlong.err;
}

TEST(SndfileLoader, FrameLimitFromTheHeaderOrWhileDecoding) {
  // A promised count over the limit is refused before decoding.
  const Outcome flac = Load(ReadSoundFile("source.flac"), 22049);
  EXPECT_EQ(flac.sample, nullptr);
  EXPECT_NE(flac.err.find("the file holds 22050 frames, more than the 22049 allowed"), std::string::npos)
      << flac.err;
  EXPECT_NE(Load(ReadSoundFile("source.flac"), 22050).sample, nullptr);
  // No promise: the limit is met while decoding.
  const Outcome mp3 = Load(ReadSoundFile("uncounted.mp3"), 24191);
  EXPECT_EQ(mp3.sample, nullptr);
  EXPECT_NE(mp3.err.find("more than the 24191 frames allowed (found while decoding)"), std::string::npos) << mp3.err;
  EXPECT_NE(Load(ReadSoundFile("uncounted.mp3"), 24192).sample, nullptr);
}

// Bytes in memory as a file the readers read in place.
class TMemoryFile : public TByteSource {
 public:
  explicit TMemoryFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  size_t ReadAt(uint64_t offset, void* out, size_t count) override {
    if (offset >= bytes_.size()) return 0;
    count = std::min<size_t>(count, bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(out, bytes_.data() + offset, count);
    return count;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Where each metadata block header of a FLAC file starting "fLaC" is.
std::vector<size_t> FlacBlockHeaders(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> at;
  for (size_t pos = 4; pos + 4 <= bytes.size();) {
    at.push_back(pos);
    if (bytes[pos] & 0x80) break;
    pos += 4 + (size_t{bytes[pos + 1]} << 16 | size_t{bytes[pos + 2]} << 8 | bytes[pos + 3]);
  }
  return at;
}

// The FLAC decoder allocates a metadata block at its stated length before
// reading it: a block that runs past the end of the file is refused before
// the library sees it, by the loader and by the reader that reads in place.
// A real file with a large block loads as before, with an ID3 tag in front too.
TEST(SndfileLoader, FlacMetadataBlockPastTheEndIsRefusedBeforeDecoding) {
  const std::vector<uint8_t> whole = ReadSoundFile("source.flac");
  const std::vector<size_t> blocks = FlacBlockHeaders(whole);
  ASSERT_GE(blocks.size(), 2u);
  ASSERT_EQ(blocks[1], 42u);  // after the 34-byte stream info
  // An ID3v2.3 tag of 20 bytes: a title frame of 3 bytes, then padding.
  std::vector<uint8_t> id3 = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20, 'T', 'I', 'T', '2', 0, 0, 0, 3, 0, 0, 0, 'a', 'b'};
  id3.resize(30, 0);
  const auto withId3 = [&](const std::vector<uint8_t>& flac) {
    std::vector<uint8_t> out = id3;
    out.insert(out.end(), flac.begin(), flac.end());
    return out;
  };

  std::vector<uint8_t> claims = whole;  // the second block says 16 MiB - 1
  claims[43] = claims[44] = claims[45] = 0xFF;
  for (const auto& [name, bytes, at] :
       {std::tuple{"as it is", claims, 42}, std::tuple{"after an ID3 tag", withId3(claims), 72}}) {
    SCOPED_TRACE(name);
    const std::string reason = "the FLAC metadata block at byte " + std::to_string(at) +
                               " says 16777215 bytes, which run past the end of the file";
    const Outcome out = Load(bytes);
    EXPECT_EQ(out.sample, nullptr);
    EXPECT_NE(out.err.find("sound file: " + reason), std::string::npos) << out.err;
    std::string why;
    EXPECT_EQ(OpenSeekingSoundReader(std::make_unique<TMemoryFile>(bytes), &why), nullptr);
    EXPECT_EQ(why, "sound file: " + reason);
  }

  // The last block no longer last, then 1 MiB of padding that is.
  std::vector<uint8_t> padded(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(blocks.back()));
  const size_t last = blocks.back();
  const size_t lastEnd = last + 4 + (size_t{whole[last + 1]} << 16 | size_t{whole[last + 2]} << 8 | whole[last + 3]);
  padded.insert(padded.end(), whole.begin() + static_cast<std::ptrdiff_t>(last),
                whole.begin() + static_cast<std::ptrdiff_t>(lastEnd));
  padded[last] &= 0x7F;
  padded.insert(padded.end(), {0x81, 0x10, 0x00, 0x00});
  padded.resize(padded.size() + (1u << 20), 0);
  padded.insert(padded.end(), whole.begin() + static_cast<std::ptrdiff_t>(lastEnd), whole.end());
  for (const auto& [name, bytes] :
       {std::pair{"1 MiB of padding", padded}, std::pair{"and an ID3 tag", withId3(padded)}}) {
    SCOPED_TRACE(name);
    const Outcome out = Load(bytes);
    ASSERT_NE(out.sample, nullptr) << out.err;
    EXPECT_EQ(out.sample->length, 22050);
    std::string why;
    EXPECT_NE(OpenSeekingSoundReader(std::make_unique<TMemoryFile>(bytes), &why), nullptr) << why;
  }
}

// Odd-sized chunks written with and without their pad byte, next to chunks
// whose bytes are all zero: whichever reading leads to the "data" chunk is
// taken.
TEST(WavChunkWalk, OddChunksBesideZeroChunksReadEitherWay) {
  const std::vector<uint8_t> frames = Int16Bytes({1, -2, 300});
  const std::vector<uint8_t> odd45(45, 'x');
  const std::vector<uint8_t> zeros45(45, 0);
  const std::string zeroId("\0\0\0\0", 4);
  struct Case {
    const char* name;
    WavSpec spec;
  };
  const std::vector<Case> cases = {
      {"no pad byte, then an all-zero chunk", {.chunksBeforeData = {{"junk", odd45, {}, false}, {zeroId, {}}}}},
      {"pad byte, then an all-zero chunk", {.chunksBeforeData = {{"junk", odd45}, {zeroId, {}}}}},
      {"pad byte, then an all-zero chunk with a body", {.chunksBeforeData = {{"junk", odd45}, {zeroId, {0, 0, 0, 0}}}}},
      {"odd fmt without its pad, then a chunk of zeros without its pad",
       {.extraFmt = {0x55}, .chunksBeforeData = {{"junk", zeros45, {}, false}, {"LIST", {}}}, .fmtPad = false}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.spec.data = frames;
    const TAudioSampleRef sample = CreateWavLoader()->LoadAudioSample(WavBytes(c.spec));
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->length, 3);
    EXPECT_EQ(std::memcmp(sample->samples, frames.data(), frames.size()), 0);
  }
}

}  // namespace

// A source read from its file in pieces, at any position and in any order,
// gives exactly the samples of the same file read whole: those a seeded
// stretch reads, so its bytes are the same either way.
TEST(SourceInPieces, SameSamplesAsReadWhole) {
  RegisterEveryAudioSampleLoader();
  for (const char* name : {"long.wav", "long8.wav", "long24.wav", "long6.wav", "long.flac", "long.mp3",
                           "long-uncounted.mp3", "long.ogg", "long.opus", "empty.wav"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(TIMESTRETCH_SOUND_FILES) + "/" + name;
    std::string reason;
    const std::optional<TLoadedSource> whole = ReadSource(path.c_str(), 1.0f, &reason, true, true);
    ASSERT_TRUE(whole) << reason;
    const std::optional<TOpenedSource> opened = OpenSource(path.c_str(), 1.0f, 4096, &reason);
    ASSERT_TRUE(opened) << reason;
    const std::vector<FloatSignalRef> channels =
        whole->channels.empty() ? std::vector<FloatSignalRef>{whole->input} : whole->channels;
    TFrameSource& frames = *opened->frames;
    ASSERT_EQ(frames.channels(), channels.size());
    ASSERT_EQ(frames.length(), channels[0]->size());
    EXPECT_EQ(opened->hertz, whole->sample->hertz);
    EXPECT_EQ(opened->bits, whole->bits);
    // Windows of an odd length, last to first and across both ends, so
    // that the reader seeks back and the cache is used again.
    const int64_t length = frames.length();
    constexpr int64_t kWindow = 9001;
    std::vector<float> got(kWindow * channels.size());
    std::vector<float*> out;
    for (size_t c = 0; c < channels.size(); ++c) out.push_back(got.data() + c * kWindow);
    int64_t compared = 0;
    for (int64_t first = length - kWindow / 2; first > -kWindow; first -= kWindow - 1234) {
      ReadFrames(frames, first, kWindow, out.data());
      for (size_t c = 0; c < channels.size(); ++c) {
        for (int64_t i = 0; i < kWindow; ++i) {
          const int64_t at = first + i;
          const float expected = at >= 0 && at < length ? channels[c]->Get(static_cast<int32_t>(at)) : 0.0f;
          ASSERT_EQ(std::bit_cast<uint32_t>(out[c][i]), std::bit_cast<uint32_t>(expected)) << c << " " << at;
        }
      }
      compared += kWindow;
    }
    EXPECT_GE(compared, length);
    EXPECT_EQ(frames.failure(), "");
  }
}

TEST(SourceInPieces, UnreadableFilesSayWhatToDo) {
  RegisterEveryAudioSampleLoader();
  const std::string folder = TIMESTRETCH_SOUND_FILES;
  const std::vector<uint8_t> flac = ReadSoundFile("long.flac");
  const std::string cut = folder + "/cut-in-pieces.flac";
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(flac.data()), static_cast<std::streamsize>(flac.size() / 2));
  for (const std::string& path : {folder + "/no-such-file.wav", cut, folder + "/"}) {
    std::string reason;
    EXPECT_FALSE(OpenSource(path.c_str(), 2.0f, 4096, &reason)) << path;
    EXPECT_NE(reason.find("; check that it plays, or convert it to WAV or FLAC"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  }
  std::remove(cut.c_str());
}
