// Worker pool, job base class and lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A job for the pool: one operation, called once by one worker.
class TRunnable {
 public:
  virtual ~TRunnable() = default;
  virtual void run() = 0;
};

// How the workers share the cores with the rest of the machine: below
// everything (beside a window that must stay responsive), or as any other
// program (a stretch with nothing else to do).
enum class TWorkerPriority { kLowest, kNormal };

// A fixed set of workers taking jobs first in, first out. When the system
// gives fewer threads than asked for, the pool has as many as it got; when
// it gives none, newFixedThreadPool throws std::system_error. Workers are never
// shut down: ending the process drops queued jobs and stops running ones.
class TThreadPoolExecutor {
 public:
  static std::shared_ptr<TThreadPoolExecutor> newFixedThreadPool(int n,
                                                                 TWorkerPriority priority = TWorkerPriority::kLowest);

  // Appends the job to the queue and returns at once; the pool holds the job
  // until its run returns.
  void execute(std::shared_ptr<TRunnable> job);
  // The same in the first lane: a free worker takes every job queued there
  // (first in, first out among them) before any of the other lane's. For the
  // jobs a play is waiting for, ahead of a stretch only drawn. The first
  // such job also starts kFirstLaneWorkers more workers at the usual
  // priority that take only these jobs: a play must not wait for every
  // other program on the machine, as the lowest-priority workers do. Once
  // they run, the lowest-priority workers leave the first lane to them (a
  // job a play waits for must not sit in a worker that gives way to
  // everything else).
  void executeFirst(std::shared_ptr<TRunnable> job);
  static constexpr int kFirstLaneWorkers = 2;

  // Workers between waking for a job and the return of its run; queued jobs
  // nobody has taken do not count. Readable from any thread without blocking.
  int32_t threadsWorking() const { return threadsWorking_.load(std::memory_order_acquire); }

  // Drops every job of the other lane no worker has taken yet; running ones
  // go on. The first lane's stay: whoever queued them waits for them.
  void clearQueue();

  // A snapshot of the other lane's jobs no worker has taken yet, oldest first.
  std::vector<std::shared_ptr<TRunnable>> pendingJobs();

  ~TThreadPoolExecutor();

 private:
  TThreadPoolExecutor() = default;
  void WorkerLoop(TWorkerPriority priority, bool firstLaneOnly = false);
  // Takes the next job for a worker (of the first lane only, or any), or
  // null when there is none.
  std::shared_ptr<TRunnable> TakeJob(bool firstLaneOnly);
  // Under queueLock_: whether such a worker has a job to take.
  bool HasJobFor(bool firstLaneOnly) const;
  bool MayTakeFirst(bool firstLaneOnly) const;

  std::mutex queueLock_;
  std::condition_variable queueSignal_;
  std::deque<std::shared_ptr<TRunnable>> queue_;
  std::deque<std::shared_ptr<TRunnable>> first_;  // the first lane
  std::mutex countLock_;
  std::atomic<int32_t> threadsWorking_{0};
  std::vector<std::thread> workers_;
  bool firstLaneStarted_ = false;  // under queueLock_
  bool firstLaneOwn_ = false;      // under queueLock_: its own workers run
  TWorkerPriority priority_ = TWorkerPriority::kLowest;
  std::condition_variable firstSignal_;
};

// A plain mutual-exclusion lock; never taken twice from one thread.
class TMutex {
 public:
  static std::shared_ptr<TMutex> Create() { return std::make_shared<TMutex>(); }
  void Lock() { m_.lock(); }
  void Unlock() { m_.unlock(); }

 private:
  std::mutex m_;
};
