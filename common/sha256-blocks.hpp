// The SHA-256 block compressions behind sha256_update: the portable one and
// the one on the processor's SHA instructions. Each compresses `blocks`
// consecutive 64-byte blocks into the eight state words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {
namespace detail {

extern const uint32_t sha256_k[64];

void sha256_blocks_portable(uint32_t* state, const uint8_t* data, size_t blocks);
void sha256_blocks_sha_ni(uint32_t* state, const uint8_t* data, size_t blocks);
bool sha256_sha_ni_supported();

}  // namespace detail
}  // namespace common
