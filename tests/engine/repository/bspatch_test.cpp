// The patch applier on small patches made by hand: the two record layouts,
// old positions outside the old file, and a table of corrupt patches.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "engine/repository/bspatch.hpp"
#include "common/exceptions.hpp"
#include "common/logger.hpp"
#include "common/lzma.hpp"
#include "support/log-capture.hpp"
#include "support/run-program.hpp"
#include "support/temp-dir.hpp"

namespace {

// 2^62 fits an int64_t but twice it, 2^63, does not: one such seek is legal, while two in a row
// must be refused as an overflow.
constexpr int64_t two_62 = int64_t(1) << 62;
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();

// The inverse of decode_patch_int: magnitude in the low 63 bits, sign in bit 63, lowest byte
// first. For -5 the unsigned subtraction yields 5, the sign bit is added and the bytes are 05, six
// zeros and 80.
std::string patch_int(int64_t value) {
  uint64_t bits = value < 0 ? (uint64_t(0) - uint64_t(value)) | (uint64_t(1) << 63) : uint64_t(value);
  std::string out;
  for (int i = 0; i < 8; ++i, bits >>= 8) out += static_cast<char>(bits & 0xff);
  return out;
}

// A patch in parts; the header sizes follow the parts unless set.
struct crafted_t {
  std::string magic;
  // A flat list of record fields: diff length, extra length, seek for "BSDIFF40"; diff length,
  // seek for the other layout. It need not hold whole records, so a test can leave half a record
  // at the end.
  std::vector<int64_t> control;
  std::string diff;
  std::string extra;
  // A flag puts x, y or z into the header in place of the computed size, which lets a test make
  // the header disagree with the parts.
  bool set_x = false, set_y = false, set_z = false;
  int64_t x = 0, y = 0, z = 0;

  bool pairs() const { return magic != "BSDIFF40"; }
  // Wraps like the 64-bit field it fills.
  int64_t new_size() const {
    uint64_t n = 0;
    for (size_t i = 0; i < control.size(); i += pairs() ? 2 : 3) {
      // Only lengths count towards the new size, not seeks: triples() gives 5 + 3 + 4 + 2 = 14 and
      // pairs() gives 5 + 3 = 8. The bounds check covers a last record cut off after its diff
      // length.
      n += uint64_t(control[i]) + (pairs() || i + 1 >= control.size() ? 0 : uint64_t(control[i + 1]));
    }
    return int64_t(n);
  }
  std::string bytes() const {
    std::string body;
    for (int64_t v : control) body += patch_int(v);
    std::string out = magic;
    out += patch_int(set_x ? x : int64_t(body.size()));
    out += patch_int(set_y ? y : int64_t(diff.size()));
    out += patch_int(set_z ? z : new_size());
    // The extra block is appended in the pair layout too, which has no such block; that is how the
    // rows with surplus bytes are made.
    return out + body + diff + extra;
  }
};

const std::string old_text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Old bytes 0..4 plus one, "xyz", seek 2; old bytes 7..10 as they are, "!!".
crafted_t triples() {
  return {"BSDIFF40", {5, 3, 2, 4, 2, 0}, std::string(5, '\1') + std::string(4, '\0'), "xyz!!"};
}
// After five diff bytes the old position is 5, and seek 2 moves it to 7, the letter H. The zero
// diff bytes then copy H to K. The length, 14, is the figure that many corrupt patches pin or
// miss.
const std::string triples_result = "BCDEFxyzHIJK!!";

// Seek 10 first: old bytes 10..14 plus one; then "xyz" below old position 0.
crafted_t pairs(const char* magic = "BSDIFF30") { return {magic, {5, 10, 3, -18}, std::string(5, '\1') + "xyz", ""}; }
// The first record ends at old position 15, and seek -18 leads to -3. Positions -3 to -1 have no
// old byte, so the diff bytes come out unchanged.
const std::string pairs_result = "LMNOPxyz";

class BsPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path = (dir / "old").string();
    test_support::write_file(old_path, old_text);
  }

  // Applies through the files, through memory and (unless told not to:
  // packing takes a while) packed as a zone ships it; all must agree.
  int apply(const std::string& patch, std::string& result, bool packed_too = true) {
    const std::string patch_path = (dir / "patch").string(), new_path = (dir / "new").string();
    test_support::write_file(patch_path, patch);
    const int code = bspatch_file(old_path.c_str(), new_path.c_str(), patch_path.c_str());
    result = test_support::read_file(new_path);

    FILE* old_file = std::fopen(old_path.c_str(), "rb");
    // bspatch_buf must append: the four bytes already there survive in every case, and after a
    // failure nothing follows them.
    std::vector<char> out = {'k', 'e', 'e', 'p'};
    const int buf_code = bspatch_buf(old_file, out, std::vector<char>(patch.begin(), patch.end()));
    std::fclose(old_file);
    EXPECT_EQ(code, buf_code);
    const std::string buf_result(out.begin() + 4, out.end());
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "keep");
    if (code == bspatch_success) {
      EXPECT_EQ(result, buf_result);
    } else {
      EXPECT_EQ(buf_result, "") << "a failed patch leaves the output as it was";
    }
    if (!packed_too) return code;

    const std::string packed_path = (dir / "patch.lzma").string(), packed_new = (dir / "packed-new").string();
    common::lzma::pack_to_file(reinterpret_cast<const unsigned char*>(patch.data()), patch.size(),
                               packed_path.c_str());
    // Packing must not change the outcome, so the code of the plain run is expected here, failures
    // included.
    EXPECT_EQ(code, bspatch_packed_file(old_path.c_str(), packed_new.c_str(), packed_path.c_str()));
    if (code == bspatch_success) {
      EXPECT_EQ(result, test_support::read_file(packed_new));
    }
    return code;
  }
  std::string applied(const crafted_t& patch) {
    std::string result;
    EXPECT_EQ(bspatch_success, apply(patch.bytes(), result));
    return result;
  }

  test_support::temp_dir_t dir;
  std::string old_path;
};

