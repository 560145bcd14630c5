/*
 * Computes SHA-256, SHA-384 and SHA-512 digests piece by piece. Init loads the starting state,
 * update compresses whole blocks and keeps the rest in the context's buffer, and final pads,
 * writes the digest and zeroes the context, which then needs init again. How full the buffer is
 * follows from the bit count, so the two must change together. SHA-256 blocks go through a
 * process-wide function pointer, set on first use or by sha256_select_engine. SHA-384 and SHA-512
 * share one compression function and differ in initial state and digest length.
 */
#include "common/sha2.hpp"

#include <atomic>
#include <cstring>

#include "common/sha256-blocks.hpp"

namespace {

// Built byte by byte, so neither the alignment of p nor the host's byte order matters: 01 02 03 04
// gives 0x01020304. The casts come before the shifts because a plain uint8_t would be promoted to
// signed int.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t load_be64(const uint8_t* p) {
  return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, uint32_t(v >> 32));
  store_be32(p + 4, uint32_t(v));
}
// n must be 1 to 31 (1 to 63 in ror64): with 0 the left shift would be by the full width, which is
// undefined.
inline uint32_t ror32(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t ror64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

const uint32_t sha256_initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

const uint64_t sha384_initial[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                                    0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                                    0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};

const uint64_t sha512_initial[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

const uint64_t sha512_k[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// Takes the eight state words, the input and the number of whole blocks, not bytes.
typedef void (*sha256_blocks_fn)(uint32_t*, const uint8_t*, size_t);

sha256_blocks_fn engine_function(common::sha256_engine_t engine) {
  return engine == common::sha256_engine_t::sha_ni ? &common::detail::sha256_blocks_sha_ni
                                                   : &common::detail::sha256_blocks_portable;
}

common::sha256_engine_t best_engine() {
  return common::detail::sha256_sha_ni_supported() ? common::sha256_engine_t::sha_ni
                                                   : common::sha256_engine_t::portable;
}

// Null until an engine is chosen. Relaxed order is enough because the pointer publishes no other
// data, and threads that meet on first use detect the same engine and store the same value.
std::atomic<sha256_blocks_fn> g_sha256_blocks{nullptr};

inline void sha256_blocks(uint32_t* state, const uint8_t* data, size_t blocks) {
  sha256_blocks_fn fn = g_sha256_blocks.load(std::memory_order_relaxed);
  if (!fn) {
    fn = engine_function(best_engine());
    g_sha256_blocks.store(fn, std::memory_order_relaxed);
  }
  fn(state, data, blocks);
}

// Needs room for 2 * length + 1 characters. Returns the address of the terminating NUL, not the
// start of the text: a 32-byte digest returns text + 64.
char* write_hex(const uint8_t* digest, size_t length, char* text) {
  common::write_lower_hex(digest, length, text);
  text += 2 * length;
  *text = '\0';
  return text;
}

void sha512_blocks(uint64_t* state, const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += SHA512_BLOCK_LENGTH) {
    uint64_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be64(data + 8 * i);
    // Each further word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14]. The
    // loop must therefore run upwards.
    for (int i = 16; i < 80; ++i) {
      const uint64_t s0 = ror64(w[i - 15], 1) ^ ror64(w[i - 15], 8) ^ (w[i - 15] >> 7);
      const uint64_t s1 = ror64(w[i - 2], 19) ^ ror64(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 80; ++i) {
      const uint64_t t1 = h + (ror64(e, 14) ^ ror64(e, 18) ^ ror64(e, 41)) + ((e & f) ^ (~e & g)) +
                          sha512_k[i] + w[i];
      const uint64_t t2 = (ror64(a, 28) ^ ror64(a, 34) ^ ror64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: working from h back to a, each variable takes its neighbour's value
      // before that neighbour is overwritten, and e needs the old d.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the state it started from, modulo 2^64, and the next block
    // continues from the sum.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace

namespace common {
namespace detail {

const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Same structure as sha512_blocks with 32-bit words, 64 rounds and its own rotation counts. It
// serves as the engine when the SHA-NI one is not supported.
void sha256_blocks_portable(uint32_t* state, const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += SHA256_BLOCK_LENGTH) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = ror32(w[i - 15], 7) ^ ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = ror32(w[i - 2], 17) ^ ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[i] + w[i];
      const uint32_t t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace detail

sha256_engine_t sha256_active_engine() {
  sha256_blocks_fn fn = g_sha256_blocks.load(std::memory_order_relaxed);
  // Before the first hash nothing is stored yet, so this reports what would be picked without
  // fixing the choice.
  if (!fn) return best_engine();
  return fn == &detail::sha256_blocks_sha_ni ? sha256_engine_t::sha_ni : sha256_engine_t::portable;
}

bool sha256_engine_available(sha256_engine_t engine) {
  return engine == sha256_engine_t::portable || detail::sha256_sha_ni_supported();
}

void sha256_select_engine(sha256_engine_t engine) {
  // An unavailable engine is ignored silently and the current choice stays; sha256_active_engine
  // shows what is in effect.
  if (!sha256_engine_available(engine)) return;
  g_sha256_blocks.store(engine_function(engine), std::memory_order_relaxed);
}

}  // namespace common

void sha256_init(sha256_ctx_t* context) {
  // Only init accepts a null context; the calls that follow dereference theirs.
  if (!context) return;
  std::memcpy(context->state, sha256_initial, sizeof context->state);
  std::memset(context->buffer, 0, sizeof context->buffer);
  context->bitcount = 0;
}

// Mixes one block straight into the state. Buffer and bit count stay as they are, so a later
// sha256_final does not count these bytes in the length.
void sha256_transform(sha256_ctx_t* context, const uint8_t block[SHA256_BLOCK_LENGTH]) {
  sha256_blocks(context->state, block, 1);
}

void sha256_update(sha256_ctx_t* context, const void* data_in, size_t length) {
  // Returns before data is looked at, so a null pointer is fine with length 0.
  if (length == 0) return;
  const uint8_t* data = static_cast<const uint8_t*>(data_in);
  // Bytes waiting in the buffer, derived from the bit count: 800 bits are 100 bytes, so 36 are
  // waiting after one whole block.
  const size_t used = size_t(context->bitcount >> 3) % SHA256_BLOCK_LENGTH;
  if (used > 0) {
    const size_t free_space = SHA256_BLOCK_LENGTH - used;
    // Strictly less: input that exactly fills the buffer is compressed at once. Between calls the
    // buffer thus holds 0 to 63 bytes, and sha256_final can rely on a free byte.
    if (length < free_space) {
      std::memcpy(context->buffer + used, data, length);
      context->bitcount += uint64_t(length) << 3;
      return;
    }
    // With 36 bytes waiting and 200 arriving, 28 complete this block; of the remaining 172, two
    // blocks go directly and 44 are buffered.
    std::memcpy(context->buffer + used, data, free_space);
    context->bitcount += uint64_t(free_space) << 3;
    sha256_blocks(context->state, context->buffer, 1);
    data += free_space;
    length -= free_space;
  }
  // Whole blocks straight from the input, without copying.
  const size_t blocks = length / SHA256_BLOCK_LENGTH;
  if (blocks > 0) {
    sha256_blocks(context->state, data, blocks);
    context->bitcount += uint64_t(blocks) * (SHA256_BLOCK_LENGTH * 8);
    data += blocks * SHA256_BLOCK_LENGTH;
    length -= blocks * SHA256_BLOCK_LENGTH;
  }
  // The buffer is empty by now, as an earlier remainder was completed above, so the tail starts at
  // its beginning.
  if (length > 0) {
    std::memcpy(context->buffer, data, length);
    context->bitcount += uint64_t(length) << 3;
  }
}

void sha256_final(uint8_t digest[SHA256_DIGEST_LENGTH], sha256_ctx_t* context) {
  // Without a digest nothing is computed, but the context is still wiped.
  if (digest) {
    const size_t used = size_t(context->bitcount >> 3) % SHA256_BLOCK_LENGTH;
    context->buffer[used] = 0x80;
    // The length field takes the last 8 bytes. With 55 bytes used exactly 8 remain after the 0x80
    // and one block is enough; with 56 only 7 remain, so this block is zero-filled and the length
    // goes into another.
    if (SHA256_BLOCK_LENGTH - used - 1 < 8) {
      std::memset(context->buffer + used + 1, 0, SHA256_BLOCK_LENGTH - used - 1);
      sha256_blocks(context->state, context->buffer, 1);
      std::memset(context->buffer, 0, SHA256_BLOCK_LENGTH - 8);
    } else {
      std::memset(context->buffer + used + 1, 0, SHA256_BLOCK_LENGTH - 8 - used - 1);
    }
    // Padding never touched bitcount, so this is the length of the message alone, in bits.
    store_be64(context->buffer + SHA256_BLOCK_LENGTH - 8, context->bitcount);
    sha256_blocks(context->state, context->buffer, 1);
    for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, context->state[i]);
  }
  // Clears the state and the message bytes left in the buffer.
  std::memset(context, 0, sizeof *context);
}

// On success returns the end of the text, as write_hex does. Without a text buffer it wipes the
// context and returns null.
char* sha256_end(sha256_ctx_t* context, char text[SHA256_DIGEST_STRING_LENGTH]) {
  if (!text) {
    std::memset(context, 0, sizeof *context);
    return nullptr;
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  sha256_final(digest, context);
  return write_hex(digest, sizeof digest, text);
}

// Hashes one piece of memory in a single call, with a context of its own; the result is that of
// sha256_end.
char* sha256_data(const void* data, size_t length, char text[SHA256_DIGEST_STRING_LENGTH]) {
  sha256_ctx_t context;
  sha256_init(&context);
  sha256_update(&context, data, length);
  return sha256_end(&context, text);
}

// SHA-512 and SHA-384 share the context and the compression.

namespace {

void sha512_update_any(sha512_ctx_t* context, const void* data_in, size_t length) {
  if (length == 0) return;
  const uint8_t* data = static_cast<const uint8_t*>(data_in);
  auto add_bits = [context](uint64_t bytes) {
    // The shift drops the top three bits of bytes; they are added to the high word below.
    const uint64_t bits = bytes << 3;
    context->bitcount[0] += bits;
    // An unsigned sum smaller than what was added has wrapped: 2^64 - 8 plus 8 bits gives 0, and
    // the carry goes to the high word.
    if (context->bitcount[0] < bits) ++context->bitcount[1];
    context->bitcount[1] += bytes >> 61;
  };
  // The low word is enough: a block is 1024 bits, which divides 2^64, so a wrap does not shift the
  // position.
  const size_t used = size_t(context->bitcount[0] >> 3) % SHA512_BLOCK_LENGTH;
  if (used > 0) {
    const size_t free_space = SHA512_BLOCK_LENGTH - used;
    // As in sha256_update, a filled buffer is compressed at once, leaving at most 127 bytes for
    // sha512_last to pad.
    if (length < free_space) {
      std::memcpy(context->buffer + used, data, length);
      add_bits(length);
      return;
    }
    std::memcpy(context->buffer + used, data, free_space);
    add_bits(free_space);
    sha512_blocks(context->state, context->buffer, 1);
    data += free_space;
    length -= free_space;
  }
  const size_t blocks = length / SHA512_BLOCK_LENGTH;
  if (blocks > 0) {
    sha512_blocks(context->state, data, blocks);
    add_bits(uint64_t(blocks) * SHA512_BLOCK_LENGTH);
    data += blocks * SHA512_BLOCK_LENGTH;
    length -= blocks * SHA512_BLOCK_LENGTH;
  }
  if (length > 0) {
    std::memcpy(context->buffer, data, length);
    add_bits(length);
  }
}

// Pads and compresses the end of the message, leaving the result in the state words;
// sha512_final_with turns them into bytes and wipes the context.
void sha512_last(sha512_ctx_t* context) {
  const size_t used = size_t(context->bitcount[0] >> 3) % SHA512_BLOCK_LENGTH;
  context->buffer[used] = 0x80;
  // The length field is 16 bytes here: 111 used bytes still fit in one block, 112 need a second.
  if (SHA512_BLOCK_LENGTH - used - 1 < 16) {
    std::memset(context->buffer + used + 1, 0, SHA512_BLOCK_LENGTH - used - 1);
    sha512_blocks(context->state, context->buffer, 1);
    std::memset(context->buffer, 0, SHA512_BLOCK_LENGTH - 16);
  } else {
    std::memset(context->buffer + used + 1, 0, SHA512_BLOCK_LENGTH - 16 - used - 1);
  }
  // High word first, so that the two together read as one big-endian 128-bit number.
  store_be64(context->buffer + SHA512_BLOCK_LENGTH - 16, context->bitcount[1]);
  store_be64(context->buffer + SHA512_BLOCK_LENGTH - 8, context->bitcount[0]);
  sha512_blocks(context->state, context->buffer, 1);
}

// initial must point to eight words; it is all that sets a SHA-384 start apart from a SHA-512 one.
void sha512_init_with(sha512_ctx_t* context, const uint64_t* initial) {
  if (!context) return;
  std::memcpy(context->state, initial, sizeof context->state);
  std::memset(context->buffer, 0, sizeof context->buffer);
  context->bitcount[0] = context->bitcount[1] = 0;
}

// length is the number of leading digest bytes wanted, at most SHA512_DIGEST_LENGTH.
void sha512_final_with(uint8_t* digest, size_t length, sha512_ctx_t* context) {
  if (digest) {
    sha512_last(context);
    // All eight words are written here first, 64 bytes in total; a SHA-384 caller's digest has
    // room for only the first 48.
    uint8_t full[SHA512_DIGEST_LENGTH];
    for (int i = 0; i < 8; ++i) store_be64(full + 8 * i, context->state[i]);
    std::memcpy(digest, full, length);
  }
  std::memset(context, 0, sizeof *context);
}

}  // namespace

void sha512_init(sha512_ctx_t* context) { sha512_init_with(context, sha512_initial); }
void sha512_update(sha512_ctx_t* context, const void* data, size_t length) {
  sha512_update_any(context, data, length);
}
// Like sha256_transform, leaves the buffer and the bit count alone.
void sha512_transform(sha512_ctx_t* context, const uint8_t block[SHA512_BLOCK_LENGTH]) {
  sha512_blocks(context->state, block, 1);
}
void sha512_final(uint8_t digest[SHA512_DIGEST_LENGTH], sha512_ctx_t* context) {
  sha512_final_with(digest, SHA512_DIGEST_LENGTH, context);
}
char* sha512_end(sha512_ctx_t* context, char text[SHA512_DIGEST_STRING_LENGTH]) {
  if (!text) {
    std::memset(context, 0, sizeof *context);
    return nullptr;
  }
  uint8_t digest[SHA512_DIGEST_LENGTH];
  sha512_final(digest, context);
  return write_hex(digest, sizeof digest, text);
}
char* sha512_data(const void* data, size_t length, char text[SHA512_DIGEST_STRING_LENGTH]) {
  sha512_ctx_t context;
  sha512_init(&context);
  sha512_update(&context, data, length);
  return sha512_end(&context, text);
}

void sha384_init(sha384_ctx_t* context) { sha512_init_with(context, sha384_initial); }
void sha384_update(sha384_ctx_t* context, const void* data, size_t length) {
  sha512_update_any(context, data, length);
}
void sha384_transform(sha384_ctx_t* context, const uint8_t block[SHA384_BLOCK_LENGTH]) {
  sha512_blocks(context->state, block, 1);
}
void sha384_final(uint8_t digest[SHA384_DIGEST_LENGTH], sha384_ctx_t* context) {
  sha512_final_with(digest, SHA384_DIGEST_LENGTH, context);
}
// Same contract as sha256_end, with 96 hex digits and the NUL.
char* sha384_end(sha384_ctx_t* context, char text[SHA384_DIGEST_STRING_LENGTH]) {
  if (!text) {
    std::memset(context, 0, sizeof *context);
    return nullptr;
  }
  uint8_t digest[SHA384_DIGEST_LENGTH];
  sha384_final(digest, context);
  return write_hex(digest, sizeof digest, text);
}
char* sha384_data(const void* data, size_t length, char text[SHA384_DIGEST_STRING_LENGTH]) {
  sha384_ctx_t context;
  sha384_init(&context);
  sha384_update(&context, data, length);
  return sha384_end(&context, text);
}

namespace common {

// Writes exactly 2 * length characters and no terminator; write_hex adds its own. The high half of
// a byte comes first, so 0xAF becomes "af".
void write_lower_hex(const uint8_t* bytes, size_t length, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    *out++ = digits[bytes[i] >> 4];
    *out++ = digits[bytes[i] & 0x0F];
  }
}

}  // namespace common
