#include "common/gost-curve.hpp"

#include <algorithm>
#include <cstring>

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

// A temporary on the stack: 18 words hold any product of two reduced
// values; a larger value moves to the heap by itself.
struct local_t {
  uint32_t buffer[BIGINT::default_capacity];
  BIGINT v;
  local_t() : v(0) { v.attach(buffer, BIGINT::default_capacity); }
  local_t(const local_t&) = delete;
  local_t& operator=(const local_t&) = delete;
  operator BIGINT&() { return v; }
};

// x mod p for 0 <= x < 2^512, by the special form of the P-256 prime
// (p = 2^256 - 2^224 + 2^192 + 2^96 - 1): the high words fold into the low
// ones as nine 256-bit terms, and a few additions or subtractions of p
// finish. Gives the same value as BIGINT::mod, an order of magnitude faster.
void reduce_p256(BIGINT& x) {
  uint32_t c[16] = {};
  for (int32_t i = 0; i < x.used; ++i) c[i] = x.digits[i];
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
    for (int i = 0; i < 8; ++i) {
      const int64_t v = acc[i] + carry;
      words[i] = uint32_t(uint64_t(v));
      // Exact division: v minus its low word is a multiple of 2^32.
      carry = (v - int64_t(words[i])) / (int64_t(1) << 32);
    }
    if (carry == 0) break;
    for (int i = 0; i < 8; ++i) acc[i] = words[i];
    acc[0] += carry;
    acc[3] -= carry;
    acc[6] -= carry;
    acc[7] += carry;
  }
  // Now 0 <= words < 2^256 < 2p: at most one subtraction of p.
  bool at_least_p = true;
  for (int i = 7; i >= 0; --i) {
    if (words[i] != curve_params.p[i]) {
      at_least_p = words[i] > curve_params.p[i];
      break;
    }
  }
  if (at_least_p) {
    uint32_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
      const uint32_t a = words[i], b = curve_params.p[i];
      words[i] = a - b - borrow;
      borrow = (a < b || (a == b && borrow)) ? 1 : 0;
    }
  }
  int32_t used = 8;
  while (used > 0 && words[used - 1] == 0) --used;
  for (int i = 0; i < 8; ++i) x.digits[i] = words[i];
  x.used = used;
  x.sign = 1;
}

// Every coordinate is kept in 0 .. m - 1.
void reduce(BIGINT& x, const BIGINT& m) {
  if (&m == &g_curve_p && x.sign > 0 && x.used <= 16 && x.capacity >= 8) {
    reduce_p256(x);
    return;
  }
  x.mod(m);
  if (x < 0) x.add(m);
}

void mul_mod(const BIGINT& a, const BIGINT& b, BIGINT& r, const BIGINT& m) {
  BIGINT::mul(a, b, r);
  reduce(r, m);
}

// r -= b and r += b for r and b in 0 .. m - 1.
void sub_mod(BIGINT& r, const BIGINT& b, const BIGINT& m) {
  r.sub(b);
  if (r < 0) r.add(m);
}
void add_mod(BIGINT& r, const BIGINT& b, const BIGINT& m) {
  r.add(b);
  if (r >= m) r.sub(m);
}
void times_pow2_mod(BIGINT& r, int bits, const BIGINT& m) {
  for (int i = 0; i < bits; ++i) {
    r.shift_left(1);
    if (r >= m) r.sub(m);
  }
}

void set_infinity(BIGINT& x, BIGINT& y, BIGINT& z) {
  x.set_int(1);
  y.set_int(1);
  z.set_int(0);
}

bool bit_of(const BIGINT& k, int32_t word, int bit) {
  return word < k.used && ((k.digits[word] >> bit) & 1u) != 0;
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
  const BIGINT& p = g_curve_p;
  if (y.is_zero() || z.is_zero()) {
    set_infinity(xr, yr, zr);
    return;
  }
  local_t z2, t1, t2, m, s, y2, t, xn, yn, zn;
  mul_mod(z, z, z2, p);
  t1.v.assign(x);
  sub_mod(t1, z2, p);
  t2.v.assign(x);
  add_mod(t2, z2, p);
  // M = 3 (X - Z^2)(X + Z^2), which is 3 X^2 + a Z^4 for a = -3.
  mul_mod(t1, t2, t, p);
  m.v.assign(t);
  add_mod(m, t, p);
  add_mod(m, t, p);
  mul_mod(y, z, zn, p);
  times_pow2_mod(zn, 1, p);
  mul_mod(y, y, y2, p);
  mul_mod(x, y2, s, p);
  times_pow2_mod(s, 2, p);
  mul_mod(m, m, xn, p);
  t.v.assign(s);
  times_pow2_mod(t, 1, p);
  sub_mod(xn, t, p);
  mul_mod(y2, y2, t, p);
  times_pow2_mod(t, 3, p);
  yn.v.assign(s);
  sub_mod(yn, xn, p);
  mul_mod(m, yn, yn, p);
  sub_mod(yn, t, p);
  xr.assign(xn);
  yr.assign(yn);
  zr.assign(zn);
}

