// The loader registry and reading sample files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace {

// Sample files are short recordings; anything larger is refused before reading.
constexpr uintmax_t kMaxFileBytes = uintmax_t{512} << 20;

std::mutex loadersLock;
std::vector<std::shared_ptr<TAudioSampleLoader>> loaders;

// Why the last loader on this thread refused bytes that looked like its format.
thread_local std::string loadFailure;

std::vector<std::shared_ptr<TAudioSampleLoader>> RegisteredLoaders() {
  std::lock_guard<std::mutex> hold(loadersLock);
  return loaders;
}

// Runs every registered loader in turn; `what` names the bytes in the one
// line written when none accepts them.
TAudioSampleRef LoadWithLoaders(std::span<const uint8_t> bytes, const std::string& what) {
  const auto all = RegisteredLoaders();
  if (all.empty()) {
    std::fprintf(stderr, "audio: cannot load %s: no sample loaders registered\n", what.c_str());
    return nullptr;
  }
  loadFailure.clear();
  for (const auto& loader : all) {
    if (TAudioSampleRef sample = loader->LoadAudioSample(bytes)) return sample;
  }
  std::fprintf(stderr, "audio: cannot load %s: %s\n", what.c_str(),
               loadFailure.empty() ? "not a supported sound file" : loadFailure.c_str());
  return nullptr;
}

}  // namespace

void NoteAudioLoadFailure(std::string reason) { loadFailure = std::move(reason); }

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

TAudioSampleRef LoadAudioSampleFromMemory(std::span<const uint8_t> bytes) {
  return LoadWithLoaders(bytes, std::to_string(bytes.size()) + " bytes");
}

TAudioSampleRef LoadAudioSample(const std::string& fileName) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(fileName, ec);
  if (ec) {
    std::fprintf(stderr, "audio: cannot load '%s': %s\n", fileName.c_str(), ec.message().c_str());
    return nullptr;
  }
  if (!fs::exists(status)) {
    std::fprintf(stderr, "audio: cannot load '%s': no such file\n", fileName.c_str());
    return nullptr;
  }
  // Directories, devices and pipes are refused: only a regular file has a size
  // to check before reading, and a pipe could block forever.
  if (!fs::is_regular_file(status)) {
    std::fprintf(stderr, "audio: cannot load '%s': not a regular file\n", fileName.c_str());
    return nullptr;
  }
  const uintmax_t size = fs::file_size(fileName, ec);
  if (ec) {
    std::fprintf(stderr, "audio: cannot load '%s': %s\n", fileName.c_str(), ec.message().c_str());
    return nullptr;
  }
  if (size > kMaxFileBytes) {
    std::fprintf(stderr, "audio: cannot load '%s': %ju bytes is more than the %ju allowed\n", fileName.c_str(), size,
                 kMaxFileBytes);
    return nullptr;
  }
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "audio: cannot load '%s': cannot open it for reading\n", fileName.c_str());
    return nullptr;
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "audio: cannot load '%s': not enough memory for %ju bytes\n", fileName.c_str(), size);
    return nullptr;
  }
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The file may have shrunk since its size was read; keep what arrived.
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) {
    std::fprintf(stderr, "audio: cannot load '%s': read error\n", fileName.c_str());
    return nullptr;
  }
  return LoadWithLoaders(bytes, "'" + fileName + "'");
}
