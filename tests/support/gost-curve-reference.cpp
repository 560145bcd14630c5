// The signature arithmetic as it was before the curve got its own 64-bit
// field code: eight 32-bit words per coordinate, scalars in BIGINT. Kept for
// the tests and the fuzz target that compare the two on the same inputs.
#include "support/gost-curve-reference.hpp"

#include <algorithm>
#include <cstring>

namespace test_support {
namespace reference_curve {

using common::BIGINT;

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

void mul_mod(const BIGINT& a, const BIGINT& b, BIGINT& r, const BIGINT& m) {
  BIGINT::mul(a, b, r);
  reduce(r, m);
}

// ---------------------------------------------------------------------
// Coordinates modulo p as eight words, always in 0 .. p - 1. The point
// arithmetic runs on these: BIGINT's general operations would spend most
// of a verification on sizes and signs that never change here.

struct fe_t {
  uint32_t w[8];
};

const uint32_t* const prime = curve_params.p;

bool fe_is_zero(const fe_t& a) {
  uint32_t any = 0;
  for (int i = 0; i < 8; ++i) any |= a.w[i];
  return any == 0;
}

void fe_set_word(fe_t& r, uint32_t value) {
  std::memset(r.w, 0, sizeof r.w);
  r.w[0] = value;
}

// a >= p for a below 2^256.
bool at_least_prime(const uint32_t a[8]) {
  for (int i = 7; i >= 0; --i) {
    if (a[i] != prime[i]) return a[i] > prime[i];
  }
  return true;
}

void subtract_prime(uint32_t a[8]) {
  uint64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t t = uint64_t(a[i]) - prime[i] - borrow;
    a[i] = uint32_t(t);
    borrow = (t >> 32) & 1;
  }
}

// Adds p and returns the carry out of the top word.
uint32_t add_prime(uint32_t a[8]) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t t = uint64_t(a[i]) + prime[i] + carry;
    a[i] = uint32_t(t);
    carry = t >> 32;
  }
  return uint32_t(carry);
}

void fe_add(fe_t& r, const fe_t& a, const fe_t& b) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t t = uint64_t(a.w[i]) + b.w[i] + carry;
    r.w[i] = uint32_t(t);
    carry = t >> 32;
  }
  if (carry || at_least_prime(r.w)) subtract_prime(r.w);
}

void fe_sub(fe_t& r, const fe_t& a, const fe_t& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t t = uint64_t(a.w[i]) - b.w[i] - borrow;
    r.w[i] = uint32_t(t);
    borrow = (t >> 32) & 1;
  }
  if (borrow) add_prime(r.w);
}

// r = a / 2 modulo the odd p.
void fe_half(fe_t& r, const fe_t& a) {
  r = a;
  uint32_t top = 0;
  if (r.w[0] & 1) top = add_prime(r.w);
  for (int i = 0; i < 7; ++i) r.w[i] = (r.w[i] >> 1) | (r.w[i + 1] << 31);
  r.w[7] = (r.w[7] >> 1) | (top << 31);
}