TEST(PatchIntegers, SignAndMagnitudeLittleEndian) {
  // The last row is the lowest value the format can hold, one above the lowest int64_t. A sign bit
  // set over zero still decodes to 0. The literals contain zero bytes, so the decoder gets a bare
  // pointer to eight bytes.
  const struct {
    const char* bytes;
    int64_t value;
  } rows[] = {
      {"\x05\x00\x00\x00\x00\x00\x00\x00", 5},
      {"\x05\x00\x00\x00\x00\x00\x00\x80", -5},
      {"\x00\x00\x00\x00\x00\x00\x00\x80", 0},
      {"\x01\x02\x03\x04\x05\x06\x07\x08", 0x0807060504030201},
      {"\xff\xff\xff\xff\xff\xff\xff\x7f", int64_max},
      {"\xff\xff\xff\xff\xff\xff\xff\xff", -int64_max},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.value, decode_patch_int(reinterpret_cast<const unsigned char*>(row.bytes))) << row.value;
  }
}

TEST(PatchResults, EveryCodeHasItsText) {
  const std::pair<int, const char*> rows[] = {
      {0, "Operation success!"},    {-1, "Error input data (NULL pointer)"},
      {-2, "Error runtime algorithm"}, {-3, "Corrupt patch"},
      {-4, "Error read old file"},  {-5, "Error allocate memory "},
      {-6, "Error write out file"}, {-7, "Error read new file"},
      {-8, "Error read patch file"}, {1, "Unknow error"},
      {-9, "Unknow error"},
  };
  // The texts are compared to the letter, spelling and trailing space included. Codes on either
  // side of the range 0 to -8 share one fallback text.
  for (const auto& row : rows) EXPECT_STREQ(row.second, bspatch_error_text(row.first)) << row.first;
}

