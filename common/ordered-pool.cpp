#include "common/ordered-pool.hpp"

#include <algorithm>
#include <utility>

namespace common {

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
  {
    lock_t lock(mutex_);
    jobs_.push_back(job_t{std::move(job), false, nullptr});
    // One thread more while every running one is busy.
    start = idle_ == 0 && threads_.size() < max_threads_;
  }
  if (start) {
    threads_.emplace_back(&ordered_pool_t::run, this);
  } else {
    work_wake_.notify_one();
  }
}

void ordered_pool_t::take_oldest() {
  std::exception_ptr failure;
  {
    lock_t lock(mutex_);
    if (jobs_.empty()) return;
    while (!jobs_.front().done) lock.wait(done_wake_);
    failure = std::move(jobs_.front().failure);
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
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    work = nullptr;
    lock.lock();
    job_t& job = jobs_[number - first_];
    job.done = true;
    job.failure = std::move(failure);
    done_wake_.notify_all();
  }
}

}  // namespace common
