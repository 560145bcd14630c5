// A full disk for one test: the work runs in a child process whose folder
// is on a disk that holds only 64 KiB.
#pragma once

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace test_support {

struct small_disk_run_t {
  // The system's text a write past the space gives: that of ENOSPC on a
  // small tmpfs, of EFBIG where only a file size limit could be set.
  std::string full_text;
  // What the work returned, or why the child gave none.
  std::string report;
};

// Runs `work` in a forked child: on a tmpfs of 64 KiB mounted on `folder` in
// a mount namespace of the child's own (with a user namespace when the child
// may not mount otherwise), else under a file size limit of 64 KiB, which
// fails the same writes. `folder` must exist and is empty for the work.
small_disk_run_t run_on_small_disk(const boost::filesystem::path& folder, const std::function<std::string()>& work);

}  // namespace test_support
