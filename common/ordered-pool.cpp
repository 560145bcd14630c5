#include "common/ordered-pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace common {

namespace {

// Runs the job and lets go of it (and of what it holds) before the lock is
// taken again; what it threw, or null.
std::exception_ptr run_job(std::function<void()> work) {
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  return failure;
}

}  // namespace

ordered_pool_t::ordered_pool_t(size_t threads) : max_threads_(std::max<size_t>(threads, 1)) {}

ordered_pool_t::~ordered_pool_t() {
  {
    lock_t lock(mutex_);
    stopping_ = true;
  }
  work_wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ordered_pool_t::post(std::function<void()> job) {
  bool start = false;
  bool wake = false;
  {
    lock_t lock(mutex_);
    jobs_.push_back(job_t{std::move(job), false, nullptr});
    // One thread more while every running one is busy.
    start = idle_ == 0 && threads_.size() < max_threads_;
    wake = idle_ > 0;
  }
  if (start) {
    try {
      threads_.emplace_back(&ordered_pool_t::run, this);
      return;
    } catch (const std::system_error&) {
      // The threads there are (or the owner, in take_oldest) run it.
    }
  }
  if (wake) work_wake_.notify_one();
}

void ordered_pool_t::take_oldest() {
  std::exception_ptr failure;
  {
    lock_t lock(mutex_);
    if (jobs_.empty()) return;
    if (next_ == first_) {
      // Not started: the owner runs it rather than wait for a thread.
      ++next_;
      std::function<void()> work = std::move(jobs_.front().work);
      lock.unlock();
      failure = run_job(std::move(work));
      lock.lock();
      jobs_.front().done = true;
    }
    while (!jobs_.front().done) {
      owner_waits_ = true;
      lock.wait(done_wake_);
      owner_waits_ = false;
    }
    if (!failure) failure = std::move(jobs_.front().failure);
    jobs_.pop_front();
    ++first_;
  }
  if (failure) std::rethrow_exception(failure);
}

size_t ordered_pool_t::pending() const {
  lock_t lock(mutex_);
  return jobs_.size();
}

void ordered_pool_t::run() {
  lock_t lock(mutex_);
  for (;;) {
    while (!stopping_ && next_ - first_ >= jobs_.size()) {
      ++idle_;
      lock.wait(work_wake_);
      --idle_;
    }
    if (stopping_) return;
    const uint64_t number = next_++;
    // The owner takes a job only once it is done: it stays where it is.
    std::function<void()> work = std::move(jobs_[number - first_].work);
    lock.unlock();
    std::exception_ptr failure = run_job(std::move(work));
    lock.lock();
    job_t& job = jobs_[number - first_];
    job.done = true;
    job.failure = std::move(failure);
    if (owner_waits_) done_wake_.notify_one();
  }
}

}  // namespace common
