#include "common/gost-hash.hpp"

#include <cstring>

// The CryptoPro parameter set of the GOST R 34.11-94 hash, rows K8 down to K1.
#define CRYPTOPRO_SBOX_ROWS \
  {0x1, 0x3, 0xA, 0x9, 0x5, 0xB, 0x4, 0xF, 0x8, 0x6, 0x7, 0xE, 0xD, 0x0, 0x2, 0xC}, \
  {0xD, 0xE, 0x4, 0x1, 0x7, 0x0, 0x5, 0xA, 0x3, 0xC, 0x8, 0xF, 0x6, 0x2, 0x9, 0xB}, \
  {0x7, 0x6, 0x2, 0x4, 0xD, 0x9, 0xF, 0x0, 0xA, 0x1, 0x5, 0xB, 0x8, 0xE, 0xC, 0x3}, \
  {0x7, 0x6, 0x4, 0xB, 0x9, 0xC, 0x2, 0xA, 0x1, 0x8, 0x0, 0xE, 0xF, 0xD, 0x3, 0x5}, \
  {0x4, 0xA, 0x7, 0xC, 0x0, 0xF, 0x2, 0x8, 0xE, 0x1, 0x6, 0x5, 0xD, 0xB, 0x9, 0x3}, \
  {0x7, 0xF, 0xC, 0xE, 0x9, 0x4, 0x1, 0x0, 0x3, 0xB, 0x5, 0x2, 0x6, 0xA, 0x8, 0xD}, \
  {0x5, 0xF, 0x4, 0x0, 0x2, 0xD, 0xB, 0x9, 0x1, 0x7, 0x6, 0x3, 0xC, 0xE, 0xA, 0x8}, \
  {0xA, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xD, 0xC, 0xE, 0x0, 0x9, 0x2, 0xB, 0xF}, \

const gost_sbox_t gost_sbox = {CRYPTOPRO_SBOX_ROWS};

namespace {

constexpr uint32_t rotl11(uint32_t x) { return (x << 11) | (x >> 21); }

constexpr gost_hash_tables_t make_hash_tables(const uint8_t (&sbox)[8][16]) {
  gost_hash_tables_t tables{};
  for (int t = 0; t < 4; ++t) {
    for (int v = 0; v < 256; ++v) {
      const uint32_t byte = uint32_t(sbox[6 - 2 * t][v >> 4]) << 4 | sbox[7 - 2 * t][v & 0x0F];
      tables.t[t][v] = rotl11(byte << (8 * t));
    }
  }
  return tables;
}

constexpr uint8_t cryptopro_sbox[8][16] = {CRYPTOPRO_SBOX_ROWS};

}  // namespace

// Built at compile time, so that no initialisation order can see them empty.
gost_hash_tables_t gost_hash_tables = make_hash_tables(cryptopro_sbox);
gost89_tables_t gost89_tables;

namespace {

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

void words_to_bytes(const uint32_t w[8], uint8_t b[32]) {
  for (int i = 0; i < 8; ++i) store_le32(b + 4 * i, w[i]);
}
void bytes_to_words(const uint8_t b[32], uint32_t w[8]) {
  for (int i = 0; i < 8; ++i) w[i] = load_le32(b + 4 * i);
}

inline uint32_t round_f(const gost_hash_tables_t& t, uint32_t x) {
  return t.t[0][x & 0xFF] ^ t.t[1][(x >> 8) & 0xFF] ^ t.t[2][(x >> 16) & 0xFF] ^ t.t[3][x >> 24];
}

// GOST 28147-89 encryption of one 8-byte block in simple substitution mode.
void encrypt_block(const gost_hash_tables_t& t, const uint8_t key[32], const uint8_t in[8], uint8_t out[8]) {
  uint32_t k[8];
  bytes_to_words(key, k);
  uint32_t n1 = load_le32(in), n2 = load_le32(in + 4);
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < 8; i += 2) {
      n2 ^= round_f(t, n1 + k[i]);
      n1 ^= round_f(t, n2 + k[i + 1]);
    }
  }
  for (int i = 7; i > 0; i -= 2) {
    n2 ^= round_f(t, n1 + k[i]);
    n1 ^= round_f(t, n2 + k[i - 1]);
  }
  store_le32(out, n2);
  store_le32(out + 4, n1);
}

