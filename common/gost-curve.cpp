#include "common/gost-curve.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "common/word-text.hpp"
#include "sign-public-key.hpp"

namespace {

constexpr gost_public_key_t parse_public_key(const char* text) {
  gost_public_key_t key{};
  const bool ok = common::detail::parse_word_text(text, 64, key.x) &&
                  common::detail::parse_word_text(text + 64, 64, key.y);
  if (!ok) key.x[0] = key.y[0] = 0;
  return key;
}

constexpr bool public_key_parses(const char* text) {
  uint32_t words[8] = {};
  return sizeof(VTUPD_SIGN_PUBLIC_KEY_TEXT) == 129 && common::detail::parse_word_text(text, 64, words) &&
         common::detail::parse_word_text(text + 64, 64, words);
}

static_assert(public_key_parses(VTUPD_SIGN_PUBLIC_KEY_TEXT),
              "VTUPD_SIGN_PUBLIC_KEY must be 128 hexadecimal digits");

}  // namespace

constexpr gost_public_key_t g_sign_public_key_value = parse_public_key(VTUPD_SIGN_PUBLIC_KEY_TEXT);
const gost_public_key_t g_sign_public_key = g_sign_public_key_value;

// NIST P-256.
const gost_curve_params_t curve_params = {
    {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0x00000000, 0x00000000, 0x00000001, 0xFFFFFFFF},
    {0xFC632551, 0xF3B9CAC2, 0xA7179E84, 0xBCE6FAAD, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0xFFFFFFFF},
    {0xD898C296, 0xF4A13945, 0x2DEB33A0, 0x77037D81, 0x63A440F2, 0xF8BCE6E5, 0xE12C4247, 0x6B17D1F2},
    {0x37BF51F5, 0xCBB64068, 0x6B315ECE, 0x2BCE3357, 0x7C0F9E16, 0x8EE7EB4A, 0xFE1A7F9B, 0x4FE342E2},
};

using common::BIGINT;

BIGINT g_curve_p;
BIGINT g_curve_q;

void init_curve_constants() {
  gost_words_to_bigint(curve_params.p, g_curve_p);
  gost_words_to_bigint(curve_params.q, g_curve_q);
}

namespace {

// Runs before main, after g_curve_p and g_curve_q are constructed (same
// unit, defined above). The hash tables are built at compile time.
struct static_init_crypto_t {
  static_init_crypto_t() { init_curve_constants(); }
} static_init_crypto;

// A BIGINT temporary on the stack: 18 words hold any product of two
// reduced values; a larger value moves to the heap by itself.
struct local_t {
  uint32_t buffer[BIGINT::default_capacity];
  BIGINT v;
  local_t() : v(0) { v.attach(buffer, BIGINT::default_capacity); }
  local_t(const local_t&) = delete;
  local_t& operator=(const local_t&) = delete;
  operator BIGINT&() { return v; }
};

void reduce(BIGINT& x, const BIGINT& m) {
  x.mod(m);
  if (x < 0) x.add(m);
}

// ---------------------------------------------------------------------
// Numbers below 2^256 on four 64-bit limbs, least significant first. The
// curve's arithmetic runs on these: coordinates modulo p in Montgomery form
// (a residue x kept as x R mod p, R = 2^256), scalars modulo q plainly, with
// a Montgomery product for their multiplication.

__extension__ typedef unsigned __int128 wide_t;

// The few small routines every field operation is made of.
#define HOT __attribute__((always_inline)) inline

struct u256_t {
  uint64_t v[4];
};

constexpr u256_t k_prime = {{0xFFFFFFFFFFFFFFFFu, 0x00000000FFFFFFFFu, 0, 0xFFFFFFFF00000001u}};
constexpr u256_t k_order = {{0xF3B9CAC2FC632551u, 0xBCE6FAADA7179E84u, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFF00000000u}};

constexpr u256_t u256_of_words(const uint32_t w[8]) {
  u256_t r{};
  for (int i = 0; i < 4; ++i) r.v[i] = uint64_t(w[2 * i]) | uint64_t(w[2 * i + 1]) << 32;
  return r;
}

void words_of_u256(const u256_t& a, uint32_t w[8]) {
  #pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    w[2 * i] = uint32_t(a.v[i]);
    w[2 * i + 1] = uint32_t(a.v[i] >> 32);
  }
}

HOT constexpr bool u256_is_zero(const u256_t& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }

HOT constexpr bool u256_equal(const u256_t& a, const u256_t& b) {
  return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
}

constexpr bool u256_is_one(const u256_t& a) { return ((a.v[0] ^ 1) | a.v[1] | a.v[2] | a.v[3]) == 0; }

HOT constexpr bool u256_less(const u256_t& a, const u256_t& b) {
  #pragma GCC unroll 8
  for (int i = 3; i >= 0; --i) {
    if (a.v[i] != b.v[i]) return a.v[i] < b.v[i];
  }
  return false;
}

// One limb of a sum or difference with its carry or borrow (0 or 1): the
// processor's carry chain at run time, plain arithmetic for the constants.
HOT constexpr uint64_t add_limb(uint64_t a, uint64_t b, uint64_t carry, uint64_t& out) {
#if defined(__x86_64__)
  if (!__builtin_is_constant_evaluated()) {
    unsigned long long sum = 0;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &sum);
    out = sum;
    return carry;
  }
#endif
  const wide_t t = wide_t(a) + b + carry;
  out = uint64_t(t);
  return uint64_t(t >> 64);
}

