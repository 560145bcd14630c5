#include "common/file-hash.hpp"

#include <cstdio>
#include <random>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/exceptions.hpp"
#include "common/utilities.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

class FileHash : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    test_support::write_file(path, content);
    return path;
  }
  test_support::temp_dir_t tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(FileHash, EmptyFileDirectoryAndMissingPathGiveNothing) {
  const std::string empty = write("empty", "");
  for (const bool fast : {true, false}) {
    EXPECT_EQ(common::get_file_hash(empty, fast), "");
    EXPECT_EQ(common::get_file_hash(dir_.string(), fast), "");
    EXPECT_EQ(common::get_file_hash((dir_ / "missing").string(), fast), "");
    EXPECT_EQ(common::get_file_hash((dir_ / "missing" / "below").string().c_str(), fast), "");
  }
}

TEST_F(FileHash, OneByteFile) {
  const std::string path = write("one", "a");
  for (const bool fast : {true, false}) {
    EXPECT_EQ(common::get_file_hash(path, fast), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  }
}

TEST_F(FileHash, FastAndSlowAgree) {
  std::mt19937 random(11);
  for (const size_t size : {size_t(1), size_t(63), size_t(64), size_t(65537), size_t(65536 * 3 + 17)}) {
    std::string content(size, '\0');
    for (char& c : content) c = char(random());
    const std::string path = write("f" + std::to_string(size), content);
    char text[SHA256_DIGEST_STRING_LENGTH];
    sha256_data(content.data(), content.size(), text);
    EXPECT_EQ(common::get_file_hash_fast(path), text) << size;
    EXPECT_EQ(common::get_file_hash_slow(path), text) << size;
    EXPECT_EQ(common::get_file_hash(path, true), text) << size;
    EXPECT_EQ(common::get_file_hash(path, false), text) << size;
  }
}

TEST_F(FileHash, ReadErrorIsReportedNotHashed) {
  // A directory opens for reading but every read fails: the hash of the
  // bytes read so far (none) must not pass for the file's hash.
  try {
    common::get_file_hash_slow(dir_.string());
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    const std::string* path = common::get_tag<common::tag_path>(e);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(*path, dir_.string());
    EXPECT_NE(common::error_description(e).find("Read file error"), std::string::npos);
  }
}

TEST_F(FileHash, OpenErrorsCarryThePath) {
  const std::string missing = (dir_ / "missing").string();
  try {
    common::get_file_hash_slow(missing);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(common::error_description(e), "Open file error");
    ASSERT_NE(common::get_tag<common::tag_path>(e), nullptr);
    EXPECT_EQ(*common::get_tag<common::tag_path>(e), missing);
  }
  // The mapping library's own failure passes as a boost exception.
  EXPECT_THROW(common::get_file_hash_fast(missing), boost::exception);
}

}  // namespace
