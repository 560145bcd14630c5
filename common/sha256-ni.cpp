// SHA-256 on the x86 SHA extensions. Compiled for those instructions only
// inside this unit; the dispatcher calls it after checking CPUID.
#include "common/sha256-blocks.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace common {
namespace detail {

bool sha256_sha_ni_supported() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_sha_ni(uint32_t* state,
                                                                        const uint8_t* data,
                                                                        size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i* k = reinterpret_cast<const __m128i*>(sha256_k);

  // The instructions want the state as ABEF and CDGH.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  state1 = _mm_shuffle_epi32(state1, 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_save = state0;
    const __m128i cdgh_save = state1;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                byte_swap);
    }
    // Sixteen groups of four rounds; the schedule of group g + 4 is built
    // from groups g to g + 3 while the rounds run.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& m = msg[g & 3];
      __m128i wk = _mm_add_epi32(m, _mm_loadu_si128(k + g));
      state1 = _mm_sha256rnds2_epu32(state1, state0, wk);
      wk = _mm_shuffle_epi32(wk, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, wk);
      if (g >= 3 && g < 15) {
        // Finish the words of group g + 1 from groups g - 3 .. g.
        __m128i& target = msg[(g + 1) & 3];
        const __m128i t = _mm_alignr_epi8(m, msg[(g + 3) & 3], 4);
        target = _mm_add_epi32(target, t);
        target = _mm_sha256msg2_epu32(target, m);
      }
      if (g >= 1 && g < 13) {
        __m128i& prev = msg[(g + 3) & 3];
        prev = _mm_sha256msg1_epu32(prev, m);
      }
    }
    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

}  // namespace detail
}  // namespace common

#else

namespace common {
namespace detail {

bool sha256_sha_ni_supported() { return false; }
void sha256_blocks_sha_ni(uint32_t* state, const uint8_t* data, size_t blocks) {
  sha256_blocks_portable(state, data, blocks);
}

}  // namespace detail
}  // namespace common

#endif