HOT constexpr uint64_t sub_limb(uint64_t a, uint64_t b, uint64_t borrow, uint64_t& out) {
#if defined(__x86_64__)
  if (!__builtin_is_constant_evaluated()) {
    unsigned long long difference = 0;
    borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &difference);
    out = difference;
    return borrow;
  }
#endif
  const wide_t t = wide_t(a) - b - borrow;
  out = uint64_t(t);
  return uint64_t(t >> 64) & 1;
}

// r = a + b; the carry out of the top.
HOT constexpr uint64_t u256_add(u256_t& r, const u256_t& a, const u256_t& b) {
  uint64_t carry = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) carry = add_limb(a.v[i], b.v[i], carry, r.v[i]);
  return carry;
}

// r = a - b; the borrow out of the top.
HOT constexpr uint64_t u256_sub(u256_t& r, const u256_t& a, const u256_t& b) {
  uint64_t borrow = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) borrow = sub_limb(a.v[i], b.v[i], borrow, r.v[i]);
  return borrow;
}

// a = (top 2^256 + a) / 2
HOT constexpr void u256_halve(u256_t& a, uint64_t top) {
  #pragma GCC unroll 8
  for (int i = 0; i < 3; ++i) a.v[i] = a.v[i] >> 1 | a.v[i + 1] << 63;
  a.v[3] = a.v[3] >> 1 | top << 63;
}

// a mod m for a below 2^256 and m above 2^255: at most one subtraction.
constexpr u256_t reduce_once(const u256_t& a, const u256_t& m) {
  u256_t r = a;
  if (!u256_less(a, m)) u256_sub(r, a, m);
  return r;
}

// Adds the 128-bit product a b into the three-word column sum (c0, c1, c2).
HOT constexpr void column_add(uint64_t a, uint64_t b, uint64_t& c0, uint64_t& c1, uint64_t& c2) {
  const wide_t product = wide_t(a) * b;
  uint64_t carry = add_limb(c0, uint64_t(product), 0, c0);
  carry = add_limb(c1, uint64_t(product >> 64), carry, c1);
  c2 += carry;
}

// The 512-bit product, row by row: each step's sum a b + t + carry fits
// 128 bits.
HOT constexpr void mul_wide(const u256_t& a, const u256_t& b, uint64_t t[8]) {
  uint64_t carry = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const wide_t s = wide_t(a.v[0]) * b.v[j] + carry;
    t[j] = uint64_t(s);
    carry = uint64_t(s >> 64);
  }
  t[4] = carry;
#pragma GCC unroll 3
  for (int i = 1; i < 4; ++i) {
    carry = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const wide_t s = wide_t(a.v[i]) * b.v[j] + t[i + j] + carry;
      t[i + j] = uint64_t(s);
      carry = uint64_t(s >> 64);
    }
    t[i + 4] = carry;
  }
}

// The square: the products of two different limbs once, added twice.
HOT constexpr void sqr_wide(const u256_t& a, uint64_t t[8]) {
  uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 7
  for (int k = 0; k < 7; ++k) {
#pragma GCC unroll 4
    for (int i = k < 4 ? 0 : k - 3; 2 * i < k; ++i) {
      column_add(a.v[i], a.v[k - i], c0, c1, c2);
      column_add(a.v[i], a.v[k - i], c0, c1, c2);
    }
    if ((k & 1) == 0) column_add(a.v[k / 2], a.v[k / 2], c0, c1, c2);
    t[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  t[7] = c0;
}

// r = choose ? a : b, without a branch.
HOT constexpr u256_t u256_select(uint64_t choose, const u256_t& a, const u256_t& b) {
  const uint64_t mask = uint64_t(0) - (choose & 1);
  u256_t r{};
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.v[i] = (a.v[i] & mask) | (b.v[i] & ~mask);
  return r;
}

// t R^-1 mod p for t below p R. As p = -1 modulo 2^64, each round's
// multiplier m is the lowest remaining limb itself, and the two low limbs of
// p make m (2^96 - 1): the limb cancels, m 2^32 is added as shifts, and
// only the top limb of p takes a product. That product's high half is below
// 2^64 - 2^32, so the previous round's carry joins it without overflow.
HOT constexpr u256_t reduce_prime(uint64_t t[8]) {
  uint64_t extra = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = t[i];
    const wide_t p3 = wide_t(m) * k_prime.v[3];
    uint64_t c = add_limb(t[i + 1], m << 32, 0, t[i + 1]);
    c = add_limb(t[i + 2], m >> 32, c, t[i + 2]);
    c = add_limb(t[i + 3], uint64_t(p3), c, t[i + 3]);
    extra = add_limb(t[i + 4], uint64_t(p3 >> 64) + extra, c, t[i + 4]);
  }
  // Now below 2p.
  const u256_t r = {{t[4], t[5], t[6], t[7]}};
  u256_t d{};
  const uint64_t borrow = u256_sub(d, r, k_prime);
  return u256_select(extra | (borrow ^ 1), d, r);
}

// -q^-1 modulo 2^64, by Newton's iteration (each step doubles the bits).
constexpr uint64_t order_factor() {
  uint64_t inverse = k_order.v[0];
  for (int i = 0; i < 6; ++i) inverse *= 2 - k_order.v[0] * inverse;
  return uint64_t(0) - inverse;
}
constexpr uint64_t k_order_factor = order_factor();

// t R^-1 mod q for t below q R.
constexpr u256_t reduce_order(uint64_t t[8]) {
  uint64_t extra = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = t[i] * k_order_factor;
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const wide_t s = wide_t(m) * k_order.v[j] + t[i + j] + carry;
      t[i + j] = uint64_t(s);
      carry = uint64_t(s >> 64);
    }
    const wide_t s = wide_t(t[i + 4]) + carry + extra;
    t[i + 4] = uint64_t(s);
    extra = uint64_t(s >> 64);
  }
  u256_t r = {{t[4], t[5], t[6], t[7]}};
  u256_t d{};
  const uint64_t borrow = u256_sub(d, r, k_order);
  return u256_select(extra | (borrow ^ 1), d, r);
}