// c mod p for the 512-bit c, by the special form of the prime
// (p = 2^256 - 2^224 + 2^192 + 2^96 - 1): the high words fold into the
// low ones as nine 256-bit terms.
void fe_reduce_wide(const uint32_t c[16], fe_t& r) {
  // The sum s1 + 2 s2 + 2 s3 + s4 + s5 - s6 - s7 - s8 - s9 of the nine
  // terms, collected word by word.
  int64_t acc[8];
#define C(i) int64_t(c[i])
  acc[0] = C(0) + C(8) + C(9) - C(11) - C(12) - C(13) - C(14);
  acc[1] = C(1) + C(9) + C(10) - C(12) - C(13) - C(14) - C(15);
  acc[2] = C(2) + C(10) + C(11) - C(13) - C(14) - C(15);
  acc[3] = C(3) - C(8) - C(9) + 2 * C(11) + 2 * C(12) + C(13) - C(15);
  acc[4] = C(4) - C(9) - C(10) + 2 * C(12) + 2 * C(13) + C(14);
  acc[5] = C(5) - C(10) - C(11) + 2 * C(13) + 2 * C(14) + C(15);
  acc[6] = C(6) - C(8) - C(9) + C(13) + 3 * C(14) + 2 * C(15);
  acc[7] = C(7) + C(8) - C(10) - C(11) - C(12) - C(13) + 3 * C(15);
#undef C
  // Carry propagation; a carry out of the top is folded back in with
  // 2^256 = 2^224 - 2^192 - 2^96 + 1 (mod p) until none is left.
  uint32_t words[8];
  for (;;) {
    int64_t carry = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const int64_t v = acc[i] + carry;
      words[i] = uint32_t(uint64_t(v));
      // The floor of v / 2^32: the compilers we build with shift signed
      // values arithmetically.
      carry = v >> 32;
    }
    if (carry == 0) break;
    for (int i = 0; i < 8; ++i) acc[i] = words[i];
    acc[0] += carry;
    acc[3] -= carry;
    acc[6] -= carry;
    acc[7] += carry;
  }
  // Now 0 <= words < 2^256 < 2p: at most one subtraction of p.
  if (at_least_prime(words)) subtract_prime(words);
  std::memcpy(r.w, words, sizeof words);
}

__extension__ typedef unsigned __int128 wide_t;

void fe_mul(fe_t& r, const fe_t& a, const fe_t& b) {
  // The product on four 64-bit limbs (a quarter of the multiplications of
  // 32-bit words), column by column into a 128-bit sum with a word for its
  // overflow.
  uint64_t x[4], y[4];
  for (int i = 0; i < 4; ++i) {
    x[i] = uint64_t(a.w[2 * i]) | uint64_t(a.w[2 * i + 1]) << 32;
    y[i] = uint64_t(b.w[2 * i]) | uint64_t(b.w[2 * i + 1]) << 32;
  }
  uint32_t c[16];
  wide_t sum = 0;
#pragma GCC unroll 7
  for (int k = 0; k < 7; ++k) {
    uint64_t over = 0;
#pragma GCC unroll 4
    for (int i = k < 4 ? 0 : k - 3; i <= (k < 4 ? k : 3); ++i) {
      const wide_t p = wide_t(x[i]) * y[k - i];
      sum += p;
      over += sum < p;
    }
    c[2 * k] = uint32_t(sum);
    c[2 * k + 1] = uint32_t(uint64_t(sum) >> 32);
    sum = (sum >> 64) | wide_t(over) << 64;
  }
  c[14] = uint32_t(sum);
  c[15] = uint32_t(uint64_t(sum) >> 32);
  fe_reduce_wide(c, r);
}

void fe_sqr(fe_t& r, const fe_t& a) { fe_mul(r, a, a); }

// A value of any size and sign, brought into 0 .. p - 1.
void fe_from_bigint(const BIGINT& value, fe_t& r) {
  if (value.sign > 0 && value.used <= 8) {
    for (int i = 0; i < 8; ++i) r.w[i] = i < value.used ? value.digits[i] : 0;
    if (!at_least_prime(r.w)) return;
  }
  local_t copy;
  copy.v.assign(value);
  reduce(copy, g_curve_p);
  for (int i = 0; i < 8; ++i) r.w[i] = i < copy.v.used ? copy.v.digits[i] : 0;
}

void fe_to_bigint(const fe_t& a, BIGINT& value) { gost_words_to_bigint(a.w, value); }

// Numbers below 2^256 on four 64-bit limbs, for the inversions.
struct limbs_t {
  uint64_t v[4];
};

limbs_t limbs_of(const uint32_t w[8]) {
  limbs_t r;
  for (int i = 0; i < 4; ++i) r.v[i] = uint64_t(w[2 * i]) | uint64_t(w[2 * i + 1]) << 32;
  return r;
}

void words_of(const limbs_t& a, uint32_t w[8]) {
  for (int i = 0; i < 4; ++i) {
    w[2 * i] = uint32_t(a.v[i]);
    w[2 * i + 1] = uint32_t(a.v[i] >> 32);
  }
}

bool limbs_equal(const limbs_t& a, const limbs_t& b) {
  return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
}

