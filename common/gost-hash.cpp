#include "common/gost-hash.hpp"

#include <cstring>

// Not yet implemented.
void gost_hash_init(gost_hash_ctx_t* ctx) { std::memset(ctx, 0, sizeof *ctx); }
void gost_hash_update(gost_hash_ctx_t*, const void*, size_t) {}
void gost_hash_final(gost_hash_ctx_t* ctx, uint32_t out[8]) { std::memcpy(out, ctx->h, sizeof ctx->h); }