// R^2 mod m, by 512 doublings of 1.
constexpr u256_t square_of_radix(const u256_t& m) {
  u256_t r = {{1, 0, 0, 0}};
  for (int i = 0; i < 512; ++i) {
    u256_t twice{};
    const uint64_t carry = u256_add(twice, r, r);
    r = twice;
    if (carry || !u256_less(r, m)) u256_sub(r, r, m);
  }
  return r;
}
constexpr u256_t k_prime_radix_squared = square_of_radix(k_prime);
constexpr u256_t k_order_radix_squared = square_of_radix(k_order);

// a b mod q for a below q and b below 2^256.
u256_t order_mul(const u256_t& a, const u256_t& b) {
  uint64_t t[8];
  mul_wide(a, b, t);
  const u256_t once = reduce_order(t);
  mul_wide(once, k_order_radix_squared, t);
  return reduce_order(t);
}

// a^-1 modulo the odd m, for 0 < a < m, by the binary method; false when
// gcd(a, m) is not 1. The invariants x1 a = u and x2 a = v (mod m) hold
// throughout; halving u halves x1 modulo m.
bool inverse_mod(const u256_t& a, const u256_t& m, u256_t& out) {
  u256_t u = a, v = m, x1 = {{1, 0, 0, 0}}, x2 = {{0, 0, 0, 0}};
  if (u256_is_zero(u)) return false;
  const auto halve_while_even = [&]() {
    while ((u.v[0] & 1) == 0) {
      u256_halve(u, 0);
      u256_halve(x1, (x1.v[0] & 1) ? u256_add(x1, x1, m) : 0);
    }
  };
  halve_while_even();
  while (!u256_is_one(u) && !u256_equal(u, v)) {
    if (u256_less(u, v)) {
      std::swap(u, v);
      std::swap(x1, x2);
    }
    u256_sub(u, u, v);
    if (u256_sub(x1, x1, x2)) u256_add(x1, x1, m);
    halve_while_even();
  }
  if (!u256_is_one(u)) return false;
  out = x1;
  return true;
}

// ---------------------------------------------------------------------
// Field elements: residues modulo p in Montgomery form, always below p.

struct fe_t {
  u256_t m;
};

constexpr fe_t fe_from_plain(const u256_t& a) {  // a below p
  uint64_t t[8] = {};
  mul_wide(a, k_prime_radix_squared, t);
  return fe_t{reduce_prime(t)};
}

u256_t fe_to_plain(const fe_t& a) {
  uint64_t t[8] = {a.m.v[0], a.m.v[1], a.m.v[2], a.m.v[3], 0, 0, 0, 0};
  return reduce_prime(t);
}

constexpr fe_t k_fe_one = fe_from_plain(u256_t{{1, 0, 0, 0}});

HOT bool fe_is_zero(const fe_t& a) { return u256_is_zero(a.m); }
bool fe_equal(const fe_t& a, const fe_t& b) { return u256_equal(a.m, b.m); }

HOT void fe_add(fe_t& r, const fe_t& a, const fe_t& b) {
  u256_t sum, reduced;
  const uint64_t carry = u256_add(sum, a.m, b.m);
  const uint64_t borrow = u256_sub(reduced, sum, k_prime);
  r.m = u256_select(carry | (borrow ^ 1), reduced, sum);
}

HOT void fe_sub(fe_t& r, const fe_t& a, const fe_t& b) {
  u256_t difference, raised;
  const uint64_t borrow = u256_sub(difference, a.m, b.m);
  u256_add(raised, difference, k_prime);
  r.m = u256_select(borrow, raised, difference);
}

// r = a / 2 modulo the odd p.
HOT void fe_half(fe_t& r, const fe_t& a) {
  u256_t v = a.m;
  uint64_t top = 0;
  if (v.v[0] & 1) top = u256_add(v, v, k_prime);
  u256_halve(v, top);
  r.m = v;
}

HOT void fe_mul(fe_t& r, const fe_t& a, const fe_t& b) {
  uint64_t t[8];
  mul_wide(a.m, b.m, t);
  r.m = reduce_prime(t);
}

HOT void fe_sqr(fe_t& r, const fe_t& a) {
  uint64_t t[8];
  sqr_wide(a.m, t);
  r.m = reduce_prime(t);
}

// (a R)^-1 R^3 R^-1 = a^-1 R.
constexpr u256_t k_prime_radix_cubed = fe_from_plain(k_prime_radix_squared).m;

// a^-1 for a non-zero a: the binary method on the stored number, which takes
// a fraction of the time of a power, then R^3 to make up for the radix.
void fe_inverse(fe_t& r, const fe_t& a) {
  u256_t inverse{};
  inverse_mod(a.m, k_prime, inverse);
  fe_mul(r, fe_t{inverse}, fe_t{k_prime_radix_cubed});
}

// Eight words below 2^256, brought into 0 .. p - 1.
fe_t fe_from_words(const uint32_t w[8]) { return fe_from_plain(reduce_once(u256_of_words(w), k_prime)); }

void fe_to_words(const fe_t& a, uint32_t w[8]) { words_of_u256(fe_to_plain(a), w); }

