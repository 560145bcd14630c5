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
#include "support/log-capture.hpp"
#include "upd-loader.hpp"

using test_support::log_capture_t;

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
