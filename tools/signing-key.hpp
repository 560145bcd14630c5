// Private signing keys for the signing tools and the tests.
//
// A key file holds the private key as 64 hex digits (eight 32-bit words,
// least significant first, as in a signature text), optionally followed by
// a line break. The key is never printed or put into an error.
#pragma once

#include <cstdint>
#include <string>

namespace signing {

// Throws a tagged error naming the path when the file cannot be read or is
// not a key file.
void read_private_key(const char* path, uint32_t key[8]);
// Creates a new file (mode 0600); an existing file is never replaced.
void write_private_key(const char* path, const uint32_t key[8]);
// A uniformly random key in 1 .. q - 1 from the kernel's random source.
void generate_private_key(uint32_t key[8]);
// The public key as the build setting takes it: Qx then Qy, 128 characters.
std::string public_key_text(const uint32_t key[8]);

}  // namespace signing