// A value of any size and sign, brought into 0 .. p - 1.
void fe_from_bigint(const BIGINT& value, fe_t& r) {
  uint32_t w[8];
  if (value.sign > 0 && value.used <= 8) {
    for (int i = 0; i < 8; ++i) w[i] = i < value.used ? value.digits[i] : 0;
    r = fe_from_words(w);
    return;
  }
  local_t copy;
  copy.v.assign(value);
  reduce(copy, g_curve_p);
  bigint_to_gost_words(copy, w);
  r = fe_from_words(w);
}

void fe_to_bigint(const fe_t& a, BIGINT& value) {
  uint32_t w[8];
  fe_to_words(a, w);
  gost_words_to_bigint(w, value);
}

// Jacobian points; z = 0 is the point at infinity, made as (1, 1, 0).
struct jpoint_t {
  fe_t x, y, z;
};

// An affine point of a precomputed table.
struct apoint_t {
  fe_t x, y;
};

void jp_set_infinity(jpoint_t& r) {
  r.x = k_fe_one;
  r.y = k_fe_one;
  r.z = fe_t{};
}

void jp_from_affine(jpoint_t& r, const fe_t& x, const fe_t& y) {
  r.x = x;
  r.y = y;
  r.z = k_fe_one;
}

// Doubling for a = -3. r may be a.
void jp_double(jpoint_t& r, const jpoint_t& a) {
  if (fe_is_zero(a.y) || fe_is_zero(a.z)) {
    jp_set_infinity(r);
    return;
  }
  fe_t z2, t1, t2, m, s, y2, t, xn, yn, zn;
  fe_sqr(z2, a.z);
  fe_sub(t1, a.x, z2);
  fe_add(t2, a.x, z2);
  // M = 3 (X - Z^2)(X + Z^2), which is 3 X^2 + a Z^4 for a = -3.
  fe_mul(t, t1, t2);
  fe_add(m, t, t);
  fe_add(m, m, t);
  fe_mul(zn, a.y, a.z);
  fe_add(zn, zn, zn);
  fe_sqr(y2, a.y);
  fe_mul(s, a.x, y2);
  fe_add(s, s, s);
  fe_add(s, s, s);
  fe_sqr(xn, m);
  fe_add(t, s, s);
  fe_sub(xn, xn, t);
  // T = 8 Y^4
  fe_sqr(t, y2);
  fe_add(t, t, t);
  fe_add(t, t, t);
  fe_add(t, t, t);
  fe_sub(yn, s, xn);
  fe_mul(yn, m, yn);
  fe_sub(yn, yn, t);
  r.x = xn;
  r.y = yn;
  r.z = zn;
}

// a + (x2, y2, 1). r may be a.
void jp_add_affine(jpoint_t& r, const jpoint_t& a, const fe_t& x2, const fe_t& y2) {
  if (fe_is_zero(a.z)) {
    jp_from_affine(r, x2, y2);
    return;
  }
  fe_t z1sq, u2, s2, w, rr, t, m, zn, w2, tw2, xn, v, twice, w3, mw3, yn;
  fe_sqr(z1sq, a.z);
  fe_mul(u2, x2, z1sq);
  fe_mul(s2, z1sq, a.z);
  fe_mul(s2, y2, s2);
  fe_sub(w, a.x, u2);
  fe_sub(rr, a.y, s2);
  if (fe_is_zero(w)) {
    if (fe_is_zero(rr)) {
      jpoint_t second;
      jp_from_affine(second, x2, y2);
      jp_double(r, second);
    } else {
      jp_set_infinity(r);
    }
    return;
  }
  fe_add(t, a.x, u2);
  fe_add(m, a.y, s2);
  fe_mul(zn, a.z, w);
  fe_sqr(w2, w);
  fe_mul(tw2, t, w2);
  fe_sqr(xn, rr);
  fe_sub(xn, xn, tw2);
  fe_add(twice, xn, xn);
  fe_sub(v, tw2, twice);
  fe_mul(w3, w2, w);
  fe_mul(mw3, m, w3);
  fe_mul(yn, v, rr);
  fe_sub(yn, yn, mw3);
  fe_half(yn, yn);
  r.x = xn;
  r.y = yn;
  r.z = zn;
}

// a + b for two Jacobian points. r may be a or b.
void jp_add(jpoint_t& r, const jpoint_t& a, const jpoint_t& b) {
  if (fe_is_zero(a.z)) {
    r = b;
    return;
  }
  if (fe_is_zero(b.z)) {
    r = a;
    return;
  }
  fe_t z1sq, z2sq, u1, u2, s1, s2, h, rr, h2, h3, u1h2, xn, yn, zn, t;
  fe_sqr(z1sq, a.z);
  fe_sqr(z2sq, b.z);
  fe_mul(u1, a.x, z2sq);
  fe_mul(u2, b.x, z1sq);
  fe_mul(s1, a.y, z2sq);
  fe_mul(s1, s1, b.z);
  fe_mul(s2, b.y, z1sq);
  fe_mul(s2, s2, a.z);
  fe_sub(h, u2, u1);
  fe_sub(rr, s2, s1);
  if (fe_is_zero(h)) {
    if (fe_is_zero(rr)) {
      jp_double(r, a);
    } else {
      jp_set_infinity(r);
    }
    return;
  }
  fe_sqr(h2, h);
  fe_mul(h3, h2, h);
  fe_mul(u1h2, u1, h2);
  fe_sqr(xn, rr);
  fe_sub(xn, xn, h3);
  fe_add(t, u1h2, u1h2);
  fe_sub(xn, xn, t);
  fe_sub(yn, u1h2, xn);
  fe_mul(yn, yn, rr);
  fe_mul(t, s1, h3);
  fe_sub(yn, yn, t);
  fe_mul(zn, a.z, b.z);
  fe_mul(zn, zn, h);
  r.x = xn;
  r.y = yn;
  r.z = zn;
}