TEST_F(BsPatch, TriplesSeekAfterTheDiffAndPairsBefore) {
  EXPECT_EQ(triples_result, applied(triples()));
  EXPECT_EQ(pairs_result, applied(pairs("BSDIFF30")));
  EXPECT_EQ(pairs_result, applied(pairs("QSUFDIFF")));
  // The same first record in both layouts: seek 10, diff length 5.
  EXPECT_EQ("LMNOP", applied({"BSDIFF30", {5, 10}, std::string(5, '\1'), ""}));
  // Here the seek comes last and nothing is read after it, so the diff applies to A to E; in the
  // pair layout above, seek 10 came first and it applied to K to O.
  EXPECT_EQ("BCDEF!", applied({"BSDIFF40", {5, 1, 10}, std::string(5, '\1'), "!"}));
}

TEST_F(BsPatch, DiffBytesAddModulo256AndStayAsTheyAreOutsideTheOldFile) {
  // 0xff + 'B' wraps to 'A'.
  EXPECT_EQ("A", applied({"BSDIFF30", {1, 1}, "\xff", ""}));
  // Old positions 24..27: the last two lie past the old file.
  EXPECT_EQ("Z[ab", applied({"BSDIFF30", {4, 24}, std::string("\x01\x01" "ab"), ""}));
  // Old positions -2..1: the first two lie before it.
  EXPECT_EQ("abBC", applied({"BSDIFF30", {4, -2}, std::string("ab\x01\x01"), ""}));
  // Far seeks in both directions are no error.
  for (int64_t seek : {two_62, -two_62, int64_max - 4}) {
    // The second seek of -2 undoes the advance of 2, so both records sit at the same far position,
    // where diff bytes pass unchanged.
    EXPECT_EQ("abcd", applied({"BSDIFF30", {2, seek, 2, -2}, "abcd", ""})) << seek;
    // The position ends at 2 + seek + 2; for int64_max - 4 that is exactly int64_max, the last
    // value that fits.
    EXPECT_EQ("BC!cd?", applied({"BSDIFF40", {2, 1, seek, 2, 1, 0}, "\1\1cd", "!?"})) << seek;
  }
}

