// The 256-bit hash of the signature scheme: the step function of
// GOST R 34.11-94 (on the GOST 28147-89 cipher) inside a message schedule of
// its own, which defines the digest:
//   - H starts at zero;
//   - the control sum adds word by word, and a carry out of a word that was
//     0xFFFFFFFF with a carry coming in is lost;
//   - the length is a 64-bit bit count (the upper 192 bits of the length
//     block stay zero);
//   - the empty input steps no data block, only the length and the sum.
// The digest is H as eight 32-bit words, least significant first.
#pragma once

#include <cstddef>
#include <cstdint>

// Eight permutations of 0..15; row r substitutes nibble 7 - r of a word, so
// row 0 is the standard's K8 and row 7 its K1.
typedef uint8_t gost_sbox_t[8][16];
extern const gost_sbox_t gost_sbox;

// The substitution and the rotation by 11 of the round function, folded
// into one table per input byte (table 0 serves bits 0 to 7).
struct gost_hash_tables_t {
  uint32_t t[4][256];
};
extern gost_hash_tables_t gost_hash_tables;

struct gost_hash_ctx_t {
  uint32_t sum[8];     // control sum
  uint32_t h[8];       // chaining value; the digest at the end
  uint32_t len[8];     // words 0 and 1: bits processed; the final length block
  uint8_t partial[32];
  uint32_t partial_bytes;
  // The tables the step uses: gost_hash_tables unless a caller chose others.
  const gost_hash_tables_t* tables;
};

void gost_hash_build_tables(const gost_sbox_t& sbox, gost_hash_tables_t& tables);
void gost_hash_init_tables();

void gost_hash_init(gost_hash_ctx_t* ctx);
// The same with other tables (built from another substitution table).
void gost_hash_init_with(gost_hash_ctx_t* ctx, const gost_hash_tables_t* tables);
void gost_hash_update(gost_hash_ctx_t* ctx, const void* data, size_t length);
void gost_hash_block(gost_hash_ctx_t* ctx, const uint8_t block[32], uint32_t bits);
void gost_hash_step(uint32_t h[8], const uint32_t m[8]);
void gost_hash_step_with(const gost_hash_tables_t& tables, uint32_t h[8], const uint32_t m[8]);
void gost_hash_finish(gost_hash_ctx_t* ctx);
void gost_hash_final(gost_hash_ctx_t* ctx, uint32_t out[8]);

// GOST 28147-89 message authentication code over the same substitution table.
typedef uint8_t gost89_tables_t[4][256];
extern gost89_tables_t gost89_tables;
void gost89_init_tables();
uint32_t gost89_f(uint32_t x);
void gost89_mac(const uint32_t key[8], const uint32_t* blocks, size_t count, uint32_t out[2]);
// A key record is eleven words: the digest of the data, two spare words and
// a zero eleventh word.
void gost89_key_from_data(uint32_t record[11], const void* data, size_t length);
void gost89_key_copy(uint32_t destination[11], const uint32_t source[11]);
