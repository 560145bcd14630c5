// The signature text and the script trailer: the input is taken as a
// script, and its first 64 and 128 characters as signature halves and text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/sign.hpp"
#include "common/gost-curve.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sign = get_script_sign(data, size);
  try {
    int64_t position = 0;
    const bool valid = check_script_sign(data, size, position);
    if (sign.empty() ? position != -1 : position != int64_t(size - SIGNATURE_TEXT_LENGTH)) std::abort();
    if (valid && sign.empty()) std::abort();
  } catch (const std::exception&) {
    // A trailer whose text is not hex is refused with an error.
    if (sign.empty()) std::abort();
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    uint32_t words[8];
    common::stream2array(words, text.substr(0, 64));
  } catch (const std::exception&) {
  }
  try {
    std::vector<unsigned char> bytes;
    common::hex_string_to_bytes(text, bytes);
    if (bytes.size() != (text.size() + 1) / 2) std::abort();
  } catch (const std::exception&) {
  }
  if (size >= SIGNATURE_TEXT_LENGTH) {
    try {
      (void)common::check_sign(data + SIGNATURE_TEXT_LENGTH, size - SIGNATURE_TEXT_LENGTH,
                               text.substr(0, SIGNATURE_TEXT_LENGTH), g_sign_public_key.x, g_sign_public_key.y);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
