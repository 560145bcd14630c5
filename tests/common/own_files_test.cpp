#include "common/own-files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <gtest/gtest.h>

#include "support/fifo-writer.hpp"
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

// In a folder made here the next folder is made without a look first; what
// is found at its name all the same (put there after the first folder was
// made) is judged as any folder is, and a file where a folder goes fails.
TEST(FoldersMade, WhatIsPutInAMadeFolderIsStillJudged) {
  test_support::temp_dir_t dir;
  const fs::path root = dir / "repo";
  fs::create_directories(root);
  fs::create_directories(dir / "elsewhere");
  enum put_t { link_to_folder, other_users_folder, file };
  const struct {
    const char* title;
    put_t put;
  } rows[] = {
      {"a link to a folder", link_to_folder},
      {"a folder of another user", other_users_folder},
      {"a file", file},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    if (row.put == other_users_folder && ::geteuid() != 0) {
      std::cout << "row \"" << row.title << "\" not run: only root can give a folder to another user\n";
      continue;
    }
    fs::remove_all(root / "new");
    common::folders_made_t folders;
    folders.ensure(root, root / "new" / "first");
    ASSERT_TRUE(folders.made_here(root / "new" / "first"));
    const fs::path next = root / "new" / "next";
    if (row.put == link_to_folder) fs::create_directory_symlink(dir / "elsewhere", next);
    if (row.put == other_users_folder) {
      fs::create_directory(next);
      ASSERT_EQ(0, ::chown(next.c_str(), 65534, 65534));
    }
    if (row.put == file) fs::ofstream(next) << "x";
    if (row.put == file) {
      EXPECT_THROW(folders.ensure(root, next / "sub"), fs::filesystem_error);
    } else {
      EXPECT_THROW(folders.ensure(root, next / "sub"), common::unsafe_folder_error);
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "sub"));
    // A folder beside it is still made.
    folders.ensure(root, root / "new" / "other");
    EXPECT_TRUE(folders.made_here(root / "new" / "other"));
  }
}

// However the folder below the root is spelled, the same folders are made
// and judged: a link on the way is refused, the folders beside it are made
// and count as made.
TEST(FoldersMade, EverySpellingOfAFolderIsMadeAndJudgedAlike) {
  const char* spellings[] = {"/a/b/c", "//a/b/c", "/a//b/c", "/./a/b/c", "/a/./b/c", "/a/b/c/", "/a/b/c/.", "/a/b/c//"};
  for (const char* below : spellings) {
    SCOPED_TRACE(below);
    test_support::temp_dir_t dir;
    const fs::path root = dir / "repo";
    fs::create_directories(root / "a");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", root / "link");
    common::folders_made_t folders;
    const fs::path folder(root.string() + below);
    folders.ensure(root, folder);
    EXPECT_TRUE(folders.made_here(folder));
    for (const fs::path& made : {root / "a" / "b", root / "a" / "b" / "c"}) EXPECT_TRUE(common::check_own_folder(made));
    std::string through_link = below;
    through_link.replace(through_link.find('a'), 1, "link");
    EXPECT_THROW(folders.ensure(root, fs::path(root.string() + through_link)), common::unsafe_folder_error);
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "b"));
  }
}

// The owner is compared with the process's user every time: a folder that
// passed and was then given to another user is refused.
TEST(OwnFolder, AFolderGivenToAnotherUserAfterACheckIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  test_support::temp_dir_t dir;
  const fs::path folder = dir / "repo";
  fs::create_directories(folder);
  EXPECT_TRUE(common::check_own_folder(folder));
  ASSERT_EQ(0, ::chown(folder.c_str(), 65534, 65534));
  EXPECT_THROW(common::check_own_folder(folder), common::unsafe_folder_error);
  ASSERT_EQ(0, ::chown(folder.c_str(), ::geteuid(), ::getegid()));
  EXPECT_TRUE(common::check_own_folder(folder));
}

// Only a regular file of this user is handed over, and whatever else is at
// the name is refused without a wait: a FIFO whether a reader holds it open
// or not, a device, a folder. What is handed over takes plain reads and
// writes, with the flags asked for.
TEST(NamedFile, OnlyARegularFileIsHandedOver) {
  test_support::temp_dir_t dir;
  const fs::path fifo = dir / "fifo", folder = dir / "folder", file = dir / "file";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  fs::create_directory(folder);
  { fs::ofstream(file) << "kept"; }
  {
    // A reader comes and goes: the open finds one or none, and either way
    // the FIFO is refused.
    test_support::fifo_peer_t reader(fifo, O_RDONLY);
    for (const std::string& path : {fifo.string(), std::string("/dev/null"), folder.string()}) {
      for (const int flags : {O_WRONLY | O_APPEND | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC}) {
        SCOPED_TRACE(path);
        const common::named_file_t named = common::open_named_file("the out file", path, flags);
        EXPECT_EQ(-1, named.fd);
        EXPECT_TRUE(named.refused);
        EXPECT_EQ("the out file " + path + " is not a regular file; refusing to use it", named.failure);
      }
    }
  }
  const common::named_file_t appended = common::open_named_file("the log file", file.string(), O_WRONLY | O_APPEND);
  ASSERT_LE(0, appended.fd) << appended.failure;
  ASSERT_EQ(0, ::lseek(appended.fd, 0, SEEK_SET));
  ASSERT_EQ(5, ::write(appended.fd, " more", 5));
  ::close(appended.fd);
  const common::named_file_t read = common::open_named_file("the state file", file.string(), O_RDONLY);
  ASSERT_LE(0, read.fd) << read.failure;
  char bytes[32] = {};
  EXPECT_EQ(9, ::read(read.fd, bytes, sizeof bytes));
  EXPECT_EQ("kept more", std::string(bytes));
  ::close(read.fd);
}

}  // namespace
