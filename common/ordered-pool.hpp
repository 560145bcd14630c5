// Jobs run on a few worker threads of the pool's own and are taken back by
// the thread that posted them in the order it posted them.
//
// A job's work goes on beside its owner's; what the owner does with the
// result (its log lines, what others see) it does when it takes the job, so
// that happens in the order of posting whatever order the jobs end in.
//
//   common::ordered_pool_t pool(4);
//   pool.post([&] { work(a); });
//   pool.post([&] { work(b); });
//   pool.take_oldest();   // a has run; what it threw is thrown here
//   pool.take_oldest();   // then b
//
// The pool keeps no bound of its own on the jobs posted: the owner takes
// the oldest before it posts more than it wants in flight. One owner
// thread posts and takes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "common/thread-safety.hpp"

namespace common {

class ordered_pool_t {
 public:
  // At most `threads` threads (at least one), started as jobs wait for
  // them; a thread that cannot be started leaves its jobs to the others and
  // the owner.
  explicit ordered_pool_t(size_t threads);
  // Jobs not started yet are dropped; running ones are waited for.
  ~ordered_pool_t();
  ordered_pool_t(const ordered_pool_t&) = delete;
  ordered_pool_t& operator=(const ordered_pool_t&) = delete;

  void post(std::function<void()> job) EXCLUDES(mutex_);
  // Waits until the oldest job not taken has run and takes it; rethrows
  // what it threw. A job no thread has started yet the caller runs itself.
  // Nothing posted: nothing to wait for.
  void take_oldest() EXCLUDES(mutex_);
  // Posted and not taken yet.
  size_t pending() const EXCLUDES(mutex_);

 private:
  struct job_t {
    std::function<void()> work;
    bool done = false;
    std::exception_ptr failure;
  };

  void run() EXCLUDES(mutex_);

  const size_t max_threads_;
  mutable mutex_t mutex_;
  // Posted and not taken, oldest first; jobs_[i] has the number first_ + i.
  std::deque<job_t> jobs_ GUARDED_BY(mutex_);
  uint64_t first_ GUARDED_BY(mutex_) = 0;
  // The number of the next job to start.
  uint64_t next_ GUARDED_BY(mutex_) = 0;
  // Threads waiting for a job; whether the owner waits for one to end.
  size_t idle_ GUARDED_BY(mutex_) = 0;
  bool owner_waits_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // A job to start or the end (workers), a job done (the owner).
  std::condition_variable work_wake_;
  std::condition_variable done_wake_;
  // Touched by the owner alone.
  std::vector<std::thread> threads_;
};

}  // namespace common
