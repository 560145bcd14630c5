#include "program/log-setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>

#include "program/cmd-line.hpp"
#include "common/logger.hpp"
#include "common/own-files.hpp"
#include "common/temp-names.hpp"
#include "common/utilities.hpp"

namespace fs = boost::filesystem;

log_file_t g_log_file;
std::string g_log_setup_failure;

namespace {

const uint64_t k_mib = 1048576;
const uint64_t k_no_limit = std::numeric_limits<uint64_t>::max();
const char k_header_start[] = "Updater version:";
const size_t k_header_start_length = sizeof k_header_start - 1;

typedef std::unique_ptr<FILE, int (*)(FILE*)> file_ptr_t;

// Position of the line break before the header line where the kept part of
// the log begins, or -1 when no header qualifies.
long long find_cut(FILE* in, int level) {
  const unsigned long long min_headers = level > 4 ? 50 : 10;
  const unsigned long long min_line = level > 4 ? 50000 : 10000;
  unsigned long long line = 0, headers = 0;
  long long offset = 0, line_start = 0;
  bool at_line_start = true;
  std::string start;  // the first characters of the current line
  std::vector<char> buffer(k_mib);
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i, ++offset) {
      const char c = buffer[i];
      if (at_line_start) {
        at_line_start = false;
        ++line;
        line_start = offset;
        start.clear();
      }
      if (c == '\n') {
        at_line_start = true;
        continue;
      }
      if (start.size() < k_header_start_length) {
        start += c;
        if (start.size() == k_header_start_length && start == k_header_start) {
          ++headers;
          if (headers >= min_headers && line >= min_line) return line_start - 1;
        }
      }
    }
  }
  if (std::ferror(in)) throw std::runtime_error("cannot read the log");
  return -1;
}

// Copies `in` from `from` to its end into `out`. False on any failure.
bool copy_rest(FILE* in, long long from, FILE* out) {
  if (from < 0) return true;
  if (std::fseek(in, from, SEEK_SET) != 0) return false;
  std::vector<char> buffer(k_mib);
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n == 0) break;
    if (std::fwrite(buffer.data(), 1, n, out) != n) return false;
  }
  return !std::ferror(in);
}

// One pass: the log renamed aside, its kept part copied back. When anything
// of the pass fails the old log is put back, so trimming never loses it.
// False when the trimming has to stop.
bool trim_pass(const fs::path& log, int level) {
  const fs::path aside = common::name_beside(log, ".tmp");
  fs::rename(log, aside);
  bool done = false;
  try {
    file_ptr_t in(std::fopen(aside.c_str(), "rb"), &std::fclose);
    // The name was just freed: whatever appears there meanwhile is not ours
    // to write through.
    const int fd = in ? ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666) : -1;
    FILE* out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && !out) ::close(fd);
    if (out) {
      bool ok = false;
      try {
        ok = copy_rest(in.get(), find_cut(in.get(), level), out);
      } catch (...) {
      }
      ok = std::fclose(out) == 0 && ok;
      done = ok;
    }
  } catch (...) {
  }
  boost::system::error_code ec;
  if (done) {
    fs::remove(aside, ec);
    return true;
  }
  // Should even this fail, the aside copy is all that is left of the log: keep it.
  fs::rename(aside, log, ec);
  return false;
}

boost::signals2::connection g_log_connection;

// Why the log path must not be used: whatever was planted there is refused,
// neither followed, trimmed nor removed.
std::string refusal_of(const fs::path& log) {
  struct stat st;
  if (::lstat(log.c_str(), &st) != 0) return "";
  return common::named_file_refusal("the log file " + log.string(), st);
}

}  // namespace

std::string log_file_t::open_log(const fs::path& path) {
  close();
  const common::named_file_t file =
      common::open_named_file("the log file", path.string(), O_WRONLY | O_APPEND | O_CREAT);
  if (file.fd >= 0) adopt(file.fd);
  return file.failure;
}

uint64_t log_size_limit(int level) {
  switch (level) {
    case 2: return 1 * k_mib;
    case 4: return 10 * k_mib;
    case 5:
    case 6: return 50 * k_mib;
    default: return k_no_limit;
  }
}

void trim_log_file(const fs::path& log, uint64_t limit, int level) {
  for (;;) {
    const uint64_t size = fs::file_size(log);
    if (size <= limit) break;
    if (size - limit >= 5 * k_mib) break;
    if (!trim_pass(log, level)) return;
  }
  if (fs::file_size(log) > limit) fs::remove(log);
}

void init_loggers() {
  g_log_setup_failure.clear();
  if (g_cmd_params.log_dir().empty() || !g_cmd_params.dirs_ready()) {
    g_cmd_params.set_default_dirs();
    g_cmd_params.apply_verbosity();
  }
  const fs::path& dir = g_cmd_params.log_dir();
  if (!fs::exists(dir)) fs::create_directories(dir);
  const std::string name = g_cmd_params.log_file().empty() ? "vtupdater.log" : g_cmd_params.log_file();
  const fs::path log = dir / name;

  g_log_file.close();
  g_log_setup_failure = refusal_of(log);
  if (g_log_setup_failure.empty()) {
    try {
      trim_log_file(log, log_size_limit(g_cmd_params.level()), g_cmd_params.level());
    } catch (...) {
      // A missing log or a refused rename leaves the log as it is.
    }
    g_log_setup_failure = g_log_file.open_log(log);
  }

  g_log_connection.disconnect();
  g_log_connection = g_logger.signal.connect(common::ostream_device_t(&g_log_file));
  g_logger.threshold = g_cmd_params.level();

  VTLOG(always) << "Updater version: " << common::get_updater_version() << ", " << common::get_program_arch()
                << ", Time : " << common::get_time_string("%d %B %Y  %X") << "\n"
                << "Command line   : " << g_cmd_params.command_line();
  VTLOG(always) << std::string(77, '=');
  VTLOG(info) << "[  Main  ] " << "Logfile: " << log;
}
