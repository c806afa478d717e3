#include "platform/audio/write.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/system/signals.h"

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// libsndfile writes through these callbacks into our own FILE, so every
// failed write (a full disk) is seen and the file's fate stays ours.
struct TOutFile {
  std::FILE* file = nullptr;
  bool failed = false;
  int error = 0;
};

int64_t Seek(std::FILE* f, int64_t offset, int whence) {
#ifdef _WIN32
  if (_fseeki64(f, offset, whence) != 0) return -1;
  return _ftelli64(f);
#else
  if (fseeko(f, static_cast<off_t>(offset), whence) != 0) return -1;
  return static_cast<int64_t>(ftello(f));
#endif
}

sf_count_t FileLength(void* data) {
  auto* out = static_cast<TOutFile*>(data);
  const int64_t here = Seek(out->file, 0, SEEK_CUR);
  const int64_t end = Seek(out->file, 0, SEEK_END);
  Seek(out->file, here, SEEK_SET);
  return end;
}

sf_count_t FileSeek(sf_count_t offset, int whence, void* data) {
  return Seek(static_cast<TOutFile*>(data)->file, offset, whence);
}

sf_count_t FileRead(void* ptr, sf_count_t count, void* data) {
  return static_cast<sf_count_t>(std::fread(ptr, 1, static_cast<size_t>(count), static_cast<TOutFile*>(data)->file));
}

sf_count_t FileWrite(const void* ptr, sf_count_t count, void* data) {
  auto* out = static_cast<TOutFile*>(data);
  const size_t n = std::fwrite(ptr, 1, static_cast<size_t>(count), out->file);
  if (n != static_cast<size_t>(count) && !out->failed) {
    out->failed = true;
    out->error = errno;
  }
  return static_cast<sf_count_t>(n);
}

sf_count_t FileTell(void* data) { return Seek(static_cast<TOutFile*>(data)->file, 0, SEEK_CUR); }

// The longest file name the folder holding `path` takes (255 where unknown).
size_t NameMax(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return 255;
#else
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const long most = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return most > 0 ? static_cast<size_t>(most) : 255;
#endif
}

// "<name>.part-<8 hex digits>" beside `path`; the name is shortened (never
// inside a UTF-8 character) so that the whole fits the folder's limit on
// names. The random digits and the exclusive create keep it ours alone.
std::string TemporaryName(const std::string& path, unsigned random) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".part-%08x", random);
  const size_t slash = path.find_last_of(
#ifdef _WIN32
      "/\\"
#else
      '/'
#endif
  );
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path.substr(nameAt);
  const size_t most = NameMax(path);
  const size_t room = most > std::strlen(suffix) ? most - std::strlen(suffix) : 0;
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return path.substr(0, nameAt) + name + suffix;
}

// A new file beside `path` that nobody else has: created, never opened over
// an existing one. The end signals know its name from the moment it is ours,
// and never remove it when it is somebody else's.
std::FILE* CreateBeside(const std::string& path, std::string* name) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = TemporaryName(path, static_cast<unsigned>(entropy()));
    ClaimTemporaryName(name->c_str(), path.c_str());
#ifdef _WIN32
    const int fd = ::_open(name->c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    const int createError = errno;
    SettleTemporaryName(fd >= 0);
    errno = createError;
    if (fd >= 0) {
#ifdef _WIN32
      std::FILE* f = ::_fdopen(fd, "w+b");
      if (f == nullptr) ::_close(fd);
#else
      std::FILE* f = ::fdopen(fd, "w+b");
      if (f == nullptr) ::close(fd);
#endif
      if (f == nullptr) {
        std::remove(name->c_str());
        ReleaseTemporaryFile();
        return nullptr;
      }
      // Sound data goes out in large writes, not in the default's 4 KiB.
      std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
      return f;
    }
    if (errno != EEXIST) return nullptr;
  }
  errno = EEXIST;
  return nullptr;
}

#ifndef _WIN32
// The folder's own entry for the new name reaches the disk too. Only a
// best effort: the file already has its name, and some file systems cannot
// sync a folder.
void SyncFolderOf(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}
#endif

// Moves the finished file onto its name; without replace, only if that name
// is free, atomically.
bool MoveOnto(const std::string& from, const std::string& to, bool replace, int* error) {
#ifdef _WIN32
  const std::wstring wfrom = std::filesystem::path(from).wstring();
  const std::wstring wto = std::filesystem::path(to).wstring();
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return true;
  const DWORD e = GetLastError();
  *error = (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) ? EEXIST : EACCES;
  return false;
#else
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    *error = errno;
    return false;
  }
