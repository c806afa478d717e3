#include "platform/system/threads.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Beside a window, workers run at the lowest priority. They are CPU-bound and there are more
// of them than cores, so at equal priority the main thread, which draws the
// window, answers the keys and plans the jobs while the first ones already
// run, would get only its share of a core and lag seconds behind on a long
// source. Giving way costs the workers nothing while the main thread sleeps
// between frames.
constexpr int kWorkerNice = 19;

}  // namespace

std::shared_ptr<TThreadPoolExecutor> TThreadPoolExecutor::newFixedThreadPool(int n, TWorkerPriority priority) {
  // The workers capture a raw pointer, so the pool must outlive them: it is
  // kept alive by the extra reference each worker's thread function holds.
  std::shared_ptr<TThreadPoolExecutor> pool(new TThreadPoolExecutor());
  pool->priority_ = priority;
  for (int i = 0; i < n; ++i) {
    try {
      pool->workers_.emplace_back([keep = pool, priority] { keep->WorkerLoop(priority); });
    } catch (const std::system_error&) {
      // A process or memory limit: fewer workers do the same jobs; none at
      // all is the caller's to report.
      if (i == 0) throw;
      break;
    }
    pool->workers_.back().detach();
  }
  return pool;
}

TThreadPoolExecutor::~TThreadPoolExecutor() = default;

void TThreadPoolExecutor::execute(std::shared_ptr<TRunnable> job) {
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    queue_.push_back(std::move(job));
  }
  queueSignal_.notify_one();
}

void TThreadPoolExecutor::executeFirst(std::shared_ptr<TRunnable> job) {
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    first_.push_back(std::move(job));
    start = !firstLaneStarted_;
    firstLaneStarted_ = true;
  }
  if (start) {
    int started = 0;
    for (; started < kFirstLaneWorkers; ++started) {
      try {
        // The pool outlives them: its other workers hold it for good.
        std::thread([this] { WorkerLoop(TWorkerPriority::kNormal, true); }).detach();
      } catch (const std::system_error&) {
        // The other workers take these jobs first all the same.
        break;
      }
    }
    std::lock_guard<std::mutex> hold(queueLock_);
    firstLaneOwn_ = started > 0;
  }
  firstSignal_.notify_one();
  queueSignal_.notify_one();
}

void TThreadPoolExecutor::clearQueue() {
  std::deque<std::shared_ptr<TRunnable>> dropped;
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    dropped.swap(queue_);
  }
  // The jobs are released here, outside the lock.
}

std::vector<std::shared_ptr<TRunnable>> TThreadPoolExecutor::pendingJobs() {
  std::lock_guard<std::mutex> hold(queueLock_);
  return {queue_.begin(), queue_.end()};
}

bool TThreadPoolExecutor::MayTakeFirst(bool firstLaneOnly) const {
  return firstLaneOnly || !firstLaneOwn_ || priority_ != TWorkerPriority::kLowest;
}

bool TThreadPoolExecutor::HasJobFor(bool firstLaneOnly) const {
  if (!first_.empty() && MayTakeFirst(firstLaneOnly)) return true;
  return !firstLaneOnly && !queue_.empty();
}

std::shared_ptr<TRunnable> TThreadPoolExecutor::TakeJob(bool firstLaneOnly) {
  const bool first = !first_.empty() && MayTakeFirst(firstLaneOnly);
  if (!first && firstLaneOnly) return nullptr;
  std::deque<std::shared_ptr<TRunnable>>& lane = first ? first_ : queue_;
  if (lane.empty()) return nullptr;
  std::shared_ptr<TRunnable> job = std::move(lane.front());
  lane.pop_front();
  return job;
}

void TThreadPoolExecutor::WorkerLoop(TWorkerPriority priority, bool firstLaneOnly) {
  // Should it fail, the worker simply runs at the usual priority.
  if (priority == TWorkerPriority::kLowest) {
#ifdef _WIN32
    (void)kWorkerNice;
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
#else
    // Linux gives each thread its own nice value; lowering it needs no rights.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
#endif
  }
  std::condition_variable& signal = firstLaneOnly ? firstSignal_ : queueSignal_;
  for (;;) {
    // Wait for the queue's signal.
    {
      std::unique_lock<std::mutex> hold(queueLock_);
      signal.wait(hold, [&] { return HasJobFor(firstLaneOnly); });
    }
    {
      std::lock_guard<std::mutex> hold(countLock_);
      threadsWorking_.fetch_add(1, std::memory_order_acq_rel);
    }
    std::shared_ptr<TRunnable> job;
    bool more = false, moreFirst = false;
    {
      std::lock_guard<std::mutex> hold(queueLock_);
      job = TakeJob(firstLaneOnly);
      more = HasJobFor(false);
      moreFirst = !first_.empty();
    }
    // Having taken a job, pass the signal on for the next worker.
    if (more) queueSignal_.notify_one();
    if (moreFirst) firstSignal_.notify_one();
    if (job) {
      job->run();
      // The pool holds the job until its run returns.
      job.reset();
    }
    {
      std::lock_guard<std::mutex> hold(countLock_);
      threadsWorking_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
}
