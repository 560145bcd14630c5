#include "common/own-files.hpp"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <gtest/gtest.h>

#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

// A folder counts as made only when it was missing: one found in place may
// hold what an earlier run left, one made here holds nothing of it.
TEST(FoldersMade, TellsMadeFoldersFromFoundOnes) {
  test_support::temp_dir_t dir;
  const fs::path root = dir / "repo";
  fs::create_directories(root / "found" / "inner");
  common::folders_made_t folders;
  const struct {
    fs::path folder;
    bool made;
  } cases[] = {
      {root / "found", false},
      {root / "found" / "inner", false},
      {root / "new", true},
      {root / "new" / "a" / "b", true},
      // Made above on the way to a/b, then asked for itself: seen already,
      // not made by this request.
      {root / "new" / "a", false},
      {root / "found" / "child", true},
  };
  for (const auto& c : cases) {
    folders.ensure(root, c.folder);
    EXPECT_TRUE(fs::is_directory(c.folder)) << c.folder;
    EXPECT_EQ(c.made, folders.made_here(c.folder)) << c.folder;
    // Asking again changes nothing.
    folders.ensure(root, c.folder);
    EXPECT_EQ(c.made, folders.made_here(c.folder)) << c.folder;
  }
  EXPECT_FALSE(folders.made_here(root / "never-asked"));
}

// A folder made without a second look is fit for the checks every folder
// gets, whatever the umask lets through.
TEST(FoldersMade, MadeFoldersPassTheFolderChecks) {
  test_support::temp_dir_t dir;
  const fs::path root = dir / "repo";
  fs::create_directories(root);
  const mode_t old_mask = ::umask(0);
  common::folders_made_t folders;
  folders.ensure(root, root / "x" / "y");
  ::umask(old_mask);
  for (const fs::path& p : {root / "x", root / "x" / "y"}) {
    struct stat st;
    ASSERT_EQ(0, ::lstat(p.c_str(), &st)) << p;
    EXPECT_EQ("", common::folder_refusal(st)) << p;
    EXPECT_TRUE(common::check_own_folder(p)) << p;
  }
}

// A file where a folder goes fails the making, as before.
TEST(FoldersMade, AFileInTheWayFails) {
  test_support::temp_dir_t dir;
  const fs::path root = dir / "repo";
  fs::create_directories(root);
  { fs::ofstream(root / "file") << "x"; }
  common::folders_made_t folders;
  EXPECT_ANY_THROW(folders.ensure(root, root / "file" / "sub"));
}

}  // namespace
