// The worker pool, the random source and standard output under several threads.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/system.h"
#include "platform/system/threads.h"

namespace {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait(hold, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FnJob : public TRunnable {
 public:
  explicit FnJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

template <typename Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

TEST(WorkerPool, OneWorkerRunsJobsFirstInFirstOut) {
  auto pool = TThreadPoolExecutor::newFixedThreadPool(1);
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    pool->execute(std::make_shared<FnJob>([&, i] {
      std::lock_guard<std::mutex> hold(m);
      order.push_back(i);
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return done.load() == 50; }));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  std::lock_guard<std::mutex> hold(m);
  EXPECT_EQ(order, expected);
}

// The first lane's jobs run at once on workers of their own, even while
// every worker of the pool is busy, and clearing the queue leaves them; on a
// pool of the usual priority its own workers take them first too, ahead of
// jobs queued earlier.
TEST(WorkerPool, FirstLaneRunsAheadAndStaysWhenTheQueueIsCleared) {
  for (const TWorkerPriority priority : {TWorkerPriority::kLowest, TWorkerPriority::kNormal}) {
    auto pool = TThreadPoolExecutor::newFixedThreadPool(1, priority);
    Gate gate;
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> done{0};
    const auto record = [&](int i) {
      return std::make_shared<FnJob>([&, i] {
        std::lock_guard<std::mutex> hold(m);
        order.push_back(i);
        done.fetch_add(1);
      });
    };
    std::atomic<bool> holding{false};
    pool->execute(std::make_shared<FnJob>([&] {
      holding = true;
      gate.Wait();
    }));
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    for (int i = 0; i < 3; ++i) pool->execute(record(i));
    pool->clearQueue();
    for (int i = 10; i < 13; ++i) pool->executeFirst(record(i));
    pool->clearQueue();
    pool->execute(record(3));
    ASSERT_TRUE(WaitFor([&] { return done.load() == 3; })) << "the first lane waited for the busy worker";
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return done.load() == 4; }));
    std::lock_guard<std::mutex> hold(m);
    std::sort(order.begin(), order.begin() + 3);
    EXPECT_EQ(order, (std::vector<int>{10, 11, 12, 3}));
  }
}

TEST(WorkerPool, CountsWorkersInsideAJobButNotQueuedJobs) {
  auto pool = TThreadPoolExecutor::newFixedThreadPool(2);
  EXPECT_EQ(pool->threadsWorking(), 0);
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 3; ++i) {
    pool->execute(std::make_shared<FnJob>([&] {
      started.fetch_add(1);
      gate.Wait();
      finished.fetch_add(1);
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return started.load() == 2; }));
  // Two workers are busy; the third job waits in the queue and is not counted.
  EXPECT_EQ(pool->threadsWorking(), 2);
  EXPECT_EQ(pool->pendingJobs().size(), 1u);
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return finished.load() == 3 && pool->threadsWorking() == 0; }));
  EXPECT_TRUE(pool->pendingJobs().empty());
}

