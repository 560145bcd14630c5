// The development signing key for tests: signed fixtures are made at test
// time with it. The default build verifies against its public half.
#pragma once

#include <cstdint>
#include <string>

#include "sign-public-key.hpp"

namespace test_support {

// Eight words, least significant first, read once from tests/keys.
const uint32_t* dev_private_key();

// The signature text of the bytes under the development key.
std::string dev_sign(const std::string& data);

// body + "--sign=" + the signature text of body.
std::string dev_signed_script(const std::string& body);

// True when the build verifies against the development key (the default).
constexpr bool build_uses_dev_key() { return VTUPD_SIGN_KEY_IS_DEVELOPMENT != 0; }

// Why a test that needs its development-key signatures accepted skips in a
// build made with another key.
constexpr const char* k_other_key_reason =
    "built with another VTUPD_SIGN_PUBLIC_KEY: this test's fixtures are signed with the development key";

}  // namespace test_support

// In a test body or SetUp (with gtest included): skip, saying why, unless the
// build verifies against the development key.
#define SKIP_UNLESS_DEV_KEY()                                                               \
  do {                                                                                      \
    if (!test_support::build_uses_dev_key()) GTEST_SKIP() << test_support::k_other_key_reason; \
  } while (0)
