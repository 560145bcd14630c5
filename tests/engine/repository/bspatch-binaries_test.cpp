// Patches made by the zone builder from bsdiff's output, in all three
// layouts, applied to real binaries: two builds of a small program made here
// and two builds of one system library. Debian's bspatch checks the
// "BSDIFF40" form independently.
#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/bzip2.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

#include "engine/repository/bspatch.hpp"
#include "support/run-program.hpp"
#include "support/temp-dir.hpp"
#include "tools/zone-builder/zone-builder.hpp"

namespace fs = boost::filesystem;
using zone_builder::patch_format_t;

namespace {

// In check_pair the string is both the magic expected in the patch's first eight bytes and the
// patch's file name, so the three patches lie side by side in dir.
const std::pair<patch_format_t, const char*> formats[] = {
    {patch_format_t::bsdiff40, "BSDIFF40"},
    {patch_format_t::bsdiff30, "BSDIFF30"},
    {patch_format_t::qsufdiff, "QSUFDIFF"},
};

const char* const program_v1 = R"(#include <stdio.h>
#include <string.h>
static int count(const char* s, char c) { int n = 0; for (; *s; ++s) n += *s == c; return n; }
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) printf("%s: %d\n", argv[i], count(argv[i], 'a'));
  puts("tool version 1.0");
  return 0;
}
)";

// TwoBuildsOfAProgram compares this program's output to the letter, so a changed printf or version
// string here needs the same change there. With TOOL_QUIET in its environment the program prints
// nothing.
const char* const program_v2 = R"(#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static int count(const char* s, char c) { int n = 0; for (; *s; ++s) n += *s == c; return n; }
static long total(int argc, char** argv) { long t = 0; for (int i = 1; i < argc; ++i) t += (long)strlen(argv[i]); return t; }
int main(int argc, char** argv) {
  if (getenv("TOOL_QUIET")) return 0;
  for (int i = 1; i < argc; ++i) printf("%s: %d of %zu\n", argv[i], count(argv[i], 'a'), strlen(argv[i]));
  printf("total %ld\n", total(argc, argv));
  puts("tool version 2.0, with totals");
  return 0;
}
)";

std::string bunzip_or_bzip(const std::string& data, bool compress) {
  std::string out;
  // Data is pulled through the chain as copy reads it. The filter goes in before the source,
  // because the device that supplies the bytes completes the chain.
  boost::iostreams::filtering_istream in;
  if (compress) {
    in.push(boost::iostreams::bzip2_compressor());
  } else {
    in.push(boost::iostreams::bzip2_decompressor());
  }
  in.push(boost::iostreams::array_source(data.data(), data.size()));
  boost::iostreams::copy(in, boost::iostreams::back_inserter(out));
  return out;
}

// Reads eight bytes without checking the length, so the patch must reach at least offset + 8.
// check_pair asserts a full 32-byte header before any call gets here.
int64_t header_field(const std::string& patch, size_t offset) {
  return decode_patch_int(reinterpret_cast<const unsigned char*>(patch.data()) + offset);
}

// The "BSDIFF40" form with its blocks bzip2-compressed, as bsdiff writes it.
std::string compressed_form(const std::string& patch) {
  // The header is the magic at 0, control length at 8, diff length at 16 and new size at 24; the
  // blocks follow from 32. The extra block has no length field and is whatever remains after the
  // diff block.
  const size_t x = size_t(header_field(patch, 8)), y = size_t(header_field(patch, 16));
  const std::string control = bunzip_or_bzip(patch.substr(32, x), true);
  const std::string diff = bunzip_or_bzip(patch.substr(32 + x, y), true);
  const std::string extra = bunzip_or_bzip(patch.substr(32 + x + y), true);
  std::string out = patch.substr(0, 8);
  // The lengths must be those of the compressed blocks, since a reader finds the diff and extra
  // blocks by them. The lowest byte goes first: 300, or 0x12c, becomes 2c 01 and six zero bytes.
  for (size_t v : {control.size(), diff.size()}) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  // The new size counts bytes of the patched file, which compressing the blocks does not alter, so
  // the field is copied as it stands.
  return out + patch.substr(24, 8) + control + diff + extra;
}