// False for the point at infinity.
bool jp_to_affine(const jpoint_t& a, fe_t& x, fe_t& y) {
  if (fe_is_zero(a.z)) return false;
  fe_t zi, zi2, zi3;
  fe_inverse(zi, a.z);
  fe_sqr(zi2, zi);
  fe_mul(zi3, zi2, zi);
  fe_mul(x, a.x, zi2);
  fe_mul(y, a.y, zi3);
  return true;
}

// Finite points to affine with one inversion: each 1/Z is the inverse of
// the product of all Z times the product of the others.
void jp_to_affine_all(const jpoint_t* points, int n, apoint_t* out) {
  fe_t prefix[16];
  prefix[0] = points[0].z;
  for (int i = 1; i < n; ++i) fe_mul(prefix[i], prefix[i - 1], points[i].z);
  fe_t inverse;
  fe_inverse(inverse, prefix[n - 1]);
  for (int i = n - 1; i >= 0; --i) {
    fe_t zi = inverse;
    if (i > 0) {
      fe_mul(zi, inverse, prefix[i - 1]);
      fe_mul(inverse, inverse, points[i].z);
    }
    fe_t zi2, zi3;
    fe_sqr(zi2, zi);
    fe_mul(zi3, zi2, zi);
    fe_mul(out[i].x, points[i].x, zi2);
    fe_mul(out[i].y, points[i].y, zi3);
  }
}

void jp_load(jpoint_t& r, const BIGINT& x, const BIGINT& y, const BIGINT& z) {
  fe_from_bigint(x, r.x);
  fe_from_bigint(y, r.y);
  fe_from_bigint(z, r.z);
}

void jp_store(const jpoint_t& a, BIGINT& x, BIGINT& y, BIGINT& z) {
  fe_to_bigint(a.x, x);
  fe_to_bigint(a.y, y);
  fe_to_bigint(a.z, z);
}

bool bit_of(const BIGINT& k, int32_t word, int bit) {
  return word < k.used && ((k.digits[word] >> bit) & 1u) != 0;
}

// k (x, y), left to right; false when k is 0 or the result is infinity.
// For any point and any k: the doubling and addition formulas do not use
// the curve's b, so a point off the curve gets the same treatment as ever.
bool scalar_mul(const fe_t& x, const fe_t& y, const BIGINT& k, fe_t& xr, fe_t& yr) {
  if (k.is_zero()) return false;
  if (k == 1) {
    xr = x;
    yr = y;
    return true;
  }
  jpoint_t acc;
  jp_set_infinity(acc);
  bool started = false;
  for (int32_t word = k.used - 1; word >= 0; --word) {
    for (int bit = 31; bit >= 0; --bit) {
      if (started) jp_double(acc, acc);
      if (!bit_of(k, word, bit)) continue;
      if (started) {
        jp_add_affine(acc, acc, x, y);
      } else {
        jp_from_affine(acc, x, y);
        started = true;
      }
    }
  }
  return jp_to_affine(acc, xr, yr);
}

// k1 (x1, y1) + k2 (x2, y2) by Shamir's method, bit by bit.
bool scalar_mul2(const fe_t& x1, const fe_t& y1, const BIGINT& k1, const fe_t& x2, const fe_t& y2,
                 const BIGINT& k2, jpoint_t& acc) {
  jp_set_infinity(acc);
  if (k1.is_zero() || k2.is_zero()) {
    const bool first = k2.is_zero();
    fe_t xr, yr;
    if (!scalar_mul(first ? x1 : x2, first ? y1 : y2, first ? k1 : k2, xr, yr)) return false;
    jp_from_affine(acc, xr, yr);
    return true;
  }
  // The sum of the two points, for the bit pairs that select both. When
  // it is the point at infinity (the points are each other's negation)
  // those pairs add nothing.
  jpoint_t sum;
  jp_from_affine(sum, x1, y1);
  jp_add_affine(sum, sum, x2, y2);
  fe_t sx, sy;
  const bool sum_finite = jp_to_affine(sum, sx, sy);
  const fe_t* const xs[4] = {nullptr, &x1, &x2, &sx};
  const fe_t* const ys[4] = {nullptr, &y1, &y2, &sy};
  bool started = false;
  const int32_t words = std::max(k1.used, k2.used);
  for (int32_t word = words - 1; word >= 0; --word) {
    for (int bit = 31; bit >= 0; --bit) {
      if (started) jp_double(acc, acc);
      const int pick = (bit_of(k2, word, bit) ? 2 : 0) | (bit_of(k1, word, bit) ? 1 : 0);
      if (pick == 0 || (pick == 3 && !sum_finite)) continue;
      if (started) {
        jp_add_affine(acc, acc, *xs[pick], *ys[pick]);
      } else {
        jp_from_affine(acc, *xs[pick], *ys[pick]);
        started = true;
      }
    }
  }
  return !fe_is_zero(acc.z);
}

// ---------------------------------------------------------------------
// Products of points of the curve: k below 2^256 in signed digits, every
// non-zero one odd and followed by at least width - 1 zeros, so that a few
// odd multiples serve every digit.

constexpr int WNAF_DIGITS = 257;

