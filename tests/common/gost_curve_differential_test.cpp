// The curve code against its earlier implementation (support/gost-curve-
// reference): the same verdicts, signatures, public keys and key tables for
// the same inputs, valid or not.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/gost-curve.hpp"
#include "support/gost-curve-reference.hpp"

namespace {

namespace reference = test_support::reference_curve;
using common::BIGINT;

struct words_t {
  uint32_t w[8];
};

words_t words(std::initializer_list<uint32_t> low) {
  words_t r{};
  int i = 0;
  for (uint32_t v : low) r.w[i++] = v;
  return r;
}

words_t words(const uint32_t w[8]) {
  words_t r;
  std::memcpy(r.w, w, sizeof r.w);
  return r;
}

words_t all_ones() {
  words_t r;
  std::memset(r.w, 0xFF, sizeof r.w);
  return r;
}

// (a + b) mod m, or (a b) mod m, through BIGINT.
words_t bigint_op(const words_t& a, const words_t& b, const uint32_t m[8], bool multiply) {
  BIGINT x, y, mod;
  gost_words_to_bigint(a.w, x);
  gost_words_to_bigint(b.w, y);
  gost_words_to_bigint(m, mod);
  if (multiply) {
    BIGINT::mul(x, y, x);
  } else {
    x.add(y);
  }
  x.mod(mod);
  words_t r;
  bigint_to_gost_words(x, r.w);
  return r;
}

// A key with its table, which is on the heap so that a key moves cheaply.
struct key_t {
  words_t d{}, x{}, y{};
  std::unique_ptr<gost_point_table_t> table{new gost_point_table_t};
};

key_t key_of_point(const words_t& x, const words_t& y) {
  key_t key;
  key.x = x;
  key.y = y;
  gost_precompute_table(x.w, y.w, key.table.get());
  gost_point_table_t old;
  reference::precompute_table(x.w, y.w, &old);
  EXPECT_EQ(0, std::memcmp(&old, key.table.get(), sizeof old)) << "the key's table differs";
  return key;
}

key_t key_of(const words_t& d) {
  words_t x, y, old_x, old_y;
  EXPECT_EQ(gost_make_public_key(d.w, x.w, y.w), 0);
  EXPECT_EQ(reference::make_public_key(d.w, old_x.w, old_y.w), 0);
  EXPECT_EQ(0, std::memcmp(x.w, old_x.w, sizeof x.w));
  EXPECT_EQ(0, std::memcmp(y.w, old_y.w, sizeof y.w));
  key_t key = key_of_point(x, y);
  key.d = d;
  return key;
}

// Both verifications of both implementations; the common verdict.
int verdict(const words_t& e, const words_t& r, const words_t& s, const key_t& key) {
  const int plain = gost_verify(e.w, r.w, s.w, key.x.w, key.y.w);
  EXPECT_EQ(plain, reference::verify(e.w, r.w, s.w, key.x.w, key.y.w));
  const int table = gost_verify_with_table(e.w, r.w, s.w, key.table.get());
  EXPECT_EQ(table, reference::verify_with_table(e.w, r.w, s.w, key.table.get()));
  return plain;
}

struct signature_t {
  words_t r{}, s{};
  int result = 1;
};

// Signs with both implementations, which must agree.
signature_t sign(const key_t& key, const words_t& nonce, const words_t& e) {
  signature_t made, old;
  made.result = gost_sign(key.d.w, nonce.w, e.w, made.r.w, made.s.w);
  old.result = reference::sign(key.d.w, nonce.w, e.w, old.r.w, old.s.w);
  EXPECT_EQ(made.result, old.result);
  if (made.result == 0 && old.result == 0) {
    EXPECT_EQ(0, std::memcmp(made.r.w, old.r.w, sizeof made.r.w));
    EXPECT_EQ(0, std::memcmp(made.s.w, old.s.w, sizeof made.s.w));
  }
  return made;
}

TEST(CurveDifferential, EdgeCasesOfTheSignature) {
  const key_t key = key_of(words({0x1234567, 0x89ABCDEF, 1, 2, 3, 4, 5, 6}));
  const words_t nonce = words({0xCAFE, 0xBABE, 7, 7, 7, 7, 7, 0x7FFFFFFF});
  const words_t e = words({1, 2, 3, 4, 5, 6, 7, 8});
  const words_t q = words(curve_params.q), zero = words({}), one = words({1});
  const signature_t good = sign(key, nonce, e);
  ASSERT_EQ(good.result, 0);
  const signature_t over_zero = sign(key, nonce, zero), over_five = sign(key, nonce, words({5}));
  ASSERT_EQ(over_zero.result, 0);
  // s = r d makes s v P - r v Q the point at infinity.
  const words_t infinite_s = bigint_op(good.r, key.d, curve_params.q, true);
  const words_t q_plus_one = bigint_op(q, one, curve_params.p, false);
  const words_t q_plus_five = bigint_op(q, words({5}), curve_params.p, false);

  struct case_t {
    const char* name;
    words_t e, r, s;
    int expected;  // -1: whatever the earlier code says
  };
  const case_t cases[] = {
      {"valid", e, good.r, good.s, 0},
      {"r zero", e, zero, good.s, 1},
      {"s zero", e, good.r, zero, 1},
      {"r is q", e, q, good.s, 1},
      {"s is q", e, good.r, q, 1},
      {"s is q + 1", e, good.r, q_plus_one, 1},
      {"r all ones", e, all_ones(), good.s, 1},
      {"s all ones", e, good.r, all_ones(), 1},
      {"r and s swapped", e, good.s, good.r, 1},
      {"other digest", words({2, 2, 3, 4, 5, 6, 7, 8}), good.r, good.s, 1},
      {"digest zero", zero, over_zero.r, over_zero.s, 0},
      {"digest q, taken as zero", q, over_zero.r, over_zero.s, 0},
      {"digest one, as zero is", one, over_zero.r, over_zero.s, 0},
      {"digest q + 5", q_plus_five, over_five.r, over_five.s, 0},
      {"digest all ones", all_ones(), good.r, good.s, 1},
      {"sum at infinity", e, good.r, infinite_s, 1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const int result = verdict(c.e, c.r, c.s, key);
    if (c.expected >= 0) {
      EXPECT_EQ(result, c.expected);
    }
  }
}

// Keys whose tables hold the point at infinity or need a doubling, and keys
// off the curve, whose results are whatever the steps of the walk give.
TEST(CurveDifferential, EdgeCasesOfTheKey) {
  const words_t q = words(curve_params.q), one = words({1});
  words_t minus_one = q;
  minus_one.w[0] -= 1;
  const words_t e = words({9, 8, 7, 6, 5, 4, 3, 2});
  const words_t nonce = words({0x600DF00D, 3, 1, 4, 1, 5, 9, 2});
  // d = 2^64 and q - 2^64: bases of the key that are those of P, or their
  // negations.
  const words_t two_64 = words({0, 0, 1});
  words_t minus_two_64 = q;
  minus_two_64.w[2] -= 1;
  const std::vector<words_t> secrets = {one, minus_one, two_64, minus_two_64, words({2})};
  for (const words_t& d : secrets) {
    SCOPED_TRACE(d.w[0]);
    const key_t key = key_of(d);
    const signature_t s = sign(key, nonce, e);
    ASSERT_EQ(s.result, 0);
    EXPECT_EQ(verdict(e, s.r, s.s, key), 0);
    words_t tampered = s.s;
    tampered.w[3] ^= 0x100;
    EXPECT_EQ(verdict(e, s.r, tampered, key), 1);
  }
  // Off the curve: y + 1, zeros, coordinates of p (zero once reduced), all
  // ones (reduced below p).
  const key_t valid = key_of(words({77}));
  const signature_t s = sign(valid, nonce, e);
  words_t y_plus_one = valid.y;
  y_plus_one.w[0] += 1;
  const std::pair<words_t, words_t> points[] = {{valid.x, y_plus_one},
                                                {words({}), words({})},
                                                {words(curve_params.p), words(curve_params.p)},
                                                {all_ones(), all_ones()},
                                                {valid.y, valid.x}};
  for (const auto& point : points) {
    const key_t key = key_of_point(point.first, point.second);
    verdict(e, s.r, s.s, key);
    verdict(e, s.s, s.r, key);
  }
}

TEST(CurveDifferential, SigningFailsAlike) {
  const words_t q = words(curve_params.q), e = words({1});
  key_t key;
  key.d = words({5});
  // A nonce of 0 or q (zero modulo q) fails; so does a private key of q for
  // the public key.
  for (const words_t& nonce : {words({}), q}) EXPECT_EQ(sign(key, nonce, e).result, 1);
  words_t x, y;
  EXPECT_EQ(gost_make_public_key(q.w, x.w, y.w), 1);
  EXPECT_EQ(reference::make_public_key(q.w, x.w, y.w), 1);
  // A private key above q signs as its residue.
  key.d = bigint_op(q, words({5}), curve_params.p, false);
  const signature_t above = sign(key, words({11}), e);
  key.d = words({5});
  const signature_t residue = sign(key, words({11}), e);
  EXPECT_EQ(0, std::memcmp(&above.s, &residue.s, sizeof above.s));
}

// A seeded sweep: signatures made and verified by both, then tampered with
// or replaced by random words.
TEST(CurveDifferential, RandomSignaturesAndTampering) {
  std::mt19937_64 random(37);
  const auto random_words = [&random]() {
    words_t r;
    for (uint32_t& w : r.w) w = uint32_t(random());
    return r;
  };
  int valid = 0, failed = 0;
  for (int k = 0; k < 6; ++k) {
    const key_t key = key_of(random_words());
    for (int i = 0; i < 30; ++i) {
      const words_t e = random_words();
      const signature_t s = sign(key, random_words(), e);
      if (s.result != 0) continue;
      valid += verdict(e, s.r, s.s, key) == 0;
      words_t parts[3] = {e, s.r, s.s};
      const int bit = int(random() % 256);
      parts[random() % 3].w[bit / 32] ^= 1u << (bit % 32);
      failed += verdict(parts[0], parts[1], parts[2], key) == 1;
      verdict(e, random_words(), random_words(), key);
      verdict(random_words(), s.r, s.s, key);
    }
  }
  // Random points are off the curve.
  for (int i = 0; i < 20; ++i) {
    const words_t x = random_words(), y = random_words();
    const words_t e = random_words(), r = random_words(), s = random_words();
    EXPECT_EQ(gost_verify(e.w, r.w, s.w, x.w, y.w), reference::verify(e.w, r.w, s.w, x.w, y.w));
  }
  EXPECT_EQ(valid, 6 * 30);
  EXPECT_EQ(failed, 6 * 30);
}

}  // namespace
