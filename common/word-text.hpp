// The text form of the signature scheme's 256-bit numbers: eight 32-bit
// words, least significant first, each as eight hex digits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {
namespace detail {

constexpr int hex_digit_value(char c) {
  return (c >= '0' && c <= '9')   ? c - '0'
         : (c >= 'A' && c <= 'F') ? c - 'A' + 10
         : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                  : -1;
}

// Exactly 64 hex digits of either case, nothing else: blanks, signs or "0x"
// would let several texts stand for one number. Leaves words untouched and
// returns false otherwise.
constexpr bool parse_word_text(const char* text, size_t length, uint32_t words[8]) {
  if (length != 64) return false;
  uint32_t parsed[8] = {};
  for (size_t w = 0; w < 8; ++w) {
    uint32_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
      const int digit = hex_digit_value(text[8 * w + i]);
      if (digit < 0) return false;
      value = (value << 4) | uint32_t(digit);
    }
    parsed[w] = value;
  }
  for (size_t w = 0; w < 8; ++w) words[w] = parsed[w];
  return true;
}

}  // namespace detail
}  // namespace common
