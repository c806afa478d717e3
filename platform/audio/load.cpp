// The loader registry and reading sample files.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio.h"

namespace {

// Sample files are short recordings; anything larger is refused before reading.
constexpr uint64_t kMaxFileBytes = uint64_t{512} << 20;

std::mutex loadersLock;

// Where the loader on this thread hands its frames, a piece at a time, or
// null: the loaders then return the frames whole.
thread_local TFramePieces* framePieces = nullptr;
std::vector<std::shared_ptr<TAudioSampleLoader>> loaders;

// Why the last loader on this thread refused bytes that looked like its
// format, and whether that refusal ends the search (damage) or not.
thread_local std::string loadFailure;
thread_local bool loadFailureFinal = false;

std::vector<std::shared_ptr<TAudioSampleLoader>> RegisteredLoaders() {
  std::lock_guard<std::mutex> hold(loadersLock);
  return loaders;
}

class TMemoryBytes : public TByteSource {
 public:
  explicit TMemoryBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  size_t ReadAt(uint64_t offset, void* out, size_t count) override {
    if (offset >= bytes_.size()) return 0;
    const size_t n = count < bytes_.size() - offset ? count : static_cast<size_t>(bytes_.size() - offset);
    if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
};

// An open file read in place with pread: nothing is held in memory but what
// a loader asks for.
#ifdef _WIN32
// The C runtime has no pread: seek, then read (one loader at a time reads a
// source, so nothing moves the position in between).
int CloseFile(int fd) { return ::_close(fd); }
long long ReadFileAt(int fd, void* out, size_t count, uint64_t offset) {
  if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  const unsigned chunk = count > (1u << 30) ? (1u << 30) : static_cast<unsigned>(count);
  return ::_read(fd, out, chunk);
}
#else
int CloseFile(int fd) { return ::close(fd); }
long long ReadFileAt(int fd, void* out, size_t count, uint64_t offset) {
  return ::pread(fd, out, count, static_cast<off_t>(offset));
}
#endif

class TFileBytes : public TByteSource {
 public:
  TFileBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~TFileBytes() override { CloseFile(fd_); }
  TFileBytes(const TFileBytes&) = delete;
  TFileBytes& operator=(const TFileBytes&) = delete;
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, void* out, size_t count) override {
    size_t done = 0;
    // The size was taken at open; a file that grows since is read no further.
    while (done < count && offset + done < size_) {
      size_t want = count - done;
      if (want > size_ - offset - done) want = static_cast<size_t>(size_ - offset - done);
      const long long n = ReadFileAt(fd_, static_cast<uint8_t*>(out) + done, want, offset + done);
      if (n < 0 && errno == EINTR) continue;
      // A read error or a file that shrank: the loader sees an early end.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
  uint64_t size_;
};

std::mutex refusalLock;
std::string lastRefusal;

// The one line when a file is not loaded; its reason is kept for a message.
void Refuse(const std::string& what, const std::string& reason) {
  std::fprintf(stderr, "audio: cannot load %s: %s\n", what.c_str(), reason.c_str());
  std::lock_guard<std::mutex> hold(refusalLock);
  lastRefusal = reason;
}

// Runs every registered loader in turn; `what` names the bytes in the one
// line written when none accepts them.
TAudioSampleRef LoadWithLoaders(TByteSource& source, int32_t maxFrames, const std::string& what) {
  const auto all = RegisteredLoaders();
  if (all.empty()) {
    Refuse(what, "no sample loaders registered");
    return nullptr;
  }
  loadFailure.clear();
  loadFailureFinal = false;
  for (const auto& loader : all) {
    if (TAudioSampleRef sample = loader->LoadAudioSample(source, maxFrames)) return sample;
    // A loader that found its own format damaged has the last word.
    if (loadFailureFinal) break;
  }
  Refuse(what, loadFailure.empty() ? "not a supported sound file" : loadFailure);
  return nullptr;
}

}  // namespace

TAudioSampleRef TAudioSampleLoader::LoadAudioSample(std::span<const uint8_t> bytes, int32_t maxFrames) {
  TMemoryBytes source(bytes);
  return LoadAudioSample(source, maxFrames);
}

void NoteAudioLoadFailure(std::string reason) {
  loadFailure = std::move(reason);
  loadFailureFinal = true;
}

void NoteAudioLoadPassOn(std::string reason) {
  loadFailure = std::move(reason);
  loadFailureFinal = false;
}

void RegisterAudioSampleLoader(std::shared_ptr<TAudioSampleLoader> loader) {
  if (!loader) return;
  std::lock_guard<std::mutex> hold(loadersLock);
  loaders.push_back(std::move(loader));
}

void RegisterDefaultAudioSampleLoaders() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterAudioSampleLoader(CreateWavLoader());
    RegisterAudioSampleLoader(CreateVorbisLoader());
  });
}