#ifdef RENAME_NOREPLACE
  // Renamed only onto a free name, atomically, where the kernel and the file
  // system can.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  *error = errno;
  if (*error != EINVAL && *error != ENOSYS && *error != EOPNOTSUPP) return false;
#endif
  // A hard link is made only under a free name; the temporary name then goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  *error = errno;
  if (*error == EEXIST) return false;
  // A file system without hard links: check, then rename.
  struct stat seen {};
  if (::lstat(to.c_str(), &seen) == 0) {
    *error = EEXIST;
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  *error = errno;
  return false;
#endif
}

TWriteResult Failed(const std::string& path, int error) {
  TWriteResult r;
  r.nameTaken = error == EEXIST;
  r.reason = "cannot write " + path + ": " + (error != 0 ? std::strerror(error) : "write failed");
  return r;
}

}  // namespace

TSoundFileType SoundFileTypeFor(const std::string& path) {
  const std::string lower = Lower(path);
  if (EndsWith(lower, ".wav")) return TSoundFileType::Wav;
  if (EndsWith(lower, ".flac")) return TSoundFileType::Flac;
  return TSoundFileType::None;
}

TWriteResult WriteSoundFile(const std::string& path, std::span<const int16_t> frames, int32_t hertz, bool replace) {
  const TFrameFill copy = [frames](int64_t first, std::span<int16_t> piece) {
    std::copy_n(frames.begin() + first, piece.size(), piece.begin());
  };
  return WriteSoundFile(path, static_cast<int64_t>(frames.size()), copy, hertz, replace);
}

TWriteResult WriteSoundFile(const std::string& path, int64_t count, const TFrameFill& fill, int32_t hertz,
                            bool replace) {
  const TSoundFileType type = SoundFileTypeFor(path);
  if (type == TSoundFileType::None) {
    TWriteResult r;
    r.reason = "cannot write " + path + ": the name does not end in .wav or .flac";
    return r;
  }
  if (!replace) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(path), ec)) return Failed(path, EEXIST);
  }
  std::string partName;
  TOutFile out;
  out.file = CreateBeside(path, &partName);
  if (out.file == nullptr) return Failed(path, errno);

  SF_INFO info{};
  info.samplerate = hertz;
  info.channels = 1;
  info.format = (type == TSoundFileType::Wav ? SF_FORMAT_WAV : SF_FORMAT_FLAC) | SF_FORMAT_PCM_16;
  SF_VIRTUAL_IO io{FileLength, FileSeek, FileRead, FileWrite, FileTell};
  int error = 0;
  bool ok = false;
  std::string reason;
  if (SNDFILE* sound = sf_open_virtual(&io, SFM_WRITE, &info, &out)) {
    // Pieces of 64 Ki frames: small enough to stay in the cache, large
    // enough that a piece costs little more than its bytes.
    std::vector<int16_t> piece(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 0), 1 << 16)));
    bool written = true;
    for (int64_t first = 0; written && first < count;) {
      const auto n = static_cast<size_t>(std::min<int64_t>(count - first, static_cast<int64_t>(piece.size())));
      fill(first, std::span<int16_t>(piece.data(), n));
      written = sf_write_short(sound, piece.data(), static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
      first += static_cast<int64_t>(n);
    }
    if (!written && !out.failed) reason = sf_strerror(sound);
    const bool closed = sf_close(sound) == 0;
    ok = written && closed && !out.failed;
  } else {
    reason = sf_strerror(nullptr);
  }
  if (out.failed) error = out.error;
  // Everything must have reached the file before it takes the name.
  if (std::fflush(out.file) != 0 && ok) {
    ok = false;
    error = errno;
  }
#ifndef _WIN32
  // A file being replaced keeps its permissions (a private 0600 file stays
  // private); a new one gets the usual ones.
  struct stat replaced {};
  if (ok && replace && ::stat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode) &&
      ::fchmod(fileno(out.file), replaced.st_mode & 07777) != 0) {
    ok = false;
    error = errno;
  }
  if (ok && ::fsync(fileno(out.file)) != 0) {
    ok = false;
    error = errno;
  }
#endif
  if (std::fclose(out.file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && !MoveOnto(partName, path, replace, &error)) ok = false;
  if (!ok) {
    std::remove(partName.c_str());
    ReleaseTemporaryFile();
    if (error == 0 && !reason.empty()) {
      TWriteResult r;
      r.reason = "cannot write " + path + ": " + reason;
      return r;
    }
    return Failed(path, error);
  }
  ReleaseTemporaryFile();
#ifndef _WIN32
  SyncFolderOf(path);
#endif
  TWriteResult r;
  r.ok = true;
  return r;
}
