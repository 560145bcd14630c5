// Lock annotations for clang's thread-safety analysis, and a mutex and a
// lock that carry them (libstdc++'s std::mutex carries none).
//
// A field GUARDED_BY(m) is read and written only while m is held; a
// function that REQUIRES(m) is called with m held, one that EXCLUDES(m)
// without. clang checks this with -Wthread-safety (the build option
// VTUPD_THREAD_SAFETY); other compilers see nothing of the annotations.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VTUPD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VTUPD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VTUPD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VTUPD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VTUPD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VTUPD_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VTUPD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VTUPD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VTUPD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VTUPD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VTUPD_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VTUPD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace common {

class CAPABILITY("mutex") mutex_t {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class lock_t;
  std::mutex mutex_;
};

// Holds the mutex for its scope; it may be let go and taken again inside it.
class SCOPED_CAPABILITY lock_t {
 public:
  explicit lock_t(mutex_t& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~lock_t() RELEASE() {}
  lock_t(const lock_t&) = delete;
  lock_t& operator=(const lock_t&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // Waits for the signal (or a spurious wake): the mutex is let go while it
  // waits and held again when this returns, so a caller tests its condition
  // in a loop around it.
  void wait(std::condition_variable& signal) { signal.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace common
