// The permission bits of files and the process's umask, for tests of the
// modes the engine gives what it writes.
#pragma once

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>

namespace test_support {

// Sets the umask for its lifetime; the one before comes back at its end.
class scoped_umask_t {
 public:
  explicit scoped_umask_t(mode_t mask) : before_(::umask(mask)) {}
  ~scoped_umask_t() { ::umask(before_); }
  scoped_umask_t(const scoped_umask_t&) = delete;
  scoped_umask_t& operator=(const scoped_umask_t&) = delete;

 private:
  mode_t before_;
};

// The bits 07777 of the file itself (a link is not followed); 0170000 when
// there is no such file.
inline unsigned mode_of(const boost::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0170000;
  return st.st_mode & 07777;
}

}  // namespace test_support
