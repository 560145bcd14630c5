/*
 * Holds the SHA-2 code to known digests in hex and, for SHA-256, holds the portable and the sha_ni
 * engine to each other. Messages go in whole through the one-call functions and in pieces through
 * init, update and the closing call, so the buffering between updates is tested as well as the
 * hashing. The chosen SHA-256 engine outlasts the test that selects it, so a test that changes it
 * first saves the active one and puts it back at its end.
 */
#include "common/sha2.hpp"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One known answer. The digests are in lower-case hex and belong to the message written out repeat
// times, not to the message alone: "a" with 1000000 stands for a million bytes.
struct vector_t {
  std::string message;
  size_t repeat;
  const char* sha256;
  const char* sha384;
  const char* sha512;
};

// FIPS 180-2 examples, plus the empty message and the one-million "a".
const vector_t vectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

std::string repeated(const vector_t& v) {
  std::string s;
  s.reserve(v.message.size() * v.repeat);
  for (size_t i = 0; i < v.repeat; ++i) s += v.message;
  return s;
}

std::string sha256_text(const std::string& data) {
  char text[SHA256_DIGEST_STRING_LENGTH];
  sha256_data(data.data(), data.size(), text);
  return text;
}

// Feeds the data in pieces of the given sizes, cycling through them.
std::string sha256_in_pieces(const std::string& data, const std::vector<size_t>& pieces) {
  common::sha256_hash_t hash;
  hash.init();
  size_t at = 0, i = 0;
  while (at < data.size()) {
    // The sizes must not be empty or all zero, or the loop could not advance. With 1, 63, 64, 65,
    // 7 the first two fill a block exactly, 64 is a whole block, 65 leaves one byte over and 7
    // makes that 8, where the next round starts. The minimum cuts the last piece: "abc" goes in as
    // 1 and 2 bytes. Empty data gets no update at all.
    const size_t n = std::min(pieces[i++ % pieces.size()], data.size() - at);
    hash.update(data.data() + at, n);
    at += n;
  }
  hash.final();
  return hash.str();
}

class Sha256Engines : public ::testing::TestWithParam<common::sha256_engine_t> {
 protected:
  void SetUp() override {
    // A skip here leaves before the active engine is saved, yet TearDown still runs; it then
    // selects the portable default of previous_.
    if (!common::sha256_engine_available(GetParam())) GTEST_SKIP() << "no SHA instructions here";
    previous_ = common::sha256_active_engine();
    common::sha256_select_engine(GetParam());
  }
  void TearDown() override { common::sha256_select_engine(previous_); }
  common::sha256_engine_t previous_ = common::sha256_engine_t::portable;
};

TEST_P(Sha256Engines, KnownAnswers) {
  // Without this, a selection that had no effect would let the digests pass on the other engine.
  ASSERT_EQ(common::sha256_active_engine(), GetParam());
  for (const vector_t& v : vectors) {
    const std::string data = repeated(v);
    EXPECT_EQ(sha256_text(data), v.sha256) << v.message.substr(0, 20) << " x" << v.repeat;
    EXPECT_EQ(sha256_in_pieces(data, {1, 63, 64, 65, 7}), v.sha256) << v.message.substr(0, 20);
  }
}

INSTANTIATE_TEST_SUITE_P(All, Sha256Engines,
                         ::testing::Values(common::sha256_engine_t::portable, common::sha256_engine_t::sha_ni));

TEST(Sha256, EnginesAgreeOnEveryLengthUpToSeveralBlocks) {
  if (!common::sha256_engine_available(common::sha256_engine_t::sha_ni)) GTEST_SKIP();
  const common::sha256_engine_t previous = common::sha256_active_engine();
  std::mt19937 random(12345);
  // Lengths run from 0 to 321, so every remainder of a 64-byte block comes up, with up to five
  // whole blocks before it. The fixed seed makes a failure repeatable.
  std::string data(64 * 5 + 1, '\0');
  for (char& c : data) c = char(random());
  for (size_t length = 0; length <= data.size(); ++length) {
    const std::string part = data.substr(0, length);
    common::sha256_select_engine(common::sha256_engine_t::portable);
    const std::string portable = sha256_text(part);
    common::sha256_select_engine(common::sha256_engine_t::sha_ni);
    EXPECT_EQ(sha256_text(part), portable) << "length " << length;
  }
  common::sha256_select_engine(previous);
}

// Padding adds at least one byte and an 8-byte length. 55 + 1 + 8 is exactly one block of 64, 56
// spills into a second, and 64 needs a further block of padding alone.
TEST(Sha256, DigestsAtThePaddingBoundaries) {
  EXPECT_EQ(sha256_text(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(sha256_text(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(sha256_text(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

TEST(Sha256, FinalWithoutDigestOnlyZeroesTheContext) {
  sha256_ctx_t context;
  sha256_init(&context);
  sha256_update(&context, "abc", 3);
  sha256_final(nullptr, &context);
  const sha256_ctx_t zero = {};
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);

  char text[SHA256_DIGEST_STRING_LENGTH] = "unchanged";
  sha256_init(&context);
  // A null text gives null back, but the context is still wiped.
  EXPECT_EQ(sha256_end(&context, nullptr), nullptr);
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
  EXPECT_STREQ(text, "unchanged");
}

TEST(Sha256, EndReturnsTheEndOfTheText) {
  char text[SHA256_DIGEST_STRING_LENGTH];
  char* end = sha256_data("abc", 3, text);
  // The result points at the closing zero after 64 hex digits, not at the start of the text.
  EXPECT_EQ(end, text + 64);
  EXPECT_EQ(*end, '\0');
}

TEST(Sha512And384, KnownAnswers) {
  for (const vector_t& v : vectors) {
    const std::string data = repeated(v);
    char text512[SHA512_DIGEST_STRING_LENGTH];
    char text384[SHA384_DIGEST_STRING_LENGTH];
    sha512_data(data.data(), data.size(), text512);
    sha384_data(data.data(), data.size(), text384);
    EXPECT_STREQ(text512, v.sha512) << v.message.substr(0, 20);
    EXPECT_STREQ(text384, v.sha384) << v.message.substr(0, 20);

    // In pieces that straddle the 128-byte blocks.
    sha512_ctx_t context;
    sha512_init(&context);
    // Only the million-byte message is longer than one piece: 7874 pieces of 127 and a last one of
    // 2.
    for (size_t at = 0; at < data.size(); at += 127) {
      sha512_update(&context, data.data() + at, std::min<size_t>(127, data.size() - at));
    }
    sha512_end(&context, text512);
    EXPECT_STREQ(text512, v.sha512) << v.message.substr(0, 20);
  }
}

}  // namespace