// Digits least significant first.
void wnaf_of(const u256_t& k, int width, int8_t digits[WNAF_DIGITS]) {
  uint64_t v[5] = {k.v[0], k.v[1], k.v[2], k.v[3], 0};
  const int64_t window = int64_t(1) << width;
  for (int i = 0; i < WNAF_DIGITS; ++i) {
    int64_t digit = 0;
    if (v[0] & 1) {
      digit = int64_t(v[0] & uint64_t(window - 1));
      if (digit >= window / 2) digit -= window;
      // v -= digit: a positive digit is v's low bits (no borrow); a negative
      // one adds, with a carry over the five limbs.
      if (digit > 0) {
        v[0] -= uint64_t(digit);
      } else {
        const wide_t t = wide_t(v[0]) + uint64_t(-digit);
        v[0] = uint64_t(t);
        uint64_t carry = uint64_t(t >> 64);
        for (int j = 1; j < 5 && carry; ++j) {
          v[j] += 1;
          carry = v[j] == 0 ? 1 : 0;
        }
      }
    }
    digits[i] = int8_t(digit);
    for (int j = 0; j < 4; ++j) v[j] = v[j] >> 1 | v[j + 1] << 63;
    v[4] >>= 1;
  }
}

// P, 3 P, 5 P, .. (count of them) for a point P of the curve: none of them
// is the point at infinity.
void odd_multiples(const fe_t& x, const fe_t& y, int count, apoint_t* out) {
  jpoint_t points[16], twice;
  jp_from_affine(points[0], x, y);
  jp_double(twice, points[0]);
  for (int i = 1; i < count; ++i) jp_add(points[i], points[i - 1], twice);
  jp_to_affine_all(points, count, out);
}

constexpr int BASE_WIDTH = 6;
constexpr int BASE_MULTIPLES = 1 << (BASE_WIDTH - 2);
constexpr int KEY_WIDTH = 5;
constexpr int KEY_MULTIPLES = 1 << (KEY_WIDTH - 2);
static_assert(BASE_MULTIPLES <= 16 && KEY_MULTIPLES <= 16, "odd_multiples makes at most 16 points");

// The odd multiples of the base point, made at the first use.
const apoint_t* base_multiples() {
  struct table_t {
    apoint_t points[BASE_MULTIPLES];
    table_t() {
      odd_multiples(fe_from_words(curve_params.px), fe_from_words(curve_params.py), BASE_MULTIPLES, points);
    }
  };
  static const table_t table;
  return table.points;
}

void add_digit(jpoint_t& acc, const apoint_t* multiples, int digit) {
  const apoint_t& entry = multiples[(digit < 0 ? -digit : digit) >> 1];
  if (digit > 0) {
    jp_add_affine(acc, acc, entry.x, entry.y);
  } else {
    fe_t minus_y;
    fe_sub(minus_y, fe_t{}, entry.y);
    jp_add_affine(acc, acc, entry.x, minus_y);
  }
}

// k1 P + k2 (x, y) for a point (x, y) of the curve, or k1 P alone without
// it; the exact sum, infinity included.
void curve_mul(const u256_t& k1, const u256_t& k2, const fe_t* x, const fe_t* y, jpoint_t& acc) {
  int8_t d1[WNAF_DIGITS], d2[WNAF_DIGITS] = {};
  wnaf_of(k1, BASE_WIDTH, d1);
  apoint_t key[KEY_MULTIPLES];
  if (x) {
    wnaf_of(k2, KEY_WIDTH, d2);
    odd_multiples(*x, *y, KEY_MULTIPLES, key);
  }
  const apoint_t* const base = base_multiples();
  jp_set_infinity(acc);
  int top = WNAF_DIGITS - 1;
  while (top >= 0 && d1[top] == 0 && d2[top] == 0) --top;
  for (int i = top; i >= 0; --i) {
    jp_double(acc, acc);
    if (d1[i]) add_digit(acc, base, d1[i]);
    if (d2[i]) add_digit(acc, key, d2[i]);
  }
}

bool on_curve(const fe_t& x, const fe_t& y) {
  static const uint32_t b_words[8] = {0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0,
                                      0x769886BC, 0xB3EBBD55, 0xAA3A93E7, 0x5AC635D8};
  static const fe_t b = fe_from_words(b_words);
  fe_t lhs, rhs, three_x;
  fe_sqr(lhs, y);
  fe_sqr(rhs, x);
  fe_mul(rhs, rhs, x);
  fe_add(three_x, x, x);
  fe_add(three_x, three_x, x);
  fe_sub(rhs, rhs, three_x);
  fe_add(rhs, rhs, b);
  return fe_equal(lhs, rhs);
}

}  // namespace

void gost_words_to_bigint(const uint32_t words[8], BIGINT& value) {
  if (value.capacity < 8) {
    value.used = 0;
    value.newDigitSpace(8);
  }
  int32_t used = 8;
  while (used > 0 && words[used - 1] == 0) --used;
  for (int32_t i = 0; i < 8; ++i) value.digits[i] = words[i];
  value.used = used;
  value.sign = 1;
}

void bigint_to_gost_words(const BIGINT& value, uint32_t words[8]) {
  for (int32_t i = 0; i < 8; ++i) words[i] = i < value.used ? value.digits[i] : 0;
}

void ec_point_double(const BIGINT& x, const BIGINT& y, const BIGINT& z, BIGINT& xr, BIGINT& yr, BIGINT& zr) {
  jpoint_t a;
  jp_load(a, x, y, z);
  jp_double(a, a);
  jp_store(a, xr, yr, zr);
}

