/*
 * Checks signing and verifying of byte strings, then of scripts that carry their signature in a
 * trailer at the end. Signatures are made with the development private key or a second fixed one
 * and checked either against points derived from that key, which works in any build, or against
 * the public key built into the program. The script checks take no key argument, so tests that
 * expect a script to pass run only when the build uses the development key. Refusals come in two
 * forms that the tests keep apart: false for a signature that does not fit, an exception for text
 * that is not hexadecimal or a file that cannot be read.
 */
#include "common/sign.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/file-io.hpp"
#include "common/gost-hash.hpp"
#include "common/utilities.hpp"
#include "sign-key-table.hpp"
#include "support/dev-key.hpp"
#include "support/error-text.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace {

// The public key the program is built with, which need not belong to the development key. A test
// that signs with the development key and expects success against these must skip in other builds.
const uint32_t* qx = g_sign_public_key.x;
const uint32_t* qy = g_sign_public_key.y;

using test_support::error_text;

// Gives each test a temporary folder of its own, so the fixed script names used below cannot
// collide.
class ScriptFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    test_support::write_file(path, content);
    return path;
  }
  static std::string read(const std::string& path) {
    std::vector<char> bytes;
    common::file2vector(path.c_str(), bytes);
    return std::string(bytes.begin(), bytes.end());
  }
  // Must stay above dir_, which is bound to a path inside this object: members are initialised in
  // the order of their declaration.
  test_support::temp_dir_t tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST(Sign, BuildKeyIsTheDevelopmentKeysPublicHalf) {
  SKIP_UNLESS_DEV_KEY();
  uint32_t x[8], y[8];
  ASSERT_EQ(gost_make_public_key(test_support::dev_private_key(), x, y), 0);
  EXPECT_TRUE(std::equal(x, x + 8, qx));
  EXPECT_TRUE(std::equal(y, y + 8, qy));
}

// The table made at build time is the one the key's points give.
TEST(Sign, BuiltInKeysTableMatchesItsPoints) {
  gost_point_table_t table;
  gost_precompute_table(qx, qy, &table);
  // Compares the tables byte for byte, so a change to the layout or the word order of the table
  // needs the generated one made again.
  EXPECT_EQ(0, std::memcmp(&table, &k_built_in_key_table, sizeof table));
}

// Whatever key the program is built with: a point off the curve (halves
// swapped, words in the wrong order) would make every check fail.
TEST(Sign, BuildKeyIsAPointOfTheCurve) {
  using common::BIGINT;
  // The b of y^2 = x^3 - 3x + b on NIST P-256, least significant word first: the number begins
  // with 5AC635D8, which stands last here.
  const uint32_t b_words[8] = {0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0,
                               0x769886BC, 0xB3EBBD55, 0xAA3A93E7, 0x5AC635D8};
  BIGINT x, y, b, lhs, rhs;
  gost_words_to_bigint(qx, x);
  gost_words_to_bigint(qy, y);
  gost_words_to_bigint(b_words, b);
  // Coordinates must already be reduced: the equation is tested modulo p, so x + p would satisfy
  // it just as well as x.
  ASSERT_TRUE(x < g_curve_p && y < g_curve_p);
  BIGINT::mul(y, y, lhs);
  lhs.mod(g_curve_p);
  // x^3 - 3x + b
  BIGINT::mul(x, x, rhs);
  rhs.mod(g_curve_p);
  // Taking 3 from x^2 before the second multiplication gives (x^2 - 3) * x = x^3 - 3x in one step.
  // When x^2 mod p is below 3 the difference is negative, which is why the sum is brought back
  // above zero before it is compared.
  rhs.sub_int(3);
  rhs.mul(x);
  rhs.add(b);
  rhs.mod(g_curve_p);
  if (rhs < 0) rhs.add(g_curve_p);
  EXPECT_TRUE(lhs == rhs);
}

