// Runs the fuzz target's check over files, or over every file in the
// directories given, without libFuzzer: the corpus (seeds and minimised
// crashers) is replayed by every build, so a sanitizer build checks it too.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/audio_load_check.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(arg);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no input files\n");
    return 1;
  }
  int accepted = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
      return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint64_t sum = CheckAudioBytes(bytes);
    accepted += sum != 0;
    std::printf("%-40s %6zu bytes  %s\n", file.filename().string().c_str(), bytes.size(), sum != 0 ? "loaded" : "refused");
  }
  std::printf("%zu files, %d loaded, %zu refused\n", files.size(), accepted, files.size() - accepted);
  return 0;
}
