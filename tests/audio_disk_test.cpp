// The SDL output path end to end: SDL's "disk" driver writes what the device
// is given to a file, so a 44100 Hz mono sound must appear there sample for
// sample. Its own program, so that SDL starts with the disk driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/playback/mixer.h"

namespace {

TEST(SdlDiskOutput, RecordsExactlyThePlayedSamples) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("audio_disk_test_" + std::to_string(getpid()) + ".raw");
#ifdef _WIN32
  _putenv_s("SDL_AUDIODRIVER", "disk");
  _putenv_s("SDL_DISKAUDIOFILE", file.string().c_str());
#else
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
#endif

  // Distinct values, none zero, so the run cannot be mistaken for silence.
  std::vector<int16_t> values(3000);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<int16_t>((static_cast<int>(i * 7919 % 60000) - 30000) | 1);
  }
  const TAudioSampleRef sample =
      TAudioSample::CreateStatic(values.data(), static_cast<int32_t>(values.size()), 44100, kFormatMono16);
  {
    std::unique_ptr<TAudioDriver> driver = CreateSdlAudioDriver();
    if (!driver) GTEST_SKIP() << "SDL has no disk audio driver here";
    const auto channel = driver->LoadSound(*sample, 0)->Play();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (channel->Playing() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(channel->Playing());
    // Closing the device flushes the file.
  }
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Closed first: an open file cannot be removed everywhere.
  in.close();
  std::filesystem::remove(file);
  std::vector<int16_t> recorded(bytes.size() / 2);
  std::copy_n(bytes.data(), recorded.size() * 2, reinterpret_cast<char*>(recorded.data()));
  const auto found = std::search(recorded.begin(), recorded.end(), values.begin(), values.end());
  ASSERT_NE(found, recorded.end()) << recorded.size() << " samples recorded";
  // Silence before and after: nothing else was played.
  EXPECT_TRUE(std::all_of(recorded.begin(), found, [](int16_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(found + static_cast<std::ptrdiff_t>(values.size()), recorded.end(),
                          [](int16_t v) { return v == 0; }));
}

}  // namespace