bool limbs_is_one(const limbs_t& a) { return ((a.v[0] ^ 1) | a.v[1] | a.v[2] | a.v[3]) == 0; }

bool limbs_less(const limbs_t& a, const limbs_t& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.v[i] != b.v[i]) return a.v[i] < b.v[i];
  }
  return false;
}

// a += b; the carry out of the top.
uint64_t limbs_add(limbs_t& a, const limbs_t& b) {
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const wide_t t = wide_t(a.v[i]) + b.v[i] + carry;
    a.v[i] = uint64_t(t);
    carry = uint64_t(t >> 64);
  }
  return carry;
}

// a -= b; the borrow out of the top.
uint64_t limbs_sub(limbs_t& a, const limbs_t& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const wide_t t = wide_t(a.v[i]) - b.v[i] - borrow;
    a.v[i] = uint64_t(t);
    borrow = uint64_t(t >> 64) & 1;
  }
  return borrow;
}

// a = (top 2^256 + a) / 2
void limbs_halve(limbs_t& a, uint64_t top) {
  for (int i = 0; i < 3; ++i) a.v[i] = a.v[i] >> 1 | a.v[i + 1] << 63;
  a.v[3] = a.v[3] >> 1 | top << 63;
}

// a^-1 modulo the odd m, for 0 < a < m, by the binary method; false when
// gcd(a, m) is not 1. The invariants x1 a = u and x2 a = v (mod m) hold
// throughout; halving u halves x1 modulo m.
bool inverse_mod(const uint32_t a_words[8], const uint32_t m_words[8], uint32_t out[8]) {
  const limbs_t m = limbs_of(m_words);
  limbs_t u = limbs_of(a_words), v = m, x1 = {{1, 0, 0, 0}}, x2 = {{0, 0, 0, 0}};
  if ((u.v[0] | u.v[1] | u.v[2] | u.v[3]) == 0) return false;
  const auto halve_while_even = [&]() {
    while ((u.v[0] & 1) == 0) {
      limbs_halve(u, 0);
      limbs_halve(x1, (x1.v[0] & 1) ? limbs_add(x1, m) : 0);
    }
  };
  halve_while_even();
  while (!limbs_is_one(u) && !limbs_equal(u, v)) {
    if (limbs_less(u, v)) {
      std::swap(u, v);
      std::swap(x1, x2);
    }
    limbs_sub(u, v);
    if (limbs_sub(x1, x2)) limbs_add(x1, m);
    halve_while_even();
  }
  if (!limbs_is_one(u)) return false;
  words_of(x1, out);
  return true;
}

// a^-1 for a non-zero a.
void fe_inverse(fe_t& r, const fe_t& a) { inverse_mod(a.w, prime, r.w); }

// Jacobian points; z = 0 is the point at infinity, made as (1, 1, 0).
struct jpoint_t {
  fe_t x, y, z;
};

void jp_set_infinity(jpoint_t& r) {
  fe_set_word(r.x, 1);
  fe_set_word(r.y, 1);
  fe_set_word(r.z, 0);
}