TEST_F(BsPatch, CorruptPatchesAreRefused) {
  // Where a negative or huge length goes into the control block, z is pinned to 14, so the header
  // still names a plausible size and the record itself must be caught. An empty block is refused
  // even if no record needs it: {5, 0, 2, 4, 0, 0} asks for no extra byte.
  const struct {
    const char* name;
    std::function<crafted_t()> make;
  } rows[] = {
      {"unknown magic", [] { auto p = triples(); p.magic = "BSDIFF41"; return p; }},
      {"negative control length", [] { auto p = triples(); p.set_x = true; p.x = -24; return p; }},
      {"control length past the end", [] { auto p = triples(); p.set_x = true; p.x = 1000; return p; }},
      {"huge control length", [] { auto p = triples(); p.set_x = true; p.x = int64_max; return p; }},
      {"diff length past the end", [] { auto p = triples(); p.set_y = true; p.y = 100; return p; }},
      {"huge diff block", [] { auto p = pairs(); p.set_y = true; p.y = two_62; return p; }},
      {"negative diff block", [] { auto p = pairs(); p.set_y = true; p.y = -8; return p; }},
      {"negative new size", [] { auto p = triples(); p.set_z = true; p.z = -14; return p; }},
      {"new size one more", [] { auto p = triples(); p.set_z = true; p.z = 15; return p; }},
      {"new size one less", [] { auto p = triples(); p.set_z = true; p.z = 13; return p; }},
      {"new size 2^32 more", [] { auto p = triples(); p.set_z = true; p.z = 14 + (int64_t(1) << 32); return p; }},
      {"huge new size", [] { auto p = pairs(); p.set_z = true; p.z = two_62; return p; }},
      {"pairs with 4 more bytes", [] { auto p = pairs(); p.extra = "tail"; return p; }},
      {"QSUFDIFF with 1 more byte", [] { auto p = pairs("QSUFDIFF"); p.extra = "t"; return p; }},
      {"pairs shorter than their blocks", [] { auto p = pairs(); p.set_y = true; p.y = 9; return p; }},
      {"empty control block", [] { return crafted_t{"BSDIFF40", {}, "", "xyz"}; }},
      {"empty diff block", [] { return crafted_t{"BSDIFF40", {0, 3, 0, 0, 2, 0}, "", "xyz!!"}; }},
      {"empty extra block", [] { return crafted_t{"BSDIFF40", {5, 0, 2, 4, 0, 0}, triples().diff, ""}; }},
      {"empty patch of an empty file", [] { return crafted_t{"BSDIFF40", {}, "", ""}; }},
      {"empty pairs", [] { return crafted_t{"BSDIFF30", {}, "", ""}; }},
      {"huge diff length", [] { auto p = triples(); p.control[0] = two_62; p.set_z = true; p.z = 14; return p; }},
      {"negative diff length", [] { auto p = triples(); p.control[0] = -1; p.set_z = true; p.z = 14; return p; }},
      {"huge extra length", [] { auto p = triples(); p.control[1] = int64_max; p.set_z = true; p.z = 14; return p; }},
      {"negative extra length", [] { auto p = triples(); p.control[4] = -2; p.set_z = true; p.z = 14; return p; }},
      {"diff past the new size", [] { auto p = pairs(); p.control[0] = 9; p.set_z = true; p.z = 8; return p; }},
      {"extra past the new size", [] { auto p = triples(); p.control[4] = 3; p.set_z = true; p.z = 14; return p; }},
      {"diff longer than its block", [] {
         // 5 + 3 + 5 + 1 is still 14, so the new size agrees; the records ask for 10 diff bytes
         // and the block holds 9.
         auto p = triples(); p.control[3] = 5; p.control[4] = 1; return p; }},
      {"extra longer than its block", [] {
         // 5 + 4 + 3 + 2 is again 14, but the records ask for 6 extra bytes and the block holds 5.
         auto p = triples(); p.control[1] = 4; p.control[3] = 3; return p; }},
      {"seeks of +2^62 overflow", [] {
         // The position goes to 2^62 + 5, then 2^62 + 9, and the second seek would make it 2^63 +
         // 9. No byte is read after that seek, yet the patch is refused.
         auto p = triples(); p.control[2] = two_62; p.control[5] = two_62; return p; }},
      {"seeks of -2^62 overflow", [] {
         // 5 - 2^62 - 10 + 4 is -2^62 - 1; the second seek then gives -2^63 - 1, one below the
         // lowest int64_t. Without the extra -10 the sum would still fit.
         auto p = triples(); p.control[2] = -two_62 - 10; p.control[5] = -two_62; return p; }},
      {"pair seek overflows", [] { auto p = pairs(); p.control[1] = int64_max; p.control[3] = 1; return p; }},
      {"pair diff overflows", [] { auto p = pairs(); p.control[1] = int64_max - 2; return p; }},
      {"unread control record", [] { auto p = triples(); p.control.insert(p.control.end(), {0, 0, 0}); return p; }},
      {"unread half record", [] { auto p = pairs(); p.control.push_back(0); return p; }},
      {"new size past the records", [] { auto p = triples(); p.extra += "?"; p.set_z = true; p.z = 15; return p; }},
  };
  for (const auto& row : rows) {
    std::string result;
    const int code = apply(row.make().bytes(), result);
    EXPECT_EQ(bspatch_corrupt_patch, code) << row.name;
    EXPECT_STREQ("Corrupt patch", bspatch_error_text(code)) << row.name;
  }
}

// The packed applier holds the control block in memory up to 4 MiB; past
// that the patch is unpacked to a file first, with the same outcome.
TEST_F(BsPatch, APackedPatchWithALargeControlBlockAppliesAllTheSame) {
  crafted_t p{"BSDIFF30", {}, std::string(5, '\1'), ""};
  // 270000 records of two 8-byte values are 4320000 bytes, just above the 4 MiB limit of 4194304.
  // Each has diff length 0 and seek 0, so neither the output nor the old position moves.
  p.control.assign(2 * 270000, 0);  // records that produce nothing
  p.control.insert(p.control.end(), {5, 10});
  EXPECT_EQ("LMNOP", applied(p));
  // The unpacked copy next to the new file must be gone once the patch is applied.
  EXPECT_FALSE(boost::filesystem::exists(dir / "packed-new.plain-patch"));
  p.control.push_back(0);  // half a record left unread
  std::string result;
  EXPECT_EQ(bspatch_corrupt_patch, apply(p.bytes(), result));
}