void ec_point_add(const BIGINT& x1, const BIGINT& y1, const BIGINT& z1, const BIGINT& x2, const BIGINT& y2,
                  const BIGINT& z2, BIGINT& x3, BIGINT& y3, BIGINT& z3) {
  const BIGINT& p = g_curve_p;
  if (z2.is_zero()) {
    x3.assign(x1);
    y3.assign(y1);
    z3.assign(z1);
    return;
  }
  if (z1.is_zero()) {
    x3.assign(x2);
    y3.assign(y2);
    z3.assign(z2);
    return;
  }
  local_t z1sq, u2, s2, w, r, t, m, zn, w2, tw2, xn, v, twice, w3, mw3, yn;
  mul_mod(z1, z1, z1sq, p);
  mul_mod(x2, z1sq, u2, p);
  mul_mod(z1sq, z1, s2, p);
  mul_mod(y2, s2, s2, p);
  w.v.assign(x1);
  sub_mod(w, u2, p);
  r.v.assign(y1);
  sub_mod(r, s2, p);
  if (w.v.is_zero()) {
    if (r.v.is_zero()) {
      ec_point_double(x2, y2, z2, x3, y3, z3);
    } else {
      set_infinity(x3, y3, z3);
    }
    return;
  }
  t.v.assign(x1);
  add_mod(t, u2, p);
  m.v.assign(y1);
  add_mod(m, s2, p);
  mul_mod(z1, w, zn, p);
  mul_mod(w, w, w2, p);
  mul_mod(t, w2, tw2, p);
  mul_mod(r, r, xn, p);
  sub_mod(xn, tw2, p);
  v.v.assign(tw2);
  twice.v.assign(xn);
  add_mod(twice, xn, p);
  sub_mod(v, twice, p);
  mul_mod(w2, w, w3, p);
  mul_mod(m, w3, mw3, p);
  mul_mod(v, r, yn, p);
  sub_mod(yn, mw3, p);
  // Halve modulo the odd p.
  if (yn.v.is_odd()) yn.v.add(p);
  yn.v.shift_right(1);
  x3.assign(xn);
  y3.assign(yn);
  z3.assign(zn);
}

void ec_point_to_affine(BIGINT& x, BIGINT& y, BIGINT& z) {
  const BIGINT& p = g_curve_p;
  if (z.is_zero()) {
    x.set_int(0);
    y.set_int(0);
    return;
  }
  local_t zi, zi2, zi3;
  BIGINT::mod_inverse(z, p, zi);
  mul_mod(zi, zi, zi2, p);
  mul_mod(zi2, zi, zi3, p);
  mul_mod(x, zi2, x, p);
  mul_mod(y, zi3, y, p);
  z.set_int(1);
}

int ec_point_mul(const BIGINT& x, const BIGINT& y, const BIGINT& k, BIGINT& xr, BIGINT& yr) {
  if (k.is_zero()) return 1;
  if (k == 1) {
    xr.assign(x);
    yr.assign(y);
    return 0;
  }
  local_t ax, ay, az, one;
  one.v.set_int(1);
  bool started = false;
  for (int32_t word = k.used - 1; word >= 0; --word) {
    for (int bit = 31; bit >= 0; --bit) {
      if (started) ec_point_double(ax, ay, az, ax, ay, az);
      if (!bit_of(k, word, bit)) continue;
      if (started) {
        ec_point_add(ax, ay, az, x, y, one, ax, ay, az);
      } else {
        ax.v.assign(x);
        ay.v.assign(y);
        az.v.set_int(1);
        started = true;
      }
    }
  }
  if (!started || az.v.is_zero()) return 1;
  ec_point_to_affine(ax, ay, az);
  xr.assign(ax);
  yr.assign(ay);
  return 0;
}

