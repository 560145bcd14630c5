#include "common/logger.hpp"

#include <iostream>

#include "common/utilities.hpp"

common::logger_t g_logger;
std::fstream g_out_file;
int g_exit_code = 0;
std::string g_exit_info;

namespace common {

thread_local bool detail::quiet_thread = false;

log_line_t::~log_line_t() {
  if (quiet_) return;
  try {
    if (logger_->admits(level_)) {
      const std::string text = text_ ? text_->str() : std::string();
      logger_->signal(static_cast<level::log_level_t>(level_), text);
    }
  } catch (...) {
    // A log statement never throws; the line is lost.
  }
  if (level_ != level::none) logger_->last_level = level_;
}

log_line_t& log_line_t::operator<<(const char* s) {
  if (formats()) out() << (s ? s : "(null)");
  return *this;
}

log_line_t& log_line_t::operator<<(const std::string& s) {
  if (formats()) out() << s;
  return *this;
}

log_line_t& log_line_t::operator<<(char c) {
  if (formats()) out() << c;
  return *this;
}

log_line_t& log_line_t::operator<<(const boost::filesystem::path& p) {
  if (formats()) {
    std::string quoted = "\"";
    for (char c : p.string()) {
      if (c == '"' || c == '&') quoted += '&';
      quoted += c;
    }
    quoted += '"';
    out() << quoted;
  }
  return *this;
}

namespace {

// Masks the user information of the authority that starts at `start`. The
// authority ends only at the path, query or fragment: a blank or a quote in
// the user information must not end it early and leave the rest in clear.
void mask_authority(std::string& text, size_t start) {
  const size_t end = text.find_first_of("/?#", start);
  const size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start) text.replace(start, at - start, "***");
}

}  // namespace

std::string address_for_log(const std::string& text) {
  std::string out = text;
  size_t scheme_end = out.find("://");
  if (scheme_end == std::string::npos) {
    mask_authority(out, 0);
    return out;
  }
  for (; scheme_end != std::string::npos; scheme_end = out.find("://", scheme_end + 3)) {
    mask_authority(out, scheme_end + 3);
  }
  return out;
}

const char* level_tag(int lvl) {
  switch (lvl) {
    case level::error: return "ERR";
    case level::warning: return "WRN";
    case level::info: return "INF";
    case level::debug_short:
    case level::debug: return "DBG";
    default: return "";
  }
}

void ostream_device_t::operator()(level::log_level_t lvl, const std::string& text) const {
  if (!os_) return;
  std::ostream& os = *os_;
  if (lvl == level::none) {
    os << text;
  } else if (lvl == level::always) {
    os << '\n' << text;
  } else {
    os << '\n' << get_time_string("%Y%m%d %X") << " [" << level_tag(lvl) << "] " << text;
  }
  os.flush();
}

const char* out_error_text(int code) {
  switch (code) {
    case 2: return "Error servers synchronization!";
    case 3: return "Error load configuration!";
    case 4: return "Error execution script!";
    case 5: return "Error get local info!";
    case 6: return "Error get info about current revision!";
    case 7: return "Error getting zone list!";
    case 8: return "Error repository is bad!";
    default: return "Unknown";
  }
}

void open_out_file(const std::string& path) {
  if (path.empty()) return;
  try {
    if (g_out_file.is_open()) g_out_file.close();
    g_out_file.clear();
    g_out_file.open(path, std::ios::out | std::ios::trunc);
  } catch (...) {
  }
  if (!g_out_file.is_open()) {
    VTLOG(warning) << "[WriteOut] " << "Error: Can't open out file progress: " << path;
  }
}

void write_out_error(int code) {
  try {
    if (!g_out_file.is_open()) return;
    g_out_file << "Error=" << code << ";" << "Description=" << out_error_text(code) << "\n";
    g_out_file.flush();
    check_out_file(level::warning, "Error write error out.");
  } catch (...) {
    VTLOG(warning) << "[WriteOut] " << "Error write error out.";
  }
}

void check_out_file(int lvl, const char* failure) {
  if (g_out_file) return;
  g_out_file.clear();
  log_line_t(g_logger, lvl) << "[WriteOut] " << failure;
}

void close_out_file() {
  if (!g_out_file.is_open()) return;
  g_out_file.close();
  if (!g_out_file) {
    g_out_file.clear();
    VTLOG(error) << "[WriteOut] " << "Error close out file.";
  }
}

void check_console() {
  static bool reported = false;
  if (std::cout || reported) return;
  reported = true;
  VTLOG(warning) << "[  Main  ] " << "Error write to standard output.";
}

}  // namespace common