// A packed patch that is no container fails as a bad packed file, not as a
// patch that does not apply.
TEST_F(BsPatch, ABrokenPackedPatchRaisesTheUnpackingError) {
  const std::string packed = (dir / "bad.lzma").string(), out = (dir / "out").string();
  test_support::write_file(packed, "not a container at all");
  EXPECT_THROW(bspatch_packed_file(old_path.c_str(), out.c_str(), packed.c_str()), common::lzma_error);
  // The exception passes through apply_packed_patch too instead of becoming a false result. The
  // short hash does not matter, since unpacking fails before there is a result to compare.
  EXPECT_THROW(apply_packed_patch(old_path, packed, "00", out), common::lzma_error);
}

TEST_F(BsPatch, EveryTruncationIsRefused) {
  for (const std::string& patch : {triples().bytes(), pairs().bytes(), pairs("QSUFDIFF").bytes()}) {
    std::string result;
    // The whole patch must apply first; otherwise a refusal below would prove nothing about the
    // cut.
    ASSERT_EQ(bspatch_success, apply(patch, result));
    for (size_t size = 0; size < patch.size(); ++size) {
      // The packed run is done for every eighth length and for the longest cut: with the 94 bytes
      // of triples() that is 0, 8 and so on up to 88, and 93.
      EXPECT_EQ(bspatch_corrupt_patch, apply(patch.substr(0, size), result, size % 8 == 0 || size + 1 == patch.size()))
          << patch.substr(0, 8) << " " << size;
    }
  }
}

// Whatever the control block and the header hold, the applier either
// succeeds with exactly the new size or refuses the patch.
TEST_F(BsPatch, RandomControlValuesNeverEscapeTheBuffers) {
  // The fixed seed and the plain remainders give the same 3000 patches in every run, so the round
  // number in a message is enough to find a failing one again.
  std::mt19937_64 random(11);
  // Among the small values, 14 is the new size of triples() and 26 the length of the old file,
  // each with a neighbour; the large ones lie at powers of two and at the ends of the range.
  const int64_t specials[] = {0, 1, -1, 2, 13, 14, 26, 27, -26, -27, two_62, -two_62, int64_max, -int64_max,
                              int64_max - 1, int64_t(1) << 31, int64_t(1) << 32, -(int64_t(1) << 32)};
  for (int round = 0; round < 3000; ++round) {
    crafted_t p = round % 2 ? triples() : pairs(round % 4 == 0 ? "QSUFDIFF" : "BSDIFF30");
    const int changes = 1 + int(random() % 3);
    for (int c = 0; c < changes; ++c) {
      const int64_t value = random() % 3 ? specials[random() % (sizeof specials / sizeof *specials)]
                                         : int64_t(random() % 40) - 20;
      switch (random() % 5) {
        case 0: p.set_z = true; p.z = value; break;
        case 1: p.set_y = true; p.y = value; break;
        default: p.control[random() % p.control.size()] = value; break;
      }
    }
    // Taken after the changes: without set_z the header follows the altered control values, so the
    // sizes agree and the lengths and seeks themselves decide.
    const int64_t expected_size = p.set_z ? p.z : p.new_size();
    std::string result;
    const int code = apply(p.bytes(), result, round % 30 == 0);
    ASSERT_TRUE(code == bspatch_success || code == bspatch_corrupt_patch) << round << " " << code;
    if (code == bspatch_success) {
      ASSERT_EQ(uint64_t(expected_size), result.size()) << round;
    }
  }
}

