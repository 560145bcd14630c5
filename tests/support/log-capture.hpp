// Collects every line the global logger emits while it lives, at the full
// debug level; the former threshold comes back at the end.
#pragma once

#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

namespace test_support {

struct log_record_t {
  int level;
  std::string text;
};

class log_capture_t {
 public:
  log_capture_t();
  ~log_capture_t();
  log_capture_t(const log_capture_t&) = delete;
  log_capture_t& operator=(const log_capture_t&) = delete;

  // A line of this level and exactly this text was logged.
  bool has(int level, const std::string& text) const;
  // Some line holds this part.
  bool contains(const std::string& part) const;
  // The number of lines of this level and exactly this text.
  int count(int level, const std::string& text) const;
  // The number of lines that begin with this text.
  int count_prefix(const std::string& prefix) const;
  // Every line as "LEVEL text\n", for failure messages.
  std::string all() const;
  // The texts alone, in order.
  std::vector<std::string> texts() const;
  void clear() { records.clear(); }

  std::vector<log_record_t> records;

 private:
  int old_threshold_;
  boost::signals2::scoped_connection connection_;
};

}  // namespace test_support