// Key byte i + 4k is byte 8i + k of w.
void transform_p(const uint8_t w[32], uint8_t key[32]) {
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 8; ++k) key[i + 4 * k] = w[8 * i + k];
  }
}

void transform_a(uint8_t x[32]) {
  uint8_t low[8];
  for (int i = 0; i < 8; ++i) low[i] = x[i] ^ x[8 + i];
  std::memmove(x, x + 8, 24);
  std::memcpy(x + 24, low, 8);
}

// psi applied n times (n <= 61). psi drops the first 16-bit word of X and
// appends the XOR of words 0, 1, 2, 3, 12 and 15, so n rounds extend one
// run of words by n and keep its last sixteen.
void psi_power(uint8_t x[32], int n) {
  uint16_t w[16 + 61];
  for (int i = 0; i < 16; ++i) w[i] = uint16_t(x[2 * i] | (x[2 * i + 1] << 8));
  for (int i = 0; i < n; ++i) {
    w[16 + i] = uint16_t(w[i] ^ w[i + 1] ^ w[i + 2] ^ w[i + 3] ^ w[i + 12] ^ w[i + 15]);
  }
  for (int i = 0; i < 16; ++i) {
    x[2 * i] = uint8_t(w[n + i]);
    x[2 * i + 1] = uint8_t(w[n + i] >> 8);
  }
}

void xor32(const uint8_t* a, const uint8_t* b, uint8_t* out) {
  for (int i = 0; i < 32; ++i) out[i] = a[i] ^ b[i];
}

const int c3_inverted[] = {1, 3, 5, 7, 8, 10, 12, 14, 17, 18, 20, 23, 24, 28, 29, 31};

// Adds the block to the control sum word by word. A carry out of a word
// that was 0xFFFFFFFF with a carry coming in is lost (t equals m then):
// the digest is defined with this rule.
void add_to_sum(uint32_t sum[8], const uint32_t m[8]) {
  uint32_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t t = sum[i] + m[i] + carry;
    sum[i] = t;
    carry = t < m[i] ? 1 : 0;
  }
}

}  // namespace

void gost_hash_build_tables(const gost_sbox_t& sbox, gost_hash_tables_t& tables) {
  tables = make_hash_tables(sbox);
}

void gost_hash_init_tables() { gost_hash_build_tables(gost_sbox, gost_hash_tables); }

void gost_hash_step_with(const gost_hash_tables_t& tables, uint32_t h_words[8], const uint32_t m_words[8]) {
  uint8_t h[32], m[32], u[32], v[32], w[32], key[32], s[32];
  words_to_bytes(h_words, h);
  words_to_bytes(m_words, m);

  // The four keys, and with each the encryption of one quarter of H.
  xor32(h, m, w);
  transform_p(w, key);
  encrypt_block(tables, key, h, s);

  std::memcpy(u, h, 32);
  transform_a(u);
  std::memcpy(v, m, 32);
  transform_a(v);
  transform_a(v);
  xor32(u, v, w);
  transform_p(w, key);
  encrypt_block(tables, key, h + 8, s + 8);

  transform_a(u);
  for (int i : c3_inverted) u[i] ^= 0xFF;
  transform_a(v);
  transform_a(v);
  xor32(u, v, w);
  transform_p(w, key);
  encrypt_block(tables, key, h + 16, s + 16);

  transform_a(u);
  transform_a(v);
  transform_a(v);
  xor32(u, v, w);
  transform_p(w, key);
  encrypt_block(tables, key, h + 24, s + 24);

  // Mixing: H = psi^61(H ^ psi(M ^ psi^12(S))).
  psi_power(s, 12);
  xor32(m, s, s);
  psi_power(s, 1);
  xor32(h, s, s);
  psi_power(s, 61);
  bytes_to_words(s, h_words);
}

void gost_hash_step(uint32_t h[8], const uint32_t m[8]) { gost_hash_step_with(gost_hash_tables, h, m); }

void gost_hash_init(gost_hash_ctx_t* ctx) { gost_hash_init_with(ctx, &gost_hash_tables); }

void gost_hash_init_with(gost_hash_ctx_t* ctx, const gost_hash_tables_t* tables) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->tables = tables;
}

