#include "platform/audio/write.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio/resample.h"
#include "platform/audio/tags_sndfile.h"
#include "platform/system/mix.h"
#include "platform/system/terminal.h"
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
  int64_t* bytes = nullptr;  // counts what is written, when set
  // Bytes kept free at the file's start: libsndfile's position 0 is this
  // far in, and the room is for a header completed once it has closed.
  int64_t room = 0;
};

sf_count_t FileLength(void* data) {
  const auto* out = static_cast<TOutFile*>(data);
  return std::max<int64_t>(0, FileLengthOf(out->file) - out->room);
}

sf_count_t FileSeek(sf_count_t offset, int whence, void* data) {
  const auto* out = static_cast<TOutFile*>(data);
  const int64_t at = SeekFile(out->file, whence == SEEK_SET ? offset + out->room : offset, whence);
  return at < 0 ? at : at - out->room;
}

sf_count_t FileRead(void* ptr, sf_count_t count, void* data) {
  return static_cast<sf_count_t>(std::fread(ptr, 1, static_cast<size_t>(count), static_cast<TOutFile*>(data)->file));
}

sf_count_t FileWrite(const void* ptr, sf_count_t count, void* data) {
  auto* out = static_cast<TOutFile*>(data);
  const size_t n = std::fwrite(ptr, 1, static_cast<size_t>(count), out->file);
  if (out->bytes != nullptr) *out->bytes += static_cast<int64_t>(n);
  if (n != static_cast<size_t>(count) && !out->failed) {
    out->failed = true;
    out->error = errno;
  }
  return static_cast<sf_count_t>(n);
}

sf_count_t FileTell(void* data) {
  const auto* out = static_cast<TOutFile*>(data);
  const int64_t at = SeekFile(out->file, 0, SEEK_CUR);
  return at < 0 ? at : at - out->room;
}

// The longest file name the folder takes (255 where unknown).
size_t NameMax(const std::string& folder) {
#ifdef _WIN32
  (void)folder;
  return 255;
#else
  const long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return most > 0 ? static_cast<size_t>(most) : 255;
#endif
}

int ProcessId() {
#ifdef _WIN32
  return static_cast<int>(::_getpid());
#else
  return static_cast<int>(::getpid());
#endif
}

// "<name>.part-<process id>-<8 hex digits>" for the file `name`; the name is
// shortened (never inside a UTF-8 character) so that the whole fits the
// folder's limit on names. The random digits and the exclusive create keep
// it ours alone; the process id lets a later run tell one left by a process
// that is gone (killed outright) from one being written.
std::string TemporaryName(std::string name, const std::string& folder, unsigned random) {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".part-%d-%08x", ProcessId(), random);
  const size_t most = NameMax(folder);
  const size_t room = most > std::strlen(suffix) ? most - std::strlen(suffix) : 0;
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name + suffix;
}

// The folder and the last part of a name: "a/b/c.wav" is "a/b" and "c.wav",
// "c.wav" is "." and "c.wav".
void SplitName(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.find_last_of(
#ifdef _WIN32
      "/\\"
#else
      '/'
#endif
  );
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
    return;
  }
  *folder = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
}

// An output as it is written: a link's target (the link stays), and whether
// it is a device or FIFO, written into as it is, like standard output.
struct TOutputTarget {
  std::string path;
  bool stream = false;
  std::string problem;  // why nothing is written there
};

TOutputTarget ResolveOutput(const std::string& path) {
  TOutputTarget target;
  target.path = path;
#ifndef _WIN32
  struct stat seen {};
  if (::stat(path.c_str(), &seen) == 0) {
    if (S_ISCHR(seen.st_mode) || S_ISFIFO(seen.st_mode)) {
      target.stream = true;
    } else if (S_ISBLK(seen.st_mode)) {
      target.problem = "it is a block device: a sound is not written onto a disk";
    } else if (S_ISSOCK(seen.st_mode)) {
      target.problem = "it is a socket";
    } else if (S_ISDIR(seen.st_mode)) {
      target.problem = std::strerror(EISDIR);
    } else {
      struct stat link {};
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
          target.path = real;
          std::free(real);
        }
      }
    }
    return target;
  }
  // Not there, or a link to nothing: the link's target is made.
  std::error_code ec;
  std::filesystem::path at(path);
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(at, ec); ++hops) {
    const std::filesystem::path to = std::filesystem::read_symlink(at, ec);
    if (ec) break;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  target.path = at.string();
#endif
  return target;
}

#ifndef _WIN32
// A temporary file left by a run of ours that ended without removing it (a
// SIGKILL, a power cut): "<name>.part-<pid>-<8 hex digits>", a regular file
// of this user, unchanged for a minute, whose process is gone.
constexpr time_t kAbandonedAfterSeconds = 60;

bool AbandonedName(const char* name, pid_t* pid) {
  const char* part = std::strstr(name, ".part-");
  if (part == nullptr) return false;
  while (const char* later = std::strstr(part + 1, ".part-")) part = later;
  const char* at = part + 6;
  long long number = 0;
  int digits = 0;
  for (; *at >= '0' && *at <= '9' && digits < 10; ++at, ++digits) number = number * 10 + (*at - '0');
  if (digits == 0 || *at != '-' || number <= 0) return false;
  ++at;
  for (int i = 0; i < 8; ++i, ++at) {
    if (!std::isxdigit(static_cast<unsigned char>(*at)) || std::isupper(static_cast<unsigned char>(*at))) return false;
  }
  if (*at != '\0' || number > INT32_MAX) return false;
  *pid = static_cast<pid_t>(number);
  return true;
}

void RemoveAbandoned(int folderFd) {
  const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    ::close(fd);
    return;
  }
  const time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(folder)) {
    pid_t pid = 0;
    if (!AbandonedName(entry->d_name, &pid) || pid == ::getpid()) continue;
    struct stat seen {};
    if (::fstatat(folderFd, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_uid != ::geteuid() || now - seen.st_mtime < kAbandonedAfterSeconds) {
      continue;
    }
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(folderFd, entry->d_name, 0);
  }
  ::closedir(folder);
}
#endif

// The folder a file is written in, held open so that its temporary file is
// found again (to rename or remove) wherever the folder goes meanwhile.
struct TFolder {
  std::string path;
  int fd = -1;  // -1 on Windows: names are used
  TFolder() = default;
  TFolder(const TFolder&) = delete;
  TFolder& operator=(const TFolder&) = delete;
  ~TFolder() {
#ifndef _WIN32
    if (fd >= 0) ::close(fd);
#endif
  }
  bool Open(const std::string& folder) {
    path = folder;
#ifdef _WIN32
    return true;
#else
#ifdef O_PATH
    // Needs no right to read the folder: a write-only drop folder works.
    fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    return fd >= 0;
#endif
  }
  // The name by which a file in it is reached without its descriptor.
  std::string Full(const std::string& name) const {
    return path == "/" ? "/" + name : path + "/" + name;
  }
  bool Remove(const std::string& name) const {
#ifdef _WIN32
    return std::remove(Full(name).c_str()) == 0;
#else
    return ::unlinkat(fd, name.c_str(), 0) == 0;
#endif
  }
};

// A new file in `folder` beside `name` that nobody else has: created, never
// opened over an existing one. The end signals know it from the moment it
// is ours, and never remove it when it is somebody else's.
std::FILE* CreateBeside(const TFolder& folder, const std::string& name, const std::string& finalName,
                        std::string* partName) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *partName = TemporaryName(name, folder.path, static_cast<unsigned>(entropy()));
    const std::string full = folder.Full(*partName);
