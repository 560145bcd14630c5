// The curve code against its earlier implementation: any digest, signature
// and key (on the curve or not) must get the same verdict from both, and any
// private key and nonce the same signature and public key.
//
// The first byte picks what the rest is:
//   0: digest, r, s (32 bytes each), verified against the built-in key, plainly
//      and over its table;
//   1: digest, r, s, key x, key y, verified against that key;
//   2: private key, nonce, digest: signed by both, then the signature verified
//      by both, and again with the bit the next two bytes name flipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/gost-curve.hpp"
#include "sign-key-table.hpp"
#include "support/gost-curve-reference.hpp"

namespace {

namespace reference = test_support::reference_curve;

// Eight words from the next 32 bytes, zeros past the end of the input.
void take(const uint8_t*& data, size_t& size, uint32_t words[8]) {
  unsigned char bytes[32] = {};
  const size_t n = size < sizeof bytes ? size : sizeof bytes;
  std::memcpy(bytes, data, n);
  data += n;
  size -= n;
  std::memcpy(words, bytes, sizeof bytes);
}

void same(int a, int b) {
  if (a != b) std::abort();
}

void same_words(const uint32_t a[8], const uint32_t b[8]) {
  if (std::memcmp(a, b, 8 * sizeof(uint32_t)) != 0) std::abort();
}

void verify_both(const uint32_t e[8], const uint32_t r[8], const uint32_t s[8], const uint32_t x[8],
                 const uint32_t y[8]) {
  same(gost_verify(e, r, s, x, y), reference::verify(e, r, s, x, y));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  ++data;
  --size;
  uint32_t a[8], b[8], c[8], x[8], y[8];
  take(data, size, a);
  take(data, size, b);
  take(data, size, c);
  if (mode == 0) {
    verify_both(a, b, c, g_sign_public_key.x, g_sign_public_key.y);
    same(gost_verify_with_table(a, b, c, &k_built_in_key_table),
         reference::verify_with_table(a, b, c, &k_built_in_key_table));
  } else if (mode == 1) {
    take(data, size, x);
    take(data, size, y);
    verify_both(a, b, c, x, y);
  } else {
    uint32_t old_x[8], old_y[8], r[8], s[8], old_r[8], old_s[8];
    const int made = gost_make_public_key(a, x, y);
    same(made, reference::make_public_key(a, old_x, old_y));
    const int signed_ = gost_sign(a, b, c, r, s);
    same(signed_, reference::sign(a, b, c, old_r, old_s));
    if (made != 0) return 0;
    same_words(x, old_x);
    same_words(y, old_y);
    if (signed_ != 0) return 0;
    same_words(r, old_r);
    same_words(s, old_s);
    verify_both(c, r, s, x, y);
    if (size >= 2) {
      const unsigned bit = (unsigned(data[0]) << 8 | data[1]) % (3 * 256);
      uint32_t* parts[3] = {c, r, s};
      parts[bit / 256][bit % 256 / 32] ^= 1u << (bit % 32);
      verify_both(c, r, s, x, y);
    }
  }
  return 0;
}
