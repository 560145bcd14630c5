// Files and folders in places that other local users may reach: a file a
// person names for a program to write (a log, an out file, a host's state),
// and the folders of a repository. Neither is followed through a symbolic
// link, taken from another user or left open to everyone.
#pragma once

#include <sys/stat.h>

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>

#include <boost/filesystem/path.hpp>

#include "common/exceptions.hpp"

namespace common {

// The effective user of the process, asked of the system once: nothing in
// this program changes it, and every check of an owner compares with it.
uid_t own_uid();

// Why a named file with these attributes (taken from what was opened, or
// from lstat) must not be used: anything but a regular file (a FIFO would
// block, a device never ends), a file of another user (who may keep it open
// and read every line, or placed it there) or one with a second name (a hard
// link to a file that is not the one named). `name` names it ("the out file
// /tmp/out"); "" when it may be used.
std::string named_file_refusal(const std::string& name, const struct stat& st);

struct named_file_t {
  int fd = -1;          // open, a regular file; -1 when refused or not opened
  int error = 0;        // the errno of an open that failed (ENOENT: not there)
  bool refused = false;  // something is there that the rule refuses
  std::string failure;  // one line that names the file and the reason
};

// Opens a file a person named, by the one rule for such files: never through
// a symbolic link, never blocking (a FIFO at the name cannot stop the run),
// and used only when what was opened passes named_file_refusal. `what` names
// its role ("the out file"); `flags` are open's access flags with O_CREAT,
// O_APPEND or O_TRUNC, and O_TRUNC takes effect only once the file is found
// fit, so a refused file keeps its bytes. A new file gets `mode` less the
// umask. The failure reads "the out file PATH is a symbolic link; refusing to
// use it" or "cannot open the out file PATH: No such file or directory".
named_file_t open_named_file(const std::string& what, const std::string& path, int flags, unsigned mode = 0666);

// An output stream over a descriptor that it owns; closed until it adopts
// one.
class fd_ostream_t : public std::ostream {
 public:
  fd_ostream_t() : std::ostream(nullptr) {}
  ~fd_ostream_t() override;
  fd_ostream_t(const fd_ostream_t&) = delete;
  fd_ostream_t& operator=(const fd_ostream_t&) = delete;

  // Writes go to `fd` from now on; an open stream is closed first.
  void adopt(int fd);
  bool is_open() const { return buffer_ != nullptr; }
  // Writes what is buffered and closes; false (and the stream failed) when
  // that could not be written or the close failed.
  bool close();

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

// A repository folder that another user could have prepared or could
// change: the path and the reason in tag_error_desc ("the repository folder
// /r/1.0 belongs to another user; refusing to use it").
struct unsafe_folder_error : virtual exception_base {};

// Why a folder with these attributes (of the name itself, not followed) must
// not be used: a symbolic link, not a directory, another user's, or writable
// by all unless `writable_by_all_allowed`. "is a symbolic link" and the like;
// "" when it may be used.
std::string folder_refusal(const struct stat& st, bool writable_by_all_allowed = false);

// Refuses the folder by folder_refusal with unsafe_folder_error. A folder
// that is not there is a sys_api_error with its errno, or with
// `missing_allowed` only false. True when it is there and fit.
bool check_own_folder(const boost::filesystem::path& folder, bool missing_allowed = false);

// Every folder from `root` down to `folder` checked as check_own_folder and
// made first where missing. Folders made here get rwxrwxr-x less the umask:
// the normal modes, never writable by all. The parents of `root` are not
// looked at: they may be shared, as /tmp is. A folder not below `root` (or
// an empty root) is only made. Folders in `checked` are taken as checked,
// and each one checked here is added. True when `folder` was made here.
bool make_own_folders(const boost::filesystem::path& root, const boost::filesystem::path& folder,
                      std::unordered_set<std::string>* checked = nullptr);

// The folders one task has made sure of: many files share a few folders,
// and each is made (or found) and checked once, by make_own_folders. A
// folder removed meanwhile is not noticed; the task must not remove its own
// folders.
class folders_made_t {
 public:
  // make_own_folders for a folder not seen before; its errors pass.
  void ensure(const boost::filesystem::path& root, const boost::filesystem::path& folder);
  // Whether `folder`, given to ensure, was missing and made there: a folder
  // this task made holds only what the task put in it.
  bool made_here(const boost::filesystem::path& folder) const;

 private:
  std::unordered_set<std::string> made_;
  std::unordered_set<std::string> new_;
  // Every folder made, also on the way to one asked for: a folder in one of
  // them is made without a look first.
  std::unordered_set<std::string> made_on_the_way_;
};

}  // namespace common
