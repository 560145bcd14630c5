// Byte counts, patch choice and extraction of stored files.
#include "engine/repository/file-info.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/lzma.hpp"
#include "support/temp-dir.hpp"
#include "engine/errors.hpp"

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Exercises the helpers that add up pending bytes, choose a patch for a base hash and copy a
// stored file out, either as it is or unpacked from its lzma form. The counting and selection
// tests work on records built in memory and touch no disk. The extraction tests share a fixture
// that writes one plain and one packed file below a revision folder, then pass that folder
// together with a record whose names are relative to it.
file_info_t file_of(file_status_t status, uint64_t size, uint64_t lzma_size, const std::string& patch_base = "") {
  file_info_t f;
  f.name = "a";
  f.size = size;
  if (lzma_size) {
    f.set_lzma_name("a.lzma");
    f.set_lzma_size(lzma_size);
  }
  f.status = status;
  f.set_patch_base_path(patch_base);
  return f;
}

TEST(StoredFiles, DownloadSizeCountsPendingStoredForms) {
  std::vector<file_info_t> files = {
      file_of(file_status_t::unchecked, 1, 0),
      file_of(file_status_t::to_download, 10, 0),
      file_of(file_status_t::to_download, 5000000000ULL, 100),  // packed: its packed size
      file_of(file_status_t::present, 1000, 0),
      file_of(file_status_t::downloaded, 1000, 0),
      file_of(file_status_t::to_patch, 1000, 0),
      file_of(file_status_t::to_download, 1000, 0, "/repo/base"),
  };
  std::vector<file_info_t*> list;
  for (auto& f : files) list.push_back(&f);
  // The sum is 1 + 10 + 100: an unchecked file counts like one to download, while a file with a
  // patch base path adds nothing even though its status is to_download.
  EXPECT_EQ(111u, get_download_size(list));
  EXPECT_EQ(0u, get_download_size({}));

  patch_list_t patches = {{"p1", 7, "h", "b", true}, {"p2", 50, "h", "b", false}, {"p3", 4000000000ULL, "h", "b", true}};
  // Only entries whose last field is true count, so 7 + 4000000000 without the 50 of p2.
  EXPECT_EQ(4000000007ULL, get_patches_size(patches));
}

TEST(StoredFiles, PatchCandidateIsTheFirstForTheBaseHashAndStaysSelected) {
  file_info_t f;
  // The lookup for "abc" has to match "ABC" regardless of case, and it must stop there although
  // p-second matches exactly.
  f.set_patches({{"p-other", 1, "h0", "def", true}, {"p-first", 2, "h1", "ABC", true}, {"p-second", 3, "h2", "abc", false}});
  patch_info_t out;
  EXPECT_FALSE(find_patch_candidate(f, "999", out));
  EXPECT_TRUE(f.selected_patch().name.empty());
  EXPECT_TRUE(out.name.empty());

  EXPECT_TRUE(find_patch_candidate(f, "abc", out));
  EXPECT_EQ("p-first", f.selected_patch().name);
  EXPECT_EQ("p-first", out.name);
  EXPECT_EQ(2u, out.size);

  // Once selected, another base hash neither replaces it nor fills out.
  patch_info_t untouched;
  // The result is true because a selection exists, not because "def" matched p-other, so a caller
  // can't take true to mean that out was filled.
  EXPECT_TRUE(find_patch_candidate(f, "def", untouched));
  EXPECT_EQ("p-first", f.selected_patch().name);
  EXPECT_TRUE(untouched.name.empty());
}

