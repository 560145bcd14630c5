// What a process starts before it needs it: the program loads neither the
// transfer library nor libxml2, and a host starts each of them at its first
// use, once, in the thread that makes that call.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run-program.hpp"
#include "support/temp-dir.hpp"

namespace {

// The shared objects the dynamic loader maps for the program, without
// running it.
std::string loaded_objects(const std::string& program) {
  const auto r = test_support::run_program(program, {"--help"}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  EXPECT_EQ(0, r.exit_code) << r.err;
  return r.out;
}

TEST(StartUp, TheProgramLoadsNoTransferNorXmlLibrary) {
  const std::string objects = loaded_objects(VTUPD_BINARY_DIR "/vtupdater");
  // The listing itself, not the program's usage text.
  ASSERT_NE(std::string::npos, objects.find("libc.so")) << objects;
  for (const char* library : {"libcurl", "libxml2", "libssl", "libcrypto", "libicu", "libgnutls"}) {
    EXPECT_EQ(std::string::npos, objects.find(library)) << library << " is loaded:\n" << objects;
  }
}

TEST(StartUp, AHostStartsEachLibraryAtItsFirstUseOnceInTheCallingThread) {
  test_support::temp_dir_t zone;
  const auto r = test_support::run_program(VTUPD_BINARY_DIR "/tests/vtupd-start-up-probe", {zone.str()});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  std::map<std::string, std::string> seen;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"curl_before_main", "0"},
      {"xml_before_main", "0"},
      {"curl_calls_after_settings", "0"},
      {"xml_calls_after_settings", "0"},
      {"http_zone_added", "0"},
      {"curl_calls_after_first_zone", "1"},
      {"curl_started_by_zone_maker", "1"},
      {"curl_calls_after_second_zone", "1"},
      {"sync_failed", "1"},
      {"xml_started_by_sync", "1"},
      {"xml_started_by_runner", "1"},
      {"curl_calls_at_end", "1"},
  };
  for (const auto& row : expected) {
    ASSERT_TRUE(seen.count(row.first)) << row.first << " not reported:\n" << r.out;
    EXPECT_EQ(row.second, seen[row.first]) << row.first;
  }
}

}  // namespace
