// Signatures on an elliptic curve in the manner of GOST R 34.10-2001, over
// NIST P-256 (y^2 = x^3 - 3x + b, prime order q, cofactor 1).
//
// Every number crosses this interface as eight 32-bit words, least
// significant first. Results: 0 success or a valid signature, 1 failure or
// an invalid one. A bad signature is a result, never an exception.
#pragma once

#include <cstdint>

#include "common/bigint.hpp"

struct gost_public_key_t {
  uint32_t x[8];
  uint32_t y[8];
};

// The key every script and zone document is verified against. Set when the
// program is built (the CMake cache variable VTUPD_SIGN_PUBLIC_KEY); nothing
// at run time replaces it.
extern const gost_public_key_t g_sign_public_key;

struct gost_curve_params_t {
  uint32_t p[8];
  uint32_t q[8];
  uint32_t px[8];
  uint32_t py[8];
};
extern const gost_curve_params_t curve_params;

// p and q, loaded before main.
extern common::BIGINT g_curve_p;
extern common::BIGINT g_curve_q;
void init_curve_constants();

int gost_verify(const uint32_t digest[8], const uint32_t r[8], const uint32_t s[8], const uint32_t qx[8],
                const uint32_t qy[8]);
// On failure (1) r and s are not written; the caller retries with another nonce.
int gost_sign(const uint32_t d[8], const uint32_t k[8], const uint32_t digest[8], uint32_t r[8],
              uint32_t s[8]);
// Fails (1) when d mod q is 0; qx, qy are then not written.
int gost_make_public_key(const uint32_t d[8], uint32_t qx[8], uint32_t qy[8]);

// Entries 1 to 255: the affine sums of 2^(64 j) P (bit j) and 2^(64 j) Q
// (bit 4 + j), j = 0 .. 3, selected by the index; flags[i] = 1 when present.
constexpr int GOST_TABLE_ENTRIES = 256;
struct gost_point_table_t {
  uint32_t x[GOST_TABLE_ENTRIES][8];
  uint32_t y[GOST_TABLE_ENTRIES][8];
  uint32_t flags[GOST_TABLE_ENTRIES];
};
void gost_precompute_table(const uint32_t qx[8], const uint32_t qy[8], gost_point_table_t* table);
int gost_verify_with_table(const uint32_t digest[8], const uint32_t r[8], const uint32_t s[8],
                           const gost_point_table_t* table);

// value needs a capacity of at least eight words.
void gost_words_to_bigint(const uint32_t words[8], common::BIGINT& value);
// For values below 2^256.
void bigint_to_gost_words(const common::BIGINT& value, uint32_t words[8]);

// Point operations modulo p. Jacobian (X, Y, Z) stands for (X/Z^2, Y/Z^3);
// Z = 0 is the point at infinity, produced as (1, 1, 0). Results may be the
// inputs.
void ec_point_double(const common::BIGINT& x, const common::BIGINT& y, const common::BIGINT& z,
                     common::BIGINT& xr, common::BIGINT& yr, common::BIGINT& zr);
// The second point must be affine (z2 = 1) or infinity (z2 = 0).
void ec_point_add(const common::BIGINT& x1, const common::BIGINT& y1, const common::BIGINT& z1,
                  const common::BIGINT& x2, const common::BIGINT& y2, const common::BIGINT& z2,
                  common::BIGINT& x3, common::BIGINT& y3, common::BIGINT& z3);
// In place; infinity becomes (0, 0, 0).
void ec_point_to_affine(common::BIGINT& x, common::BIGINT& y, common::BIGINT& z);
// Affine in and out; 1 when k is 0 or the result is infinity.
int ec_point_mul(const common::BIGINT& x, const common::BIGINT& y, const common::BIGINT& k,
                 common::BIGINT& xr, common::BIGINT& yr);
// k1 (x1, y1) + k2 (x2, y2); 1 when the result is infinity.
int ec_point_mul2(const common::BIGINT& x1, const common::BIGINT& y1, const common::BIGINT& k1,
                  const common::BIGINT& x2, const common::BIGINT& y2, const common::BIGINT& k2,
                  common::BIGINT& xr, common::BIGINT& yr);
// k1 P + k2 Q over the table of Q; 1 when the result is infinity.
int ec_point_mul_table(const uint32_t k1[8], const uint32_t k2[8], const gost_point_table_t* table,
                       common::BIGINT& xr, common::BIGINT& yr);