void jp_from_affine(jpoint_t& r, const fe_t& x, const fe_t& y) {
  r.x = x;
  r.y = y;
  fe_set_word(r.z, 1);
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

// k1 (x1, y1) + k2 (x2, y2) by Shamir's method.
bool scalar_mul2(const fe_t& x1, const fe_t& y1, const BIGINT& k1, const fe_t& x2, const fe_t& y2,
                 const BIGINT& k2, fe_t& xr, fe_t& yr) {
  if (k1.is_zero()) return scalar_mul(x2, y2, k2, xr, yr);
  if (k2.is_zero()) return scalar_mul(x1, y1, k1, xr, yr);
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
  jpoint_t acc;
  jp_set_infinity(acc);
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
  return jp_to_affine(acc, xr, yr);
}

void load_point(const uint32_t x[8], const uint32_t y[8], fe_t& fx, fe_t& fy) {
  std::memcpy(fx.w, x, sizeof fx.w);
  std::memcpy(fy.w, y, sizeof fy.w);
}

// e mod q, with 1 in place of 0.
void digest_residue(const uint32_t digest[8], BIGINT& e) {
  gost_words_to_bigint(digest, e);
  e.mod(g_curve_q);
  if (e.is_zero()) e.set_int(1);
}

// z1 = s v and z2 = (q - r) v modulo q, v = e^-1: the scalars of P and Q.
// r gets r mod q. False when r or s has a zero residue.
bool verify_scalars(const uint32_t digest[8], const uint32_t r_words[8], const uint32_t s_words[8],
                    BIGINT& r, BIGINT& z1, BIGINT& z2) {
  const BIGINT& q = g_curve_q;
  local_t s, e, v;
  gost_words_to_bigint(r_words, r);
  r.mod(q);
  if (r.is_zero()) return false;
  gost_words_to_bigint(s_words, s);
  s.v.mod(q);
  if (s.v.is_zero()) return false;
  digest_residue(digest, e);
  uint32_t e_words[8], v_words[8];
  bigint_to_gost_words(e, e_words);
  if (!inverse_mod(e_words, curve_params.q, v_words)) return false;
  gost_words_to_bigint(v_words, v);
  mul_mod(s, v, z1, q);
  z2.assign(q);
  z2.sub(r);
  mul_mod(z2, v, z2, q);
  return true;
}

bool x_matches(const fe_t& x, const BIGINT& r) {
  local_t value;
  fe_to_bigint(x, value);
  value.v.mod(g_curve_q);
  return value.v == r;
}

int verify(const uint32_t digest[8], const uint32_t r_words[8], const uint32_t s_words[8],
                const uint32_t qx_words[8], const uint32_t qy_words[8]) {
  local_t r, z1, z2, qx, qy;
  if (!verify_scalars(digest, r_words, s_words, r, z1, z2)) return 1;
  fe_t px, py, kx, ky, x, y;
  load_point(curve_params.px, curve_params.py, px, py);
  gost_words_to_bigint(qx_words, qx);
  gost_words_to_bigint(qy_words, qy);
  fe_from_bigint(qx, kx);
  fe_from_bigint(qy, ky);
  if (!scalar_mul2(px, py, z1, kx, ky, z2, x, y)) return 1;
  return x_matches(x, r) ? 0 : 1;
}

int sign(const uint32_t d_words[8], const uint32_t k_words[8], const uint32_t digest[8], uint32_t r_out[8],
              uint32_t s_out[8]) {
  const BIGINT& q = g_curve_q;
  local_t k, r, e, d, s, ke;
  gost_words_to_bigint(k_words, k);
  k.v.mod(q);
  if (k.v.is_zero()) return 1;
  fe_t px, py, x, y;
  load_point(curve_params.px, curve_params.py, px, py);
  if (!scalar_mul(px, py, k, x, y)) return 1;
  // r = x mod q, as the verifier compares it.
  fe_to_bigint(x, r);
  r.v.mod(q);
  if (r.v.is_zero()) return 1;
  digest_residue(digest, e);
  gost_words_to_bigint(d_words, d);
  // s = r d + k e (mod q)
  mul_mod(r, d, s, q);
  mul_mod(k, e, ke, q);
  s.v.add(ke);
  if (s.v >= q) s.v.sub(q);
  if (s.v.is_zero()) return 1;
  bigint_to_gost_words(r, r_out);
  bigint_to_gost_words(s, s_out);
  return 0;
}

int make_public_key(const uint32_t d_words[8], uint32_t qx_out[8], uint32_t qy_out[8]) {
  local_t d;
  gost_words_to_bigint(d_words, d);
  d.v.mod(g_curve_q);
  if (d.v.is_zero()) return 1;
  fe_t px, py, x, y;
  load_point(curve_params.px, curve_params.py, px, py);
  if (!scalar_mul(px, py, d, x, y)) return 1;
  std::memcpy(qx_out, x.w, sizeof x.w);
  std::memcpy(qy_out, y.w, sizeof y.w);
  return 0;
}

void precompute_table(const uint32_t qx_words[8], const uint32_t qy_words[8], gost_point_table_t* table) {
  std::memset(table, 0, sizeof *table);
  auto store = [table](int index, const fe_t& x, const fe_t& y) {
    std::memcpy(table->x[index], x.w, sizeof x.w);
    std::memcpy(table->y[index], y.w, sizeof y.w);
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
  fe_t x, y;
  load_point(curve_params.px, curve_params.py, x, y);
  store_bases(1, x, y);
  local_t qx, qy;
  gost_words_to_bigint(qx_words, qx);
  gost_words_to_bigint(qy_words, qy);
  fe_from_bigint(qx, x);
  fe_from_bigint(qy, y);
  store_bases(16, x, y);
  // Each sum is the entry without its highest base plus that base.
  for (int target = 3; target < GOST_TABLE_ENTRIES; ++target) {
    int b = 1;
    while (b * 2 <= target) b *= 2;
    const int a = target - b;
    if (a == 0) continue;
    if (!table->flags[b]) {
      // That base is the point at infinity.
      if (table->flags[a]) {
        load_point(table->x[a], table->y[a], x, y);
        store(target, x, y);
      }
      continue;
    }
    jpoint_t sum;
    if (table->flags[a]) {
      fe_t ax, ay;
      load_point(table->x[a], table->y[a], ax, ay);
      jp_from_affine(sum, ax, ay);
    } else {
      jp_set_infinity(sum);
    }
    fe_t bx, by;
    load_point(table->x[b], table->y[b], bx, by);
    jp_add_affine(sum, sum, bx, by);
    if (jp_to_affine(sum, x, y)) store(target, x, y);
  }
}

void table_mul(const uint32_t k1[8], const uint32_t k2[8], const gost_point_table_t* table, jpoint_t& acc) {
  jp_set_infinity(acc);
  bool started = false;
  for (int bit = 63; bit >= 0; --bit) {
    if (started) jp_double(acc, acc);
    // Bit `bit` of quarter j lies in word 2 j (low half) or 2 j + 1.
    const int word = bit >> 5, shift = bit & 31;
    int index = 0;
    for (int j = 0; j < 4; ++j) {
      index |= int((k1[2 * j + word] >> shift) & 1u) << j;
      index |= int((k2[2 * j + word] >> shift) & 1u) << (4 + j);
    }
    if (index == 0 || !table->flags[index]) continue;
    fe_t ex, ey;
    load_point(table->x[index], table->y[index], ex, ey);
    if (started) {
      jp_add_affine(acc, acc, ex, ey);
    } else {
      jp_from_affine(acc, ex, ey);
      started = true;
    }
  }
}

// Whether the affine x of the finite point a, reduced modulo q, is r (below
// q). As x < p < 2q, that is x = r or x = r + q; each is checked as X = c Z^2,
// which spares the inversion of Z.
bool x_mod_q_is(const jpoint_t& a, const BIGINT& r) {
  fe_t z2, c, t;
  fe_sqr(z2, a.z);
  bigint_to_gost_words(r, c.w);
  for (int round = 0; round < 2; ++round) {
    fe_mul(t, c, z2);
    if (std::memcmp(t.w, a.x.w, sizeof t.w) == 0) return true;
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
      const uint64_t sum = uint64_t(c.w[i]) + curve_params.q[i] + carry;
      c.w[i] = uint32_t(sum);
      carry = sum >> 32;
    }
    if (carry || at_least_prime(c.w)) return false;
  }
  return false;
}

int verify_with_table(const uint32_t digest[8], const uint32_t r_words[8], const uint32_t s_words[8],
                      const gost_point_table_t* table) {
  local_t r, z1, z2;
  if (!verify_scalars(digest, r_words, s_words, r, z1, z2)) return 1;
  uint32_t k1[8], k2[8];
  bigint_to_gost_words(z1, k1);
  bigint_to_gost_words(z2, k2);
  jpoint_t acc;
  table_mul(k1, k2, table, acc);
  if (fe_is_zero(acc.z)) return 1;
  return x_mod_q_is(acc, r) ? 0 : 1;
}

}  // namespace reference_curve
}  // namespace test_support
