#include "program/out-file.hpp"

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/logger.hpp"
#include "support/log-capture.hpp"
#include "support/temp-dir.hpp"

namespace {

typedef std::vector<std::pair<int, std::string>> lines_t;

lines_t as_lines(const std::vector<test_support::log_record_t>& records) {
  lines_t out;
  for (const auto& r : records) out.emplace_back(r.level, r.text);
  return out;
}

// The out file and the global logger it warns through.
class OutFile : public ::testing::Test {
 protected:
  void TearDown() override {
    g_out_file.close();
    g_out_file.clear();
  }
  test_support::temp_dir_t dir_;
  test_support::log_capture_t log_;
};

TEST_F(OutFile, ErrorRecordsCarryCodeAndText) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {2, "Error servers synchronization!"},
      {3, "Error load configuration!"},
      {4, "Error execution script!"},
      {5, "Error get local info!"},
      {6, "Error get info about current revision!"},
      {7, "Error getting zone list!"},
      {8, "Error repository is bad!"},
      {0, "Unknown"},
      {9, "Unknown"},
  };
  const auto path = dir_ / "out.txt";
  test_support::write_file(path, "old contents\n");
  open_out_file(path.string());
  std::string expected;
  for (const auto& c : cases) {
    write_out_error(c.code);
    expected += "Error=" + std::to_string(c.code) + ";Description=" + c.text + "\n";
    // Flushed after each record.
    EXPECT_EQ(expected, test_support::read_file(path)) << c.code;
  }
  EXPECT_TRUE(log_.records.empty());
}

TEST_F(OutFile, WithoutPathNothingIsWrittenOrLogged) {
  open_out_file("");
  EXPECT_FALSE(g_out_file.is_open());
  write_out_error(7);
  EXPECT_TRUE(log_.records.empty());
}

TEST_F(OutFile, UnopenablePathIsOnlyAWarning) {
  const std::string path = (dir_ / "missing" / "out.txt").string();
  open_out_file(path);
  ASSERT_EQ(1u, log_.records.size());
  EXPECT_EQ(common::level::warning, log_.records[0].level);
  EXPECT_EQ("[WriteOut] Error: Can't open out file progress: " + path, log_.records[0].text);
  EXPECT_NO_THROW(write_out_error(7));
  EXPECT_FALSE(boost::filesystem::exists(path));
}

// A record the out file did not take is logged, and the next one is tried
// again; the buffered rest is checked when the file is closed. (A device is
// never taken as a named out file: the full disk is given as a descriptor.)
TEST_F(OutFile, WriteFailuresAreLogged) {
  g_out_file.adopt(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(g_out_file.is_open());
  write_out_error(7);
  write_out_error(7);
  const lines_t twice = {{common::level::warning, "[WriteOut] Error write error out."},
                         {common::level::warning, "[WriteOut] Error write error out."}};
  EXPECT_EQ(twice, as_lines(log_.records));
  log_.clear();
  g_out_file << "unflushed record\n";
  close_out_file();
  EXPECT_FALSE(g_out_file.is_open());
  EXPECT_EQ(lines_t({{common::level::error, "[WriteOut] Error close out file."}}), as_lines(log_.records));
}

}  // namespace
