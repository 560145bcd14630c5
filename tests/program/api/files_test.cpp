// The file, directory and link functions of vtupd on real temporary trees.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program/api/lua-fixture.hpp"

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace fs = boost::filesystem;

namespace {

// Runs short Lua chunks on real files below a temporary directory and checks both what the script
// gets back and what is left on the disk. A test builds its tree with write or direct file system
// calls, passes a chunk to run, and compares the results as texts, where a Lua string arrives in
// single quotes and nil, booleans and numbers arrive bare. TMP in a chunk and path() in C++ name
// the same root, so a message made on the Lua side can be searched for a path built here. Expected
// system errors are taken from strerror, so their wording follows the C library.
class files_test : public test::script_test_t {
 protected:
  // The parent directories are made first because an ofstream creates only the file itself. An
  // existing file is truncated, and a failed write is not reported here but shows up in the later
  // expectations.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << text;
  }
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process: a file created by another thread between the two calls would get unmasked
  // permissions.
  static unsigned current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }
  // A file that cannot be opened reads as an empty string, so only a comparison with non-empty
  // text also proves that the file exists.
  std::string read(const std::string& rel) {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(files_test, mkdir_creates_parents_and_reports_an_existing_path) {
  // The two surplus arguments must change nothing; mkdir accepts any count from one upwards.
  EXPECT_THAT(run("return vtupd.mkdir(TMP .. '/a/b/c', 'ignored', 3)"), ElementsAre("true"));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  write("f", "x");
  // The last single quote belongs to the text form of a Lua string, not to the message, which
  // itself ends with the path in double quotes.
  EXPECT_THAT(run("return vtupd.mkdir(TMP .. '/f')"),
              ElementsAre("false", EndsWith(": Directory already exist: \"" + path("f") + "\"'")));
  EXPECT_THAT(run("return vtupd.mkdir(TMP .. '/a')"), ElementsAre("false", HasSubstr("Directory already exist")));
}

TEST_F(files_test, tests_of_kind_and_existence) {
  write("f", "x");
  fs::create_directory(path("d"));
  fs::create_symlink(path("d"), path("ld"));
  fs::create_symlink(path("missing"), path("dangling"));
  // Expected results in text form, in the order in which the chunk below returns its four values.
  struct row_t {
    const char* name;
    const char* exists;
    const char* dir;
    const char* file;
    const char* link;
  };
  // The link rows tell the functions apart: existence and kind are those of the link's target,
  // while is_symlink looks at the link itself. So "ld" is both a directory and a link, and
  // "dangling" does not exist but is a link.
  const row_t rows[] = {
      {"f", "true", "false", "true", "false"},          {"d", "true", "true", "false", "false"},
      {"ld", "true", "true", "false", "true"},          {"dangling", "false", "false", "false", "true"},
      {"missing", "false", "false", "false", "false"},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string p = "TMP .. '/" + std::string(r.name) + "'";
    EXPECT_THAT(run("return vtupd.file_exists(" + p + "), vtupd.is_dir(" + p + "), vtupd.is_file(" + p +
                    "), vtupd.is_symlink(" + p + ")"),
                ElementsAre(r.exists, r.dir, r.file, r.link));
  }
}

TEST_F(files_test, filename_takes_the_last_element) {
  // A trailing slash makes the last element '.', not 'b' and not an empty text.
  EXPECT_THAT(run("return vtupd.filename('/a/b.txt'), vtupd.filename('plain'), vtupd.filename('/a/b/')"),
              ElementsAre("'b.txt'", "'plain'", "'.'"));
}

TEST_F(files_test, enum_files_lists_non_directories_only) {
  write("d/a", "1");
  write("d/b", "2");
  fs::create_directory(path("d/sub"));
  // A link to a directory counts as a directory and is left out of the listing; a link whose
  // target is missing counts as a non-directory and is listed.
  fs::create_symlink(path("d/sub"), path("d/linkdir"));
  fs::create_symlink(path("nowhere"), path("d/dangling"));
  // The system decides the listing order, so the script sorts before the names are compared. They
  // come without their directory.
  EXPECT_THAT(run("local t = vtupd.enum_files(TMP .. '/d') table.sort(t) return table.unpack(t)"),
              ElementsAre("'a'", "'b'", "'dangling'"));
  // A missing directory gives no results at all, not even nil, whereas a file in the place of the
  // directory gives false and a text with its path.
  EXPECT_TRUE(run("return vtupd.enum_files(TMP .. '/none')").empty());
  EXPECT_THAT(run("return vtupd.enum_files(TMP .. '/d/a')"), ElementsAre("false", HasSubstr(path("d/a"))));
}

TEST_F(files_test, removal) {
  write("d/x/y", "1");
  write("f", "1");
  // Lua evaluates the calls from left to right, so the second one finds the file gone. That is
  // answered with a plain false and no text, unlike the directory below, which is a failure with
  // nil and a text.
  EXPECT_THAT(run("return vtupd.remove_file(TMP .. '/f'), vtupd.remove_file(TMP .. '/f')"),
              ElementsAre("true", "false"));
  EXPECT_THAT(run("return vtupd.remove_file(TMP .. '/d')"), ElementsAre("nil", HasSubstr(path("d"))));
  // The whole tree goes, including d/x/y, and removing a directory that is already gone counts as
  // success.
  EXPECT_THAT(run("return vtupd.remove_dir(TMP .. '/d'), vtupd.remove_dir(TMP .. '/d')"), ElementsAre("true", "true"));
  EXPECT_FALSE(fs::exists(path("d")));
  write("g", "1");
  EXPECT_THAT(run("return vtupd.remove_or_rename(TMP .. '/g')"), ElementsAre("true"));
  // Unlike remove_dir, this function treats a missing path as a failure and gives the system's
  // reason.
  EXPECT_THAT(run("return vtupd.remove_or_rename(TMP .. '/g')"),
              ElementsAre("nil", HasSubstr(std::string("delete failed because of ") + std::strerror(ENOENT))));
}

TEST_F(files_test, rename_replaces_the_target) {
  write("a", "new");
  write("b", "old");
  EXPECT_THAT(run("return vtupd.rename(TMP .. '/a', TMP .. '/b')"), ElementsAre("true"));
  EXPECT_EQ(read("b"), "new");
  // The first rename has taken the source away, so this one fails and names it.
  EXPECT_THAT(run("return vtupd.rename(TMP .. '/a', TMP .. '/c')"), ElementsAre("nil", HasSubstr(path("a"))));
}

// A move to another file system is reported as a failure; the source stays.
TEST_F(files_test, moves_and_links_across_file_systems_fail_and_keep_the_source) {
  const fs::path other = "/dev/shm";
  struct stat a, b;
  // Needs two different devices to provoke EXDEV, so the test is skipped where /dev/shm is missing
  // or shares its device with the temporary directory.
  if (::stat(other.c_str(), &b) != 0 || ::stat(tmp_.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  write("a", "data");
  // The directory is shared by the whole machine, so random hex digits replace the percent signs
  // to keep parallel runs apart.
  const fs::path target = other / fs::unique_path("vtupd-rename-%%%%-%%%%");
  EXPECT_THAT(run("return vtupd.rename(TMP .. '/a', '" + target.string() + "')"),
              ElementsAre("nil", HasSubstr(std::strerror(EXDEV))));
  EXPECT_EQ(read("a"), "data");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_THAT(run("return vtupd.create_hardlink(TMP .. '/a', '" + target.string() + "')"),
              ElementsAre("nil", HasSubstr(std::string("create hardlink failed because of ") + std::strerror(EXDEV))));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(files_test, copy_file_with_and_without_overwrite) {
  write("a", "A");
  write("b", "B");
  // Leaving out the third argument means the same as passing false: the target stays, and the
  // message holds both its path and the reason.
  EXPECT_THAT(run("return vtupd.copy_file(TMP .. '/a', TMP .. '/b')"), ElementsAre("nil", AllOf(HasSubstr(path("b")), HasSubstr(std::strerror(EEXIST)))));
  EXPECT_THAT(run("return vtupd.copy_file(TMP .. '/a', TMP .. '/b', false)"), ElementsAre("nil", AllOf(HasSubstr(path("b")), HasSubstr(std::strerror(EEXIST)))));
  EXPECT_EQ(read("b"), "B");
  EXPECT_THAT(run("return vtupd.copy_file(TMP .. '/a', TMP .. '/b', true)"), ElementsAre("true"));
  EXPECT_EQ(read("b"), "A");
  // A link is copied as a link.
  fs::create_symlink("a", path("la"));
  // The text of the link is taken over as it is, so lb holds the relative "a" and not a resolved
  // path.
  EXPECT_THAT(run("return vtupd.copy_file(TMP .. '/la', TMP .. '/lb')"), ElementsAre("true"));
  EXPECT_TRUE(fs::is_symlink(path("lb")));
  EXPECT_EQ(fs::read_symlink(path("lb")), "a");
  // A directory source gives a new empty directory; an existing one is an
  // error and keeps its permissions.
  fs::create_directories(path("d/inner"));
  ::chmod(path("d").c_str(), 0750);
  EXPECT_THAT(run("return vtupd.copy_file(TMP .. '/d', TMP .. '/e')"), ElementsAre("true"));
  EXPECT_TRUE(fs::is_empty(path("e")));
  // The new directory takes the mode of its source less the umask: 0750 stays 0750 under 022 and
  // becomes 0700 under 077.
  EXPECT_EQ(fs::status(path("e")).permissions() & 0777, 0750 & ~current_umask());
  ::chmod(path("e").c_str(), 0700);
  EXPECT_THAT(run("return vtupd.copy_file(TMP .. '/d', TMP .. '/e')"), ElementsAre("nil", AllOf(HasSubstr(path("e")), HasSubstr(std::strerror(EEXIST)))));
  // The mode of e was set apart from that of d before the failing call, so a copy that applied
  // permissions before noticing the existing directory would show here.
  EXPECT_EQ(fs::status(path("e")).permissions() & 0777, 0700);
}

// With overwrite, a target that is the source under another name is not
// removed first: the copy has nothing to do, the link fails, the file stays.
TEST_F(files_test, overwrite_onto_the_same_file_keeps_it) {
  write("d/f", "data");
  fs::create_symlink(path("d"), path("dl"));
  ASSERT_EQ(::link(path("d/f").c_str(), path("d/h").c_str()), 0);
  struct row_t {
    const char* function;
    const char* target;
    const char* first;  // the first result
  };
  // Four spellings of one file: the same path, one with a dot, one through a directory link, and a
  // second hard link. Comparing path texts would catch only the first, and comparing resolved
  // paths would still miss the last.
  const row_t rows[] = {
      {"copy_file", "d/f", "true"},        {"copy_file", "d/./f", "true"},
      {"copy_file", "dl/f", "true"},       {"copy_file", "d/h", "true"},
      {"create_hardlink", "d/f", "nil"},   {"create_hardlink", "d/./f", "nil"},
      {"create_hardlink", "dl/f", "nil"},  {"create_hardlink", "d/h", "nil"},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(std::string(r.function) + " onto " + r.target);
    const std::vector<std::string> got =
        run(std::string("return vtupd.") + r.function + "(TMP .. '/d/f', TMP .. '/" + r.target + "', true)");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], r.first);
    if (got[0] == "nil") {
      EXPECT_THAT(got, ElementsAre("nil", HasSubstr("create hardlink failed because of")));
      // This wording comes from a check for identity, not from a system error, so the failure is
      // found before the target is touched.
      EXPECT_THAT(got[1], HasSubstr("are one file"));
    }
    EXPECT_EQ(read("d/f"), "data");
    EXPECT_EQ(read("d/h"), "data");
  }
  // A missing source with overwrite fails without removing the target.
  for (const char* function : {"copy_file", "create_hardlink"}) {
    SCOPED_TRACE(function);
    // Overwriting is allowed here, so the target survives only if the source is examined before
    // anything is removed.
    EXPECT_THAT(run(std::string("return vtupd.") + function + "(TMP .. '/d/none', TMP .. '/d/f', true)"),
                ElementsAre("nil", ::testing::_));
    EXPECT_EQ(read("d/f"), "data");
  }
}

TEST_F(files_test, copy_dir_copies_links_as_links) {
  write("src/top.txt", "top");
  write("src/sub/deep.txt", "deep");
  ::chmod(path("src/sub").c_str(), 0750);
  fs::create_symlink("top.txt", path("src/file-link"));
  fs::create_symlink(path("src/sub"), path("src/dir-link"));
  // Following this link would lead the copy back to its own root again and again.
  fs::create_symlink(path("src"), path("src/sub/back-to-root"));
  // The parent "out" does not exist yet, so copy_dir has to make it too.
  EXPECT_THAT(run("return vtupd.copy_dir(TMP .. '/src', TMP .. '/out/dst')"), ElementsAre("true"));
  EXPECT_EQ(read("out/dst/top.txt"), "top");
  EXPECT_EQ(read("out/dst/sub/deep.txt"), "deep");
  // No umask is subtracted here, unlike in the copy_file test: the copied subdirectory must have
  // exactly the mode of its source.
  EXPECT_EQ(fs::status(path("out/dst/sub")).permissions() & 0777, 0750);
  for (const char* link : {"out/dst/file-link", "out/dst/dir-link", "out/dst/sub/back-to-root"}) {
    SCOPED_TRACE(link);
    EXPECT_TRUE(fs::is_symlink(path(link)));
  }
  EXPECT_EQ(fs::read_symlink(path("out/dst/file-link")), "top.txt");
  // A second copy onto the same tree fails at the first existing entry.
  EXPECT_THAT(run("return vtupd.copy_dir(TMP .. '/src', TMP .. '/out/dst')"), ElementsAre("nil", AllOf(HasSubstr(path("out/dst")), HasSubstr(std::strerror(EEXIST)))));
}

// A destination inside the source, however it is named, fails at once and
// makes nothing; a sibling whose name starts like the source is no such case.
TEST_F(files_test, copy_dir_refuses_a_destination_inside_its_source) {
  write("src/sub/f", "1");
  fs::create_symlink(path("src"), path("alias"));
  // The source itself, with and without a slash, then places below it: with missing parents, in an
  // existing subdirectory, through a link, and through "..", where src/sub/../new means src/new.
  for (const char* dest : {"src", "src/", "src/new/dst", "src/sub/dst", "alias/new", "src/sub/../new"}) {
    SCOPED_TRACE(dest);
    EXPECT_THAT(run(std::string("return vtupd.copy_dir(TMP .. '/src', TMP .. '/") + dest + "')"),
                ElementsAre("nil", HasSubstr("into itself")));
  }
  EXPECT_THAT(run("return vtupd.copy_dir(TMP .. '/alias', TMP .. '/src/x')"),
              ElementsAre("nil", HasSubstr("into itself")));
  EXPECT_FALSE(fs::exists(path("src/new")));
  EXPECT_FALSE(fs::exists(path("src/sub/dst")));
  // "src2" begins with the text "src", so a comparison of bare string prefixes would wrongly
  // refuse it.
  EXPECT_THAT(run("return vtupd.copy_dir(TMP .. '/src', TMP .. '/src2')"), ElementsAre("true"));
  EXPECT_EQ(read("src2/sub/f"), "1");
}

TEST_F(files_test, hard_and_symbolic_links) {
  write("a", "A");
  EXPECT_THAT(run("return vtupd.create_hardlink(TMP .. '/a', TMP .. '/h')"), ElementsAre("true"));
  // A count of 2 proves a second name for the same file; a copy would leave it at 1.
  EXPECT_EQ(fs::hard_link_count(path("a")), 2u);
  EXPECT_THAT(run("return vtupd.create_hardlink(TMP .. '/a', TMP .. '/h')"),
              ElementsAre("nil", HasSubstr(std::string("create hardlink failed because of ") + std::strerror(EEXIST))));
  // The link to be made comes first and its target text second, the reverse of create_hardlink,
  // where the existing file comes first.
  EXPECT_THAT(run("return vtupd.create_symlink(TMP .. '/s', 'a')"), ElementsAre("true"));
  EXPECT_EQ(fs::read_symlink(path("s")), "a");
  EXPECT_THAT(run("return vtupd.create_symlink(TMP .. '/s', 'b')"),
              ElementsAre("nil", HasSubstr(std::string("create symlink failed because of ") + std::strerror(EEXIST))));
  // Overwriting replaces the link itself and not the file it leads to, which is why "a" is read
  // again at the end. The fourth argument has no effect.
  EXPECT_THAT(run("return vtupd.create_symlink(TMP .. '/s', 'b', true, 'ignored')"), ElementsAre("true"));
  EXPECT_EQ(fs::read_symlink(path("s")), "b");
  EXPECT_EQ(read("a"), "A");
}

TEST_F(files_test, unique_path_fills_the_model) {
  const std::vector<std::string> got = run("return vtupd.unique_path('x-%%%%-y'), vtupd.unique_path('x-%%%%-y')");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0], ::testing::MatchesRegex("'x-[0-9a-f]{4}-y'"));
  EXPECT_NE(got[0], got[1]);
}

