// A temporary folder per test and signed documents written into it.
#pragma once

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tools/zone-builder/zone-builder.hpp"
#include "common/logger.hpp"
#include "support/loader-entry.hpp"
#include "upd-loader.hpp"

class zone_test_t : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vtupd-zone-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
  }
  void TearDown() override { boost::filesystem::remove_all(dir); }

  // The XML text written to dir/name and signed with the development key.
  boost::filesystem::path signed_file(const std::string& name, const std::string& xml) {
    const auto path = dir / name;
    zone_builder::write_signed(path, xml);
    return path;
  }
  boost::filesystem::path plain_file(const std::string& name, const std::string& xml) {
    const auto path = dir / name;
    std::ofstream(path.string()) << xml;
    return path;
  }

  boost::filesystem::path dir;
};

// Collects every log line emitted while it lives, at the full debug level.
class log_capture_t {
 public:
  log_capture_t() : threshold_(g_logger.threshold) {
    g_logger.threshold = common::level::debug;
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

  std::vector<std::pair<int, std::string>> lines;

 private:
  int threshold_;
  boost::signals2::connection connection_;
};

// The signature value of a signed text.
inline std::string sign_value(const std::string& signed_xml) {
  return signed_xml.substr(signed_xml.find("<sign value=\"") + 13, 128);
}

using test_support::result_code;

// The tag_error_desc_c text of what the body raises; "" when it raises none.
template <class F>
std::string error_text(F&& body) {
  try {
    body();
  } catch (const boost::exception& e) {
    if (auto t = boost::get_error_info<common::tag_error_desc_c>(e)) return *t;
    return "(no description)";
  }
  return "";
}
