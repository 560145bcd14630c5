#include "common/gost-hash.hpp"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The standard's test parameter set, rows K8 down to K1.
const gost_sbox_t test_sbox = {
    {0x1, 0xF, 0xD, 0x0, 0x5, 0x7, 0xA, 0x4, 0x9, 0x2, 0x3, 0xE, 0x6, 0xB, 0x8, 0xC},
    {0xD, 0xB, 0x4, 0x1, 0x3, 0xF, 0x5, 0x9, 0x0, 0xA, 0xE, 0x7, 0x6, 0x8, 0x2, 0xC},
    {0x4, 0xB, 0xA, 0x0, 0x7, 0x2, 0x1, 0xD, 0x3, 0x6, 0x8, 0x5, 0x9, 0xC, 0xF, 0xE},
    {0x6, 0xC, 0x7, 0x1, 0x5, 0xF, 0xD, 0x8, 0x4, 0xA, 0x9, 0xE, 0x0, 0x3, 0xB, 0x2},
    {0x7, 0xD, 0xA, 0x1, 0x0, 0x8, 0x9, 0xF, 0xE, 0x4, 0x6, 0xC, 0xB, 0x2, 0x5, 0x3},
    {0x5, 0x8, 0x1, 0xD, 0xA, 0x3, 0x4, 0x2, 0xE, 0xF, 0xC, 0x7, 0x6, 0x0, 0x9, 0xB},
    {0xE, 0xB, 0x4, 0xC, 0x6, 0xD, 0xF, 0xA, 0x2, 0x3, 0x8, 0x1, 0x0, 0x7, 0x5, 0x9},
    {0x4, 0xA, 0x9, 0x2, 0xD, 0x8, 0x0, 0xE, 0x6, 0xB, 0x1, 0xC, 0x7, 0xF, 0x5, 0x3},
};

// The digest as the 32 bytes of its words, little-endian, in hex.
std::string hex_of(const uint32_t h[8]) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      const unsigned byte = (h[i] >> (8 * b)) & 0xFF;
      text += digits[byte >> 4];
      text += digits[byte & 0xF];
    }
  }
  return text;
}

std::string digest_text(const std::string& data, const gost_hash_tables_t* tables = nullptr) {
  gost_hash_ctx_t ctx;
  if (tables) {
    gost_hash_init_with(&ctx, tables);
  } else {
    gost_hash_init(&ctx);
  }
  gost_hash_update(&ctx, data.data(), data.size());
  uint32_t out[8];
  gost_hash_final(&ctx, out);
  return hex_of(out);
}

void words_of(const std::string& block32, uint32_t m[8]) {
  for (int i = 0; i < 8; ++i) {
    m[i] = 0;
    for (int b = 3; b >= 0; --b) m[i] = (m[i] << 8) | uint8_t(block32[4 * i + b]);
  }
}

struct published_t {
  const char* message;
  const char* cryptopro;
  const char* test_set;
};

