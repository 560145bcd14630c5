// The advisory lock that keeps two runs from writing one repository at the
// same time.
//
// Every operation that writes the repository holds it from its start to its
// end: it is the lock (flock) on the file "repository.lock" in the
// repository root, which stays there empty between runs. A second holder,
// in this process or another, fails at once with repository_busy_error
// instead of waiting. The lock ends when the object does, and with the
// process, however that ends.
#pragma once

#include <string>

#include "common/exceptions.hpp"

// The repository is held by another run ("the repository is in use by
// another run", with the repository's path); the loader gives code 20.
struct repository_busy_error : virtual common::exception_base {};

class repository_lock_t {
 public:
  // The name of the lock file in the repository root.
  static const char* const file_name;

  // Takes the lock of the repository root, created first with its parents
  // when create_root is set. Without it a root that does not exist holds
  // nothing to protect, and no lock is taken.
  explicit repository_lock_t(const std::string& root, bool create_root = true);
  ~repository_lock_t();
  repository_lock_t(const repository_lock_t&) = delete;
  repository_lock_t& operator=(const repository_lock_t&) = delete;

 private:
  int fd_ = -1;
};
