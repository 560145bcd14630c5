/*
 * Checks the signed multi-word integer against int64_t arithmetic. make builds operands with the
 * class's own set, shift, add and negate calls, and value_of turns results back while checking
 * their normal form, so a fault in those calls also shows up in tests of other operations.
 * In-place operations overwrite their left operand, so the loops build a fresh one for each case.
 */
#include "common/bigint.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using common::BIGINT;

BIGINT make(int64_t value) {
  BIGINT v;
  // Negated as unsigned, since INT64_MIN has no positive int64_t: -5 gives 5, INT64_MIN gives
  // 2^63.
  const uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  v.set_uint(uint32_t(magnitude >> 32));
  v.shift_left(32);
  v.add_uint(uint32_t(magnitude));
  if (value < 0) v.negate();
  return v;
}

// The value as a signed 64-bit number, checking the representation: no top
// zero word, and zero always positive.
int64_t value_of(const BIGINT& v) {
  EXPECT_LE(v.used, 2);
  if (v.used > 0) {
    EXPECT_NE(v.digits[v.used - 1], 0u) << "top word zero";
  } else {
    EXPECT_EQ(v.sign, 1) << "negative zero";
  }
  uint64_t magnitude = 0;
  // digits[0] is the lowest word, so the walk starts at the top: {0, 1} gives 1 * 2^32 + 0.
  for (int32_t i = v.used - 1; i >= 0; --i) magnitude = (magnitude << 32) | v.digits[i];
  return v.sign < 0 ? -int64_t(magnitude) : int64_t(magnitude);
}

struct binary_case_t {
  const char* name;
  int64_t a, b, expected;
};

TEST(Bigint, SumsAndDifferences) {
  const binary_case_t sums[] = {
      {"x + -x", 12345, -12345, 0},       {"-5 + 7", -5, 7, 2},          {"5 + -7", 5, -7, -2},
      {"0 + -3", 0, -3, -3},
      {"-3 + 0", -3, 0, -3},
      {"carry into a new word", 0xFFFFFFFF, 1, 0x100000000},
      {"-(2^32) + 1", -0x100000000, 1, -0xFFFFFFFFLL},
  };
  for (const auto& c : sums) {
    BIGINT a = make(c.a);
    a.add(make(c.b));
    EXPECT_EQ(value_of(a), c.expected) << c.name;
  }
  const binary_case_t differences[] = {
      {"x - x", 777, 777, 0}, {"5 - 7", 5, 7, -2}, {"-5 - -7", -5, -7, 2}, {"0 - 4", 0, 4, -4},
      {"borrow across a word", 0x100000000, 1, 0xFFFFFFFF},
  };
  for (const auto& c : differences) {
    BIGINT a = make(c.a);
    a.sub(make(c.b));
    EXPECT_EQ(value_of(a), c.expected) << c.name;
  }
  BIGINT self = make(0x123456789);
  self.sub(self);
  EXPECT_EQ(value_of(self), 0);
  // 0x80000001 doubled is 0x100000002, so the value grows from one word to two while it is also
  // the operand.
  BIGINT twice = make(-0x80000001LL);
  twice.add(twice);
  EXPECT_EQ(value_of(twice), -0x100000002);
}

TEST(Bigint, SmallIntegerForms) {
  BIGINT a = make(-5);
  a.add_uint(7);
  EXPECT_EQ(value_of(a), 2);
  a = make(5);
  a.sub_uint(7);
  EXPECT_EQ(value_of(a), -2);
  a = make(5);
  a.add_int(-7);
  EXPECT_EQ(value_of(a), -2);
  a = make(-5);
  a.sub_int(-7);
  EXPECT_EQ(value_of(a), 2);
  a = make(0);
  // The magnitude 2^31 does not fit an int32_t, so plainly negating the argument would overflow.
  a.add_int(INT32_MIN);
  EXPECT_EQ(value_of(a), int64_t(INT32_MIN));
  a.set_int(INT32_MIN);
  EXPECT_EQ(value_of(a), int64_t(INT32_MIN));
}

TEST(Bigint, Products) {
  BIGINT r;
  BIGINT::mul(make(65536), make(65536), r);
  EXPECT_EQ(r.used, 2);
  EXPECT_EQ(value_of(r), int64_t(1) << 32);
  // r still holds the two-word 2^32; the product 6 must bring used back to 1.
  BIGINT::mul(make(2), make(3), r);
  EXPECT_EQ(r.used, 1);
  EXPECT_EQ(value_of(r), 6);
  BIGINT::mul(make(-4), make(3), r);
  EXPECT_EQ(value_of(r), -12);
  BIGINT::mul(make(-4), make(0), r);
  EXPECT_EQ(value_of(r), 0);
  // The result may be a factor.
  BIGINT a = make(-70000);
  // 70000 squared is 4900000000, above 2^32, so the result needs one word more than the factor it
  // replaces.
  BIGINT::mul(a, a, a);
  EXPECT_EQ(value_of(a), int64_t(70000) * 70000);
  a = make(0x12345678);
  a.mul_word(0x10);
  EXPECT_EQ(value_of(a), int64_t(0x123456780));
  a.mul_int(-2);
  EXPECT_EQ(value_of(a), -int64_t(0x2468ACF00));
  a.mul_word(0);
  EXPECT_EQ(value_of(a), 0);
}

