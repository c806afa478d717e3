// Work handed to a process of its own: another process in another session,
// at the lowest priority, holding none of the caller's descriptors, and never
// going on with the caller's code.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/system/system.h"

namespace {

struct TReport {
  std::string path;
  bool fail = false;
};

// The worker waits until the caller has read its pipe to the end (so the
// pipe's end is seen while the worker still runs), then says who it is.
void Report(void* what) {
  const TReport& report = *static_cast<const TReport*>(what);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (report.fail) throw std::runtime_error("the work failed");
  errno = 0;
  const int priority = getpriority(PRIO_PROCESS, 0);
  const std::string part = report.path + ".part";
  {
    std::ofstream out(part);
    out << getpid() << " " << getsid(0) << " " << priority << "\n";
  }
  std::filesystem::rename(part, report.path);
}

bool WaitFor(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(RunDetached, AnotherProcessAtTheLowestPriorityHoldingNoneOfTheCallersFiles) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("detached-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the work throws" : "the work ends");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    TReport report{(folder / (fail ? "failed" : "done")).string(), fail};
    const pid_t caller = getpid();
    // A copy that went on with this code would run the checks below twice,
    // and its results would be lost with its end.
    ASSERT_TRUE(RunDetached(Report, &report));
    ASSERT_EQ(getpid(), caller);
    close(ends[1]);
    char byte;
    // The end of the pipe arrives at once: the worker does not hold it.
    pollfd readable{ends[0], POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1) << "the worker holds the caller's pipe";
    EXPECT_EQ(read(ends[0], &byte, 1), 0);
    EXPECT_FALSE(std::filesystem::exists(report.path)) << "the caller waited for the work";
    close(ends[0]);
    if (fail) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      EXPECT_FALSE(std::filesystem::exists(report.path));
      continue;
    }
    ASSERT_TRUE(WaitFor(report.path));
    std::ifstream in(report.path);
    long pid = 0, session = 0;
    int priority = 0;
    in >> pid >> session >> priority;
    EXPECT_NE(pid, caller);
    EXPECT_NE(session, getsid(0));
    EXPECT_EQ(priority, 19);
  }
  std::filesystem::remove_all(folder);
}
#endif