// Derives the public key from the private one instead of using the built-in key, so it runs in
// every build.
TEST(Sign, RoundTripsAndRejectsOtherData) {
  uint32_t qx2[8], qy2[8];
  const uint32_t* key = test_support::dev_private_key();
  ASSERT_EQ(gost_make_public_key(key, qx2, qy2), 0);
  // The last input is built with its length, 3, because a constructor without one would stop at
  // the zero byte and test only "a".
  for (const std::string& data : {std::string(), std::string("x"), std::string(1000, 'z'), std::string("a\0b", 3)}) {
    const std::string sign = common::make_sign(data, key);
    // 128 digits are 64 bytes, that is two numbers of eight 32-bit words.
    ASSERT_EQ(sign.size(), 128u);
    EXPECT_TRUE(std::all_of(sign.begin(), sign.end(), [](char c) { return std::isxdigit(c) && !std::islower(c); }));
    EXPECT_TRUE(common::check_sign(data, sign, qx2, qy2));
    EXPECT_TRUE(common::check_sign(data.data(), data.size(), sign, qx2, qy2));
    EXPECT_FALSE(common::check_sign(data + "!", sign, qx2, qy2));
    // Each signing draws a new nonce.
    EXPECT_NE(common::make_sign(data, key), sign);
  }
}

// A kept pass answers only for the same digest, signature and key; once
// pushed out by later passes, the same check passes on its own again.
TEST(Sign, APassIsKeptForTheSameBytesSignatureAndKeyAlone) {
  uint32_t dev_x[8], dev_y[8], other_x[8], other_y[8];
  // A second private key, so that a signature can be valid and yet belong to somebody else. The
  // assertion on its public half proves that it is usable.
  const uint32_t other_d[8] = {0x9E3779B9, 0x7F4A7C15, 0xF39CC060, 0x5CEDC834, 0x1082276B, 0xF3A27251, 0xF86C6A11, 5};
  ASSERT_EQ(gost_make_public_key(test_support::dev_private_key(), dev_x, dev_y), 0);
  ASSERT_EQ(gost_make_public_key(other_d, other_x, other_y), 0);
  const std::string data = "kept";
  const std::string sign = common::make_sign(data, test_support::dev_private_key());
  const std::string other_sign = common::make_sign(data, other_d);
  // The second round repeats the same checks after the fillers have pushed out what the first one
  // left behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(common::check_sign(data, sign, dev_x, dev_y));
    // The repeated call may be answered from the kept pass. The refusals after it change the data,
    // the key or the signature one at a time, so a lookup that ignored one of the three would
    // wrongly pass.
    EXPECT_TRUE(common::check_sign(data, sign, dev_x, dev_y));
    EXPECT_FALSE(common::check_sign(data + "!", sign, dev_x, dev_y));
    EXPECT_FALSE(common::check_sign(data.substr(1), sign, dev_x, dev_y));
    EXPECT_FALSE(common::check_sign(data, sign, other_x, other_y));
    EXPECT_FALSE(common::check_sign(data, other_sign, dev_x, dev_y));
    EXPECT_TRUE(common::check_sign(data, other_sign, other_x, other_y));
    // Makes one pass more than the store holds. Only passes are kept, so each filler has to verify
    // or it would push nothing out.
    for (size_t i = 0; i <= common::PASSED_SIGN_CHECKS_KEPT; ++i) {
      const std::string filler = "filler " + std::to_string(i);
      ASSERT_TRUE(common::check_sign(filler, common::make_sign(filler, other_d), other_x, other_y));
    }
  }
}

// make_sign writes capitals, so the lower-case form has to be made here; the value of the digits
// is the same.
TEST(Sign, LowerCaseHexVerifiesTheSame) {
  uint32_t x[8], y[8];
  gost_make_public_key(test_support::dev_private_key(), x, y);
  std::string sign = common::make_sign("data", test_support::dev_private_key());
  std::transform(sign.begin(), sign.end(), sign.begin(), [](char c) { return char(std::tolower(c)); });
  EXPECT_TRUE(common::check_sign("data", sign, x, y));
}

