#include "engine/repository/repo-lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "common/own-files.hpp"
#include "engine/zone-xml/zone-names.hpp"

namespace fs = boost::filesystem;

const char* const repository_lock_t::file_name = repository_names::lock;

repository_lock_t::repository_lock_t(const std::string& root, bool create_root) {
  if (create_root) {
    fs::create_directories(root);
  } else if (!fs::is_directory(root)) {
    return;
  }
  // Every operation that writes the repository comes here first: a root
  // that another user made or can change is refused before anything in it
  // is touched.
  common::check_own_folder(root);
  const std::string path = (fs::path(root) / file_name).string();
  // Not through a link, and never blocking on a FIFO someone put there.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int error = errno;
    BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c("cannot open the repository lock")
                                                   << common::tag_path(path) << common::tag_errno_code(error));
  }
  struct stat st = {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c("the repository lock is no regular file")
                                                   << common::tag_path(path));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      BOOST_THROW_EXCEPTION(repository_busy_error()
                            << common::tag_error_desc_c("the repository is in use by another run")
                            << common::tag_path(root));
    }
    BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_error_desc_c("cannot lock the repository")
                                                   << common::tag_path(path) << common::tag_errno_code(error));
  }
  fd_ = fd;
}

repository_lock_t::~repository_lock_t() {
  // Closing the only descriptor of the open file ends the lock.
  if (fd_ >= 0) ::close(fd_);
}
