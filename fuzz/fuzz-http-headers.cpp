// The HTTP zone's status line and reply header handling: the input is a
// reply header block, handed over line by line as libcurl does, with the
// line ends kept. Replies may follow each other (100 Continue, a proxy's
// 407 before the server's reply); the last one's headers are what stays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "engine/transfers/http-zone.hpp"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool trimmed(const std::string& text) {
  return !text.empty() && !is_space(text.front()) && !is_space(text.back());
}

// The status number as libcurl reads it from "HTTP/x.y NNN text".
long status_of(const std::string& line) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return 0;
  long status = 0;
  for (size_t i = space + 1; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
    status = status * 10 + (line[i] - '0');
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static http_base_t zone("fuzz.invalid");
  zone.reply_headers.clear();
  zone.status_line.clear();

  const char* text = reinterpret_cast<const char*>(data);
  size_t lines = 0;
  for (size_t start = 0; start < size;) {
    size_t end = start;
    while (end < size && text[end] != '\n') ++end;
    if (end < size) ++end;
    read_reply_header(zone, text + start, end - start);
    ++lines;
    start = end;
  }

  if (!zone.status_line.empty()) {
    if (!boost::starts_with(zone.status_line, "HTTP/") || !trimmed(zone.status_line)) std::abort();
    const long status = status_of(zone.status_line);
    if (std::string(http_code_message(status)).rfind(std::to_string(status) + "-", 0) != 0) std::abort();
    try {
      if_zone_t::throw_if_bad_http_code(status);
      if (status < 200 || status > 206) std::abort();
    } catch (const http_error&) {
    }
  }
  if (zone.reply_headers.size() > lines) std::abort();
  for (const auto& header : zone.reply_headers) {
    const std::string& name = header.first;
    if (!trimmed(name) || !trimmed(header.second) || name.find(':') != std::string::npos) std::abort();
    // Names are found whatever their case.
    const auto upper = zone.reply_headers.find(boost::to_upper_copy(name));
    const auto lower = zone.reply_headers.find(boost::to_lower_copy(name));
    if (upper == zone.reply_headers.end() || lower == zone.reply_headers.end() || upper->second != header.second ||
        lower->second != header.second)
      std::abort();
  }
  return 0;
}
