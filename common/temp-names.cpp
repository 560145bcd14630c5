#include "common/temp-names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/filesystem/operations.hpp>

#include "common/exceptions.hpp"
#include "common/own-files.hpp"

namespace fs = boost::filesystem;

namespace common {

namespace {

const char k_mkdtemp_tail[] = "XXXXXX";

// Gives the folder just made mode 0700 whatever the umask took from it. A
// link put in its place is not followed: lstat judges the name itself, and
// the change of mode does not follow one either. 0 or the errno.
int make_owner_only(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != own_uid()) return EPERM;
  if ((st.st_mode & 07777) == S_IRWXU) return 0;
  return ::fchmodat(AT_FDCWD, folder.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool ends_with_mkdtemp_tail(const std::string& text) {
  const size_t n = sizeof(k_mkdtemp_tail) - 1;
  return text.size() >= n && text.compare(text.size() - n, n, k_mkdtemp_tail) == 0;
}

}  // namespace

std::string random_name(const std::string& model) { return fs::unique_path(model).string(); }

fs::path name_beside(const fs::path& target, const char* suffix_model) {
  return target.parent_path() / (target.filename().string() + random_name(suffix_model));
}

int try_make_private_folder(const fs::path& model, fs::path& made) {
  const bool by_mkdtemp = ends_with_mkdtemp_tail(model.string());
  int err = EEXIST;
  // As mkdtemp does, a fresh name while one is taken; and a folder that
  // another run's clean-up removed before it was checked is made anew.
  for (int attempt = 0; attempt < 16 && (err == EEXIST || err == ENOENT); ++attempt) {
    std::string name = model.string();
    if (by_mkdtemp) {
      if (::mkdtemp(&name[0]) == nullptr) return errno;
    } else {
      name = (model.parent_path() / random_name(model.filename().string())).string();
      if (::mkdir(name.c_str(), S_IRWXU) != 0) {
        err = errno;
        if (err == EEXIST) continue;
        return err;
      }
    }
    err = make_owner_only(name);
    if (err == 0) {
      made = name;
      return 0;
    }
    // Not what the check found in its place: only a folder of our own goes.
    if (err != ENOENT && err != EPERM) ::rmdir(name.c_str());
  }
  return err;
}

fs::path make_private_folder(const fs::path& model) {
  fs::path made;
  if (const int err = try_make_private_folder(model, made)) {
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_error_desc_c("cannot create a temporary folder")
                                          << tag_path(model.string()) << tag_errno_code(err));
  }
  return made;
}

}  // namespace common
