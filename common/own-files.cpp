#include "common/own-files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace common {

uid_t own_uid() {
  static const uid_t uid = ::geteuid();
  return uid;
}

std::string named_file_refusal(const std::string& name, const struct stat& st) {
  const char* reason = nullptr;
  if (S_ISLNK(st.st_mode)) {
    reason = "is a symbolic link";
  } else if (!S_ISREG(st.st_mode)) {
    reason = "is not a regular file";
  } else if (st.st_uid != own_uid()) {
    reason = "belongs to another user";
  } else if (st.st_nlink > 1) {
    reason = "has more than one link";
  }
  return reason ? name + " " + reason + "; refusing to use it" : std::string();
}

named_file_t open_named_file(const std::string& what, const std::string& path, int flags, unsigned mode) {
  named_file_t result;
  const std::string name = what + " " + path;
  const bool truncate = (flags & O_TRUNC) != 0;
  const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    result.error = errno;
    // A FIFO without a reader fails the open (ENXIO), a link ELOOP: say what
    // is there rather than the bare error.
    struct stat st;
    if (result.error != ENOENT && ::lstat(path.c_str(), &st) == 0) result.failure = named_file_refusal(name, st);
    result.refused = !result.failure.empty();
    if (!result.refused) result.failure = "cannot open " + name + ": " + std::strerror(result.error);
    return result;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    result.error = errno;
    ::close(fd);
    result.failure = "cannot examine " + name + ": " + std::strerror(result.error);
    return result;
  }
  // Judged on what was opened: whatever was put at the name after an
  // earlier look is refused just the same.
  result.failure = named_file_refusal(name, st);
  result.refused = !result.failure.empty();
  if (!result.refused && truncate && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    result.error = errno;
    result.failure = "cannot empty " + name + ": " + std::strerror(result.error);
  }
  if (!result.failure.empty()) {
    ::close(fd);
    return result;
  }
  // Only a regular file passes, for which the O_NONBLOCK of the open changes
  // nothing: it stays.
  result.fd = fd;
  return result;
}

fd_ostream_t::~fd_ostream_t() { close(); }

void fd_ostream_t::adopt(int fd) {
  close();
  buffer_.reset(new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out));
  rdbuf(buffer_.get());
  clear();
}

bool fd_ostream_t::close() {
  if (!buffer_) return true;
  flush();
  bool ok = good();
  ok = buffer_->close() != nullptr && ok;
  // Without a buffer the stream is bad: a closed stream takes nothing.
  rdbuf(nullptr);
  buffer_.reset();
  return ok;
}

std::string folder_refusal(const struct stat& st, bool writable_by_all_allowed) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != own_uid()) return "belongs to another user";
  if (!writable_by_all_allowed && (st.st_mode & S_IWOTH) != 0) return "is writable by all users";
  return "";
}

namespace {

// The name itself, never what a link there leads to: O_PATH opens a link as
// the link, and the attributes come from what was opened.
int examine(const fs::path& folder, struct stat& st) {
  const int fd = ::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fstat(fd, &st);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

void check_examined(const fs::path& folder, int err, const struct stat& st) {
  if (err != 0) {
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc("cannot examine the repository folder " +
                                                            folder.string() + ": " + std::strerror(err))
                                          << tag_path(folder.string()) << tag_errno_code(err));
  }
  const std::string reason = folder_refusal(st);
  if (!reason.empty()) {
    BOOST_THROW_EXCEPTION(unsafe_folder_error() << tag_error_desc("the repository folder " + folder.string() + " " +
                                                                  reason + "; refusing to use it")
                                                << tag_path(folder.string()));
  }
}

// Made when missing, then checked. True when made here. In a folder just
// made (parent_new) nothing is expected, so the folder is made first and
// looked at only when something is there already: mkdir never follows a
// link at the name, so what it makes is a folder of this task.
bool make_and_check(const fs::path& folder, bool parent_new) {
  struct stat st;
  if (parent_new) {
    if (::mkdir(folder.c_str(), 0775) == 0) return true;
    if (errno != EEXIST) {
      const int err = errno;
      BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc("cannot create the repository folder " +
                                                              folder.string() + ": " + std::strerror(err))
                                            << tag_path(folder.string()) << tag_errno_code(err));
    }
  }
  int err = examine(folder, st);
  if (err == ENOENT) {
    // One this task made is its own, with the modes given here: nothing to
    // look at again.
    if (::mkdir(folder.c_str(), 0775) == 0) return true;
    if (errno != EEXIST) {
      err = errno;
      BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc("cannot create the repository folder " +
                                                              folder.string() + ": " + std::strerror(err))
                                            << tag_path(folder.string()) << tag_errno_code(err));
    }
    err = examine(folder, st);
  }
  // A file where the folder goes is no folder another user made: it fails
  // as making the folder fails.
  if (err == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    BOOST_THROW_EXCEPTION(fs::filesystem_error("boost::filesystem::create_directory", folder,
                                               boost::system::error_code(EEXIST, boost::system::system_category())));
  }
  check_examined(folder, err, st);
  return false;
}

}  // namespace