TEST_F(files_test, walk_dir_visits_depth_first_last_listed_first) {
  fs::create_directories(path("r/a/a1"));
  fs::create_directories(path("r/b"));
  write("r/f", "1");
  write("r/b/g", "1");
  // The listing order of the system decides; the script sorts nothing, so
  // compute the expected order from the same listing.
  const std::vector<std::string> got = run(
      "local seen = {} "
      "local ok, text = vtupd.walk_dir(TMP .. '/r', function(p, dirs, files) "
      "  seen[#seen + 1] = p:sub(#TMP + 2) .. ':' .. #dirs .. ':' .. #files return true end) "
      "return ok, text, table.concat(seen, ' ')");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "true");
  EXPECT_EQ(got[1], "nil");
  std::vector<std::string> top;
  // Subdirectories are visited in the reverse of their listing order, and each subtree is finished
  // before the next begins. If the listing gives a and then b, the expected text is 'r:2:1 r/b:0:1
  // r/a:1:0 r/a/a1:0:0'.
  for (fs::directory_iterator it(path("r")), end; it != end; ++it) {
    if (fs::is_directory(it->path())) top.push_back(it->path().filename().string());
  }
  ASSERT_EQ(top.size(), 2u);
  std::string expected = "'r:2:1";
  for (auto it = top.rbegin(); it != top.rend(); ++it) {
    expected += *it == "a" ? " r/a:1:0 r/a/a1:0:0" : " r/b:0:1";
  }
  EXPECT_EQ(got[2], expected + "'");
}

