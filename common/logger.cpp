#include "common/logger.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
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
      kept_->push_back({level_, std::move(text_)});
    } catch (...) {
      // As an emitted line: lost.
    }
    return;
  }
  if (quiet_) return;
  try {
    if (logger_->admits(level_)) {
      logger_->signal(static_cast<level::log_level_t>(level_), text_);
    }
  } catch (...) {
    // A log statement never throws; the line is lost.
  }
  if (level_ != level::none) logger_->last_level = level_;
}

log_line_t& log_line_t::operator<<(const char* s) {
  if (formats()) {
    if (s == nullptr) s = "(null)";
    put(s, std::strlen(s));
  }
  return *this;
}

log_line_t& log_line_t::operator<<(const std::string& s) {
  if (formats()) put(s.data(), s.size());
  return *this;
}

log_line_t& log_line_t::operator<<(char c) {
  if (formats()) put(&c, 1);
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
    put(quoted.data(), quoted.size());
  }
  return *this;
}

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Where the scheme before the "://" at `scheme_end` begins, or npos when no
// scheme opens it: a "://" after "user:pa" lies in a password.
size_t scheme_start(const std::string& text, size_t scheme_end) {
  size_t start = scheme_end;
  while (start > 0 && is_scheme_char(text[start - 1])) --start;
  if (start == scheme_end || std::isalpha(static_cast<unsigned char>(text[start])) == 0) return std::string::npos;
  if (start > 0 && (text[start - 1] == ':' || text[start - 1] == '@')) return std::string::npos;
  return start;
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

address_parts_t address_parts(const std::string& address) {
  address_parts_t parts;
  const size_t scheme_end = address.find("://");
  if (scheme_end != std::string::npos && scheme_start(address, scheme_end) == 0) {
    parts.authority = scheme_end + 3;
    if (starts_file_path(address, scheme_end)) {
      parts.host = parts.path = parts.authority;
      return parts;
    }
  }
  const size_t at = address.rfind('@');
  parts.host = at == std::string::npos || at < parts.authority ? parts.authority : at + 1;
  parts.path = std::min(address.find_first_of("/?#", parts.host), address.size());
  return parts;
}

std::string address_for_log(const std::string& text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos && text.compare(0, 1, "/") == 0) return text;
  size_t begin = 0;
  // Local paths before the first address that may name a user stay whole.
  while (scheme_end != std::string::npos && starts_file_path(text, scheme_end))
    scheme_end = text.find("://", scheme_end + 3);
  if (scheme_end != std::string::npos) {
    // No scheme before this "://": the text opens with an address without
    // one, whose password holds it.
    begin = scheme_start(text, scheme_end) == std::string::npos ? 0 : scheme_end + 3;
  } else if (text.find("://") != std::string::npos) {
    return text;
  }
  const size_t at = text.rfind('@');
  if (at == std::string::npos || at < begin) return text;
  return text.substr(0, begin) + "***" + text.substr(at);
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