void RegisterEveryAudioSampleLoader() {
  RegisterDefaultAudioSampleLoaders();
  static std::once_flag once;
  std::call_once(once, [] { RegisterAudioSampleLoader(CreateSndfileLoader()); });
}

std::string LastAudioLoadRefusal() {
  std::lock_guard<std::mutex> hold(refusalLock);
  return lastRefusal;
}

TAudioSampleRef LoadAudioSampleFromMemory(std::span<const uint8_t> bytes, int32_t maxFrames) {
  TMemoryBytes source(bytes);
  return LoadWithLoaders(source, maxFrames, std::to_string(bytes.size()) + " bytes");
}

namespace {

// The named file opened for reading, or null with the reason given.
std::unique_ptr<TFileBytes> OpenFile(const std::string& fileName, std::string* reason) {
  const char* name = fileName.c_str();
  // Non-blocking, so that opening a pipe cannot wait forever; the checks
  // below then refuse anything but a regular file, on the file actually opened.
#ifdef _WIN32
  const int fd = ::_open(name, _O_RDONLY | _O_BINARY);
#else
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
  if (fd < 0) {
    const int error = errno;
    *reason = error == ENOENT ? "no such file" : std::strerror(error);
    return nullptr;
  }
#ifdef _WIN32
  struct _stat64 status {};
  const int statResult = ::_fstat64(fd, &status);
  const bool regular = (status.st_mode & _S_IFMT) == _S_IFREG;
#else
  struct stat status {};
  const int statResult = ::fstat(fd, &status);
  const bool regular = S_ISREG(status.st_mode);
#endif
  if (statResult != 0) {
    *reason = std::strerror(errno);
    CloseFile(fd);
    return nullptr;
  }
  if (!regular) {
    *reason = "not a regular file";
    CloseFile(fd);
    return nullptr;
  }
  return std::make_unique<TFileBytes>(fd, static_cast<uint64_t>(status.st_size));
}

}  // namespace

TAudioSampleRef LoadAudioSample(const std::string& fileName, int32_t maxFrames) {
  std::string reason;
  std::unique_ptr<TFileBytes> source = OpenFile(fileName, &reason);
  if (!source) {
    Refuse("'" + fileName + "'", reason);
    return nullptr;
  }
  const uint64_t size = source->Size();
  if (size > kMaxFileBytes) {
    Refuse("'" + fileName + "'", std::to_string(size) + " bytes is more than the " + std::to_string(kMaxFileBytes) +
                                     " allowed");
    return nullptr;
  }
  return LoadWithLoaders(*source, maxFrames, "'" + fileName + "'");
}

std::unique_ptr<TByteSource> OpenByteSource(const std::string& fileName, std::string* reason) {
  return OpenFile(fileName, reason);
}

TFramePieces* CurrentFramePieces() { return framePieces; }

TAudioSampleRef LoadAudioSampleInPieces(TByteSource& source, TFramePieces& pieces, const std::string& what) {
  struct TRestore {
    TFramePieces* before;
    ~TRestore() { framePieces = before; }
  } restore{framePieces};
  framePieces = &pieces;
  TAudioSampleRef sample = LoadWithLoaders(source, kAnyFrameCount, what);
  if (!sample || sample->length <= 0 || sample->capacity <= 0) return sample;
  // A loader that reads only whole sounds: its frames are handed on now.
  const int channels = ChannelCount(sample->format);
  std::vector<int16_t> piece;
  constexpr int64_t kPiece = 1 << 16;
  for (int64_t first = 0; first < sample->length; first += kPiece) {
    const int64_t count = std::min<int64_t>(kPiece, sample->length - first);
    piece.resize(static_cast<size_t>(count * channels));
    for (int64_t i = 0; i < count; ++i) {
      for (int c = 0; c < channels; ++c) {
        piece[static_cast<size_t>(i * channels + c)] = ChannelValue16(sample->samples, sample->format, first + i, c);
      }
    }
    if (!pieces.Take16(piece.data(), count, channels)) return nullptr;
  }
  pieces.taken = sample->length;
  return sample;
}
