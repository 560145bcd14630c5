#include "common/temp-names.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/exceptions.hpp"
#include "common/lzma.hpp"
#include "support/error-text.hpp"
#include "support/file-mode.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

using test_support::mode_of;

// The shapes that clean-up and the zone-name rules recognise: each "%" is
// one lowercase hexadecimal digit, and nothing else of the name changes.
TEST(TempNames, NamesBesideTheTargetKeepTheirShape) {
  const struct {
    const char* target;
    const char* suffix;
    const char* expected;  // a regular expression of the whole name
  } rows[] = {
      {"repo/repodb.xml", common::save_temp_suffix, R"(repo/repodb\.xml\.[0-9a-f]{8}\.tmp)"},
      {"/a/b/file.lzma", common::lzma::unpack_temp_suffix, R"(/a/b/file\.lzma\.[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}\.part)"},
      {"host/lib.so", ".%%%%%%%%%%%%%%%%.place", R"(host/lib\.so\.[0-9a-f]{16}\.place)"},
      {"dest/x", ".%%%%%%%%%%%%.inst", R"(dest/x\.[0-9a-f]{12}\.inst)"},
      {"log/vtupdater.log", ".tmp", R"(log/vtupdater\.log\.tmp)"},
      // A name without a folder stays one.
      {"plain", ".%%.tmp", R"(plain\.[0-9a-f]{2}\.tmp)"},
      // Only the suffix is a model: a "%" of the target's folder or name
      // is a character like any other, so the name stays beside it.
      {"100%/a%%b", ".%%%%.part", R"(100%/a%%b\.[0-9a-f]{4}\.part)"},
  };
  for (const auto& row : rows) {
    const std::string name = common::name_beside(row.target, row.suffix).string();
    EXPECT_TRUE(std::regex_match(name, std::regex(row.expected))) << row.target << " + " << row.suffix << ": " << name;
  }
}

TEST(TempNames, RandomNamesFillEveryDigitAndDiffer) {
  const std::string model = "vtupd-meta-%%%%-%%%%-%%%%-%%%%/x.%%%%%%%%";
  const std::regex shape(R"(vtupd-meta-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}/x\.[0-9a-f]{8})");
  const std::string first = common::random_name(model);
  const std::string second = common::random_name(model);
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_TRUE(std::regex_match(second, shape)) << second;
  EXPECT_NE(first, second);
  EXPECT_EQ("no digits", common::random_name("no digits"));

  const std::string beside = common::name_beside("d/f", common::save_temp_suffix).string();
  EXPECT_NE(beside, common::name_beside("d/f", common::save_temp_suffix).string());
}

// Both kinds of model give a new folder of the owner's alone, whatever the
// umask takes away, and two calls never give the same folder.
TEST(TempNames, PrivateFoldersAreTheOwnersAloneAndNew) {
  test_support::temp_dir_t dir;
  const struct {
    const char* model;
    const char* expected;
  } rows[] = {
      {"vtupd-meta-%%%%-%%%%-%%%%-%%%%", R"(vtupd-meta-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4})"},
      {"vtupd-info-XXXXXX", R"(vtupd-info-[A-Za-z0-9]{6})"},
      {".target.placing-XXXXXX", R"(\.target\.placing-[A-Za-z0-9]{6})"},
  };
  for (const mode_t mask : {mode_t(022), mode_t(0777)}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.model) + ", umask " + std::to_string(mask));
      fs::path first, second;
      {
        const test_support::scoped_umask_t umask(mask);
        first = common::make_private_folder(dir / row.model);
        ASSERT_EQ(0, common::try_make_private_folder(dir / row.model, second));
      }
      EXPECT_NE(first, second);
      for (const fs::path& made : {first, second}) {
        EXPECT_EQ(dir.path(), made.parent_path());
        EXPECT_TRUE(std::regex_match(made.filename().string(), std::regex(row.expected))) << made;
        EXPECT_EQ(0700u, mode_of(made)) << made;
        struct stat st;
        ASSERT_EQ(0, ::lstat(made.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(::geteuid(), st.st_uid);
        EXPECT_TRUE(fs::is_empty(made));
      }
    }
  }
}

// A name that is taken, by a folder or by a link to one, is never what
// comes back; a model without random characters names just one folder.
TEST(TempNames, PrivateFolderIsNeverOneThatExisted) {
  test_support::temp_dir_t dir;
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "taken");
  fs::path made;
  EXPECT_EQ(EEXIST, common::try_make_private_folder(dir / "taken", made));
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(0, common::try_make_private_folder(dir / "fixed", made));
  EXPECT_EQ(dir / "fixed", made);
  EXPECT_EQ(EEXIST, common::try_make_private_folder(dir / "fixed", made));

  // Where the folder cannot be made, the error says what and where.
  try {
    common::make_private_folder(dir / "missing" / "vtupd-info-XXXXXX");
    ADD_FAILURE() << "no throw";
  } catch (const common::sys_api_error& e) {
    EXPECT_EQ("cannot create a temporary folder", test_support::error_text(e));
    const int* err = boost::get_error_info<common::tag_errno_code>(e);
    ASSERT_NE(nullptr, err);
    EXPECT_EQ(ENOENT, *err);
    const std::string* path = boost::get_error_info<common::tag_path>(e);
    ASSERT_NE(nullptr, path);
    EXPECT_EQ((dir / "missing" / "vtupd-info-XXXXXX").string(), *path);
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