TEST(StoredFiles, LastPathElement) {
  const std::pair<const char*, const char*> rows[] = {
      {"a/b/c", "c"}, {"abc", "abc"}, {"a/b/", ""}, {"/x", "x"}, {"", ""}, {"/", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(row.second, last_path_element(row.first)) << row.first;
}

class StoredFileExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "rev/lib");
    write_file(dir / "rev/lib/plain.txt", "plain content");
    const std::string content = "packed content, " + std::string(3000, 'p');
    common::lzma::pack_to_file(reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                               (dir / "rev/lib/packed.txt.lzma").string().c_str());
    packed_content = content;
    plain.name = "lib/plain.txt";
    packed.name = "lib/packed.txt";
    // No file lib/packed.txt is ever written, so extracting this record works only through its
    // lzma name.
    packed.set_lzma_name("lib/packed.txt.lzma");
  }

  // The description of the error the call raised, "" when none.
  template <class F>
  static std::string bad_repo_text(F call) {
    // Only bad_repo_error is turned into text; an exception of another type leaves the helper and
    // fails the test.
    try {
      call();
    } catch (const bad_repo_error& e) {
      const std::string* desc = boost::get_error_info<common::tag_error_desc>(e);
      return desc ? *desc : "<no description>";
    }
    return "";
  }

  test_support::temp_dir_t dir;
  std::string packed_content;
  file_info_t plain, packed;
};

TEST_F(StoredFileExtract, PlainAndPackedIntoAFile) {
  const fs::path folder = dir / "rev";
  // The old text has 15 characters and the new one 13, so a destination that was overwritten but
  // not truncated would show a leftover tail.
  write_file(dir / "out", "old destination");
  get_unpacked_file(folder, plain, dir / "out");
  EXPECT_EQ("plain content", read_file(dir / "out"));
  get_unpacked_file(folder, packed, dir / "out");
  EXPECT_EQ(packed_content, read_file(dir / "out"));
  get_unpacked_file(folder, plain, dir / "new");
  EXPECT_EQ("plain content", read_file(dir / "new"));

  // The stored file as its own destination stays.
  get_unpacked_file(folder, plain, folder / "lib/plain.txt");
  EXPECT_EQ("plain content", read_file(folder / "lib/plain.txt"));
  // The extra "." gives a different path text for the same file, so the source must survive this
  // spelling too.
  get_unpacked_file(folder, plain, dir / "rev" / "lib" / "." / "plain.txt");
  EXPECT_EQ("plain content", read_file(folder / "lib/plain.txt"));
}

TEST_F(StoredFileExtract, PlainAndPackedIntoMemory) {
  // The leading '>' shows that the content is appended to the buffer, which is why it is cleared
  // before the next call.
  std::vector<char> out = {'>'};
  get_unpacked_buf(dir / "rev", plain, out);
  EXPECT_EQ(">plain content", std::string(out.begin(), out.end()));
  out.clear();
  get_unpacked_buf(dir / "rev", packed, out);
  EXPECT_EQ(packed_content, std::string(out.begin(), out.end()));
}

TEST_F(StoredFileExtract, MissingStoredFileIsABadRepository) {
  const fs::path folder = dir / "rev";
  fs::remove(folder / "lib/plain.txt");
  fs::remove(folder / "lib/packed.txt.lzma");
  // A failed extraction must leave an existing destination as it was and add nothing to the
  // buffer.
  write_file(dir / "out", "kept");
  std::vector<char> out;
  const std::string plain_missing = "File " + (folder / "lib/plain.txt").string() + " not found!";
  // For a packed record the error names the lzma file, not the unpacked name.
  const std::string packed_missing = "File " + (folder / "lib/packed.txt.lzma").string() + " not found!";
  EXPECT_EQ(plain_missing, bad_repo_text([&] { get_unpacked_file(folder, plain, dir / "out"); }));
  EXPECT_EQ(packed_missing, bad_repo_text([&] { get_unpacked_file(folder, packed, dir / "out"); }));
  EXPECT_EQ(plain_missing, bad_repo_text([&] { get_unpacked_buf(folder, plain, out); }));
  EXPECT_EQ(packed_missing, bad_repo_text([&] { get_unpacked_buf(folder, packed, out); }));
  EXPECT_EQ("kept", read_file(dir / "out"));
  EXPECT_TRUE(out.empty());
}

}  // namespace
