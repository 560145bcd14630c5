// Small services shared by every subsystem: version, architecture and
// platform names, time texts, hexadecimal text, paths and file helpers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "common/exceptions.hpp"
#include "common/file-hash.hpp"
#include "common/sign.hpp"

namespace common {

std::string get_updater_version();
std::string get_program_arch();
std::string get_system_arch();
// "unix" here; the zone files and the script table use it.
std::string get_os_name();
std::string get_os_version();

// Current local time through strftime; "" when the result does not fit or is empty.
std::string get_time_string(const char* format);

// Two upper-case hex digits per byte, appended to out.
void bytes_to_hex(const unsigned char* data, size_t length, std::string& out);
void bytes_to_hex(const std::vector<unsigned char>& data, std::string& out);
// Eight 32-bit words as "%08X" each, word 0 first, appended to out.
void array2stream(const uint32_t words[8], std::string& out);

std::string path_to_string(const char* path);
std::string path_to_string(const boost::filesystem::path& path);

// Equal texts when ASCII letters are taken without their case; no locale is
// consulted (hash texts, header names).
bool ascii_iequals(const std::string& a, const std::string& b);
// a before b in that order.
bool ascii_iless(const std::string& a, const std::string& b);

// boost::filesystem::absolute against the working folder, which is read
// only for a relative path (the default argument of absolute reads it on
// every call).
boost::filesystem::path absolute_path(const boost::filesystem::path& path);

// The elements of path left after its common start with base, each after a "/".
std::string get_relative_path(const boost::filesystem::path& path, const boost::filesystem::path& base);

// Replaces dst by a copy of src. Equal paths, or the same file under two
// names, do nothing; a missing source throws before dst is touched.
void replace_with_copy(const char* dst, const char* src);
void replace_with_copy(const std::string& dst, const std::string& src);

uint64_t get_free_space(const boost::filesystem::path& path);
uint64_t get_total_space(const boost::filesystem::path& path);

// The identity of a file: its device and inode.
struct file_id_t {
  dev_t dev;
  ino_t ino;
  bool operator==(const file_id_t& o) const { return dev == o.dev && ino == o.ino; }
  bool operator<(const file_id_t& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// The identity of what `path` names; `follow`: through a final symbolic link.
// False when the path's status cannot be read.
bool get_file_id(const boost::filesystem::path& path, file_id_t& id, bool follow);

// Whether the two paths name one file, a final link not followed: the same
// path, "d/./f", a path through a directory link, or two hard links.
bool is_same_file(const boost::filesystem::path& a, const boost::filesystem::path& b);

// The directories one walk has entered, by identity, so that a directory is
// walked once however many links lead to it.
class walked_dirs_t {
 public:
  // Marks the directory (links followed) entered; false when it was entered
  // before. One whose identity cannot be read counts as new: its listing
  // reports the error.
  bool enter(const boost::filesystem::path& dir);
  bool was_entered(const boost::filesystem::path& dir) const;

 private:
  std::set<file_id_t> ids_;
};

// Every file named exactly `name` below each directory, in the order found.
// Each directory is searched once, whatever number of links reach it.
std::vector<boost::filesystem::path> find_files(const std::vector<boost::filesystem::path>& dirs,
                                                const std::string& name);

boost::filesystem::path get_temp_dir();

tag_winle_code get_errno_info(int err);

}  // namespace common
