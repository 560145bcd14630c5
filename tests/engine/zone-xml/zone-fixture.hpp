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
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/loader-entry.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"
#include "engine/errors.hpp"

class zone_test_t : public ::testing::Test {
 protected:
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

  test_support::temp_dir_t tmp_;
  const boost::filesystem::path dir = tmp_.path();
};

// The signature value of a signed text.
inline std::string sign_value(const std::string& signed_xml) {
  return signed_xml.substr(signed_xml.find("<sign value=\"") + 13, 128);
}

using test_support::error_text;
using test_support::log_capture_t;
using test_support::result_code;
