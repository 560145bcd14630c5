// The global logger, its log lines and the log-file sink.
//
//   common::log_line_t(g_logger, common::level::info) << "[  Main  ] " << "text " << n;
//
// A line formats its values only when the logger's threshold admits its level
// and emits the finished text through the logger's signal when it ends.
#pragma once

#include <charconv>
#include <fstream>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>

namespace common {

namespace level {
enum log_level_t {
  none = 0,         // continues the previous line; as a threshold silences all
  always = 1,       // header and separator lines
  error = 2,
  warning = 3,
  info = 4,
  debug_short = 5,
  debug = 6,
};
}  // namespace level

class logger_t {
 public:
  typedef boost::signals2::signal<void(level::log_level_t, const std::string&)> signal_t;

  signal_t signal;
  int threshold = level::info;
  int last_level = level::info;

  // Whether a line of this level would be emitted now.
  bool admits(int lvl) const { return lvl == level::none ? threshold >= last_level : threshold >= lvl; }
};

// A line that a kept_lines_t held back: its level and its text.
struct kept_line_t {
  int level;
  std::string text;
};

namespace detail {
extern thread_local bool quiet_thread;
extern thread_local std::vector<kept_line_t>* kept_lines;
}  // namespace detail

// While it lives, the log lines of its thread are dropped whole: no sink
// sees them and the last level stays as it was. For work that a helper
// thread does ahead of the thread whose lines tell the story.
class quiet_thread_t {
 public:
  quiet_thread_t() : was_(detail::quiet_thread) { detail::quiet_thread = true; }
  ~quiet_thread_t() { detail::quiet_thread = was_; }
  quiet_thread_t(const quiet_thread_t&) = delete;
  quiet_thread_t& operator=(const quiet_thread_t&) = delete;

 private:
  bool was_;
};

// While it lives, the log lines of its thread are held back in `lines`
// instead of emitted, whatever their level, and the last level stays as it
// was: for work that a helper thread does for another thread, which emits
// them (emit_kept_lines) where it would have logged them itself; the
// threshold then admits them as it would have.
class kept_lines_t {
 public:
  explicit kept_lines_t(std::vector<kept_line_t>& lines) : was_(detail::kept_lines) { detail::kept_lines = &lines; }
  ~kept_lines_t() { detail::kept_lines = was_; }
  kept_lines_t(const kept_lines_t&) = delete;
  kept_lines_t& operator=(const kept_lines_t&) = delete;

 private:
  std::vector<kept_line_t>* was_;
};

// Emits the lines on this thread as they were logged.
void emit_kept_lines(const std::vector<kept_line_t>& lines);

class log_line_t {
 public:
  log_line_t(logger_t& logger, int lvl)
      : logger_(&logger), level_(lvl), quiet_(detail::quiet_thread), kept_(detail::kept_lines) {}
  log_line_t(const log_line_t&) = delete;
  log_line_t& operator=(const log_line_t&) = delete;
  ~log_line_t();

  log_line_t& operator<<(const char* s);
  log_line_t& operator<<(const std::string& s);
  log_line_t& operator<<(const boost::filesystem::path& p);
  log_line_t& operator<<(char c);

  // Every integer type in decimal.
  template <class T, class = std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, char>::value &&
                                              !std::is_same<T, bool>::value>>
  log_line_t& operator<<(T v) {
    if (formats()) {
      char digits[48];
      const auto end = std::to_chars(digits, digits + sizeof digits, +v).ptr;
      put(digits, static_cast<size_t>(end - digits));
    }
    return *this;
  }
  log_line_t& operator<<(bool v) {
    if (formats()) put(v ? "1" : "0", 1);
    return *this;
  }

  // As on a stream: the next value is padded on the left with spaces to
  // this width, the ones after it are not.
  log_line_t& operator<<(decltype(std::setw(0)) w) {
    if (formats()) {
      // The manipulator tells its width only to a stream.
      static thread_local std::ostringstream probe;
      probe << w;
      width_ = probe.width(0);
    }
    return *this;
  }

 private:
  // Continuations are always formatted and tested when the line ends.
  bool formats() const {
    return kept_ != nullptr || (!quiet_ && (level_ == level::none || logger_->threshold >= level_));
  }

  // The text grows by each value formatted: a line below the threshold
  // costs nothing, and no line costs a stream. Without memory the rest of
  // the line is lost, as a stream loses it: a log statement never throws.
  void put(const char* s, size_t n) noexcept {
    try {
      if (width_ > static_cast<std::streamsize>(n)) text_.append(static_cast<size_t>(width_) - n, ' ');
      width_ = 0;
      text_.append(s, n);
    } catch (...) {
    }
  }

  logger_t* logger_;
  std::string text_;
  std::streamsize width_ = 0;
  int level_;
  bool quiet_;
  std::vector<kept_line_t>* kept_;
};

// Log-file sink: writes each emitted line as one record and flushes.
class ostream_device_t {
 public:
  explicit ostream_device_t(std::ostream* os) : os_(os) {}
  void operator()(level::log_level_t lvl, const std::string& text) const;

 private:
  std::ostream* os_;
};

// The text with the user information of its addresses replaced by "***":
// from after the first "scheme://" to the last "@" of the text, since a
// password may hold anything, "/", "?", "#", "@", "://" and white space too
// ("http://u:p/q@h/x" gives "http://***@h/x", "http://u:p://q@h" gives
// "http://***@h"). So an "@" in a path is masked as well, and with several
// addresses in one text all between the first one's user information and
// the last "@" goes: no later address can be told from a password. A text
// without a scheme ("u:p@proxy:3128"), or whose first "://" follows no
// scheme ("u:p://q@proxy"), is one address from its start; a local path
// ("/dir", "file:///dir") keeps its "@". Every address goes through this
// before it is logged or shown.
std::string address_for_log(const std::string& text);

// Where the parts of one address "scheme://user:password@host:port/path"
// begin, read as address_for_log reads them: the authority after
// "scheme://" (0 without a scheme), the host after the last "@" (the
// authority when there is none) and the path at the first "/", "?" or "#"
// after the host (the size when there is none). A local path
// ("file:///dir") has an empty host.
struct address_parts_t {
  size_t authority = 0;
  size_t host = 0;
  size_t path = 0;
};
address_parts_t address_parts(const std::string& address);

// The short tag of a level in the log file ("ERR", "WRN", "INF", "DBG").
const char* level_tag(int lvl);

// After a write to standard output: a failed write (a reader that quit, a
// full disk) is logged once; later writes are dropped by the failed stream.
void check_console();

}  // namespace common

extern common::logger_t g_logger;

#define VTLOG(lvl) ::common::log_line_t(::g_logger, ::common::level::lvl)
