// Collects the log lines the global logger emits while it lives.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "common/logger.hpp"

namespace test_support {

// Collects every log line emitted while it lives, at the given threshold
// (the full debug level by default).
class log_capture_t {
 public:
  explicit log_capture_t(int threshold = common::level::debug) : threshold_(g_logger.threshold) {
    g_logger.threshold = threshold;
    connection_ = g_logger.signal.connect(
        [this](common::level::log_level_t level, const std::string& text) { lines.emplace_back(level, text); });
  }
  ~log_capture_t() {
    connection_.disconnect();
    g_logger.threshold = threshold_;
  }
  // The number of lines of this level and text.
  int count(int level, const std::string& text) const {
    int n = 0;
    for (const auto& l : lines) n += l.first == level && l.second == text;
    return n;
  }
  // The number of lines that begin with this text.
  int count_prefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.second.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  // Whether any line holds the text.
  bool contains(const std::string& part) const {
    for (const auto& l : lines)
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }

  std::vector<std::pair<int, std::string>> lines;

 private:
  int threshold_;
  boost::signals2::connection connection_;
};

}  // namespace test_support