// A wrong length answers false, while a wrong character in a text of the right length throws.
// Neither result depends on the key, so no skip is needed.
TEST(Sign, SignatureTextMustBeExactly128HexDigits) {
  const std::string good = common::make_sign("data", test_support::dev_private_key());
  EXPECT_FALSE(common::check_sign("data", good.substr(0, 127), qx, qy));
  EXPECT_FALSE(common::check_sign("data", good + "0", qx, qy));
  EXPECT_FALSE(common::check_sign("data", "", qx, qy));
  // Texts that the C library's "%8X" would take too: blanks, signs, "0x",
  // a line break. Each would let several texts stand for one signature.
  const std::vector<std::pair<size_t, std::string>> bad = {
      {0, "Z"}, {3, " "}, {0, "+"}, {0, "-"}, {0, "0x"}, {8, "\n"}, {70, "g"}, {127, "\t"}, {64, " "},
  };
  for (const auto& b : bad) {
    std::string text = good;
    // Replaces as many characters as it puts in, so the text stays 128 long and only the character
    // can be at fault.
    text.replace(b.first, b.second.size(), b.second);
    try {
      common::check_sign("data", text, qx, qy);
      ADD_FAILURE() << "accepted " << text;
    } catch (const common::assert_error& e) {
      EXPECT_EQ(error_text(e), "invalid serialized signature") << text;
    }
  }
}

// Eight digits make one word and the first eight go to words[0]. Writing back must keep leading
// zeros, or 1 would not return as 00000001.
TEST(Sign, Stream2ArrayReadsWordZeroFirst) {
  uint32_t words[8];
  common::stream2array(words, "0000000100000002000000030000000400000005000000060000000700000008");
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(words[i], i + 1);
  std::string back;
  common::array2stream(words, back);
  EXPECT_EQ(back, "0000000100000002000000030000000400000005000000060000000700000008");
}

// A lone last digit becomes the high half of a byte: "00fFa51" ends in 1, which gives 0x10.
TEST(Sign, HexStringToBytes) {
  std::vector<unsigned char> bytes;
  common::hex_string_to_bytes("A", bytes);
  EXPECT_EQ(bytes, std::vector<unsigned char>({0xA0}));
  bytes.clear();
  common::hex_string_to_bytes("00fFa51", bytes);
  EXPECT_EQ(bytes, std::vector<unsigned char>({0x00, 0xFF, 0xA5, 0x10}));
  // "12 4" has to stay last, because the check after the loop looks at the bytes it leaves: 12 is
  // stored before the blank throws.
  for (const char* bad : {"0g", "g0", "12 4"}) {
    bytes.clear();
    try {
      common::hex_string_to_bytes(bad, bytes);
      ADD_FAILURE() << bad;
    } catch (const common::assert_error& e) {
      EXPECT_EQ(error_text(e), "invalid serialized array");
    }
  }
  // Bytes before the bad character stay.
  EXPECT_EQ(bytes, std::vector<unsigned char>({0x12}));
}

TEST(ScriptTrailer, SignedScriptsVerify) {
  SKIP_UNLESS_DEV_KEY();
  // The length 10 of the last body counts the literal's closing zero: 2 bytes, 7 of marker, 1
  // zero. Its marker lies inside the body and must not be taken for the trailer.
  for (const std::string& body : {std::string("print('hi')\n"), std::string(), std::string("\0\xff--sign=", 10)}) {
    const std::string script = test_support::dev_signed_script(body);
    // The trailer is the 7 characters "--sign=" and 128 digits. A body of 10 bytes gives 145, with
    // the digits starting at 17.
    ASSERT_EQ(script.size(), body.size() + 135);
    int64_t position = 0;
    EXPECT_TRUE(check_script_sign(script.data(), script.size(), position));
    EXPECT_EQ(position, int64_t(script.size() - 128));
    EXPECT_EQ(get_script_sign(script.data(), script.size()), script.substr(script.size() - 128));
  }
}

