// Sound files read a piece at a time (TSoundReader): in place where
// libsndfile seeks exactly, else from a decoded copy in a temporary file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/system/terminal.h"

namespace {

#ifdef _WIN32
int SeekTo(std::FILE* file, int64_t offset) { return _fseeki64(file, offset, SEEK_SET); }
#else
int SeekTo(std::FILE* file, int64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET); }
#endif

// The decoded frames, written as they arrive into a scratch file in the
// temporary folder (gone with the reader), then read back from anywhere.
class TDecodedCopy : public TSoundReader, public TFramePieces {
 public:
  bool Create(std::string* reason) {
    if (!scratch_.Create(reason)) {
      *reason = "cannot make a temporary file for its decoded frames: " + *reason;
      return false;
    }
    file_ = scratch_.file();
    return true;
  }

  bool Take16(const int16_t* values, int64_t count, int channels) override {
    return Put(values, count * channels * static_cast<int64_t>(sizeof(int16_t)));
  }
  bool TakeDeep(const float* values, int64_t count, int channels) override {
    return Put(values, count * channels * static_cast<int64_t>(sizeof(float)));
  }

  // The decoding is done: what the sample says about the frames.
  bool Finish(const TAudioSample& sample, std::string* reason) {
    if (!writeError_.empty()) {
      *reason = writeError_;
      return false;
    }
    if (std::fflush(file_) != 0) {
      *reason = std::string("cannot keep its decoded frames in the temporary folder: ") + std::strerror(errno);
      return false;
    }
    frames = taken;
    hertz = sample.hertz;
    deep = sample.deep != nullptr;
    channels = deep ? sample.deep->channels : ChannelCount(sample.format);
    bits = deep ? sample.deep->bits : 16;
    floating = deep && bits == 32;
    const int64_t frameBytes = channels * static_cast<int64_t>(deep ? sizeof(float) : sizeof(int16_t));
    if (frames < 0 || channels < 1 || written_ != frames * frameBytes) {
      *reason = "no audio frame decodes";
      return false;
    }
    frameBytes_ = frameBytes;
    return true;
  }

  bool Read(int64_t first, int64_t count, void* out) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!error_.empty()) return false;
    const auto bytes = static_cast<size_t>(count * frameBytes_);
    if (SeekTo(file_, first * frameBytes_) != 0 || std::fread(out, 1, bytes, file_) != bytes) {
      error_ = std::string("its decoded copy could not be read back: ") +
               (std::ferror(file_) ? std::strerror(errno) : "it ended early");
      return false;
    }
    return true;
  }

  std::string error() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return error_;
  }

 private:
  bool Put(const void* data, int64_t bytes) {
    if (!writeError_.empty()) return false;
    if (std::fwrite(data, 1, static_cast<size_t>(bytes), file_) != static_cast<size_t>(bytes)) {
      writeError_ = std::string("no room for its decoded frames in the temporary folder: ") + std::strerror(errno);
      return false;
    }
    written_ += bytes;
    return true;
  }

  TScratchFile scratch_;
  std::FILE* file_ = nullptr;
  int64_t written_ = 0;
  int64_t frameBytes_ = 0;
  std::string writeError_;
  mutable std::mutex lock_;
  std::string error_;
};

}  // namespace

std::unique_ptr<TSoundReader> OpenSoundReader(const std::string& fileName, std::string* reason) {
  std::unique_ptr<TByteSource> bytes = OpenByteSource(fileName, reason);
  if (!bytes) return nullptr;
  std::string refusal;
  if (std::unique_ptr<TSoundReader> reader = OpenSeekingSoundReader(std::move(bytes), &refusal)) return reader;
  if (!refusal.empty()) {
    *reason = refusal;
    return nullptr;
  }
  bytes = OpenByteSource(fileName, reason);
  if (!bytes) return nullptr;
  auto copy = std::make_unique<TDecodedCopy>();
  if (!copy->Create(reason)) return nullptr;
  TAudioSampleRef sample = LoadAudioSampleInPieces(*bytes, *copy, "'" + fileName + "'");
  if (!sample) {
    *reason = LastAudioLoadRefusal();
    return nullptr;
  }
  if (!copy->Finish(*sample, reason)) return nullptr;
  return copy;
}