TEST_F(files_test, walk_dir_stops_on_a_false_callback_and_skips_a_missing_root) {
  fs::create_directories(path("r/a"));
  // A callback that returns nothing stops the walk just like false, and its value is passed on as
  // the first result, hence nil here and false below. The count of 1 shows that r/a is not entered
  // after the root stopped the walk.
  EXPECT_THAT(run("local n = 0 local a, b = vtupd.walk_dir(TMP .. '/r', function() n = n + 1 end) return a, b, n"),
              ElementsAre("nil", "'stopped by callback'", "1"));
  EXPECT_THAT(run("return vtupd.walk_dir(TMP .. '/r', function() return false end)"),
              ElementsAre("false", "'stopped by callback'"));
  EXPECT_THAT(run("local n = 0 local a = vtupd.walk_dir(TMP .. '/none', function() n = n + 1 end) return a, n"),
              ElementsAre("true", "0"));
  // An error raised in the callback is not turned into nil and a text; it leaves walk_dir and ends
  // the chunk.
  EXPECT_THAT(run("return vtupd.walk_dir(TMP .. '/r', function() error('inside') end)"),
              ElementsAre(HasSubstr("error: ")));
}

TEST_F(files_test, walk_dir_ends_on_a_link_back_to_an_ancestor) {
  fs::create_directories(path("r/a/b"));
  fs::create_symlink(path("r"), path("r/a/b/up"));
  // This relative link leads from r/a to r, so both links point back to the root. The three visits
  // are r, r/a and r/a/b.
  fs::create_symlink("..", path("r/a/parent"));
  EXPECT_THAT(run("local n = 0 local ok = vtupd.walk_dir(TMP .. '/r', function(p, dirs) n = n + 1 return true end) "
                  "return ok, n"),
              ElementsAre("true", "3"));
}