void ec_point_add(const BIGINT& x1, const BIGINT& y1, const BIGINT& z1, const BIGINT& x2, const BIGINT& y2,
                  const BIGINT& z2, BIGINT& x3, BIGINT& y3, BIGINT& z3) {
  jpoint_t a;
  jp_load(a, x1, y1, z1);
  if (!z2.is_zero()) {
    fe_t bx, by;
    fe_from_bigint(x2, bx);
    fe_from_bigint(y2, by);
    jp_add_affine(a, a, bx, by);
  }
  jp_store(a, x3, y3, z3);
}

void ec_point_to_affine(BIGINT& x, BIGINT& y, BIGINT& z) {
  jpoint_t a;
  jp_load(a, x, y, z);
  fe_t ax, ay;
  if (!jp_to_affine(a, ax, ay)) {
    x.set_int(0);
    y.set_int(0);
    z.set_int(0);
    return;
  }
  fe_to_bigint(ax, x);
  fe_to_bigint(ay, y);
  z.set_int(1);
}

int ec_point_mul(const BIGINT& x, const BIGINT& y, const BIGINT& k, BIGINT& xr, BIGINT& yr) {
  fe_t px, py, rx, ry;
  fe_from_bigint(x, px);
  fe_from_bigint(y, py);
  if (!scalar_mul(px, py, k, rx, ry)) return 1;
  fe_to_bigint(rx, xr);
  fe_to_bigint(ry, yr);
  return 0;
}

int ec_point_mul2(const BIGINT& x1, const BIGINT& y1, const BIGINT& k1, const BIGINT& x2, const BIGINT& y2,
                  const BIGINT& k2, BIGINT& xr, BIGINT& yr) {
  fe_t ax, ay, bx, by, rx, ry;
  fe_from_bigint(x1, ax);
  fe_from_bigint(y1, ay);
  fe_from_bigint(x2, bx);
  fe_from_bigint(y2, by);
  jpoint_t acc;
  if (!scalar_mul2(ax, ay, k1, bx, by, k2, acc) || !jp_to_affine(acc, rx, ry)) return 1;
  fe_to_bigint(rx, xr);
  fe_to_bigint(ry, yr);
  return 0;
}

namespace {

// e mod q, with 1 in place of 0.
u256_t digest_residue(const uint32_t digest[8]) {
  u256_t e = reduce_once(u256_of_words(digest), k_order);
  if (u256_is_zero(e)) e.v[0] = 1;
  return e;
}

// z1 = s v and z2 = (q - r) v modulo q, v = e^-1: the scalars of P and Q.
// r gets r mod q. False when r or s has a zero residue.
bool verify_scalars(const uint32_t digest[8], const uint32_t r_words[8], const uint32_t s_words[8], u256_t& r,
                    u256_t& z1, u256_t& z2) {
  r = reduce_once(u256_of_words(r_words), k_order);
  if (u256_is_zero(r)) return false;
  const u256_t s = reduce_once(u256_of_words(s_words), k_order);
  if (u256_is_zero(s)) return false;
  u256_t v, minus_r;
  if (!inverse_mod(digest_residue(digest), k_order, v)) return false;
  z1 = order_mul(s, v);
  u256_sub(minus_r, k_order, r);
  z2 = order_mul(minus_r, v);
  return true;
}

// Whether the affine x of the finite point a, reduced modulo q, is r (below
// q). As x < p < 2q, that is x = r or x = r + q; each is checked as X = c Z^2,
// which spares the inversion of Z.
bool x_mod_q_is(const jpoint_t& a, const u256_t& r) {
  fe_t z2, t;
  fe_sqr(z2, a.z);
  u256_t c = r;
  for (int round = 0; round < 2; ++round) {
    fe_mul(t, fe_from_plain(c), z2);
    if (fe_equal(t, a.x)) return true;
    if (u256_add(c, c, k_order) || !u256_less(c, k_prime)) return false;
  }
  return false;
}

// Bit `bit` of each 64-bit quarter of k1 and k2: the table index.
int table_index(const uint32_t k1[8], const uint32_t k2[8], int bit) {
  // Bit `bit` of quarter j lies in word 2 j (low half) or 2 j + 1.
  const int word = bit >> 5, shift = bit & 31;
  int index = 0;
  for (int j = 0; j < 4; ++j) {
    index |= int((k1[2 * j + word] >> shift) & 1u) << j;
    index |= int((k2[2 * j + word] >> shift) & 1u) << (4 + j);
  }
  return index;
}

void table_mul(const uint32_t k1[8], const uint32_t k2[8], const gost_point_table_t* table, jpoint_t& acc) {
  jp_set_infinity(acc);
  bool started = false;
  for (int bit = 63; bit >= 0; --bit) {
    if (started) jp_double(acc, acc);
    const int index = table_index(k1, k2, bit);
    if (index == 0 || !table->flags[index]) continue;
    const fe_t ex = fe_from_words(table->x[index]), ey = fe_from_words(table->y[index]);
    if (started) {
      jp_add_affine(acc, acc, ex, ey);
    } else {
      jp_from_affine(acc, ex, ey);
      started = true;
    }
  }
}

}  // namespace