#ifdef _WIN32
    ClaimTemporaryName(full.c_str(), finalName.c_str());
    const int fd = ::_open(full.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    ClaimTemporaryName(full.c_str(), finalName.c_str(), folder.fd);
    const int fd = ::openat(folder.fd, partName->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
        folder.Remove(*partName);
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

// Moves the finished file `from` (in `folder`) onto its name `to`; without
// replace, only if that name is free, atomically.
bool MoveOnto(const TFolder& folder, const std::string& from, const std::string& to, bool replace, int* error) {
#ifdef _WIN32
  const std::wstring wfrom = std::filesystem::path(folder.Full(from)).wstring();
  const std::wstring wto = std::filesystem::path(to).wstring();
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return true;
  const DWORD e = GetLastError();
  *error = (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) ? EEXIST : EACCES;
  return false;
#else
  if (replace) {
    if (::renameat(folder.fd, from.c_str(), AT_FDCWD, to.c_str()) == 0) return true;
    *error = errno;
    return false;
  }
#ifdef RENAME_NOREPLACE
  // Renamed only onto a free name, atomically, where the kernel and the file
  // system can.
  if (::renameat2(folder.fd, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  *error = errno;
  if (*error != EINVAL && *error != ENOSYS && *error != EOPNOTSUPP) return false;
#endif
  // A hard link is made only under a free name; the temporary name then goes.
  if (::linkat(folder.fd, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
    ::unlinkat(folder.fd, from.c_str(), 0);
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
  if (::renameat(folder.fd, from.c_str(), AT_FDCWD, to.c_str()) == 0) return true;
  *error = errno;
  return false;
#endif
}

// Rounded to the nearest whole number, halves to even, as lrint does in the
// default rounding mode, for |v| up to 2^22 (float) or 2^51 (double): adding
// and taking away 1.5 * 2^23 (2^52) leaves no fraction bits, and the
// hardware rounds the sum to nearest even (the compiler keeps the two steps:
// no fast-math here). Plain arithmetic, so the conversion loops vectorise
// where a call to lrint would not.
float RoundToNearest(float v) {
  constexpr float kShift = 0x1.8p23f;
  return (v + kShift) - kShift;
}

double RoundToNearest(double v) {
  constexpr double kShift = 0x1.8p52;
  return (v + kShift) - kShift;
}

// TPDF dither in steps of the output's last bit, by frame number: the
// frame's number goes through SplitMix64's mixer with the stream's key, and
// the two 32-bit halves of the result are the two uniform values whose
// difference has the triangular density over (-1, 1). Counted from the
// frame's number alone, the noise is the same however the frames are cut
// into pieces.
class TDither {
 public:
  explicit TDither(const std::optional<uint64_t>& seed) {
    if (seed) {
      // Apart from the stretch's own streams of this seed.
      key_ = SplitMix(*seed ^ 0x64697468657221ULL);
    } else {
      std::random_device entropy;
      key_ = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
    }
  }
  // The dither of frames [first, first + count), into out.
  void Fill(int64_t first, double* out, size_t count) const {
    SplitMixTriangular(key_, static_cast<uint64_t>(first), out, count);
  }

 private:
  uint64_t key_ = 0;
};

TWriteResult Failed(const std::string& path, int error) {
  TWriteResult r;
  r.nameTaken = error == EEXIST;
  r.reason = "cannot write " + path + ": " + (error != 0 ? std::strerror(error) : "write failed");
  return r;
}

}  // namespace

bool OutputIsStream(const std::string& path) { return ResolveOutput(path).stream; }

TSoundFileType SoundFileTypeFor(const std::string& path) {
  const std::string lower = Lower(path);
  if (EndsWith(lower, ".wav")) return TSoundFileType::Wav;
  if (EndsWith(lower, ".flac")) return TSoundFileType::Flac;
  if (EndsWith(lower, ".aiff") || EndsWith(lower, ".aif")) return TSoundFileType::Aiff;
  if (EndsWith(lower, ".mp3")) return TSoundFileType::Mp3;
  // .oga is Ogg audio's own extension.
  if (EndsWith(lower, ".ogg") || EndsWith(lower, ".oga")) return TSoundFileType::Vorbis;
  if (EndsWith(lower, ".opus")) return TSoundFileType::Opus;
  return TSoundFileType::None;
}

const char* SoundFileExtensions() { return ".wav, .flac, .aiff, .mp3, .ogg (.oga) or .opus"; }

bool IsLossy(TSoundFileType type) {
  return type == TSoundFileType::Mp3 || type == TSoundFileType::Vorbis || type == TSoundFileType::Opus;
}

std::pair<float, float> StereoShare(int speaker) {
  constexpr float kHalfPower = 0.70710678f;
  switch (speaker) {
    case SF_CHANNEL_MAP_LEFT: case SF_CHANNEL_MAP_FRONT_LEFT: return {1.0f, 0.0f};
    case SF_CHANNEL_MAP_RIGHT: case SF_CHANNEL_MAP_FRONT_RIGHT: return {0.0f, 1.0f};
    case SF_CHANNEL_MAP_MONO: case SF_CHANNEL_MAP_CENTER: case SF_CHANNEL_MAP_FRONT_CENTER:
      return {kHalfPower, kHalfPower};
    case SF_CHANNEL_MAP_LFE: return {0.0f, 0.0f};
    case SF_CHANNEL_MAP_REAR_LEFT: case SF_CHANNEL_MAP_SIDE_LEFT: case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT: case SF_CHANNEL_MAP_TOP_REAR_LEFT: return {kHalfPower, 0.0f};
    case SF_CHANNEL_MAP_REAR_RIGHT: case SF_CHANNEL_MAP_SIDE_RIGHT: case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return {0.0f, kHalfPower};
    default: return {0.5f, 0.5f};
  }
}

int LowFrequencySpeaker() { return SF_CHANNEL_MAP_LFE; }

std::vector<int> DefaultSpeakers(int channels) {
  // WAV's default masks' speakers in their order: 4 is quad, 5 is 5.0, 6 is
  // 5.1, 8 is 7.1; beyond 8, centred.
  static constexpr int kFour[] = {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_REAR_LEFT,
                                  SF_CHANNEL_MAP_REAR_RIGHT};
  static constexpr int kFive[] = {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
                                  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
  static constexpr int kSeven[] = {SF_CHANNEL_MAP_FRONT_LEFT,   SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
                                   SF_CHANNEL_MAP_LFE,          SF_CHANNEL_MAP_REAR_CENTER, SF_CHANNEL_MAP_SIDE_LEFT,
                                   SF_CHANNEL_MAP_SIDE_RIGHT};
  static constexpr int kEight[] = {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
                                   SF_CHANNEL_MAP_LFE,        SF_CHANNEL_MAP_REAR_LEFT,   SF_CHANNEL_MAP_REAR_RIGHT,
                                   SF_CHANNEL_MAP_SIDE_LEFT,  SF_CHANNEL_MAP_SIDE_RIGHT};
  std::vector<int> speakers(static_cast<size_t>(std::max(channels, 0)), SF_CHANNEL_MAP_FRONT_CENTER);
  for (int c = 0; c < channels && c < 8; ++c) {
    speakers[static_cast<size_t>(c)] = channels == 4 ? kFour[c] : channels == 5 ? kFive[c]
                                     : channels == 7 ? kSeven[c] : kEight[c];
  }
  if (channels == 2) speakers = {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT};
  return speakers;
}

int MostChannels(TSoundFileType type) {
  switch (type) {
    case TSoundFileType::Mp3: return 2;
    case TSoundFileType::Flac:
    case TSoundFileType::Vorbis:
    case TSoundFileType::Opus: return 8;
    default: return 64;
  }
}

std::vector<std::string> FitTags(TSoundFileType type, const TSoundTags& tags, TSoundTags* fitted,
                                 std::vector<std::string>* notes) {
  *fitted = TSoundTags{};
  fitted->speakers = tags.speakers;
  const bool repeats = type == TSoundFileType::Flac;
  const std::string kind = type == TSoundFileType::None ? std::string("this format")
                           : type == TSoundFileType::Vorbis ? std::string(".ogg")
                           : type == TSoundFileType::Flac   ? std::string(".flac")
                           : type == TSoundFileType::Mp3    ? std::string(".mp3")
                           : type == TSoundFileType::Opus   ? std::string(".opus")
                           : type == TSoundFileType::Aiff   ? std::string(".aiff")
                                                            : std::string(".wav");
  // Each value as it will go in, by tag.
  struct TValue {
    int tag;
    std::string text;
  };
  std::vector<TValue> values;
  for (int i = 0; i < kSoundTagCount; ++i) {
    const auto tag = static_cast<TSoundTag>(i);
    std::vector<std::string> all = tags.Values(tag);
    if (all.size() > 1 && !repeats) {
      std::string joined;
      for (const std::string& v : all) joined += (joined.empty() ? "" : "; ") + v;
      notes->push_back(std::string(VorbisCommentName(tag)) + ": its " + std::to_string(all.size()) +
                       " values joined into one, separated by \"; \" (" + kind +
                       " is written with one value per tag)");
      all = {joined};
    }
    for (std::string& v : all) values.push_back({i, std::move(v)});
  }
  // What a value costs in the format, and what the format holds.
  const bool textChunks = type == TSoundFileType::Wav || type == TSoundFileType::Aiff;
  const int64_t budget = textChunks ? int64_t{32} << 10 : (int64_t{1} << 24) - 4096;
  const auto cost = [&](const TValue& v) {
    return static_cast<int64_t>(v.text.size()) +
           (textChunks ? 16 : 5 + static_cast<int64_t>(std::strlen(VorbisCommentName(static_cast<TSoundTag>(v.tag)))));
  };
  int64_t total = 0;
  for (const TValue& v : values) total += cost(v);
  const std::string most = textChunks ? "32 kB" : "16 MB";
  while (total > budget) {
    auto longest = std::max_element(values.begin(), values.end(),
                                    [](const TValue& a, const TValue& b) { return a.text.size() < b.text.size(); });
    if (longest == values.end() || longest->text.empty()) break;
    const int64_t excess = total - budget;
    const std::string name = VorbisCommentName(static_cast<TSoundTag>(longest->tag));
    const size_t before = longest->text.size();
    total -= cost(*longest);
    if (static_cast<int64_t>(before) <= excess) {
      notes->push_back(name + " (" + std::to_string(before) + " bytes) left out: " + kind + " holds at most " + most +
                       " of tags");
      values.erase(longest);
      continue;
    }
    size_t cut = before - static_cast<size_t>(excess);
    // Never inside a character.
    while (cut > 0 && (static_cast<unsigned char>(longest->text[cut]) & 0xC0) == 0x80) --cut;
    longest->text.resize(cut);
    total += cost(*longest);
    notes->push_back(name + " cut from " + std::to_string(before) + " to " + std::to_string(cut) + " bytes: " + kind +
                     " holds at most " + most + " of tags");
  }
  // LAME, as libsndfile calls it, writes MP3's text frames as Latin-1:
  // UTF-8 would come out garbled. Each character is given as its Latin-1
  // byte, and one beyond Latin-1 as '?', with a line.
  if (type == TSoundFileType::Mp3) {
    std::vector<bool> said(kSoundTagCount);
    for (TValue& v : values) {
      std::string latin;
      bool lost = false;
      const std::string& t = v.text;
      for (size_t i = 0; i < t.size();) {
        const auto c = static_cast<unsigned char>(t[i]);
        const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (len == 2 && i + 1 < t.size() && c <= 0xC3) {
          latin += static_cast<char>((c & 0x1F) << 6 | (static_cast<unsigned char>(t[i + 1]) & 0x3F));
        } else if (len == 1) {
          latin += static_cast<char>(c);
        } else {
          latin += '?';
          lost = true;
        }
        i += len;
      }
      if (lost && !said[static_cast<size_t>(v.tag)]) {
        said[static_cast<size_t>(v.tag)] = true;
        notes->push_back(std::string(VorbisCommentName(static_cast<TSoundTag>(v.tag))) +
                         ": characters beyond Latin-1 written as '?' (.mp3's tags are written in Latin-1)");
      }
      v.text = std::move(latin);
    }
  }
  std::vector<std::string> entries;
  for (TValue& v : values) {
    std::string& first = fitted->text[static_cast<size_t>(v.tag)];
    if (first.empty()) {
      first = std::move(v.text);
    } else {
      fitted->more[static_cast<size_t>(v.tag)].push_back(v.text);
      entries.push_back(std::string(VorbisCommentName(static_cast<TSoundTag>(v.tag))) + "=" + v.text);
    }
  }
  return entries;
}

bool OpusHolds(int32_t hertz) {
  constexpr int32_t kRates[] = {8000, 12000, 16000, 24000, 48000};
  return std::find(std::begin(kRates), std::end(kRates), hertz) != std::end(kRates);
}

std::string SoundFormatProblem(TSoundFileType type, const TSoundFormat& format, int32_t hertz) {
  if (format.channels < 1 || format.channels > MostChannels(type)) {
    return "only 1 to " + std::to_string(MostChannels(type)) + " channels can be written in this type";
  }
  if (format.bits != 16 && format.bits != 24 && format.bits != 32) return "the depth must be 16, 24 or 32 bits";
  if (hertz <= 0) return "the rate is not positive";
  switch (type) {
    case TSoundFileType::None:
      return std::string("the name does not end in ") + SoundFileExtensions();
    case TSoundFileType::Flac:
      if (format.bits == 32) return "FLAC holds 16 or 24-bit samples, not 32-bit float (use --bits 24)";
      if (hertz > 655350) return "FLAC holds rates up to 655350 Hz";
      return {};
    case TSoundFileType::Mp3: {
      if (format.channels > 2) return "MP3 holds at most 2 channels";
      constexpr int32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
      if (std::find(std::begin(kRates), std::end(kRates), hertz) == std::end(kRates)) {
        return "MP3 holds only the rates 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 and 48000 Hz, not " +
               std::to_string(hertz);
      }
      return {};
    }
    default:
      return {};
  }
}

namespace {

// ---- Headers completed after libsndfile has closed the file, in the room
// kept free before what it wrote: the data never moves.

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(std::vector<unsigned char>& to, uint32_t v) {
  for (int i = 0; i < 4; ++i) to.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// `count` bytes at `at` added to the end of `to`, or false.
bool ReadAt(std::FILE* f, int64_t at, size_t count, std::vector<unsigned char>& to) {
  const size_t before = to.size();
  to.resize(before + count);
  return SeekFile(f, at, SEEK_SET) == at && std::fread(to.data() + before, 1, count, f) == count;
}

bool WriteAt(std::FILE* f, int64_t at, const std::vector<unsigned char>& bytes) {
  return SeekFile(f, at, SEEK_SET) == at && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
         std::fflush(f) == 0;
}

// What the header of a file is completed with.
enum class THeaderEnd { None, FloatFormat, FlacComments, Id3Pictures, OggPictures };
// The room each needs: two bytes for cbSize; for FLAC's own comment
// entries, each entry, or a comment block of its own with them.
constexpr int64_t kFloatFormatRoom = 2;
int64_t FlacCommentsRoom(const std::vector<std::string>& entries, const std::vector<std::string>& pictures) {
  int64_t room = 12;
  for (const std::string& entry : entries) room += 4 + static_cast<int64_t>(entry.size());
  for (const std::string& picture : pictures) room += 4 + static_cast<int64_t>(picture.size());
  return room;
}

// A float WAV as the format asks for a format other than integer PCM: an
// 18-byte fmt chunk, its cbSize 0 (libsndfile writes 16 bytes). The chunks
// libsndfile wrote from `room` on, up to the data chunk's own header, move
// to the file's start with the fmt chunk two bytes longer; the samples stay
// where they are.
bool FinishFloatFormat(std::FILE* f, int64_t room) {
  std::vector<unsigned char> head;
  if (!ReadAt(f, room, 12, head) || std::memcmp(head.data(), "RIFF", 4) != 0 ||
      std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  // Every chunk before the data, libsndfile's few and a tag list: a few
  // kilobytes, never more than this.
  constexpr size_t kMostHeader = 1 << 20;
  for (;;) {
    const size_t at = head.size();
    if (at > kMostHeader || !ReadAt(f, room + static_cast<int64_t>(at), 8, head)) return false;
    if (std::memcmp(head.data() + at, "data", 4) == 0) break;
    const uint32_t size = Le32(head.data() + at + 4);
    if (size > kMostHeader || !ReadAt(f, room + static_cast<int64_t>(head.size()), size + (size & 1u), head)) {
      return false;
    }
  }
  if (std::memcmp(head.data() + 12, "fmt ", 4) != 0 || Le32(head.data() + 16) != 16 || head[20] != 3 ||
      head[21] != 0) {
    return false;
  }
  std::vector<unsigned char> fixed(head.begin(), head.begin() + 4);
  PutLe32(fixed, Le32(head.data() + 4) + 2);
  fixed.insert(fixed.end(), head.begin() + 8, head.begin() + 16);
  PutLe32(fixed, 18);
  fixed.insert(fixed.end(), head.begin() + 20, head.begin() + 36);
  fixed.push_back(0);
  fixed.push_back(0);
  fixed.insert(fixed.end(), head.begin() + 36, head.end());
  return WriteAt(f, 0, fixed);
}

// Ogg's page checksum: CRC-32 of polynomial 0x04C11DB7, from 0, not
// reflected, over the page with its own checksum field as zeros.
uint32_t OggCrc(const unsigned char* p, size_t n, uint32_t crc) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) != 0 ? r << 1 ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) crc = crc << 8 ^ table[(crc >> 24 ^ p[i]) & 0xFF];
  return crc;
}

// libsndfile numbers an Ogg stream at random: every page of the file is
// given `serial` instead, its checksum made anew, so that one seed gives
// the same bytes. Pages are walked by their own lengths; anything that is
// not a page ends the walk with false.
bool SetOggSerial(std::FILE* f, uint32_t serial) {
  const int64_t size = FileLengthOf(f);
  std::vector<unsigned char> page;
  for (int64_t at = 0; at < size;) {
    std::vector<unsigned char> head;
    if (!ReadAt(f, at, 27, head) || std::memcmp(head.data(), "OggS", 4) != 0) return false;
    std::vector<unsigned char> lacing;
    if (!ReadAt(f, at + 27, head[26], lacing)) return false;
    size_t body = 0;
    for (unsigned char l : lacing) body += l;
    const size_t length = 27 + lacing.size() + body;
    page.clear();
    if (!ReadAt(f, at, length, page)) return false;
    for (int i = 0; i < 4; ++i) {
      page[14 + i] = static_cast<unsigned char>(serial >> (8 * i));
      page[22 + i] = 0;
    }
    const uint32_t crc = OggCrc(page.data(), page.size(), 0);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<unsigned char>(crc >> (8 * i));
    if (!WriteAt(f, at + 14, std::vector<unsigned char>(page.begin() + 14, page.begin() + 26))) return false;
    at += static_cast<int64_t>(length);
  }
  return std::fflush(f) == 0;
}

// ---- Pictures into MP3 and Ogg outputs.

uint32_t Be32At(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// A FLAC PICTURE body's parts, or false when a length in it does not hold.
struct TPictureParts {
  uint32_t type = 0;
  std::string_view mime, description, image;
};
bool PictureParts(const std::string& body, TPictureParts* parts) {
  size_t pos = 0;
  const auto text = [&](std::string_view* to) {
    if (body.size() - pos < 4) return false;
    const uint32_t n = Be32At(body, pos);
    pos += 4;
    if (n > body.size() - pos) return false;
    *to = std::string_view(body).substr(pos, n);
    pos += n;
    return true;
  };
  if (body.size() < 4) return false;
  parts->type = Be32At(body, 0);
  pos = 4;
  if (!text(&parts->mime) || !text(&parts->description) || body.size() - pos < 16) return false;
  pos += 16;  // width, height, depth, colours
  if (!text(&parts->image) || parts->image.empty() || pos != body.size()) return false;
  return true;
}

// UTF-8 (made valid first) as UTF-16LE.
std::string Utf16Le(std::string_view utf8) {
  const std::string valid = ValidUtf8(utf8);
  std::string out;
  const auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  for (size_t i = 0; i < valid.size();) {
    const unsigned char c = p[i];
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t code = len == 1 ? c : len == 2 ? c & 0x1Fu : len == 3 ? c & 0x0Fu : c & 0x07u;
    for (size_t k = 1; k < len; ++k) code = code << 6 | (p[i + k] & 0x3Fu);
    i += len;
    if (code >= 0x10000) {
      unit(0xD800 + ((code - 0x10000) >> 10));
      unit(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      unit(code);
    }
  }
  return out;
}

// The pictures as ID3v2 APIC frames of `version` (3: 2.3, sizes plain;
// 4: 2.4, sizes seven bits a byte). A description beyond ASCII is written
// as 2.4's UTF-8, or 2.3's UTF-16 with a byte order mark; it ends at a 0 it
// holds. A picture whose lengths do not hold, or whose MIME type holds a 0,
// is left out.
std::vector<unsigned char> ApicFrames(const std::vector<std::string>& pictures, int version) {
  std::vector<unsigned char> frames;
  for (const std::string& picture : pictures) {
    TPictureParts parts;
    if (!PictureParts(picture, &parts) || parts.mime.find('\0') != std::string_view::npos) continue;
    std::string_view description = parts.description.substr(0, parts.description.find('\0'));
    const bool ascii = std::all_of(description.begin(), description.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string body;
    if (ascii) {
      body += '\0';
      body += parts.mime;
      body += '\0';
      body += static_cast<char>(parts.type & 0xFF);
      body += description;
      body += '\0';
    } else if (version == 4) {
      body += '\3';
      body += parts.mime;
      body += '\0';
      body += static_cast<char>(parts.type & 0xFF);
      body += ValidUtf8(description);
      body += '\0';
    } else {
      body += '\1';
      body += parts.mime;
      body += '\0';
      body += static_cast<char>(parts.type & 0xFF);
      body += "\xFF\xFE";
      body += Utf16Le(description);
      body += std::string(2, '\0');
    }
    body += parts.image;
    const auto n = static_cast<uint32_t>(body.size());
    const unsigned char head[10] = {
        'A', 'P', 'I', 'C',
        static_cast<unsigned char>(version == 4 ? n >> 21 & 0x7F : n >> 24),
        static_cast<unsigned char>(version == 4 ? n >> 14 & 0x7F : n >> 16 & 0xFF),
        static_cast<unsigned char>(version == 4 ? n >> 7 & 0x7F : n >> 8 & 0xFF),
        static_cast<unsigned char>(version == 4 ? n & 0x7F : n & 0xFF),
        0, 0};
    frames.insert(frames.end(), head, head + 10);
    frames.insert(frames.end(), body.begin(), body.end());
  }
  return frames;
}

// The room an MP3's pictures take: an ID3v2 header of their own, and the
// frames in the longer of the two versions.
int64_t Id3PicturesRoom(const std::vector<std::string>& pictures) {
  return 10 + static_cast<int64_t>(std::max(ApicFrames(pictures, 3).size(), ApicFrames(pictures, 4).size()));
}

// An MP3's pictures: the ID3v2 tag libsndfile wrote at `room` (if any) and
// the room before it become one tag starting at the file's start, its
// frames followed by the pictures' APIC frames and padding up to the first
// MPEG frame, which stays where it is. A tag libsndfile wrote that is not
// plain 2.3 or 2.4 (unsynchronised, an extended header, a footer) is kept
// after a tag of the pictures alone.
bool FinishId3Pictures(std::FILE* f, int64_t room, const std::vector<std::string>& pictures) {
  std::vector<unsigned char> head;
  if (!ReadAt(f, room, 10, head)) return false;
  int version = 3;
  int64_t end = room;  // where the tag made here ends: the first MPEG frame's start
  std::vector<unsigned char> frames;
  if (std::memcmp(head.data(), "ID3", 3) == 0 && (head[3] == 3 || head[3] == 4) && (head[5] & 0xD0) == 0) {
    version = head[3];
    const size_t size = static_cast<size_t>(head[6] & 0x7F) << 21 | static_cast<size_t>(head[7] & 0x7F) << 14 |
                        static_cast<size_t>(head[8] & 0x7F) << 7 | static_cast<size_t>(head[9] & 0x7F);
    // libsndfile's text frames: 16 MiB at most.
    if (size > (size_t{1} << 25) || !ReadAt(f, room + 10, size, frames)) return false;
    end = room + 10 + static_cast<int64_t>(size);
    // Its frames end where its padding begins.
    size_t pos = 0;
    while (frames.size() - pos >= 10 && frames[pos] != 0) {
      const unsigned char* h = frames.data() + pos;
      const size_t n = version == 4 ? static_cast<size_t>(h[4] & 0x7F) << 21 | static_cast<size_t>(h[5] & 0x7F) << 14 |
                                          static_cast<size_t>(h[6] & 0x7F) << 7 | static_cast<size_t>(h[7] & 0x7F)
                                    : static_cast<size_t>(h[4]) << 24 | static_cast<size_t>(h[5]) << 16 |
                                          static_cast<size_t>(h[6]) << 8 | static_cast<size_t>(h[7]);
      if (n > frames.size() - pos - 10) return false;
      pos += 10 + n;
    }
    frames.resize(pos);
  }
  const std::vector<unsigned char> apic = ApicFrames(pictures, version);
  frames.insert(frames.end(), apic.begin(), apic.end());
  const int64_t size = end - 10;
  if (size < static_cast<int64_t>(frames.size()) || size >= (int64_t{1} << 28)) return false;
  std::vector<unsigned char> tag = {'I', 'D', '3', static_cast<unsigned char>(version), 0, 0,
                                    static_cast<unsigned char>(size >> 21 & 0x7F), static_cast<unsigned char>(size >> 14 & 0x7F),
                                    static_cast<unsigned char>(size >> 7 & 0x7F), static_cast<unsigned char>(size & 0x7F)};
  tag.insert(tag.end(), frames.begin(), frames.end());
  tag.resize(static_cast<size_t>(end), 0);  // padding
  return WriteAt(f, 0, tag);
}

// An Ogg page's header and lacing at `at`, and its whole length.
bool OggPageAt(std::FILE* f, int64_t at, std::vector<unsigned char>& head, size_t* length) {
  head.clear();
  if (!ReadAt(f, at, 27, head) || std::memcmp(head.data(), "OggS", 4) != 0) return false;
  const size_t segments = head[26];
  if (!ReadAt(f, at + 27, segments, head)) return false;
  size_t body = 0;
  for (size_t i = 0; i < segments; ++i) body += head[27 + i];
  *length = 27 + segments + body;
  return true;
}

void PutLe64(std::vector<unsigned char>& to, uint64_t v) {
  for (int i = 0; i < 8; ++i) to.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Header packets as Ogg pages from page `sequence` on: the first packet on
// a page of its own (the stream's first, marked so), each following packet
// starting where the one before ended, and the last page ending with the
// last packet. A page holds at most 255 segments; one where no packet ends
// has the granule position -1, the others 0.
std::vector<unsigned char> OggHeaderPages(const std::vector<std::vector<unsigned char>>& packets, uint32_t serial,
                                          uint32_t* sequence) {
  std::vector<unsigned char> out;
  // Lacing values and where each segment's bytes are.
  struct TSegment {
    size_t packet, offset;
    unsigned char length;
  };
  std::vector<TSegment> segments;
  const auto page = [&](size_t from, size_t to, bool first) {
    bool continued = segments[from].offset != 0;
    bool ends = false;
    for (size_t i = from; i < to; ++i) ends = ends || segments[i].length < 255;
    const size_t start = out.size();
    out.insert(out.end(), {'O', 'g', 'g', 'S', 0});
    out.push_back(static_cast<unsigned char>((continued ? 0x01 : 0) | (first ? 0x02 : 0)));
    PutLe64(out, ends ? 0 : ~uint64_t{0});
    PutLe32(out, serial);
    PutLe32(out, (*sequence)++);
    PutLe32(out, 0);  // the checksum, below
    out.push_back(static_cast<unsigned char>(to - from));
    for (size_t i = from; i < to; ++i) out.push_back(segments[i].length);
    for (size_t i = from; i < to; ++i) {
      const std::vector<unsigned char>& p = packets[segments[i].packet];
      out.insert(out.end(), p.begin() + static_cast<ptrdiff_t>(segments[i].offset),
                 p.begin() + static_cast<ptrdiff_t>(segments[i].offset + segments[i].length));
    }
    const uint32_t crc = OggCrc(out.data() + start, out.size() - start, 0);
    for (int i = 0; i < 4; ++i) out[start + 22 + static_cast<size_t>(i)] = static_cast<unsigned char>(crc >> (8 * i));
  };
  for (size_t p = 0; p < packets.size(); ++p) {
    const size_t n = packets[p].size();
    for (size_t offset = 0;; offset += 255) {
      const size_t length = std::min<size_t>(255, n - offset);
      segments.push_back({p, offset, static_cast<unsigned char>(length)});
      if (length < 255) break;
    }
    if (p == 0) {
      page(0, segments.size(), true);  // may take more than one page only when the packet is huge
      segments.clear();
    }
  }
  for (size_t from = 0; from < segments.size(); from += 255) page(from, std::min(segments.size(), from + 255), false);
  return out;
}

// An Ogg Vorbis or Opus file's pictures: each a METADATA_BLOCK_PICTURE entry
// (its PICTURE body in base64) at the end of the comment header. The header
// packets are laid out on new pages; every later page moves by what they
// grew, its sequence number by the pages added, its checksum made anew; its
// granule position and serial number stay.
bool FinishOggPictures(std::FILE* f, const std::vector<std::string>& pictures) {
  const int64_t size = FileLengthOf(f);
  std::vector<std::vector<unsigned char>> packets;
  std::vector<unsigned char> packet, head, page;
  size_t need = 0;
  int oldPages = 0;
  uint32_t serial = 0;
  int64_t at = 0;
  // libsndfile's header packets: a few kilobytes, and the comment's 16 MiB.
  constexpr int64_t kMostHeader = int64_t{1} << 26;
  while (need == 0 || packets.size() < need) {
    size_t length = 0;
    if (at >= size || at > kMostHeader || !OggPageAt(f, at, head, &length)) return false;
    if (oldPages == 0) serial = Le32(head.data() + 14);
    if (Le32(head.data() + 14) != serial) return false;
    page.clear();
    if (!ReadAt(f, at + 27 + head[26], length - 27 - head[26], page)) return false;
    size_t offset = 0;
    for (size_t i = 0; i < head[26]; ++i) {
      const size_t l = head[27 + i];
      packet.insert(packet.end(), page.begin() + static_cast<ptrdiff_t>(offset),
                    page.begin() + static_cast<ptrdiff_t>(offset + l));
      offset += l;
      if (l == 255) continue;
      packets.push_back(std::move(packet));
      packet.clear();
      if (packets.size() == 1) {
        const std::vector<unsigned char>& id = packets[0];
        if (id.size() >= 7 && std::memcmp(id.data(), "\x01vorbis", 7) == 0) {
          need = 3;
        } else if (id.size() >= 8 && std::memcmp(id.data(), "OpusHead", 8) == 0) {
          need = 2;
        } else {
          return false;
        }
      }
    }
    at += static_cast<int64_t>(length);
    ++oldPages;
  }
  // The sound starts on a page of its own; the first packet fits one.
  if (packets.size() != need || !packet.empty() || packets[0].size() >= 255 * 255) return false;
  const int64_t oldHeader = at;
  // The comment: its magic, the vendor, the count, the entries, then what
  // follows them (Vorbis's framing bit, Opus's padding) kept.
  std::vector<unsigned char>& comment = packets[1];
  const size_t prefix = need == 2 ? 8 : 7;
  if (comment.size() < prefix + 8) return false;
  size_t pos = prefix;
  const uint32_t vendor = Le32(comment.data() + pos);
  pos += 4;
  if (vendor > comment.size() - pos || comment.size() - pos - vendor < 4) return false;
  pos += vendor;
  const size_t countAt = pos;
  const uint32_t count = Le32(comment.data() + pos);
  pos += 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (comment.size() - pos < 4) return false;
    const uint32_t n = Le32(comment.data() + pos);
    pos += 4;
    if (n > comment.size() - pos) return false;
    pos += n;
  }
  std::vector<unsigned char> added;
  uint32_t more = 0;
  for (const std::string& picture : pictures) {
    TPictureParts parts;
    if (!PictureParts(picture, &parts)) continue;
    const std::string entry = "METADATA_BLOCK_PICTURE=" + Base64Encode(picture);
    PutLe32(added, static_cast<uint32_t>(entry.size()));
    added.insert(added.end(), entry.begin(), entry.end());
    ++more;
  }
  if (more == 0) return true;
  std::vector<unsigned char> grown(comment.begin(), comment.begin() + static_cast<ptrdiff_t>(countAt));
  PutLe32(grown, count + more);
  grown.insert(grown.end(), comment.begin() + static_cast<ptrdiff_t>(countAt + 4),
               comment.begin() + static_cast<ptrdiff_t>(pos));
  grown.insert(grown.end(), added.begin(), added.end());
  grown.insert(grown.end(), comment.begin() + static_cast<ptrdiff_t>(pos), comment.end());
  comment = std::move(grown);
  uint32_t sequence = 0;
  const std::vector<unsigned char> header = OggHeaderPages(packets, serial, &sequence);
  const int64_t shift = static_cast<int64_t>(header.size()) - oldHeader;
  const uint32_t pagesAdded = sequence - static_cast<uint32_t>(oldPages);
  if (shift < 0) return false;
  // The sound's pages, moved from the last one back so that none is
  // written over before it is read.
  std::vector<std::pair<int64_t, size_t>> pages;
  for (int64_t p = oldHeader; p < size;) {
    size_t length = 0;
    if (!OggPageAt(f, p, head, &length)) return false;
    pages.emplace_back(p, length);
    p += static_cast<int64_t>(length);
  }
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    page.clear();
    if (!ReadAt(f, it->first, it->second, page)) return false;
    if (Le32(page.data() + 14) == serial) {
      const uint32_t number = Le32(page.data() + 18) + pagesAdded;
      for (int i = 0; i < 4; ++i) {
        page[18 + static_cast<size_t>(i)] = static_cast<unsigned char>(number >> (8 * i));
        page[22 + static_cast<size_t>(i)] = 0;
      }
      const uint32_t crc = OggCrc(page.data(), page.size(), 0);
      for (int i = 0; i < 4; ++i) page[22 + static_cast<size_t>(i)] = static_cast<unsigned char>(crc >> (8 * i));
    }
    if (!WriteAt(f, it->first + shift, page)) return false;
  }
  return WriteAt(f, 0, header);
}

// A FLAC file's channel mask as its Vorbis comment says it
// ("WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x060F") and the second and later
// values of repeated tags, which libsndfile does not write: the entries join
// the comment block libsndfile wrote, or a block of their own; the
// source's pictures follow as PICTURE blocks; a padding block takes what is
// left of the room.
bool FinishFlacComments(std::FILE* f, int64_t room, const std::vector<std::string>& entries,
                        const std::vector<std::string>& pictures) {
  std::vector<unsigned char> head;
  if (!ReadAt(f, room, 4, head) || std::memcmp(head.data(), "fLaC", 4) != 0) return false;
  std::vector<unsigned char> fixed(head.begin(), head.end());
  // Each entry: its length, then its text.
  std::vector<unsigned char> extra;
  for (const std::string& entry : entries) {
    PutLe32(extra, static_cast<uint32_t>(entry.size()));
    extra.insert(extra.end(), entry.begin(), entry.end());
  }
  const auto putBlock = [&fixed](int type, const std::vector<unsigned char>& body) {
    fixed.push_back(static_cast<unsigned char>(type));
    const size_t n = body.size();
    fixed.push_back(static_cast<unsigned char>(n >> 16));
    fixed.push_back(static_cast<unsigned char>(n >> 8));
    fixed.push_back(static_cast<unsigned char>(n));
    fixed.insert(fixed.end(), body.begin(), body.end());
  };
  int64_t at = room + 4;
  bool commented = false;
  // A comment block of up to 16 MiB, and the few blocks beside it.
  constexpr size_t kMostHeader = size_t{1} << 25;
  for (bool last = false; !last;) {
    std::vector<unsigned char> header;
    if (fixed.size() > kMostHeader || !ReadAt(f, at, 4, header)) return false;
    last = (header[0] & 0x80) != 0;
    const int type = header[0] & 0x7F;
    const size_t size = static_cast<size_t>(header[1]) << 16 | static_cast<size_t>(header[2]) << 8 | header[3];
    std::vector<unsigned char> body;
    if (!ReadAt(f, at + 4, size, body)) return false;
    at += 4 + static_cast<int64_t>(size);
    if (type == 4 && !commented) {
      // vendor length, vendor, entry count, entries
      if (size < 8) return false;
      const size_t vendor = Le32(body.data());
      if (vendor > size - 8) return false;
      const uint32_t count = Le32(body.data() + 4 + vendor) + static_cast<uint32_t>(entries.size());
      for (int i = 0; i < 4; ++i) body[4 + vendor + static_cast<size_t>(i)] = static_cast<unsigned char>(count >> (8 * i));
      body.insert(body.end(), extra.begin(), extra.end());
      if (body.size() >= (size_t{1} << 24)) return false;
      commented = true;
    }
    putBlock(type, body);
  }
  if (!commented && !entries.empty()) {
    std::vector<unsigned char> body;
    PutLe32(body, 0);  // no vendor of its own
    PutLe32(body, static_cast<uint32_t>(entries.size()));
    body.insert(body.end(), extra.begin(), extra.end());
    putBlock(4, body);
  }
  for (const std::string& picture : pictures) {
    if (picture.size() >= (size_t{1} << 24)) return false;
    putBlock(6, std::vector<unsigned char>(picture.begin(), picture.end()));
  }
  // The frames start at `at`, as before.
  const int64_t left = at - static_cast<int64_t>(fixed.size());
  if (left != 0 && left < 4) return false;
  if (left >= 4) putBlock(1, std::vector<unsigned char>(static_cast<size_t>(left - 4), 0));
  // The last block says so; the others not.
  size_t block = 4, lastBlock = 4;
  while (block < fixed.size()) {
    fixed[block] &= 0x7F;
    lastBlock = block;
    block += 4 + (static_cast<size_t>(fixed[block + 1]) << 16 | static_cast<size_t>(fixed[block + 2]) << 8 |
                  fixed[block + 3]);
  }
  fixed[lastBlock] |= 0x80;
  if (static_cast<int64_t>(fixed.size()) != at) return false;
  return WriteAt(f, 0, fixed);
}

// The WAVEFORMATEXTENSIBLE channel mask of these speakers, or 0 when the
// mask cannot say them (a speaker it has no bit for, or not in its order).
uint32_t ChannelMask(const std::vector<int>& speakers) {
  uint32_t mask = 0;
  uint32_t previous = 0;
  for (const int speaker : speakers) {
    uint32_t bit = 0;
    switch (speaker) {
      case SF_CHANNEL_MAP_LEFT: case SF_CHANNEL_MAP_FRONT_LEFT: bit = 0x1; break;
      case SF_CHANNEL_MAP_RIGHT: case SF_CHANNEL_MAP_FRONT_RIGHT: bit = 0x2; break;
      case SF_CHANNEL_MAP_MONO: case SF_CHANNEL_MAP_CENTER: case SF_CHANNEL_MAP_FRONT_CENTER: bit = 0x4; break;
      case SF_CHANNEL_MAP_LFE: bit = 0x8; break;
      case SF_CHANNEL_MAP_REAR_LEFT: bit = 0x10; break;
      case SF_CHANNEL_MAP_REAR_RIGHT: bit = 0x20; break;
      case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: bit = 0x40; break;
      case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: bit = 0x80; break;
      case SF_CHANNEL_MAP_REAR_CENTER: bit = 0x100; break;
      case SF_CHANNEL_MAP_SIDE_LEFT: bit = 0x200; break;
      case SF_CHANNEL_MAP_SIDE_RIGHT: bit = 0x400; break;
      case SF_CHANNEL_MAP_TOP_CENTER: bit = 0x800; break;
      case SF_CHANNEL_MAP_TOP_FRONT_LEFT: bit = 0x1000; break;
      case SF_CHANNEL_MAP_TOP_FRONT_CENTER: bit = 0x2000; break;
      case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: bit = 0x4000; break;
      case SF_CHANNEL_MAP_TOP_REAR_LEFT: bit = 0x8000; break;
      case SF_CHANNEL_MAP_TOP_REAR_CENTER: bit = 0x10000; break;
      case SF_CHANNEL_MAP_TOP_REAR_RIGHT: bit = 0x20000; break;
      default: return 0;
    }
    if (bit <= previous) return 0;
    mask |= bit;
    previous = bit;
  }
  return mask;
}

// The layout a file of this many channels has when it says none: WAV's
// (mono, stereo) and FLAC's own orders.
uint32_t DefaultChannelMask(int channels) {
  constexpr uint32_t kMasks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
  return channels >= 0 && channels <= 8 ? kMasks[channels] : 0;
}

// How the header is completed, and the room that takes.
struct THeaderPlan {
  THeaderEnd end = THeaderEnd::None;
  std::vector<std::string> entries;  // FlacComments: the comment entries
  std::vector<std::string> pictures;  // PICTURE blocks' bodies (FLAC, MP3, Ogg)
  int64_t room = 0;
  // An Ogg output's stream serial number, when it is to be this one.
  std::optional<uint32_t> oggSerial;
};

// libsndfile on an open file: the tags and the speakers before any frame,
// then `body`'s frames, then the header completed as `plan` says; true when
// every frame went out, otherwise `reason` (libsndfile's words) or out.error
// says why.
bool WriteInto(TOutFile& out, SF_INFO info, const TSoundTags* tags, const THeaderPlan& plan,
               const std::function<bool(SNDFILE*)>& body, std::string* reason) {
  out.room = plan.room;
  if (SeekFile(out.file, out.room, SEEK_SET) != out.room) {
    out.failed = true;
    out.error = errno;
    return false;
  }
  SF_VIRTUAL_IO io{FileLength, FileSeek, FileRead, FileWrite, FileTell};
  SNDFILE* sound = sf_open_virtual(&io, SFM_WRITE, &info, &out);
  if (sound == nullptr) {
    *reason = sf_strerror(nullptr);
    return false;
  }
  // Before any frame: FLAC's and Vorbis's comments go ahead of their audio.
  if (tags != nullptr) {
    for (int i = 0; i < kSoundTagCount; ++i) {
      const std::string& text = tags->text[static_cast<size_t>(i)];
      if (!text.empty()) sf_set_string(sound, kSndfileStringIds[i], text.c_str());
    }
    // Where libsndfile writes a layout (an extensible WAV's mask, AIFF, CAF).
    std::vector<int> speakers = tags->speakers;
    if (static_cast<int>(speakers.size()) == info.channels) {
      sf_command(sound, SFC_SET_CHANNEL_MAP_INFO, speakers.data(), static_cast<int>(speakers.size() * sizeof(int)));
    }
  }
  const bool written = body(sound);
  if (!written && !out.failed) *reason = sf_strerror(sound);
  const bool closed = sf_close(sound) == 0;
  if (!(written && closed && !out.failed)) return false;
  if (plan.oggSerial) {
    errno = 0;
    if (!SetOggSerial(out.file, *plan.oggSerial)) {
      if (errno != 0) {
        out.failed = true;
        out.error = errno;
      } else {
        *reason = "its pages could not be numbered";
      }
      return false;
    }
  }
  if (plan.end == THeaderEnd::None) return true;
  errno = 0;
  bool finished = false;
  switch (plan.end) {
    case THeaderEnd::FloatFormat: finished = FinishFloatFormat(out.file, plan.room); break;
    case THeaderEnd::FlacComments:
      finished = FinishFlacComments(out.file, plan.room, plan.entries, plan.pictures);
      break;
    case THeaderEnd::Id3Pictures: finished = FinishId3Pictures(out.file, plan.room, plan.pictures); break;
    case THeaderEnd::OggPictures: finished = FinishOggPictures(out.file, plan.pictures); break;
    case THeaderEnd::None: finished = true; break;
  }
  if (!finished) {
    if (errno != 0) {
      out.failed = true;
      out.error = errno;
    } else {
      *reason = "its header could not be completed";
    }
  }
  return finished;
}

// The same onto a stream: made whole in a scratch file, then copied out.
TWriteResult StreamThrough(std::FILE* stream, const std::string& name, const SF_INFO& info,
                           const THeaderPlan& plan, const TWriteOptions& options,
                           const std::function<bool(SNDFILE*)>& body) {
  TWriteResult r;
  TScratchFile scratch;
  std::string reason;
  if (!scratch.Create(&reason)) {
    r.reason = "cannot write " + name + ": " + reason;
    return r;
  }
  TOutFile out;
  out.bytes = options.bytesWritten;
  out.file = scratch.file();
  const bool ok = WriteInto(out, info, options.tags, plan, body, &reason);
  if (!ok || std::fflush(out.file) != 0) {
    if (out.failed) return Failed(name + " (its scratch file)", out.error);
    r.reason = "cannot write " + name + ": " + (reason.empty() ? std::strerror(errno) : reason);
    return r;
  }
  std::rewind(out.file);
  if (!CopyStream(out.file, stream, &reason)) {
    r.reason = "cannot write " + name + ": " + reason;
    return r;
  }
  r.ok = true;
  return r;
}

// A device or FIFO named as the output: opened as it is (never created,
// truncated or replaced) and written as a stream.
TWriteResult StreamIntoPath(const std::string& path, const SF_INFO& info, const THeaderPlan& plan,
                            const TWriteOptions& options, const std::function<bool(SNDFILE*)>& body) {
  if (!options.replace) return Failed(path, EEXIST);
#ifdef _WIN32
  std::FILE* stream = std::fopen(path.c_str(), "wb");
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  std::FILE* stream = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (fd >= 0 && stream == nullptr) ::close(fd);
#endif
  if (stream == nullptr) return Failed(path, errno);
  TWriteResult r = StreamThrough(stream, path, info, plan, options, body);
  if (std::fclose(stream) != 0 && r.ok) return Failed(path, errno);
  return r;
}

// The file under a temporary name, written by `body`, then moved onto `path`:
// the shared part of every file writer. body returns false on a failed write.
TWriteResult WriteThrough(const std::string& path, const SF_INFO& info, const THeaderPlan& plan,
                          const TWriteOptions& options, const std::function<bool(SNDFILE*)>& body) {
  const bool replace = options.replace;
  if (!replace) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(path), ec)) return Failed(path, EEXIST);
  }
  const TOutputTarget target = ResolveOutput(path);
  if (!target.problem.empty()) {
    TWriteResult r;
    r.reason = "cannot write " + path + ": " + target.problem;
    return r;
  }
  if (target.stream) return StreamIntoPath(path, info, plan, options, body);
  // A link is kept: its target is written, its temporary file beside it.
  const std::string& real = target.path;
  std::string folderName, name;
  SplitName(real, &folderName, &name);
  TFolder folder;
  if (!folder.Open(folderName)) return Failed(path, errno);
#ifndef _WIN32
  RemoveAbandoned(folder.fd);
#endif
  std::string partName;
  TOutFile out;
  out.bytes = options.bytesWritten;
  out.file = CreateBeside(folder, name, path, &partName);
  if (out.file == nullptr) return Failed(path, errno);

  int error = 0;
  std::string reason;
  bool ok = WriteInto(out, info, options.tags, plan, body, &reason);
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
  if (ok && replace && ::stat(real.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode) &&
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
  if (ok && !MoveOnto(folder, partName, real, replace, &error)) ok = false;
  if (!ok) {
    // Through the folder's descriptor: found also when the folder has moved.
    folder.Remove(partName);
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
  SyncFolderOf(real);
#endif
  TWriteResult r;
  r.ok = true;
  return r;
}

// The float writer for a file (stream null) or a stream named `path`.
TWriteResult WriteFloat(const std::string& path, std::FILE* stream, int64_t frames, const TFloatFill& given,
                        int32_t hertz, const TSoundFormat& format, const TWriteOptions& options) {
  TSoundFileType type = options.type;
  if (type == TSoundFileType::None && stream == nullptr) type = SoundFileTypeFor(path);
  if (type == TSoundFileType::None && stream != nullptr) {
    TWriteResult r;
    r.reason = "cannot write " + path + ": no format named";
    return r;
  }
  if (const std::string problem = SoundFormatProblem(type, format, hertz); !problem.empty()) {
    TWriteResult r;
    r.reason = "cannot write " + path + ": " + problem;
    return r;
  }
  // Opus holds five rates: any other is resampled to 48 kHz on the way.
  std::vector<std::string> rateNotes;
  std::optional<TResampler> resampler;
  TFloatFill resampled;
  if (type == TSoundFileType::Opus && !OpusHolds(hertz)) {
    resampler.emplace(given, frames, format.channels, hertz, kOpusResampledRate);
    if (!resampler->ok()) {
      TWriteResult r;
      r.reason = "cannot write " + path + ": cannot resample " + std::to_string(hertz) + " Hz to " +
                 std::to_string(kOpusResampledRate) + " Hz: " + resampler->reason();
      return r;
    }
    rateNotes.push_back("resampled from " + std::to_string(hertz) + " to " + std::to_string(kOpusResampledRate) +
                        " Hz (Opus holds only 8000, 12000, 16000, 24000 and 48000 Hz)");
    resampled = [&](int64_t first, std::span<float> piece) { resampler->Fill(first, piece); };
    frames = resampler->frames();
    hertz = kOpusResampledRate;
  }
  const TFloatFill& fill = resampler ? resampled : given;
  const int depth = format.bits == 16 ? SF_FORMAT_PCM_16 : format.bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT;
  SF_INFO info{};
  info.samplerate = hertz;
  info.channels = format.channels;
  double compression = -1.0;
  // The source's layout, where it has one that a channel mask says.
  const std::vector<int> noSpeakers;
  const std::vector<int>& speakers =
      options.tags != nullptr && static_cast<int>(options.tags->speakers.size()) == format.channels
          ? options.tags->speakers
          : noSpeakers;
  const uint32_t mask = ChannelMask(speakers);
  THeaderPlan plan;
  switch (type) {
    case TSoundFileType::Wav: {
      // Plain WAV as every reader knows it while its 32-bit sizes hold the
      // data, RF64 (64-bit sizes) beyond. The extensible header where the
      // plain one cannot say it all: more than two channels, integers of
      // more than 16 bits, or speakers other than a plain file's.
      const int64_t bytes = std::max<int64_t>(frames, 0) * format.channels * (format.bits / 8);
      const bool extensible = format.channels > 2 || format.bits == 24 ||
                              (mask != 0 && mask != DefaultChannelMask(format.channels));
      if (bytes > int64_t{0xFFFFFFFF} - 4096) {
        info.format = SF_FORMAT_RF64 | depth;
      } else if (extensible) {
        info.format = SF_FORMAT_WAVEX | depth;
      } else {
        info.format = SF_FORMAT_WAV | depth;
        if (format.bits == 32) {
          plan.end = THeaderEnd::FloatFormat;
          plan.room = kFloatFormatRoom;
        }
      }
      break;
    }
    case TSoundFileType::Flac:
      info.format = SF_FORMAT_FLAC | depth;
      // libsndfile keeps no layout in FLAC: beyond stereo, or where it is
      // not FLAC's own order for the count, the comment says it.
      if (mask != 0 && (format.channels > 2 || mask != DefaultChannelMask(format.channels))) {
        char entry[64];
        std::snprintf(entry, sizeof entry, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x%04X", static_cast<unsigned>(mask));
        plan.entries.push_back(entry);
      }
      break;
    case TSoundFileType::Aiff:
      info.format = SF_FORMAT_AIFF | depth;
      break;
    case TSoundFileType::Mp3:
      info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
      compression = 0.2;
      break;
    case TSoundFileType::Vorbis:
      info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
      compression = 0.4;
      break;
    case TSoundFileType::Opus:
      info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
      break;
    case TSoundFileType::None:
      break;
  }
  // The tags as the type holds them; FLAC's repeated values go in as its
  // own entries after libsndfile has closed the file.
  TSoundTags fitted;
  std::vector<std::string> tagNotes;
  TWriteOptions fittedOptions = options;
  if (options.tags != nullptr) {
    std::vector<std::string> entries = FitTags(type, *options.tags, &fitted, &tagNotes);
    plan.entries.insert(plan.entries.end(), entries.begin(), entries.end());
    fittedOptions.tags = &fitted;
  }
  // The source's pictures go into a FLAC output as they were stored.
  if (type == TSoundFileType::Flac && options.tags != nullptr) plan.pictures = options.tags->pictures;
  if (type == TSoundFileType::Flac && (!plan.entries.empty() || !plan.pictures.empty())) {
    plan.end = THeaderEnd::FlacComments;
    plan.room = FlacCommentsRoom(plan.entries, plan.pictures);
  }
  // MP3's ID3 tag and Ogg's comment header take them too.
  if (options.tags != nullptr && !options.tags->pictures.empty()) {
    if (type == TSoundFileType::Mp3) {
      plan.pictures = options.tags->pictures;
      plan.end = THeaderEnd::Id3Pictures;
      plan.room = Id3PicturesRoom(plan.pictures);
    } else if (type == TSoundFileType::Vorbis || type == TSoundFileType::Opus) {
      plan.pictures = options.tags->pictures;
      plan.end = THeaderEnd::OggPictures;
    }
  }
  // A seed numbers an Ogg stream too: the same bytes every time.
  if ((type == TSoundFileType::Vorbis || type == TSoundFileType::Opus) && options.ditherSeed) {
    uint64_t z = *options.ditherSeed ^ 0x6F67672D73657269ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    plan.oggSerial = static_cast<uint32_t>(z ^ (z >> 31));
  }
  int64_t clipped = 0;
  const std::function<bool(SNDFILE*)> body = [&](SNDFILE* sound) {
    // Lossy encoders take floats and clip at full scale themselves.
    sf_command(sound, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // A float file's PEAK chunk holds the time of writing: without it, the
    // same sound gives the same bytes (--seed).
    sf_command(sound, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (type == TSoundFileType::Mp3) {
      int mode = SF_BITRATE_MODE_VARIABLE;
      sf_command(sound, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    }
    if (compression >= 0.0) sf_command(sound, SFC_SET_COMPRESSION_LEVEL, &compression, sizeof compression);
    // Integer depths are converted here, the same way for every container
    // (libsndfile's own conversions differ by one step between formats):
    // full scale 1.0 is 2^(bits-1) - 1, rounded to nearest, clipped.
    const int64_t step = std::max<int64_t>(1, (1 << 16) / format.channels);
    const size_t most = static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(frames, 0), step) * format.channels);
    std::vector<float> piece(most);
    std::vector<int16_t> shorts(format.bits == 16 && !IsLossy(type) ? most : 0);
    std::vector<int32_t> ints(format.bits == 24 && !IsLossy(type) ? most : 0);
    const size_t channels = static_cast<size_t>(format.channels);
    std::optional<TDither> dither;
    if (options.dither && (!shorts.empty() || !ints.empty())) dither.emplace(options.ditherSeed);
    // A piece's dither, one value per frame.
    std::vector<double> noise(dither ? static_cast<size_t>(step) : 0);
    std::vector<float> noiseFloats(dither && !shorts.empty() ? static_cast<size_t>(step) : 0);
    for (int64_t first = 0; first < frames;) {
      const int64_t n = std::min<int64_t>(frames - first, step);
      const size_t values = static_cast<size_t>(n * format.channels);
      fill(first, std::span<float>(piece.data(), values));
      if (options.fillError != nullptr && !options.fillError->empty()) return false;
      sf_count_t wrote = 0;
      if (dither) dither->Fill(first, noise.data(), static_cast<size_t>(n));
      if (dither && !shorts.empty()) {
        // As below, with the frame's dither added before rounding; what
        // clipped is counted from the sound alone. One channel in one plain
        // pass, which the compiler vectorises.
        int32_t over = 0;
        const auto convert = [&](size_t i, float d) {
          const float v = piece[i] * 32767.0f;
          over += !(v >= -32768.0f && v <= 32767.0f);
          float c = v + d;
          c = c < -32768.0f ? -32768.0f : c;
          c = c > 32767.0f ? 32767.0f : c;
          c = v == v ? c : 0.0f;
          shorts[i] = static_cast<int16_t>(static_cast<int32_t>(RoundToNearest(c)));
        };
        for (size_t f = 0; f < static_cast<size_t>(n); ++f) noiseFloats[f] = static_cast<float>(noise[f]);
        if (channels == 1) {
          for (size_t i = 0; i < values; ++i) convert(i, noiseFloats[i]);
        } else {
          for (size_t f = 0; f < static_cast<size_t>(n); ++f) {
            for (size_t i = f * channels; i < (f + 1) * channels; ++i) convert(i, noiseFloats[f]);
          }
        }
        clipped += over;
        wrote = sf_writef_short(sound, shorts.data(), n);
      } else if (dither && !ints.empty()) {
        int32_t over = 0;
        for (size_t f = 0; f < static_cast<size_t>(n); ++f) {
          const double d = noise[f];
          for (size_t i = f * channels; i < (f + 1) * channels; ++i) {
            const double v = static_cast<double>(piece[i]) * 8388607.0;
            over += !(v >= -8388608.0 && v <= 8388607.0);
            double c = v + d;
            c = c < -8388608.0 ? -8388608.0 : c;
            c = c > 8388607.0 ? 8388607.0 : c;
            c = v == v ? c : 0.0;
            ints[i] = static_cast<int32_t>(RoundToNearest(c)) * 256;
          }
        }
        clipped += over;
        wrote = sf_writef_int(sound, ints.data(), n);
      } else if (!shorts.empty()) {
        int32_t over = 0;
        for (size_t i = 0; i < values; ++i) {
          const float v = piece[i] * 32767.0f;
          float c = v < -32768.0f ? -32768.0f : v;
          c = c > 32767.0f ? 32767.0f : c;
          // Beyond full scale, or not a number (which is written as 0).
          over += c != v;
          c = c == c ? c : 0.0f;
          shorts[i] = static_cast<int16_t>(static_cast<int32_t>(RoundToNearest(c)));
        }
        clipped += over;
        wrote = sf_writef_short(sound, shorts.data(), n);
      } else if (!ints.empty()) {
        int32_t over = 0;
        for (size_t i = 0; i < values; ++i) {
          const double v = static_cast<double>(piece[i]) * 8388607.0;
          double c = v < -8388608.0 ? -8388608.0 : v;
          c = c > 8388607.0 ? 8388607.0 : c;
          over += c != v;
          c = c == c ? c : 0.0;
          ints[i] = static_cast<int32_t>(RoundToNearest(c)) * 256;
        }
        clipped += over;
        wrote = sf_writef_int(sound, ints.data(), n);
      } else {
        if (IsLossy(type)) {
          // The encoders take floats as they are: LAME's psychoacoustic
          // model fails an assertion on a value that is not a number or
          // whose square passes the float range. Far beyond full scale is
          // clipped here (it is clipped on the way to sound anyway), and
          // not a number written as silence.
          constexpr float kFarBeyond = 65536.0f;
          for (size_t i = 0; i < values; ++i) {
            const float v = piece[i];
            if (v <= 1.0f && v >= -1.0f) continue;
            ++clipped;
            if (v != v) {
              piece[i] = 0.0f;
            } else if (v > kFarBeyond || v < -kFarBeyond) {
              piece[i] = v > 0.0f ? kFarBeyond : -kFarBeyond;
            }
          }
        }
        wrote = sf_writef_float(sound, piece.data(), n);
      }
      if (wrote != n) return false;
      first += n;
    }
    return true;
  };
  TWriteResult result = stream != nullptr ? StreamThrough(stream, path, info, plan, fittedOptions, body)
                                          : WriteThrough(path, info, plan, fittedOptions, body);
  result.notes = std::move(rateNotes);
  result.notes.insert(result.notes.end(), tagNotes.begin(), tagNotes.end());
  if (!result.ok && options.fillError != nullptr && !options.fillError->empty()) {
    result.reason = "cannot write " + path + ": " + *options.fillError;
  }
  result.clipped = clipped;
  return result;
}

}  // namespace

TWriteResult WriteSoundFile(const std::string& path, std::span<const int16_t> frames, int32_t hertz, bool replace) {
  const TFrameFill copy = [frames](int64_t first, std::span<int16_t> piece) {
    std::copy_n(frames.begin() + first, piece.size(), piece.begin());
  };
  return WriteSoundFile(path, static_cast<int64_t>(frames.size()), copy, hertz, replace);
}

TWriteResult WriteSoundFile(const std::string& path, int64_t count, const TFrameFill& fill, int32_t hertz,
                            bool replace) {
  TWriteOptions options;
  options.replace = replace;
  return WriteSoundFile(path, count, fill, hertz, options);
}

namespace {

// 16-bit frames through the float writer: s / 32767 comes back to s exactly
// at 16 bits.
TFloatFill FloatsOf(const TFrameFill& fill) {
  return [&fill](int64_t first, std::span<float> piece) {
    std::vector<int16_t> shorts(piece.size());
    fill(first, std::span<int16_t>(shorts));
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<float>(shorts[i]) / 32767.0f;
  };
}

// The demo's 16-bit frames keep their own values: never dithered.
TWriteOptions Undithered(TWriteOptions options) {
  options.dither = false;
  return options;
}

}  // namespace

TWriteResult WriteSoundFile(const std::string& path, int64_t count, const TFrameFill& fill, int32_t hertz,
                            const TWriteOptions& options) {
  TWriteResult r = WriteFloat(path, nullptr, count, FloatsOf(fill), hertz, TSoundFormat{}, Undithered(options));
  r.clipped = 0;
  return r;
}

TWriteResult WriteSoundStream(std::FILE* out, const std::string& name, int64_t count, const TFrameFill& fill,
                              int32_t hertz, const TWriteOptions& options) {
  TWriteResult r = WriteFloat(name, out, count, FloatsOf(fill), hertz, TSoundFormat{}, Undithered(options));
  r.clipped = 0;
  return r;
}

TWriteResult WriteSoundFile(const std::string& path, int64_t frames, const TFloatFill& fill, int32_t hertz,
                            const TSoundFormat& format, bool replace) {
  TWriteOptions options;
  options.replace = replace;
  return WriteFloat(path, nullptr, frames, fill, hertz, format, options);
}

TWriteResult WriteSoundFile(const std::string& path, int64_t frames, const TFloatFill& fill, int32_t hertz,
                            const TSoundFormat& format, const TWriteOptions& options) {
  return WriteFloat(path, nullptr, frames, fill, hertz, format, options);
}

TWriteResult WriteSoundStream(std::FILE* out, const std::string& name, int64_t frames, const TFloatFill& fill,
                              int32_t hertz, const TSoundFormat& format, const TWriteOptions& options) {
  return WriteFloat(name, out, frames, fill, hertz, format, options);
}