// Levels of directories, each holding two links to the next: every
// directory is walked once, so the walk grows with the levels, not with
// the 2^levels paths through them.
TEST_F(files_test, walk_dir_enters_each_directory_once) {
  const int levels = 12;
  // One directory more than there are levels of links: l0 to l12 make 13, while 2^12 = 4096 paths
  // lead to the last one.
  for (int i = 0; i <= levels; ++i) fs::create_directories(path("t/l" + std::to_string(i)));
  for (int i = 0; i < levels; ++i) {
    for (const char* name : {"/a", "/b"}) {
      fs::create_symlink(path("t/l" + std::to_string(i + 1)), path("t/l" + std::to_string(i) + name));
    }
  }
  write("t/l" + std::to_string(levels) + "/end", "1");
  // The root reports 2 directories although both links lead to l1, so repeats are dropped on
  // entering and not on listing. The only file is counted once.
  EXPECT_THAT(run("local n, first, files = 0, nil, 0 "
                  "local ok = vtupd.walk_dir(TMP .. '/t/l0', function(p, dirs, f) "
                  "  n = n + 1 first = first or #dirs files = files + #f return true end) "
                  "return ok, n, first, files"),
              ElementsAre("true", std::to_string(levels + 1), "2", "1"));
}

}  // namespace
