/*
 * Reads the development key from the tests folder on first use and keeps it for the whole process;
 * signing a text and building a signed script both go through that one copy.
 */
#include "support/dev-key.hpp"

#include <stdexcept>
#include <vector>

#include "common/file-io.hpp"
#include "common/sign.hpp"
#include "common/word-text.hpp"

namespace test_support {

const uint32_t* dev_private_key() {
  // When the constructor throws, the static stays uninitialised, so the next call reads the file
  // again.
  static const struct key_t {
    uint32_t words[8];
    key_t() {
      std::vector<char> bytes;
      common::file2vector(VTUPD_TESTS_DIR "/keys/dev-private.key", bytes);
      size_t length = bytes.size();
      while (length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r')) --length;
      if (!common::detail::parse_word_text(bytes.data(), length, words)) {
        throw std::runtime_error("tests/keys/dev-private.key is not a key file");
      }
    }
  } key;
  return key.words;
}

std::string dev_sign(const std::string& data) { return common::make_sign(data, dev_private_key()); }

std::string dev_signed_script(const std::string& body) { return body + "--sign=" + dev_sign(body); }

}  // namespace test_support