int ec_point_mul2(const BIGINT& x1, const BIGINT& y1, const BIGINT& k1, const BIGINT& x2, const BIGINT& y2,
                  const BIGINT& k2, BIGINT& xr, BIGINT& yr) {
  if (k1.is_zero()) return ec_point_mul(x2, y2, k2, xr, yr);
  if (k2.is_zero()) return ec_point_mul(x1, y1, k1, xr, yr);
  local_t one, sx, sy, sz, ax, ay, az;
  one.v.set_int(1);
  // The sum of the two points, for the bit pairs that select both. When
  // it is the point at infinity those pairs add nothing.
  ec_point_add(x1, y1, one, x2, y2, one, sx, sy, sz);
  const bool sum_at_infinity = sz.v.is_zero();
  if (!sum_at_infinity) ec_point_to_affine(sx, sy, sz);
  const BIGINT* const xs[4] = {nullptr, &x1, &x2, &sx.v};
  const BIGINT* const ys[4] = {nullptr, &y1, &y2, &sy.v};
  bool started = false;
  const int32_t words = std::max(k1.used, k2.used);
  for (int32_t word = words - 1; word >= 0; --word) {
    for (int bit = 31; bit >= 0; --bit) {
      if (started) ec_point_double(ax, ay, az, ax, ay, az);
      const int pick = (bit_of(k2, word, bit) ? 2 : 0) | (bit_of(k1, word, bit) ? 1 : 0);
      if (pick == 0 || (pick == 3 && sum_at_infinity)) continue;
      if (started) {
        ec_point_add(ax, ay, az, *xs[pick], *ys[pick], one, ax, ay, az);
      } else {
        ax.v.assign(*xs[pick]);
        ay.v.assign(*ys[pick]);
        az.v.set_int(1);
        started = true;
      }
    }
  }
  if (!started || az.v.is_zero()) return 1;
  ec_point_to_affine(ax, ay, az);
  xr.assign(ax);
  yr.assign(ay);
  return 0;
}

namespace {

// e mod q, with 1 in place of 0.
void digest_residue(const uint32_t digest[8], BIGINT& e) {
  gost_words_to_bigint(digest, e);
  e.mod(g_curve_q);
  if (e.is_zero()) e.set_int(1);
}

// z1 = s v and z2 = (q - r) v modulo q, v = e^-1: the scalars of P and Q.
// Gives false when r or s has a zero residue.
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
  if (BIGINT::mod_inverse(e, q, v)) return false;
  mul_mod(s, v, z1, q);
  z2.assign(q);
  z2.sub(r);
  mul_mod(z2, v, z2, q);
  return true;
}

}  // namespace

int gost_verify(const uint32_t digest[8], const uint32_t r_words[8], const uint32_t s_words[8],
                const uint32_t qx_words[8], const uint32_t qy_words[8]) {
  local_t r, z1, z2, px, py, qx, qy, x, y;
  if (!verify_scalars(digest, r_words, s_words, r, z1, z2)) return 1;
  gost_words_to_bigint(curve_params.px, px);
  gost_words_to_bigint(curve_params.py, py);
  gost_words_to_bigint(qx_words, qx);
  gost_words_to_bigint(qy_words, qy);
  if (ec_point_mul2(px, py, z1, qx, qy, z2, x, y) != 0) return 1;
  x.v.mod(g_curve_q);
  return x.v == r.v ? 0 : 1;
}

int gost_sign(const uint32_t d_words[8], const uint32_t k_words[8], const uint32_t digest[8], uint32_t r_out[8],
              uint32_t s_out[8]) {
  const BIGINT& q = g_curve_q;
  local_t k, px, py, r, y, e, d, s, ke;
  gost_words_to_bigint(k_words, k);
  k.v.mod(q);
  if (k.v.is_zero()) return 1;
  gost_words_to_bigint(curve_params.px, px);
  gost_words_to_bigint(curve_params.py, py);
  if (ec_point_mul(px, py, k, r, y) != 0) return 1;
  r.v.mod(q);
  if (r.v.is_zero()) return 1;
  digest_residue(digest, e);
  gost_words_to_bigint(d_words, d);
  // s = r d + k e (mod q)
  mul_mod(r, d, s, q);
  mul_mod(k, e, ke, q);
  add_mod(s, ke, q);
  if (s.v.is_zero()) return 1;
  bigint_to_gost_words(r, r_out);
  bigint_to_gost_words(s, s_out);
  return 0;
}

int gost_make_public_key(const uint32_t d_words[8], uint32_t qx_out[8], uint32_t qy_out[8]) {
  local_t d, px, py, x, y;
  gost_words_to_bigint(d_words, d);
  d.v.mod(g_curve_q);
  if (d.v.is_zero()) return 1;
  gost_words_to_bigint(curve_params.px, px);
  gost_words_to_bigint(curve_params.py, py);
  if (ec_point_mul(px, py, d, x, y) != 0) return 1;
  bigint_to_gost_words(x, qx_out);
  bigint_to_gost_words(y, qy_out);
  return 0;
}