TEST(ScriptTrailer, UnsignedForms) {
  SKIP_UNLESS_DEV_KEY();
  const std::string signed_script = test_support::dev_signed_script("return 1\n");
  std::string tampered = signed_script;
  // Keeps the length, so the trailer is still found and only the signature fails.
  tampered[0] = 'R';
  const struct {
    const char* name;
    std::string data;
    // True when the marker stands exactly 135 bytes before the end. Position and signature text
    // are then reported even though the check fails; otherwise they are -1 and empty.
    bool trailer;
  } cases[] = {
      {"empty", "", false},
      {"134 bytes", signed_script.substr(1, 134), false},
      {"line break after the signature", signed_script + "\n", false},
      {"no marker", std::string(200, '-'), false},
      {"marker one byte early", "x--sign=" + signed_script.substr(signed_script.size() - 128) + "0", false},
      {"changed body", tampered, true},
      {"signature of other bytes", "return 2\n" + signed_script.substr(9), true},
  };
  for (const auto& c : cases) {
    int64_t position = 0;
    EXPECT_FALSE(check_script_sign(c.data.data(), c.data.size(), position)) << c.name;
    EXPECT_EQ(position, c.trailer ? int64_t(c.data.size() - 128) : -1) << c.name;
    EXPECT_EQ(get_script_sign(c.data.data(), c.data.size()).empty(), !c.trailer) << c.name;
  }
}

// get_script_sign only cuts the text out and does not look at the digits; the check that follows
// is what throws.
TEST(ScriptTrailer, NonHexSignatureTextThrows) {
  std::string script = "body--sign=" + std::string(128, 'Q');
  EXPECT_EQ(get_script_sign(script.data(), script.size()), std::string(128, 'Q'));
  try {
    check_script_sign(script.data(), script.size());
    FAIL() << "no exception";
  } catch (const common::assert_error& e) {
    EXPECT_EQ(error_text(e), "invalid serialized signature");
  }
}

TEST_F(ScriptFiles, SignScriptFileAppendsThenRenews) {
  const uint32_t* key = test_support::dev_private_key();
  const std::string body = "print('x')\n";
  const std::string path = write("s.lua", body);
  std::string sign;
  EXPECT_EQ(get_script_sign_pos(path.c_str(), sign), -1);
  EXPECT_EQ(sign, "");

  sign_script_file(path, key);
  const std::string once = read(path);
  ASSERT_EQ(once.size(), body.size() + 135);
  EXPECT_EQ(once.substr(0, body.size() + 7), body + "--sign=");
  EXPECT_EQ(get_script_sign_pos(path.c_str(), sign), int64_t(once.size() - 128));
  EXPECT_EQ(sign, once.substr(once.size() - 128));

  sign_script_file(path.c_str(), key);
  const std::string twice = read(path);
  // Signing again replaces the 128 digits in place. With the 11-byte body both files are 146
  // bytes; a second trailer would make 281.
  EXPECT_EQ(twice.size(), once.size());
  EXPECT_EQ(twice.substr(0, body.size() + 7), once.substr(0, body.size() + 7));
  EXPECT_NE(twice, once);  // a new nonce, a new signature

  // Only the file check uses the built-in key, so the rest of the test runs in every build.
  if (test_support::build_uses_dev_key()) {
    EXPECT_TRUE(check_script_file_sign(path));
    // One added line break moves the marker away from its fixed distance to the end, so the file
    // counts as unsigned.
    write("s.lua", twice + "\n");
    EXPECT_FALSE(check_script_file_sign(path));
  }
}

TEST_F(ScriptFiles, ExactlyTheTrailerSignsTheEmptyInput) {
  SKIP_UNLESS_DEV_KEY();
  const std::string path = write("empty.lua", "");
  sign_script_file(path, test_support::dev_private_key());
  EXPECT_EQ(read(path).size(), 135u);
  EXPECT_TRUE(check_script_file_sign(path.c_str()));
}

// A missing file must throw and not look like an unsigned script, which gives false or -1.
TEST_F(ScriptFiles, UnreadableScriptThrows) {
  const std::string missing = (dir_ / "missing.lua").string();
  EXPECT_THROW(check_script_file_sign(missing), std::exception);
  std::string sign;
  EXPECT_THROW(get_script_sign_pos(missing.c_str(), sign), std::exception);
  EXPECT_THROW(sign_script_file(missing, test_support::dev_private_key()), std::exception);
}

}  // namespace