class PatchBinaries : public ::testing::Test {
 protected:
  // Makes each patch of old to new, applies it both ways and compares.
  void check_pair(const fs::path& old_file, const fs::path& new_file) {
    SCOPED_TRACE(old_file.string() + " -> " + new_file.string());
    const std::string expected = test_support::read_file(new_file);
    // A failed ASSERT returns from check_pair alone; the calling test goes on with its next
    // statement.
    ASSERT_FALSE(expected.empty());
    for (const auto& format : formats) {
      SCOPED_TRACE(format.second);
      const fs::path patch = dir / (std::string(format.second) + ".patch"), out = dir / "out";
      zone_builder::make_patch(old_file, new_file, patch, format.first);
      const std::string bytes = test_support::read_file(patch);
      ASSERT_GE(bytes.size(), 32u);
      EXPECT_EQ(format.second, bytes.substr(0, 8));

      ASSERT_EQ(bspatch_success, bspatch_file(old_file.string().c_str(), out.string().c_str(), patch.string().c_str()));
      // Compared as a bool, since EXPECT_EQ would print both binaries on a mismatch.
      EXPECT_TRUE(test_support::read_file(out) == expected) << "patched file differs";

      FILE* old_stream = std::fopen(old_file.string().c_str(), "rb");
      ASSERT_NE(nullptr, old_stream);
      std::vector<char> buffer;
      // buffer starts empty, so what bspatch_buf adds to it must be the whole new file. The stream
      // stays the caller's to close.
      EXPECT_EQ(bspatch_success, bspatch_buf(old_stream, buffer, std::vector<char>(bytes.begin(), bytes.end())));
      std::fclose(old_stream);
      EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == expected) << "patched buffer differs";

      // apply_patch is judged by its return value alone, which rests on the hash of the new file.
      // Removing out first keeps it from finding the good file that bspatch_file left under the
      // same name.
      fs::remove(out);
      EXPECT_TRUE(apply_patch(old_file.string(), patch.string(), zone_builder::file_hash(new_file), out.string()));

      if (format.first == patch_format_t::bsdiff40) {
        // Debian's bspatch reads the same patch with its blocks compressed.
        const fs::path packed = dir / "packed.patch", reference = dir / "reference";
        test_support::write_file(packed, compressed_form(bytes));
        const auto run = test_support::run_program(
            "/usr/bin/bspatch", {old_file.string(), reference.string(), packed.string()});
        ASSERT_EQ(0, run.exit_code) << run.err;
        EXPECT_TRUE(test_support::read_file(reference) == expected) << "bspatch disagrees";
      }
    }
  }

  test_support::temp_dir_t dir;
};

TEST_F(PatchBinaries, TwoBuildsOfAProgram) {
  for (const char* version : {"1", "2"}) {
    test_support::write_file(dir / ("tool" + std::string(version) + ".c"), *version == '1' ? program_v1 : program_v2);
    const auto run = test_support::run_program(
        "/usr/bin/gcc", {"-O2", "-o", (dir / ("tool" + std::string(version))).string(),
                         (dir / ("tool" + std::string(version) + ".c")).string()});
    // GTEST_SKIP leaves the test at once, so a compiler that fails marks it skipped and nothing
    // below runs on a missing binary.
    if (run.exit_code != 0) GTEST_SKIP() << "cannot build the test program: " << run.err;
  }
  check_pair(dir / "tool1", dir / "tool2");
  check_pair(dir / "tool2", dir / "tool1");
  // The patched program runs.
  const fs::path patched = dir / "patched";
  zone_builder::make_patch(dir / "tool1", dir / "tool2", dir / "p", patch_format_t::qsufdiff);
  ASSERT_EQ(bspatch_success, bspatch_file((dir / "tool1").string().c_str(), patched.string().c_str(),
                                          (dir / "p").string().c_str()));
  // Replaces the mode with read, write and execute for the owner; the test does not count on the
  // patched file being executable as written.
  fs::permissions(patched, fs::owner_all);
  const auto run = test_support::run_program(patched.string(), {"banana"});
  EXPECT_EQ(0, run.exit_code);
  // The word has three letters a and six characters, and as the only argument it also makes up the
  // total.
  EXPECT_EQ("banana: 3 of 6\ntotal 6\ntool version 2.0, with totals\n", run.out);
}

TEST_F(PatchBinaries, TwoBuildsOfASystemLibrary) {
  // Lua 5.3 built as C and as C++: one library from the same sources.
  const fs::path lib = "/usr/lib/x86_64-linux-gnu";
  const fs::path c_build = lib / "liblua5.3.so.0", cxx_build = lib / "liblua5.3-c++.so.0";
  if (!fs::exists(c_build) || !fs::exists(cxx_build)) GTEST_SKIP() << "no two builds of liblua5.3 on this machine";
  check_pair(c_build, cxx_build);
}

// Changes where bsdiff leaves its diff or its extra block empty still give
// patches that apply: a byte moves into the empty block.
TEST_F(PatchBinaries, ChangesWithoutExtraOrWithoutDiffBytes) {
  const std::string base = test_support::read_file("/usr/bin/sha256sum");
  ASSERT_GT(base.size(), 4096u);
  std::string same_length = base;
  // XOR with a non-zero value changes every byte it touches. With more than 4096 bytes, positions
  // 100, 1100, 2100 and 3100 at least are hit, and the length stays the same.
  for (size_t i = 100; i < same_length.size(); i += 1000) same_length[i] = static_cast<char>(same_length[i] ^ 0x5a);
  const struct {
    const char* name;
    std::string old_content, new_content;
  } rows[] = {
      {"same length, bytes changed", base, same_length},
      {"identical", base, base},
      {"nothing in common", std::string(40, 'x'), "new content"},
      {"two bytes", "ab", "ax"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::write_file(dir / "old", row.old_content);
    test_support::write_file(dir / "new", row.new_content);
    check_pair(dir / "old", dir / "new");
  }
}

}  // namespace
