#include "common/ordered-pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A gate that jobs wait at until the test opens it.
class gate_t {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    wake_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;
};

// The oldest job is taken only once it has run, even when every later one
// ended before it; what a job threw comes out of its own take, and the
// jobs after it are taken as usual. At most the pool's count run at once.
TEST(OrderedPool, TakesJobsInTheirOrderWithWhatTheyThrew) {
  for (size_t threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    common::ordered_pool_t pool(threads);
    gate_t first_may_end;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> ended{0};
    std::vector<int> done(12, 0);
    const auto job = [&](size_t i) {
      return [&, i] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // With one thread the first job cannot wait for the later ones.
        if (i == 0 && threads > 1) first_may_end.pass();
        done[i] = 1;
        --running;
        ++ended;
        if (i == 5) throw std::runtime_error("job 5");
      };
    };
    for (size_t i = 0; i < done.size(); ++i) pool.post(job(i));
    EXPECT_EQ(done.size(), pool.pending());
    if (threads > 1) {
      // The later jobs end while the first one waits.
      while (ended.load() < static_cast<int>(done.size()) - 1) std::this_thread::yield();
      EXPECT_EQ(0, done[0]);
      first_may_end.open();
    }
    for (size_t i = 0; i < done.size(); ++i) {
      SCOPED_TRACE(i);
      if (i == 5) {
        EXPECT_THROW(pool.take_oldest(), std::runtime_error);
      } else {
        EXPECT_NO_THROW(pool.take_oldest());
      }
      // Taken means run.
      EXPECT_EQ(1, done[i]);
      EXPECT_EQ(done.size() - i - 1, pool.pending());
    }
    EXPECT_LE(most.load(), static_cast<int>(threads));
    // Nothing left: nothing to wait for.
    pool.take_oldest();
  }
}

// A pool that goes with jobs not taken waits for the one that runs and
// drops those not started: nothing runs once it is gone.
TEST(OrderedPool, GoesWithJobsLeft) {
  std::atomic<int> started{0};
  std::atomic<bool> gone{false};
  std::atomic<bool> ran_after{false};
  gate_t release;
  {
    common::ordered_pool_t pool(1);
    pool.post([&] {
      ++started;
      release.pass();
    });
    for (int i = 0; i < 20; ++i) {
      pool.post([&] {
        ++started;
        if (gone) ran_after = true;
      });
    }
    while (started.load() == 0) std::this_thread::yield();
    release.open();
  }
  gone = true;
  EXPECT_FALSE(ran_after.load());
  EXPECT_GE(started.load(), 1);
}

}  // namespace