// The table variant: k1 P + k2 Q with 128 doublings, walking the low and
// high halves of both scalars together.

void gost_precompute_table(const uint32_t qx_words[8], const uint32_t qy_words[8], gost_point_table_t* table) {
  std::memset(table, 0, sizeof *table);
  local_t x, y, z, one, shift, ex, ey;
  one.v.set_int(1);
  shift.v.set_int(1);
  shift.v.shift_left(128);
  auto store = [table](int index, const BIGINT& px, const BIGINT& py) {
    bigint_to_gost_words(px, table->x[index]);
    bigint_to_gost_words(py, table->y[index]);
    table->flags[index] = 1;
  };
  gost_words_to_bigint(curve_params.px, x);
  gost_words_to_bigint(curve_params.py, y);
  store(1, x, y);
  if (ec_point_mul(x, y, shift, ex, ey) == 0) store(2, ex, ey);
  gost_words_to_bigint(qx_words, x);
  gost_words_to_bigint(qy_words, y);
  store(4, x, y);
  if (ec_point_mul(x, y, shift, ex, ey) == 0) store(8, ex, ey);
  // Each sum is an entry already made plus one of the four base entries.
  static const int order[][3] = {{3, 1, 2},   {7, 3, 4},  {15, 7, 8}, {5, 1, 4},  {13, 5, 8}, {6, 2, 4},
                                 {14, 6, 8},  {9, 1, 8},  {10, 2, 8}, {11, 3, 8}, {12, 4, 8}};
  for (const auto& entry : order) {
    const int target = entry[0], a = entry[1], b = entry[2];
    if (!table->flags[b]) continue;
    local_t ax, ay, az, bx, by;
    if (table->flags[a]) {
      gost_words_to_bigint(table->x[a], ax);
      gost_words_to_bigint(table->y[a], ay);
      az.v.set_int(1);
    } else {
      set_infinity(ax, ay, az);
    }
    gost_words_to_bigint(table->x[b], bx);
    gost_words_to_bigint(table->y[b], by);
    ec_point_add(ax, ay, az, bx, by, one, x, y, z);
    if (z.v.is_zero()) continue;
    ec_point_to_affine(x, y, z);
    store(target, x, y);
  }
}

int ec_point_mul_table(const uint32_t k1_low[4], const uint32_t k1_high[4], const uint32_t k2_low[4],
                       const uint32_t k2_high[4], const gost_point_table_t* table, BIGINT& xr, BIGINT& yr) {
  local_t ax, ay, az, ex, ey, one;
  one.v.set_int(1);
  bool started = false;
  for (int word = 3; word >= 0; --word) {
    for (int bit = 31; bit >= 0; --bit) {
      if (started) ec_point_double(ax, ay, az, ax, ay, az);
      const int index = int((k1_low[word] >> bit) & 1u) | int((k1_high[word] >> bit) & 1u) << 1 |
                        int((k2_low[word] >> bit) & 1u) << 2 | int((k2_high[word] >> bit) & 1u) << 3;
      if (index == 0 || !table->flags[index]) continue;
      gost_words_to_bigint(table->x[index], ex);
      gost_words_to_bigint(table->y[index], ey);
      if (started) {
        ec_point_add(ax, ay, az, ex, ey, one, ax, ay, az);
      } else {
        ax.v.assign(ex);
        ay.v.assign(ey);
        az.v.set_int(1);
        started = true;
      }
    }
  }
  if (!started || az.v.is_zero()) return 1;
  ec_point_to_affine(ax, ay, az);
  xr.assign(ax);
  yr.assign(ay);
  return 0;
}

int gost_verify_with_table(const uint32_t digest[8], const uint32_t r_words[8], const uint32_t s_words[8],
                           const gost_point_table_t* table) {
  local_t r, z1, z2, x, y;
  if (!verify_scalars(digest, r_words, s_words, r, z1, z2)) return 1;
  uint32_t k1[8], k2[8];
  bigint_to_gost_words(z1, k1);
  bigint_to_gost_words(z2, k2);
  if (ec_point_mul_table(k1, k1 + 4, k2, k2 + 4, table, x, y) != 0) return 1;
  x.v.mod(g_curve_q);
  return x.v == r.v ? 0 : 1;
}
