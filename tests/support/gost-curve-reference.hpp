// The earlier implementation of the signature arithmetic, the oracle of the
// differential tests: the same calls and results as gost-curve.hpp's.
#pragma once

#include <cstdint>

#include "common/gost-curve.hpp"

namespace test_support {
namespace reference_curve {

int verify(const uint32_t digest[8], const uint32_t r[8], const uint32_t s[8], const uint32_t qx[8],
           const uint32_t qy[8]);
int verify_with_table(const uint32_t digest[8], const uint32_t r[8], const uint32_t s[8],
                      const gost_point_table_t* table);
int sign(const uint32_t d[8], const uint32_t k[8], const uint32_t digest[8], uint32_t r[8], uint32_t s[8]);
int make_public_key(const uint32_t d[8], uint32_t qx[8], uint32_t qy[8]);
void precompute_table(const uint32_t qx[8], const uint32_t qy[8], gost_point_table_t* table);

}  // namespace reference_curve
}  // namespace test_support