TEST(Bigint, RemaindersTakeTheDividendsSign) {
  // The quotient truncates toward zero, as for built-in integers: -7 = 3 * -2 - 1. In the two-word
  // row the quotient is 0x1234 and the remainder 0x567890AB - 0x1234 = 0x56787E77.
  const binary_case_t cases[] = {
      {"-7 mod 3", -7, 3, -1},
      {"7 mod -3", 7, -3, 1},
      {"-7 mod -3", -7, -3, -1},
      {"6 mod 3", 6, 3, 0},
      {"-6 mod 3 is zero with sign +1", -6, 3, 0},
      {"two-word by two-word", 0x1234567890AB, 0x100000001, 0x1234567890AB % 0x100000001},
      {"smaller than the divisor", 5, 0x100000000, 5},
  };
  for (const auto& c : cases) {
    BIGINT a = make(c.a);
    a.mod(make(c.b));
    EXPECT_EQ(value_of(a), c.expected) << c.name;
  }
  BIGINT a = make(-7);
  a.mod_int(3);
  EXPECT_EQ(value_of(a), -1);
}

TEST(Bigint, DivisionByZeroThrowsAndKeepsTheValue) {
  BIGINT a = make(42);
  try {
    a.mod(make(0));
    FAIL() << "no exception";
  } catch (const common::BIGINT_exception& e) {
    EXPECT_STREQ(e.what(), "divide by zero");
  }
  // The refused division must leave the dividend as it was, not half reduced.
  EXPECT_EQ(value_of(a), 42);
  EXPECT_THROW(a.mod_int(0), common::BIGINT_exception);
  EXPECT_EQ(value_of(a), 42);
  EXPECT_STREQ(common::BIGINT_exception().what(), "no enough memory for BIGINT");
}

TEST(Bigint, Shifts) {
  BIGINT a = make(1);
  a.shift_right(1);
  EXPECT_EQ(value_of(a), 0);
  a = make(0xABCD);
  a.shift_left(32);
  ASSERT_EQ(a.used, 2);
  EXPECT_EQ(a.digits[0], 0u);
  EXPECT_EQ(a.digits[1], 0xABCDu);
  a = make(-0x80000000LL);
  a.shift_left(1);
  EXPECT_EQ(value_of(a), -0x100000000);
  // The shift works on the magnitude: 2^32 >> 33 is 0, where an arithmetic shift of a negative
  // number would give -1.
  a.shift_right(33);
  EXPECT_EQ(value_of(a), 0);
  a = make(0x123456789);
  a.shift_right(64);
  EXPECT_EQ(value_of(a), 0);
}

TEST(Bigint, Comparisons) {
  const BIGINT minus_one = make(-1), zero = make(0), one = make(1);
  EXPECT_TRUE(minus_one < zero && zero < one && minus_one < one);
  EXPECT_TRUE(zero == 0 && 0 == zero && one != 0);
  const BIGINT big = make(0x100000000), minus_big = make(-0x100000000);
  // Two words against the largest one-word value, so the upper word must count.
  EXPECT_TRUE(big > 0xFFFFFFFFu);
  EXPECT_TRUE(minus_big < INT32_MIN);
  EXPECT_TRUE(minus_big < minus_one);
  EXPECT_TRUE(one >= 1 && one <= 1 && minus_one < 0 && one > -1);
  EXPECT_TRUE(big.equal(make(0x100000000)));
  EXPECT_TRUE(big.not_equal(minus_big));
  EXPECT_TRUE(minus_one.not_equal_int(1));
}

TEST(Bigint, ModularInverse) {
  struct inverse_case_t {
    int64_t a, m;
    bool fails;
    int64_t expected;
  } cases[] = {
      {1, 7, false, 1}, {3, 7, false, 5}, {0, 7, true, 0}, {14, 7, true, 0}, {-3, 7, false, 2},
      {6, 9, true, 0},  {10, 7, false, 5},
  };
  for (const auto& c : cases) {
    // mod_inverse returns true on failure and must then set r to zero; the 99 would show a result
    // left unwritten. For 3 mod 7 the inverse is 5, as 15 = 2 * 7 + 1; 6 and 9 share the factor 3,
    // so none exists.
    BIGINT r = make(99);
    EXPECT_EQ(BIGINT::mod_inverse(make(c.a), make(c.m), r), c.fails) << c.a << " mod " << c.m;
    EXPECT_EQ(value_of(r), c.expected) << c.a << " mod " << c.m;
  }
}

TEST(Bigint, CallerBufferIsLeftWhenTheValueOutgrowsIt) {
  uint32_t buffer[2] = {0xDEAD, 0xBEEF};
  BIGINT a(0);
  EXPECT_EQ(a.capacity, 0);
  EXPECT_EQ(a.owned, 0);
  a.attach(buffer, 2);
  a.set_uint(0xFFFFFFFF);
  // 32 bits moved up by 40 take 72 bits, more than the two attached words hold, so the number must
  // move to storage of its own.
  a.shift_left(40);  // three words
  EXPECT_EQ(a.owned, 1);
  EXPECT_NE(a.digits, buffer);
  EXPECT_EQ(a.used, 3);
  // A copy never shares storage.
  BIGINT b(a);
  EXPECT_NE(b.digits, a.digits);
  EXPECT_TRUE(b == a);
}

}  // namespace