int gost_verify(const uint32_t digest[8], const uint32_t r_words[8], const uint32_t s_words[8],
                const uint32_t qx_words[8], const uint32_t qy_words[8]) {
  u256_t r, z1, z2;
  if (!verify_scalars(digest, r_words, s_words, r, z1, z2)) return 1;
  const fe_t kx = fe_from_words(qx_words), ky = fe_from_words(qy_words);
  jpoint_t acc;
  if (on_curve(kx, ky)) {
    curve_mul(z1, z2, &kx, &ky, acc);
  } else {
    // A key off the curve: the bit-by-bit walk, whose result for such a
    // point is a matter of its exact steps.
    uint32_t w1[8], w2[8];
    words_of_u256(z1, w1);
    words_of_u256(z2, w2);
    local_t k1, k2;
    gost_words_to_bigint(w1, k1);
    gost_words_to_bigint(w2, k2);
    scalar_mul2(fe_from_words(curve_params.px), fe_from_words(curve_params.py), k1, kx, ky, k2, acc);
  }
  if (fe_is_zero(acc.z)) return 1;
  return x_mod_q_is(acc, r) ? 0 : 1;
}

namespace {

// k P for 0 < k < q, affine.
void base_mul(const u256_t& k, fe_t& x, fe_t& y) {
  jpoint_t acc;
  curve_mul(k, u256_t{}, nullptr, nullptr, acc);
  jp_to_affine(acc, x, y);
}

}  // namespace

int gost_sign(const uint32_t d_words[8], const uint32_t k_words[8], const uint32_t digest[8], uint32_t r_out[8],
              uint32_t s_out[8]) {
  const u256_t k = reduce_once(u256_of_words(k_words), k_order);
  if (u256_is_zero(k)) return 1;
  fe_t x, y;
  base_mul(k, x, y);
  // r = x mod q, as the verifier compares it.
  const u256_t r = reduce_once(fe_to_plain(x), k_order);
  if (u256_is_zero(r)) return 1;
  const u256_t e = digest_residue(digest);
  const u256_t d = reduce_once(u256_of_words(d_words), k_order);
  // s = r d + k e (mod q)
  u256_t s;
  const uint64_t carry = u256_add(s, order_mul(r, d), order_mul(k, e));
  if (carry || !u256_less(s, k_order)) u256_sub(s, s, k_order);
  if (u256_is_zero(s)) return 1;
  words_of_u256(r, r_out);
  words_of_u256(s, s_out);
  return 0;
}

int gost_make_public_key(const uint32_t d_words[8], uint32_t qx_out[8], uint32_t qy_out[8]) {
  const u256_t d = reduce_once(u256_of_words(d_words), k_order);
  if (u256_is_zero(d)) return 1;
  fe_t x, y;
  base_mul(d, x, y);
  fe_to_words(x, qx_out);
  fe_to_words(y, qy_out);
  return 0;
}

// The table variant: k1 P + k2 Q with 64 doublings, walking the four
// 64-bit quarters of both scalars together.

void gost_precompute_table(const uint32_t qx_words[8], const uint32_t qy_words[8], gost_point_table_t* table) {
  std::memset(table, 0, sizeof *table);
  auto store = [table](int index, const fe_t& x, const fe_t& y) {
    fe_to_words(x, table->x[index]);
    fe_to_words(y, table->y[index]);
    table->flags[index] = 1;
  };
  // The bases: 2^(64 j) times P (entry 2^j) and Q (entry 2^(4 + j)).
  const auto store_bases = [&](int first, const fe_t& x, const fe_t& y) {
    store(first, x, y);
    jpoint_t point;
    jp_from_affine(point, x, y);
    for (int j = 1; j < 4; ++j) {
      for (int i = 0; i < 64; ++i) jp_double(point, point);
      fe_t bx, by;
      if (jp_to_affine(point, bx, by)) store(first << j, bx, by);
    }
  };
  store_bases(1, fe_from_words(curve_params.px), fe_from_words(curve_params.py));
  store_bases(16, fe_from_words(qx_words), fe_from_words(qy_words));
  // Each sum is the entry without its highest base plus that base.
  for (int target = 3; target < GOST_TABLE_ENTRIES; ++target) {
    int b = 1;
    while (b * 2 <= target) b *= 2;
    const int a = target - b;
    if (a == 0) continue;
    if (!table->flags[b]) {
      // That base is the point at infinity.
      if (table->flags[a]) {
        std::memcpy(table->x[target], table->x[a], sizeof table->x[a]);
        std::memcpy(table->y[target], table->y[a], sizeof table->y[a]);
        table->flags[target] = 1;
      }
      continue;
    }
    jpoint_t sum;
    if (table->flags[a]) {
      jp_from_affine(sum, fe_from_words(table->x[a]), fe_from_words(table->y[a]));
    } else {
      jp_set_infinity(sum);
    }
    jp_add_affine(sum, sum, fe_from_words(table->x[b]), fe_from_words(table->y[b]));
    fe_t x, y;
    if (jp_to_affine(sum, x, y)) store(target, x, y);
  }
}

int ec_point_mul_table(const uint32_t k1[8], const uint32_t k2[8], const gost_point_table_t* table, BIGINT& xr,
                       BIGINT& yr) {
  jpoint_t acc;
  table_mul(k1, k2, table, acc);
  fe_t x, y;
  if (!jp_to_affine(acc, x, y)) return 1;
  fe_to_bigint(x, xr);
  fe_to_bigint(y, yr);
  return 0;
}

int gost_verify_with_table(const uint32_t digest[8], const uint32_t r_words[8], const uint32_t s_words[8],
                           const gost_point_table_t* table) {
  u256_t r, z1, z2;
  if (!verify_scalars(digest, r_words, s_words, r, z1, z2)) return 1;
  uint32_t k1[8], k2[8];
  words_of_u256(z1, k1);
  words_of_u256(z2, k2);
  jpoint_t acc;
  table_mul(k1, k2, table, acc);
  if (fe_is_zero(acc.z)) return 1;
  return x_mod_q_is(acc, r) ? 0 : 1;
}
