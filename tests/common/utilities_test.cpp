/*
 * Calls the helpers of common/utilities with small fixed inputs and compares the exact results,
 * covering system facts, text formatting, path arithmetic and file work. The tests that touch the
 * disk build their own tree in a temp_dir_t, so they share no state and can run in any order.
 * Results that depend on the machine, such as the time or the free space, are checked by form or
 * by relation instead of by value.
 */
#include "common/utilities.hpp"

#include <algorithm>
#include <regex>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

TEST(Utilities, ErrnoText) {
  EXPECT_EQ("No such file or directory (errno=2)", common::get_errno_info(2).value());
}

TEST(Utilities, ArchitectureNamesComeFromOneMapping) {
#if defined(__x86_64__)
  EXPECT_EQ("x64", common::get_program_arch());
#elif defined(__i386__)
  EXPECT_EQ("x86", common::get_program_arch());
#endif
  // The build and the machine it runs on agree here.
  EXPECT_EQ(common::get_program_arch(), common::get_system_arch());
}

TEST(Utilities, TimeText) {
  // regex_match has to cover the whole text, so one character too many fails.
  EXPECT_TRUE(std::regex_match(common::get_time_string("%Y%m%d %X"),
                               std::regex("[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
  EXPECT_EQ("", common::get_time_string(""));
  // Longer than the buffer: strftime gives 0, and so the text is empty.
  EXPECT_EQ("", common::get_time_string(std::string(200, 'x').c_str()));
}

TEST(Utilities, HexTexts) {
  const uint32_t words[8] = {1, 0, 0, 0, 0, 0, 0, 0xDEADBEEF};
  std::string out = "=";
  common::array2stream(words, out);
  // Words are appended as eight upper-case digits with leading zeros: 1 gives 00000001, the six
  // zero words give 48 zeros, and the "=" already in out stays.
  EXPECT_EQ("=00000001" + std::string(48, '0') + "DEADBEEF", out);

  const unsigned char bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
  std::string hex = "#";
  common::bytes_to_hex(bytes, sizeof bytes, hex);
  EXPECT_EQ("#00AB0FF0", hex);
  // An empty vector appends nothing and does not clear the text.
  common::bytes_to_hex(std::vector<unsigned char>(), hex);
  EXPECT_EQ("#00AB0FF0", hex);
}

TEST(Utilities, RelativePath) {
  // Paths are compared by whole components, and what follows the shared ones is returned with a
  // "/" before each. Thus /a/bc/d from /a/b shares only /a and gives /bc/d, and no ".." is ever
  // expected. With an empty base even the root counts as a component, which gives ///a/b/c.
  const struct {
    const char* path;
    const char* base;
    const char* relative;
  } cases[] = {
      {"/a/b/c/d", "/a/b", "/c/d"},
      {"/repo/x/common/a.txt", "/repo/x", "/common/a.txt"},
      {"/a/b", "/a/b", ""},
      {"/x/y", "/a/b", "/x/y"},
      {"/a/x/y", "/a/b", "/x/y"},
      {"a/b", "a", "/b"},
      {"/a/bc/d", "/a/b", "/bc/d"},
      {"/a/b/./c", "/a/b", "/./c"},
      {"/a/b//c", "/a/b", "/c"},
      {"/a//b/c", "/a/b", "/c"},
      {"/a/b/c", "/a//b", "/c"},
      {"/a/b/c/", "/a/b", "/c/."},
      {"/a/b/c", "/a/b/", "/c"},
      {"/a/b/", "/a/b", "/."},
      {"/a/b/c", "/", "/a/b/c"},
      {"/a/b/c", "", "///a/b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.relative, common::get_relative_path(c.path, c.base)) << c.path << " from " << c.base;
  }
}

TEST(Utilities, ReplaceWithCopy) {
  test_support::temp_dir_t dir;
  const fs::path src = dir / "src", dst = dir / "dst";
  test_support::write_file(src, "new");
  test_support::write_file(dst, "old");
  common::replace_with_copy(dst.string(), src.string());
  EXPECT_EQ("new", test_support::read_file(dst));
  EXPECT_EQ("new", test_support::read_file(src));

  // The same file under the same or another name is left alone.
  common::replace_with_copy(src.string(), src.string());
  // Both this name and the hard link below reach the source itself. Emptying the destination
  // before copying would destroy the only content.
  common::replace_with_copy((dir / "." / "src").string(), src.string());
  fs::create_hard_link(src, dir / "hard");
  common::replace_with_copy((dir / "hard").string(), src.string());
  EXPECT_EQ("new", test_support::read_file(src));

  // A missing source leaves the destination where it was.
  EXPECT_ANY_THROW(common::replace_with_copy(dst.string(), (dir / "missing").string()));
  // Still the text of the first copy, so the failed call neither removed nor emptied it.
  EXPECT_EQ("new", test_support::read_file(dst));
}

TEST(Utilities, FindFiles) {
  test_support::temp_dir_t dir;
  const fs::path root = dir / "root", outside = dir / "outside";
  fs::create_directories(root / "a" / "deep");
  fs::create_directories(root / "b");
  fs::create_directories(outside);
  test_support::write_file(root / "a" / "deep" / "x.txt", "1");
  test_support::write_file(root / "b" / "x.txt", "2");
  test_support::write_file(root / "b" / "x.txt.bak", "3");
  test_support::write_file(outside / "x.txt", "4");
  fs::create_directory_symlink(outside, root / "linked");
  // A link back to an ancestor must not make the walk endless.
  fs::create_directory_symlink(root, root / "a" / "loop");

  // The missing root is skipped without an error, and x.txt.bak shows that the whole file name has
  // to match.
  std::vector<fs::path> found = common::find_files({root, dir / "missing"}, "x.txt");
  std::vector<std::string> names;
  for (const fs::path& p : found) names.push_back(common::get_relative_path(p, root));
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {"/a/deep/x.txt", "/b/x.txt", "/linked/x.txt"};
  EXPECT_EQ(expected, names);
}

// Two links to the next level at every level: each directory is searched
// once, so the one file is found once and the search stays linear.
TEST(Utilities, FindFilesSearchesEachDirectoryOnce) {
  test_support::temp_dir_t dir;
  const int levels = 12;
  const auto level = [&](int i) { return dir / ("l" + std::to_string(i)); };
  for (int i = 0; i <= levels; ++i) fs::create_directories(level(i));
  for (int i = 0; i < levels; ++i) {
    // Following every link would reach the last directory by 2^12 = 4096 routes.
    fs::create_directory_symlink(level(i + 1), level(i) / "a");
    fs::create_directory_symlink(level(i + 1), level(i) / "b");
  }
  test_support::write_file(level(levels) / "x.txt", "1");
  EXPECT_EQ(1u, common::find_files({level(0)}, "x.txt").size());
}

TEST(Utilities, FreeSpace) {
  test_support::temp_dir_t dir;
  EXPECT_GT(common::get_free_space(dir.path()), 0u);
  EXPECT_GE(common::get_total_space(dir.path()), common::get_free_space(dir.path()));
  // A path that does not exist gives 0 instead of an exception.
  EXPECT_EQ(0u, common::get_free_space(dir / "missing"));
}

}  // namespace