TEST(WorkerPool, ManyJobsOnFourWorkersAllRunOnce) {
  auto pool = TThreadPoolExecutor::newFixedThreadPool(4);
  std::vector<std::atomic<int>> runs(200);
  for (int i = 0; i < 200; ++i) pool->execute(std::make_shared<FnJob>([&runs, i] { runs[i].fetch_add(1); }));
  ASSERT_TRUE(WaitFor([&] {
    for (auto& r : runs)
      if (r.load() == 0) return false;
    return pool->threadsWorking() == 0;
  }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

// Beside a window, workers give way to the thread that made the pool (the
// one that draws the window): they run at the lowest priority. Without one
// they run as the thread that made them.
TEST(WorkerPool, WorkersRunAtTheirPoolsPriority) {
  const struct {
    TWorkerPriority priority;
    int want;
  } cases[] = {
#ifdef _WIN32
      {TWorkerPriority::kLowest, THREAD_PRIORITY_LOWEST},
      {TWorkerPriority::kNormal, GetThreadPriority(GetCurrentThread())},
#else
      {TWorkerPriority::kLowest, 19},
      {TWorkerPriority::kNormal, getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))},
#endif
  };
  for (const auto& c : cases) {
    auto pool = TThreadPoolExecutor::newFixedThreadPool(2, c.priority);
    std::atomic<int> seen{-100};
    pool->execute(std::make_shared<FnJob>([&seen] {
#ifdef _WIN32
      seen.store(GetThreadPriority(GetCurrentThread()));
#else
      errno = 0;
      seen.store(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
#endif
    }));
    ASSERT_TRUE(WaitFor([&] { return seen.load() != -100; }));
    EXPECT_EQ(seen.load(), c.want) << (c.priority == TWorkerPriority::kLowest ? "lowest" : "normal");
  }
}

TEST(RandomSource, ConcurrentDrawsStayInsideTheHalfOpenRange) {
  const double pi = 3.141592653589793;
  std::atomic<int> outside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      double lo = pi, hi = -pi;
      for (int i = 0; i < 100000; ++i) {
        const double v = Rnd(-pi, pi);
        if (!(v >= -pi && v < pi)) outside.fetch_add(1);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      // Uniform over the whole range, not stuck in a corner of it.
      EXPECT_LT(lo, -pi + 0.01);
      EXPECT_GT(hi, pi - 0.01);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(outside.load(), 0);
}

TEST(RandomSource, NeverReturnsTheUpperBoundEvenWhenRoundingWouldGiveIt) {
  // One ulp wide: half of all raw draws would round up to the upper bound.
  const double lo = 1.0, hi = std::nextafter(1.0, 2.0);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(Rnd(lo, hi), lo);
}

TEST(RandomSource, SameSeedSameSequence) {
  SeedRnd(99);
  std::vector<double> a, b;
  for (int i = 0; i < 20; ++i) a.push_back(Rnd(0, 1));
  SeedRnd(99);
  for (int i = 0; i < 20; ++i) b.push_back(Rnd(0, 1));
  EXPECT_EQ(a, b);
}

TEST(RandomSource, AKeyedFillTakesOneValueFromTheSourceAndIsUniform) {
  SeedRnd(7);
  Rnd(0, 1);
  const double second = Rnd(0, 1);
  SeedRnd(7);
  std::vector<double> a(20000), b(20000);
  const uint64_t before = RndDrawCount();
  RndFillKeyed(-3.0, 3.0, a.data(), a.size());
  EXPECT_EQ(RndDrawCount() - before, 20000u);
  // One value of the shared source went into the key.
  EXPECT_EQ(Rnd(0, 1), second);
  // The same seed gives the same fill; the next key another.
  SeedRnd(7);
  RndFillKeyed(-3.0, 3.0, b.data(), b.size());
  EXPECT_EQ(a, b);
  RndFillKeyed(-3.0, 3.0, b.data(), b.size());
  EXPECT_NE(a, b);
  // In range, and spread evenly over it: ten bins of about 2000 each, and
  // neighbours not correlated.
  std::vector<int> bins(10);
  double lag = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_GE(a[i], -3.0);
    ASSERT_LT(a[i], 3.0);
    ++bins[static_cast<size_t>((a[i] + 3.0) / 0.6)];
    if (i > 0) lag += a[i] * a[i - 1];
  }
  for (int n : bins) EXPECT_NEAR(n, 2000, 200);
  EXPECT_NEAR(lag / (a.size() - 1) / 3.0, 0.0, 0.02);  // 3 = the values' variance
  // The open upper bound holds here too.
  const double lo = 1.0, hi = std::nextafter(1.0, 2.0);
  RndFillKeyed(lo, hi, a.data(), a.size());
  for (double v : a) ASSERT_EQ(v, lo);
}

TEST(StandardOutput, LinesEndInCrLfAndStayWholeAcrossThreads) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) WriteStdout("thread " + std::to_string(t) + " line " + std::to_string(i) + " \xC3\xA9");
    });
  }
  for (auto& t : threads) t.join();
  const std::string out = testing::internal::GetCapturedStdout();
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line, '\n')) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
    ASSERT_NE(line.find(" \xC3\xA9\r"), std::string::npos) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(Clock, SleepIsAtLeastAsLongAsAskedAndNegativeReturnsAtOnce) {
  const int32_t start = Millisecs();
  Delay(20);
  EXPECT_GE(static_cast<int32_t>(Millisecs() - start), 19);
  const auto t0 = std::chrono::steady_clock::now();
  Delay(-5);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
