// SHA-256, SHA-384 and SHA-512 (FIPS 180-2), and the hash object that the
// file hashes are built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SHA256_BLOCK_LENGTH = 64;
constexpr size_t SHA256_DIGEST_LENGTH = 32;
constexpr size_t SHA256_DIGEST_STRING_LENGTH = SHA256_DIGEST_LENGTH * 2 + 1;
constexpr size_t SHA384_BLOCK_LENGTH = 128;
constexpr size_t SHA384_DIGEST_LENGTH = 48;
constexpr size_t SHA384_DIGEST_STRING_LENGTH = SHA384_DIGEST_LENGTH * 2 + 1;
constexpr size_t SHA512_BLOCK_LENGTH = 128;
constexpr size_t SHA512_DIGEST_LENGTH = 64;
constexpr size_t SHA512_DIGEST_STRING_LENGTH = SHA512_DIGEST_LENGTH * 2 + 1;

// The SHA-256 text of the empty input. The file hash routines give "" for an
// empty file; its content still has this hash.
constexpr const char* k_sha256_of_empty_input = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The bytes held in buffer are bitcount / 8 modulo the block length.
struct sha256_ctx_t {
  uint32_t state[8];
  uint64_t bitcount;
  uint8_t buffer[SHA256_BLOCK_LENGTH];
};

// bitcount[0] is the low half of the 128-bit count.
struct sha512_ctx_t {
  uint64_t state[8];
  uint64_t bitcount[2];
  uint8_t buffer[SHA512_BLOCK_LENGTH];
};
typedef sha512_ctx_t sha384_ctx_t;

// A null context makes init do nothing; final with a null digest only
// zeroes the context. end writes the lower-case hex text and a NUL and
// returns the text's end (null for a null text).
void sha256_init(sha256_ctx_t* context);
void sha256_update(sha256_ctx_t* context, const void* data, size_t length);
void sha256_final(uint8_t digest[SHA256_DIGEST_LENGTH], sha256_ctx_t* context);
void sha256_transform(sha256_ctx_t* context, const uint8_t block[SHA256_BLOCK_LENGTH]);
char* sha256_end(sha256_ctx_t* context, char text[SHA256_DIGEST_STRING_LENGTH]);
char* sha256_data(const void* data, size_t length, char text[SHA256_DIGEST_STRING_LENGTH]);

void sha384_init(sha384_ctx_t* context);
void sha384_update(sha384_ctx_t* context, const void* data, size_t length);
void sha384_transform(sha384_ctx_t* context, const uint8_t block[SHA384_BLOCK_LENGTH]);
void sha384_final(uint8_t digest[SHA384_DIGEST_LENGTH], sha384_ctx_t* context);
char* sha384_end(sha384_ctx_t* context, char text[SHA384_DIGEST_STRING_LENGTH]);
char* sha384_data(const void* data, size_t length, char text[SHA384_DIGEST_STRING_LENGTH]);

void sha512_init(sha512_ctx_t* context);
void sha512_update(sha512_ctx_t* context, const void* data, size_t length);
void sha512_final(uint8_t digest[SHA512_DIGEST_LENGTH], sha512_ctx_t* context);
void sha512_transform(sha512_ctx_t* context, const uint8_t block[SHA512_BLOCK_LENGTH]);
char* sha512_end(sha512_ctx_t* context, char text[SHA512_DIGEST_STRING_LENGTH]);
char* sha512_data(const void* data, size_t length, char text[SHA512_DIGEST_STRING_LENGTH]);

namespace common {

// The bytes as lower-case hexadecimal, two digits per byte, into out; no
// terminator is written.
void write_lower_hex(const uint8_t* bytes, size_t length, char* out);

// Which SHA-256 compression runs: the processor's SHA instructions when it
// has them, else the portable code. Chosen once, at the first use.
enum class sha256_engine_t { portable, sha_ni };
sha256_engine_t sha256_active_engine();
bool sha256_engine_available(sha256_engine_t engine);
// For tests and benchmarks: forces one engine (ignored when unavailable).
void sha256_select_engine(sha256_engine_t engine);

struct sha256_traits_t {
  typedef sha256_ctx_t context_t;
  static constexpr size_t digest_length = SHA256_DIGEST_LENGTH;
  static void init(context_t* c) { sha256_init(c); }
  static void update(context_t* c, const void* data, size_t length) { sha256_update(c, data, length); }
  static void final(uint8_t* digest, context_t* c) { sha256_final(digest, c); }
};

template <class Traits>
struct hash_func_t {
  typename Traits::context_t context;
  uint8_t digest[Traits::digest_length];

  void init() { Traits::init(&context); }
  void update(const void* data, size_t length) { Traits::update(&context, data, length); }
  void final() { Traits::final(digest, &context); }
  // The digest as lower-case hex, two digits per byte.
  std::string str() const {
    std::string text(2 * Traits::digest_length, '0');
    write_lower_hex(digest, Traits::digest_length, &text[0]);
    return text;
  }
};

typedef hash_func_t<sha256_traits_t> sha256_hash_t;

}  // namespace common
