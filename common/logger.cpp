#include "common/logger.hpp"

#include <cctype>
#include <iostream>

#include <boost/algorithm/string/predicate.hpp>

#include "common/utilities.hpp"

common::logger_t g_logger;

namespace common {

thread_local bool detail::quiet_thread = false;
thread_local std::vector<kept_line_t>* detail::kept_lines = nullptr;

void emit_kept_lines(const std::vector<kept_line_t>& lines) {
  for (const kept_line_t& line : lines) log_line_t(g_logger, line.level) << line.text;
}

log_line_t::~log_line_t() {
  if (kept_ != nullptr) {
    try {
      kept_->push_back({level_, text_ ? text_->str() : std::string()});
    } catch (...) {
      // As an emitted line: lost.
    }
    return;
  }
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

// The part of an address up to its last "@", which a log reader takes for
// the user information, as "***". A password may hold "/", "?" or "#", so
// the authority is not cut at them: a path with an "@" is masked too.
std::string masked_authority(const std::string& part) {
  const size_t at = part.rfind('@');
  return at == std::string::npos ? part : "***" + part.substr(at);
}

// Whether the "://" at `scheme_end` starts a local path ("file:///dir"),
// which holds no user information.
bool starts_file_path(const std::string& text, size_t scheme_end) {
  if (scheme_end < 4 || text.compare(scheme_end + 3, 1, "/") != 0) return false;
  if (!boost::iequals(text.substr(scheme_end - 4, 4), "file")) return false;
  if (scheme_end == 4) return true;
  const unsigned char before = static_cast<unsigned char>(text[scheme_end - 5]);
  return !std::isalnum(before) && before != '+' && before != '-' && before != '.';
}

}  // namespace

std::string address_for_log(const std::string& text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return text.compare(0, 1, "/") == 0 ? text : masked_authority(text);
  // Each address runs to the next "://": whatever lies between is as much
  // its user information as a reader could take it for.
  std::string out = text.substr(0, scheme_end);
  while (scheme_end != std::string::npos) {
    const size_t start = scheme_end + 3;
    const size_t next = text.find("://", start);
    const std::string part = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
    out += "://";
    out += starts_file_path(text, scheme_end) ? part : masked_authority(part);
    scheme_end = next;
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

void check_console() {
  static bool reported = false;
  if (std::cout || reported) return;
  reported = true;
  VTLOG(warning) << "[  Main  ] " << "Error write to standard output.";
}

}  // namespace common
