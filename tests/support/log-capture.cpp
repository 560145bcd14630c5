/*
 * Connects a slot to the global logger for the object's lifetime and stores what it receives in
 * records, which the queries then scan in order. The threshold is shared by the whole process, so
 * captures that overlap must end in reverse order to restore it.
 */
#include "support/log-capture.hpp"

#include "common/logger.hpp"

namespace test_support {

log_capture_t::log_capture_t() : old_threshold_(g_logger.threshold) {
  g_logger.threshold = common::level::debug;
  connection_ = g_logger.signal.connect(
      [this](common::level::log_level_t level, const std::string& text) { records.push_back({level, text}); });
}

log_capture_t::~log_capture_t() {
  // Disconnected before the members go, because the slot writes to records through this.
  connection_.disconnect();
  g_logger.threshold = old_threshold_;
}

bool log_capture_t::has(int level, const std::string& text) const { return count(level, text) > 0; }

bool log_capture_t::contains(const std::string& part) const {
  for (const auto& r : records) {
    if (r.text.find(part) != std::string::npos) return true;
  }
  return false;
}

int log_capture_t::count(int level, const std::string& text) const {
  int n = 0;
  for (const auto& r : records) n += r.level == level && r.text == text;
  return n;
}

int log_capture_t::count_prefix(const std::string& prefix) const {
  int n = 0;
  // A text shorter than the prefix compares unequal and is not counted; an empty prefix counts
  // every line.
  for (const auto& r : records) n += r.text.compare(0, prefix.size(), prefix) == 0;
  return n;
}

std::string log_capture_t::all() const {
  std::string s;
  for (const auto& r : records) s += std::to_string(r.level) + " " + r.text + "\n";
  return s;
}

std::vector<std::string> log_capture_t::texts() const {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.text);
  return out;
}

}  // namespace test_support