bool check_own_folder(const fs::path& folder, bool missing_allowed) {
  struct stat st;
  const int err = examine(folder, st);
  if (err == ENOENT && missing_allowed) return false;
  check_examined(folder, err, st);
  return true;
}

namespace {

// Whether a path is spelled as its elements joined by single separators,
// none of them ".".
bool plainly_spelled(const std::string& text) {
  return !text.empty() && text.find("//") == std::string::npos && text.find("/./") == std::string::npos &&
         text.back() != '/' && text != "." && text.compare(0, 2, "./") != 0 &&
         (text.size() < 2 || text.compare(text.size() - 2, 2, "/.") != 0);
}

// The folders from below root down to folder, each as a path, when folder
// is spelled as root and the elements below it (as every folder a task
// makes from its root is): its text gives them. False for any other
// spelling, which goes by the elements.
bool folders_below(const std::string& root, const std::string& folder, std::vector<std::string>& below) {
  if (!plainly_spelled(root) || !plainly_spelled(folder) || folder.size() <= root.size() + 1 ||
      folder[root.size()] != '/' || folder.compare(0, root.size(), root) != 0)
    return false;
  for (size_t at = root.size(); at < folder.size();) {
    const size_t next = std::min(folder.find('/', at + 1), folder.size());
    below.push_back(folder.substr(0, next));
    at = next;
  }
  return true;
}

// make_own_folders; `made_here`, when given, holds the folders the task has
// made, and gets those made now.
bool make_folders(const fs::path& root, const fs::path& folder, std::unordered_set<std::string>* checked,
                  std::unordered_set<std::string>* made_here) {
  std::vector<std::string> below;
  if (!folders_below(root.string(), folder.string(), below)) {
    auto r = root.begin();
    auto f = folder.begin();
    for (; r != root.end() && f != folder.end() && *r == *f; ++r, ++f) {
    }
    // A trailing "/" or "." of the root leaves an empty element.
    while (r != root.end() && (r->empty() || *r == ".")) ++r;
    if (root.empty() || r != root.end()) return fs::create_directories(folder);
    fs::path current = root;
    for (; f != folder.end(); ++f) {
      if (f->empty() || *f == ".") continue;
      current /= *f;
      below.push_back(current.string());
    }
  }
  bool made = false;
  if (!checked || checked->count(root.string()) == 0) {
    made = fs::create_directories(root);
    check_own_folder(root);
    if (checked) checked->insert(root.string());
    if (made && made_here) made_here->insert(root.string());
  }
  const std::string* parent = &root.string();
  bool parent_new = made;
  for (const std::string& current : below) {
    if (!parent_new && made_here && made_here->count(*parent) != 0) parent_new = true;
    parent = &current;
    if (checked && checked->count(current) != 0) {
      parent_new = false;
      continue;
    }
    made = make_and_check(current, parent_new);
    parent_new = made;
    if (made && made_here) made_here->insert(current);
    if (checked) checked->insert(current);
  }
  return made;
}

}  // namespace

bool make_own_folders(const fs::path& root, const fs::path& folder, std::unordered_set<std::string>* checked) {
  return make_folders(root, folder, checked, nullptr);
}

void folders_made_t::ensure(const fs::path& root, const fs::path& folder) {
  if (made_.count(folder.string()) != 0) return;
  if (make_folders(root, folder, &made_, &made_on_the_way_)) new_.insert(folder.string());
  made_.insert(folder.string());
}

bool folders_made_t::made_here(const fs::path& folder) const { return new_.count(folder.string()) != 0; }

}  // namespace common
