#include "common/gost-curve.hpp"

#include <gtest/gtest.h>

namespace {

using common::BIGINT;

BIGINT words(const uint32_t w[8]) {
  BIGINT v;
  gost_words_to_bigint(w, v);
  return v;
}

BIGINT small(int32_t value) {
  BIGINT v;
  v.set_int(value);
  return v;
}

void expect_infinity(const BIGINT& x, const BIGINT& y, const BIGINT& z) {
  EXPECT_TRUE(x == 1 && y == 1 && z == 0);
}

TEST(Curve, WordsToBigint) {
  const uint32_t zero[8] = {};
  const BIGINT z = words(zero);
  EXPECT_EQ(z.used, 0);
  EXPECT_EQ(z.sign, 1);
  const uint32_t low[8] = {5, 0, 7, 0, 0, 0, 0, 0};
  const BIGINT v = words(low);
  EXPECT_EQ(v.used, 3);
  uint32_t back[8];
  bigint_to_gost_words(v, back);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(back[i], low[i]);
}

TEST(Curve, AddingAPointToItselfIsDoubling) {
  const BIGINT x = words(curve_params.px), y = words(curve_params.py), one = small(1);
  BIGINT ax, ay, az, dx, dy, dz;
  ec_point_add(x, y, one, x, y, one, ax, ay, az);
  ec_point_double(x, y, one, dx, dy, dz);
  ec_point_to_affine(ax, ay, az);
  ec_point_to_affine(dx, dy, dz);
  EXPECT_TRUE(ax == dx && ay == dy && az == 1 && dz == 1);
  BIGINT mx, my;
  ASSERT_EQ(ec_point_mul(x, y, small(2), mx, my), 0);
  EXPECT_TRUE(mx == dx && my == dy);
}

TEST(Curve, InfinityIsMadeAsOneOneZero) {
  const BIGINT x = words(curve_params.px), y = words(curve_params.py), one = small(1), zero = small(0);
  BIGINT neg_y = words(curve_params.p);
  neg_y.sub(y);
  BIGINT rx, ry, rz;
  ec_point_add(x, y, one, x, neg_y, one, rx, ry, rz);
  expect_infinity(rx, ry, rz);
  ec_point_double(x, zero, one, rx, ry, rz);
  expect_infinity(rx, ry, rz);
  ec_point_double(x, y, zero, rx, ry, rz);
  expect_infinity(rx, ry, rz);
  // Adding infinity on either side gives the other point.
  BIGINT ix = small(1), iy = small(1), iz = small(0);
  ec_point_add(ix, iy, iz, x, y, one, rx, ry, rz);
  EXPECT_TRUE(rx == x && ry == y && rz == 1);
  ec_point_add(x, y, one, ix, iy, iz, rx, ry, rz);
  EXPECT_TRUE(rx == x && ry == y && rz == 1);
  ec_point_to_affine(ix, iy, iz);
  EXPECT_TRUE(ix == 0 && iy == 0 && iz == 0);
}

TEST(Curve, ScalarEdgeCases) {
  const BIGINT x = words(curve_params.px), y = words(curve_params.py);
  BIGINT rx, ry;
  ASSERT_EQ(ec_point_mul(x, y, small(1), rx, ry), 0);
  EXPECT_TRUE(rx == x && ry == y);
  EXPECT_EQ(ec_point_mul(x, y, small(0), rx, ry), 1);
  EXPECT_EQ(ec_point_mul(x, y, g_curve_q, rx, ry), 1);
  uint32_t qx[8], qy[8];
  EXPECT_EQ(gost_make_public_key(curve_params.q, qx, qy), 1);
  // The sum of a point and its negation, whatever the scalars do with it:
  // 3 P + 2 (-P) = P.
  BIGINT neg_y = words(curve_params.p);
  neg_y.sub(y);
  ASSERT_EQ(ec_point_mul2(x, y, small(3), x, neg_y, small(2), rx, ry), 0);
  EXPECT_TRUE(rx == x && ry == y);
  EXPECT_EQ(ec_point_mul2(x, y, small(2), x, neg_y, small(2), rx, ry), 1);
  // A zero scalar leaves the other product alone.
  BIGINT dx, dy, dz;
  ec_point_double(x, y, small(1), dx, dy, dz);
  ec_point_to_affine(dx, dy, dz);
  ASSERT_EQ(ec_point_mul2(x, y, small(0), x, y, small(2), rx, ry), 0);
  EXPECT_TRUE(rx == dx && ry == dy);
  ASSERT_EQ(ec_point_mul2(x, y, small(2), x, neg_y, small(0), rx, ry), 0);
  EXPECT_TRUE(rx == dx && ry == dy);
  EXPECT_EQ(ec_point_mul2(x, y, small(0), x, y, small(0), rx, ry), 1);
}

TEST(Curve, TableVariantAgreesWithThePlainVerification) {
  const uint32_t d[8] = {0x1234567, 0x89ABCDEF, 1, 2, 3, 4, 5, 6};
  const uint32_t k[8] = {0xCAFE, 0xBABE, 7, 7, 7, 7, 7, 0x7FFFFFFF};
  const uint32_t e[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t qx[8], qy[8], r[8], s[8];
  ASSERT_EQ(gost_make_public_key(d, qx, qy), 0);
  ASSERT_EQ(gost_sign(d, k, e, r, s), 0);
  gost_point_table_t table;
  gost_precompute_table(qx, qy, &table);
  for (int i = 1; i < GOST_TABLE_ENTRIES; ++i) EXPECT_EQ(table.flags[i], 1u) << i;
  EXPECT_EQ(table.flags[0], 0u);
  EXPECT_EQ(gost_verify(e, r, s, qx, qy), 0);
  EXPECT_EQ(gost_verify_with_table(e, r, s, &table), 0);
  uint32_t other[8] = {2, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(gost_verify(other, r, s, qx, qy), 1);
  EXPECT_EQ(gost_verify_with_table(other, r, s, &table), 1);

  // Entry i is the sum of 2^(64 j) P for the bits j and 2^(64 j) Q for the
  // bits 4 + j that i has.
  for (int index : {1, 2, 8, 16, 128, 0x81, 0x5A, 0xFF}) {
    SCOPED_TRACE(index);
    uint32_t kp[8] = {}, kq[8] = {};
    for (int j = 0; j < 4; ++j) {
      kp[2 * j] = (index >> j) & 1;
      kq[2 * j] = (index >> (4 + j)) & 1;
    }
    BIGINT x, y;
    ASSERT_EQ(ec_point_mul2(words(curve_params.px), words(curve_params.py), words(kp), words(qx), words(qy),
                            words(kq), x, y),
              0);
    EXPECT_TRUE(x == words(table.x[index]) && y == words(table.y[index]));
  }
}

TEST(Curve, FailedSigningLeavesTheOutputs) {
  const uint32_t d[8] = {1};
  uint32_t r[8] = {9, 9, 9, 9, 9, 9, 9, 9}, s[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  const uint32_t e[8] = {1};
  EXPECT_EQ(gost_sign(d, curve_params.q, e, r, s), 1);  // nonce = q, zero modulo q
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(r[i] == 9 && s[i] == 9);
}

}  // namespace
