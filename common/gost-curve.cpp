#include "common/gost-curve.hpp"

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

// Not yet implemented: every signature is refused.
int gost_verify(const uint32_t*, const uint32_t*, const uint32_t*, const uint32_t*, const uint32_t*) {
  return 1;
}
int gost_sign(const uint32_t*, const uint32_t*, const uint32_t*, uint32_t r[8], uint32_t s[8]) {
  for (int i = 0; i < 8; ++i) r[i] = s[i] = 0;
  return 0;
}