namespace {

// A context zeroed by hand instead of by gost_hash_init has no tables.
const gost_hash_tables_t& tables_of(const gost_hash_ctx_t* ctx) {
  return ctx->tables ? *ctx->tables : gost_hash_tables;
}

}  // namespace

void gost_hash_block(gost_hash_ctx_t* ctx, const uint8_t block[32], uint32_t bits) {
  uint32_t m[8];
  bytes_to_words(block, m);
  add_to_sum(ctx->sum, m);
  gost_hash_step_with(tables_of(ctx), ctx->h, m);
  const uint32_t low = ctx->len[0] + bits;
  if (low < ctx->len[0]) ++ctx->len[1];
  ctx->len[0] = low;
}

void gost_hash_update(gost_hash_ctx_t* ctx, const void* data_in, size_t length) {
  const uint8_t* data = static_cast<const uint8_t*>(data_in);
  size_t consumed = 0;
  while (ctx->partial_bytes < 32 && consumed < length) ctx->partial[ctx->partial_bytes++] = data[consumed++];
  if (ctx->partial_bytes < 32) return;
  gost_hash_block(ctx, ctx->partial, 256);
  // Whole blocks straight from the input; the last one, full or not, is
  // held back for gost_hash_finish.
  while (length - consumed > 32) {
    gost_hash_block(ctx, data + consumed, 256);
    consumed += 32;
  }
  const size_t rest = length - consumed;
  if (rest != 0) std::memcpy(ctx->partial, data + consumed, rest);  // data may be null when length is 0
  ctx->partial_bytes = uint32_t(rest);
}

void gost_hash_finish(gost_hash_ctx_t* ctx) {
  if (ctx->partial_bytes != 0) {
    std::memset(ctx->partial + ctx->partial_bytes, 0, 32 - ctx->partial_bytes);
    gost_hash_block(ctx, ctx->partial, ctx->partial_bytes * 8);
  }
  gost_hash_step_with(tables_of(ctx), ctx->h, ctx->len);
  gost_hash_step_with(tables_of(ctx), ctx->h, ctx->sum);
}

void gost_hash_final(gost_hash_ctx_t* ctx, uint32_t out[8]) {
  gost_hash_finish(ctx);
  std::memcpy(out, ctx->h, sizeof ctx->h);
}

// The MAC of GOST 28147-89 on the same substitution table.

void gost89_init_tables() {
  for (int j = 0; j < 4; ++j) {
    for (int v = 0; v < 256; ++v) {
      gost89_tables[j][v] = uint8_t(gost_sbox[2 * j][v >> 4] << 4 | gost_sbox[2 * j + 1][v & 0x0F]);
    }
  }
}

uint32_t gost89_f(uint32_t x) {
  const uint32_t y = uint32_t(gost89_tables[3][x & 0xFF]) | uint32_t(gost89_tables[2][(x >> 8) & 0xFF]) << 8 |
                     uint32_t(gost89_tables[1][(x >> 16) & 0xFF]) << 16 | uint32_t(gost89_tables[0][x >> 24]) << 24;
  return rotl11(y);
}

void gost89_mac(const uint32_t key[8], const uint32_t* blocks, size_t count, uint32_t out[2]) {
  uint32_t n1 = 0, n2 = 0;
  for (size_t b = 0; b < count; ++b) {
    n1 ^= blocks[2 * b];
    n2 ^= blocks[2 * b + 1];
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < 8; i += 2) {
        n2 ^= gost89_f(n1 + key[i]);
        n1 ^= gost89_f(n2 + key[i + 1]);
      }
    }
  }
  out[0] = n1;
  out[1] = n2;
}

void gost89_key_from_data(uint32_t record[11], const void* data, size_t length) {
  gost_hash_ctx_t ctx;
  gost_hash_init(&ctx);
  gost_hash_update(&ctx, data, length);
  gost_hash_final(&ctx, record);
  record[10] = 0;
}

void gost89_key_copy(uint32_t destination[11], const uint32_t source[11]) {
  std::memcpy(destination, source, 11 * sizeof(uint32_t));
}

namespace {
// Before main, like the hash tables (which are built at compile time).
const bool gost89_tables_ready = (gost89_init_tables(), true);
}  // namespace
