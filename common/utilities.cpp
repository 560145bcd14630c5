/*
 * Answers small questions about the program, the system, paths and files through platform, the C
 * library and boost::filesystem. The functions keep no state between calls; a directory walk
 * carries its own record, walked_dirs_t, which rests on get_file_id. Failures surface in two ways:
 * the status helpers return false or 0, while replace_with_copy and find_files let filesystem
 * exceptions through.
 */
#include "common/utilities.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "common/file-io.hpp"
#include "common/platform.hpp"

namespace fs = boost::filesystem;

namespace common {

// Gives "12.1.0.11250".
std::string get_updater_version() {
  return (boost::format("%1%.%2%.%3%.%4%") % 12 % 1 % 0 % "11250").str();
}

std::string get_program_arch() { return platform::get_build_arch(); }
std::string get_system_arch() { return platform::get_arch(); }

std::string get_os_name() {
  if (!platform::is_windows()) return "unix";
  static const struct {
    bool (*test)();
    const char* name;
  } table[] = {
      {platform::is_win2k, "win/nt/2k"},       {platform::is_winxp, "win/nt/xp"},
      {platform::is_win2k3, "win/nt/2k3"},     {platform::is_win2k8, "win/nt/2k8"},
      {platform::is_win2k12, "win/nt/2k12"},   {platform::is_win2k12r2, "win/nt/2k12r2"},
      {platform::is_vista, "win/nt/vista"},    {platform::is_win7, "win/nt/seven"},
      {platform::is_win8, "win/nt/eight"},     {platform::is_win81, "win/nt/eight.one"},
  };
  // The first row whose test holds decides, so the order of the table matters if two tests hold at
  // once. A Windows that matches no row gets the plain "win/nt".
  for (const auto& row : table) {
    if (row.test()) return row.name;
  }
  return "win/nt";
}

std::string get_os_version() { return "Unknown"; }

std::string get_time_string(const char* format) {
  char buffer[128];
  const std::time_t now = std::time(nullptr);
  std::tm local;
  if (!localtime_r(&now, &local)) return std::string();
  // strftime returns 0 when the result does not fit and leaves the buffer unspecified, so the text
  // is built from exactly n bytes.
  const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

void bytes_to_hex(const unsigned char* data, size_t length, std::string& out) {
  static const char digits[] = "0123456789ABCDEF";
  out.reserve(out.size() + 2 * length);
  // High half first: 0xAF splits into 10 and 15 and gives "AF".
  for (size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
}

void bytes_to_hex(const std::vector<unsigned char>& data, std::string& out) {
  if (!data.empty()) bytes_to_hex(data.data(), data.size(), out);
}

// The zero padding keeps each word at eight digits (0x1F gives "0000001F"), so the result is 64
// digits long, the form detail::parse_word_text reads back. The ninth byte of the buffer holds the
// terminator and is not appended.
void array2stream(const uint32_t words[8], std::string& out) {
  char buffer[9];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(words[i]));
    out.append(buffer, 8);
  }
}

std::string path_to_string(const char* path) { return path ? std::string(path) : std::string(); }

std::string path_to_string(const fs::path& path) { return path.string(); }

namespace {

// Works on the unsigned value, so bytes from 0x80 up pass unchanged and compare as larger than
// ASCII.
unsigned char ascii_lower(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

}  // namespace

bool ascii_iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The first differing byte decides after lowering; when one text is the start of the other, the
// shorter comes first ("ab" before "ABC"). Two texts of which neither is less are those
// ascii_iequals calls equal, so both can serve one container.
bool ascii_iless(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_lower(a[i]), y = ascii_lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

fs::path absolute_path(const fs::path& path) { return path.is_absolute() ? path : fs::absolute(path); }

std::string get_relative_path(const fs::path& path, const fs::path& base) {
  // A path that spells out base and goes on below it in single separators
  // (as every path made by appending to base does) gives its rest as it
  // stands: the walk by elements below gives the same.
  const std::string& text = path.native();
  const std::string& start = base.native();
  // The size test comes before the index, so text[start.size()] exists and something follows the
  // separator. With base "/a" and path "/a/b" the rest from offset 2 is "/b"; with "/ab" the byte
  // there is no "/", and the walk decides.
  if (!start.empty() && start.back() != '/' && text.size() > start.size() + 1 && text[start.size()] == '/' &&
      text.back() != '/' && text.compare(0, start.size(), start) == 0 &&
      text.find("//", start.size()) == std::string::npos)
    return text.substr(start.size());
  auto p = path.begin();
  auto b = base.begin();
  // Base need not be a full prefix: "/x/y" against "/x/z" shares "/" and "x" and gives "/y". Equal
  // paths give an empty text.
  while (p != path.end() && b != base.end() && *p == *b) {
    ++p;
    ++b;
  }
  std::string result;
  for (; p != path.end(); ++p) {
    result += "/";
    result += p->string();
  }
  return result;
}

void replace_with_copy(const char* dst, const char* src) {
  const fs::path d(dst), s(src);
  // Equal paths return before the source is checked, so a missing file named twice does not throw.
  if (d == s) return;
  // Check the source first: removing the destination of a missing source
  // would lose it for nothing.
  const fs::file_status st = fs::symlink_status(s);
  if (!fs::exists(st)) {
    BOOST_THROW_EXCEPTION(fs::filesystem_error("replace_with_copy: source does not exist", s, d,
                                               boost::system::errc::make_error_code(
                                                   boost::system::errc::no_such_file_or_directory)));
  }
  // Two names of one file: removing the destination would remove the source.
  boost::system::error_code ec;
  // Both tests follow links, so a destination that is a link to the source is also left as it is.
  if (fs::exists(d, ec) && fs::equivalent(d, s, ec)) return;
  // The status is taken without following links, so a dangling link is found and removed too;
  // remove takes the link, not its target. A folder that is not empty makes remove throw.
  if (fs::exists(fs::symlink_status(d))) fs::remove(d);
  // st describes the source itself, so a link is copied as a link, whatever it points to.
  if (fs::is_symlink(st)) {
    fs::copy_symlink(s, d);
  } else if (fs::is_directory(st)) {
    // Creates the folder alone; its entries are not copied here.
    fs::create_directory(d);
  } else {
    common::copy_file(s, d);
  }
}

void replace_with_copy(const std::string& dst, const std::string& src) {
  replace_with_copy(dst.c_str(), src.c_str());
}

// Bytes available to an unprivileged process (f_bavail leaves out the blocks reserved for root). A
// failed call gives 0, which a caller cannot tell from a full disk.
uint64_t get_free_space(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // f_frsize is the unit of the block counts. The cast comes first so that the product is computed
  // in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

uint64_t get_total_space(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
}

// On failure id keeps its former value, so test the result before using it.
bool get_file_id(const fs::path& path, file_id_t& id, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  id = file_id_t{st.st_dev, st.st_ino};
  return true;
}

// False when either identity cannot be read, even for one missing path given twice.
bool is_same_file(const fs::path& a, const fs::path& b) {
  file_id_t ia, ib;
  return get_file_id(a, ia, false) && get_file_id(b, ib, false) && ia == ib;
}

// The insertion into the set is both the test and the mark. An unreadable directory is not
// recorded, so entering it again returns true again and was_entered stays false.
bool walked_dirs_t::enter(const fs::path& dir) {
  file_id_t id;
  if (!get_file_id(dir, id, true)) return true;
  return ids_.insert(id).second;
}

bool walked_dirs_t::was_entered(const fs::path& dir) const {
  file_id_t id;
  return get_file_id(dir, id, true) && ids_.count(id) != 0;
}

namespace {

// Depth-first search that appends to found. Errors in listing a directory are thrown and end the
// whole search.
void find_files_below(const fs::path& dir, const std::string& name, walked_dirs_t& walked,
                      std::vector<fs::path>& found) {
  // Remembered for the whole search, not only along the current path: links
  // that meet again below (a diamond) would otherwise double the work at
  // every level.
  if (!walked.enter(dir)) return;
  for (fs::directory_iterator it(dir), end; it != end; ++it) {
    const fs::path& p = it->path();
    const fs::file_status own = fs::symlink_status(p);
    // Looks at the entry itself, not at a link's target: devices, pipes and sockets are passed
    // over even when their name matches.
    switch (own.type()) {
      case fs::block_file:
      case fs::character_file:
      case fs::fifo_file:
      case fs::socket_file:
        continue;
      default:
        break;
    }
    boost::system::error_code ec;
    // The error code keeps a dangling link from throwing; it is then no directory and is still
    // reported if its own name matches. A directory bearing the name is searched but not reported.
    const fs::file_status target = fs::status(p, ec);
    if (fs::is_directory(target)) {
      find_files_below(p, name, walked, found);
    } else if (p.filename().string() == name) {
      found.push_back(p);
    }
  }
}

}  // namespace

std::vector<fs::path> find_files(const std::vector<fs::path>& dirs, const std::string& name) {
  std::vector<fs::path> found;
  for (const fs::path& dir : dirs) {
    if (!fs::exists(dir)) continue;
    // A new record for each starting folder: when two of them overlap, a file below both is
    // reported for each.
    walked_dirs_t walked;
    find_files_below(dir, name, walked, found);
  }
  return found;
}

fs::path get_temp_dir() { return fs::temp_directory_path(); }

// For example, errno 2 gives "No such file or directory (errno=2)".
tag_winle_code get_errno_info(int err) {
  return tag_winle_code((boost::format("%1% (errno=%2%)") % std::strerror(err) % err).str());
}

}  // namespace common