// 2 GiB + 8 KiB old and new files (sparse on disk, 4 GiB in memory while
// applying): offsets past 2^31 must work. Run with VTUPD_LARGE_TESTS=1.
TEST_F(BsPatch, FilesPast2GiB) {
  if (!std::getenv("VTUPD_LARGE_TESTS")) GTEST_SKIP() << "set VTUPD_LARGE_TESTS=1 to patch files past 2 GiB";
  // One record makes the whole file: size - 1 diff bytes and a single extra byte. The marks lie on
  // both sides of offset 2^31 and on the last diff byte, size - 2.
  const int64_t size = (int64_t(1) << 31) + 8192, diff_length = size - 1;
  // Old bytes 'A' at these offsets, diff bytes adding the value to them.
  const std::pair<int64_t, char> marks[] = {
      {5, 3}, {(int64_t(1) << 31) - 1, 7}, {int64_t(1) << 31, 9}, {(int64_t(1) << 31) + 4000, 11}, {size - 2, 13}};
  const std::string old_big = (dir / "old-big").string(), patch = (dir / "patch-big").string(),
                    new_big = (dir / "new-big").string();
  // ftruncate sets the length without writing, so all but the start is a hole that reads as zero.
  // The descriptor is returned open and the test closes it.
  const auto sparse = [](const std::string& path, int64_t length, const std::string& start) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(0, ::ftruncate(fd, length));
    EXPECT_EQ(ssize_t(start.size()), ::pwrite(fd, start.data(), start.size(), 0));
    return fd;
  };
  int old_fd = sparse(old_big, size, "");
  // Header and control record; the blocks are written sparsely.
  crafted_t parts{"BSDIFF40", {diff_length, 1, 0}, "", ""};
  // The diff block exists only in the file on disk and parts.diff is empty, so its length has to
  // be set by hand. The new size comes from the control record: diff_length + 1 = size.
  parts.set_y = true;
  parts.y = diff_length;
  const std::string header = parts.bytes();
  int patch_fd = sparse(patch, int64_t(header.size()) + size, header);
  for (const auto& m : marks) {
    EXPECT_EQ(1, ::pwrite(old_fd, "A", 1, m.first));
    EXPECT_EQ(1, ::pwrite(patch_fd, &m.second, 1, off_t(header.size()) + m.first));
  }
  EXPECT_EQ(1, ::pwrite(patch_fd, "Z", 1, off_t(header.size()) + diff_length));
  ::close(old_fd);
  ::close(patch_fd);

  ASSERT_EQ(bspatch_success, bspatch_file(old_big.c_str(), new_big.c_str(), patch.c_str()));
  const int new_fd = ::open(new_big.c_str(), O_RDONLY);
  EXPECT_EQ(size, ::lseek(new_fd, 0, SEEK_END));
  for (const auto& m : marks) {
    char c = 0;
    EXPECT_EQ(1, ::pread(new_fd, &c, 1, m.first));
    EXPECT_EQ('A' + m.second, c) << m.first;
  }
  char last = 0, zero = 1;
  EXPECT_EQ(1, ::pread(new_fd, &last, 1, size - 1));
  // Offset 2^31 + 1, next to a mark: zero plus zero must stay zero. The variable starts at 1, so a
  // read that delivers nothing cannot pass for it.
  EXPECT_EQ(1, ::pread(new_fd, &zero, 1, int64_t(1) << 31 | 1));
  EXPECT_EQ('Z', last);
  EXPECT_EQ(0, zero);
  ::close(new_fd);
}