// Published digests of GOST R 34.11-94. None of these messages takes a
// carry in the control sum, and for them the schedules agree (the empty
// message too: it steps only the length and the sum).
const published_t published[] = {
    {"", "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0",
     "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"},
    {"a", "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011",
     "d42c539e367c66e9c88a801f6649349c21871b4344c6a573f849fdce62f314dd"},
    {"abc", "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c",
     "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d"},
    {"message digest", "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0",
     "ad4434ecb18f2c99b60cbe59ec3d2469582b65273f48de72db2fde16a4889a4d"},
    {"The quick brown fox jumps over the lazy dog",
     "9004294a361a508c586fe53d1f1b02746765e71b765472786e4770d565830a76",
     "77b7fa410c9ac58a25f49bca7d0468c9296529315eaca76bd1a10f376d1f4294"},
    {"This is message, length=32 bytes", "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb",
     "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
    {"Suppose the original message has length = 50 bytes",
     "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011",
     "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
};

TEST(GostHash, PublishedDigestsOfBothParameterSets) {
  static gost_hash_tables_t test_tables;
  gost_hash_build_tables(test_sbox, test_tables);
  for (const published_t& p : published) {
    EXPECT_EQ(digest_text(p.message), p.cryptopro) << '"' << p.message << '"';
    EXPECT_EQ(digest_text(p.message, &test_tables), p.test_set) << '"' << p.message << '"';
  }
}

TEST(GostHash, ScheduleStepsExactlyTheDataLengthAndSum) {
  const uint32_t zero[8] = {};
  // Empty: no data block, only the length (0) and the sum (0).
  uint32_t h[8] = {};
  gost_hash_step(h, zero);
  gost_hash_step(h, zero);
  EXPECT_EQ(digest_text(""), hex_of(h));

  // 32 bytes: one data block, the length 256, the sum equal to the block.
  std::string data(32, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 1);
  uint32_t m[8];
  words_of(data, m);
  uint32_t len[8] = {256};
  std::memset(h, 0, sizeof h);
  gost_hash_step(h, m);
  gost_hash_step(h, len);
  gost_hash_step(h, m);
  EXPECT_EQ(digest_text(data), hex_of(h));

  // 33 bytes: the 33rd byte zero-padded as a block of its own, length 264.
  const std::string longer = data + "\x05";
  uint32_t m2[8] = {0x05};
  uint32_t sum[8];
  for (int i = 0; i < 8; ++i) sum[i] = m[i] + m2[i];  // no carries in this data
  uint32_t len2[8] = {264};
  std::memset(h, 0, sizeof h);
  gost_hash_step(h, m);
  gost_hash_step(h, m2);
  gost_hash_step(h, len2);
  gost_hash_step(h, sum);
  EXPECT_EQ(digest_text(longer), hex_of(h));
}

TEST(GostHash, ControlSumLosesTheCarryOutOfAFullWord) {
  // 0xFF x 32, then a block whose first word is 1: word 0 wraps to 0 with
  // a carry, word 1 gets 0xFFFFFFFF + 0 + 1 = 0 and its carry is lost.
  std::string data(32, '\xff');
  data += std::string("\x01\x00\x00\x00", 4) + std::string(28, '\0');
  gost_hash_ctx_t ctx;
  gost_hash_init(&ctx);
  gost_hash_update(&ctx, data.data(), data.size());
  gost_hash_finish(&ctx);
  const uint32_t expected[8] = {0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx.sum[i], expected[i]) << "word " << i;
  EXPECT_EQ(ctx.len[0], 512u);
  EXPECT_EQ(ctx.len[1], 0u);
}

TEST(GostHash, LengthIsA64BitBitCount) {
  // 2^32 - 8 bits taken in so far; a full block and a byte more carry into
  // word 1, the upper words stay zero.
  gost_hash_ctx_t ctx;
  gost_hash_init(&ctx);
  ctx.len[0] = 0xFFFFFFF8u;
  const std::string data(33, 'x');
  gost_hash_update(&ctx, data.data(), data.size());
  gost_hash_finish(&ctx);
  EXPECT_EQ(ctx.len[0], 256u);  // 2^32 - 8 + 264 = 2^32 + 256
  EXPECT_EQ(ctx.len[1], 1u);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(ctx.len[i], 0u) << "word " << i;
}

TEST(GostHash, PiecesOfAnySizeGiveTheSameDigest) {
  std::mt19937 random(7);
  std::string data(500, '\0');
  for (char& c : data) c = char(random());
  for (const size_t size : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(64), size_t(65),
                            size_t(100), size_t(499), size_t(500)}) {
    const std::string part = data.substr(0, size);
    const std::string whole = digest_text(part);
    for (int round = 0; round < 5; ++round) {
      gost_hash_ctx_t ctx;
      gost_hash_init(&ctx);
      size_t at = 0;
      while (at < part.size()) {
        const size_t n = std::min<size_t>(random() % 70, part.size() - at);
        gost_hash_update(&ctx, part.data() + at, n);  // pieces of 0 bytes too
        at += n;
      }
      gost_hash_update(&ctx, nullptr, 0);  // an empty update, also while 32 bytes are held
      uint32_t out[8];
      gost_hash_final(&ctx, out);
      EXPECT_EQ(hex_of(out), whole) << "size " << size << " round " << round;
    }
  }
}

TEST(GostHash, MacRoundFunctionMatchesTheHashTables) {
  // Two table builders from the one substitution table: the MAC's and the
  // hash's round function must be the same function.
  std::mt19937 random(3);
  for (int i = 0; i < 1000; ++i) {
    const uint32_t x = random();
    const uint32_t folded = gost_hash_tables.t[0][x & 0xFF] ^ gost_hash_tables.t[1][(x >> 8) & 0xFF] ^
                            gost_hash_tables.t[2][(x >> 16) & 0xFF] ^ gost_hash_tables.t[3][x >> 24];
    ASSERT_EQ(gost89_f(x), folded) << std::hex << x;
  }
  uint32_t record[11];
  for (uint32_t& w : record) w = 0xAAAAAAAA;
  gost89_key_from_data(record, "abc", 3);
  uint32_t digest[8];
  gost_hash_ctx_t ctx;
  gost_hash_init(&ctx);
  gost_hash_update(&ctx, "abc", 3);
  gost_hash_final(&ctx, digest);
  EXPECT_EQ(std::memcmp(record, digest, sizeof digest), 0);
  EXPECT_EQ(record[10], 0u);
  uint32_t copy[11];
  gost89_key_copy(copy, record);
  EXPECT_EQ(std::memcmp(copy, record, sizeof copy), 0);
}

}  // namespace