TEST_F(BsPatch, FileFailuresHaveTheirCodes) {
  const std::string patch_path = (dir / "patch").string(), new_path = (dir / "new").string();
  test_support::write_file(patch_path, triples().bytes());
  EXPECT_EQ(bspatch_read_old, bspatch_file((dir / "missing").string().c_str(), new_path.c_str(), patch_path.c_str()));
  EXPECT_EQ(bspatch_read_patch, bspatch_file(old_path.c_str(), new_path.c_str(), (dir / "missing").string().c_str()));
  EXPECT_EQ(bspatch_write_new,
            bspatch_file(old_path.c_str(), (dir / "no-dir" / "new").string().c_str(), patch_path.c_str()));
  // /dev/full opens like a file but refuses every write for lack of space, so here the write
  // fails, not the opening.
  EXPECT_EQ(bspatch_write_new, bspatch_file(old_path.c_str(), "/dev/full", patch_path.c_str()));
  EXPECT_EQ(bspatch_null_input, bspatch_file(nullptr, new_path.c_str(), patch_path.c_str()));

  std::vector<char> out;
  const std::string patch = triples().bytes();
  EXPECT_EQ(bspatch_null_input, bspatch_buf(nullptr, out, std::vector<char>(patch.begin(), patch.end())));

  // A patch that cannot be measured.
  int pipe_ends[2];
  ASSERT_EQ(0, ::pipe(pipe_ends));
  const int old_fd = ::open(old_path.c_str(), O_RDONLY);
  const int new_fd = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A pipe has no size to ask for. Its write end is open and nothing was written, so an attempt to
  // read would wait for ever; the call must fail first.
  EXPECT_EQ(bspatch_runtime, bspatch_fd(old_fd, new_fd, pipe_ends[0]));
  // The descriptors stay open and usable.
  const int patch_fd = ::open(patch_path.c_str(), O_RDONLY);
  EXPECT_EQ(bspatch_success, bspatch_fd(old_fd, new_fd, patch_fd));
  // A close that returns 0 shows that bspatch_fd left the descriptor to its caller, after the
  // failure as well as after the success.
  EXPECT_EQ(0, ::close(old_fd));
  EXPECT_EQ(0, ::close(new_fd));
  EXPECT_EQ(0, ::close(patch_fd));
  EXPECT_EQ(0, ::close(pipe_ends[0]));
  EXPECT_EQ(0, ::close(pipe_ends[1]));
  EXPECT_EQ(triples_result, test_support::read_file(new_path));
}

TEST_F(BsPatch, ApplyPatchChecksTheHashOfTheResult) {
  // Must exist before the first apply_patch, as the whole sequence of records is compared at the
  // end.
  test_support::log_capture_t log;

  const std::string patch_path = (dir / "patch").string(), new_path = (dir / "new").string();
  test_support::write_file(patch_path, triples().bytes());
  // The expected hash from an independent tool, in upper case: hashes
  // compare without regard to case.
  test_support::write_file(dir / "expected", triples_result);
  std::string hash = test_support::run_program("/usr/bin/sha256sum", {(dir / "expected").string()}).out.substr(0, 64);
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(64u, hash.size());

  EXPECT_TRUE(apply_patch(old_path, patch_path, hash, new_path));
  EXPECT_EQ(triples_result, test_support::read_file(new_path));
  EXPECT_TRUE(apply_patch_copy(old_path, patch_path, hash, new_path));

  EXPECT_FALSE(apply_patch(old_path, patch_path, std::string(64, '0'), new_path));
  // 40 bytes hold the header and just the first of six control values, while the header promises
  // 48 bytes of control.
  test_support::write_file(patch_path, triples().bytes().substr(0, 40));
  EXPECT_FALSE(apply_patch(old_path, patch_path, hash, new_path));
  std::vector<std::pair<int, std::string>> lines;
  for (const auto& r : log.records) lines.emplace_back(r.level, r.text);

  // Two lines per call, four calls: a message at the start, then success or the reason for
  // failure. apply_patch_copy logs the same as apply_patch.
  const std::vector<std::pair<int, std::string>> expected = {
      {common::level::debug_short, "[Bs-Patch] Patching file " + old_path},
      {common::level::debug_short, "[ Loader ] Patch file successful! New file " + new_path},
      {common::level::debug_short, "[Bs-Patch] Patching file " + old_path},
      {common::level::debug_short, "[ Loader ] Patch file successful! New file " + new_path},
      {common::level::debug_short, "[Bs-Patch] Patching file " + old_path},
      {common::level::error, "[Bs-Patch] Invalid hash new file " + new_path},
      {common::level::debug_short, "[Bs-Patch] Patching file " + old_path},
      {common::level::error, "[ BSdiff ] Error BSpatch: Corrupt patch"},
  };
  EXPECT_EQ(expected, lines);
}

}  // namespace
