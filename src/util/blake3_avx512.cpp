// BLAKE3 with AVX-512: sixteen inputs side by side, one state word per vector, rotations in one
// instruction each. A block of each input is exactly one vector, so loading the message is a
// 16x16 transpose. Fewer than sixteen inputs go through the AVX2 code.
// GCC 12 reports the deliberately undefined pass-through operands inside its own AVX-512
// intrinsics as possibly uninitialized when optimising lightly (as in sanitizer builds).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "util/blake3_impl.hpp"

namespace trelm::blake3_detail {

#pragma GCC push_options
#pragma GCC target("avx512f")

namespace {

inline void g16(__m512i* v, int a, int b, int c, int d, __m512i mx, __m512i my) {
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), mx);
  v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 16);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 12);
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), my);
  v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 8);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 7);
}

// Turns sixteen rows of sixteen words into sixteen columns, in place.
inline void transpose16(__m512i* r) {
  __m512i t[16], u[16];
  // Interleave words of row pairs, then word pairs of row quads: within each 128-bit lane,
  // u[4g + w] holds word w of rows 4g..4g+3.
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // Then a 4x4 transpose of 128-bit lanes across the four row quads.
  for (int w = 0; w < 4; ++w) {
    __m512i v0 = _mm512_shuffle_i32x4(u[w], u[4 + w], 0x44);
    __m512i v1 = _mm512_shuffle_i32x4(u[w], u[4 + w], 0xEE);
    __m512i v2 = _mm512_shuffle_i32x4(u[8 + w], u[12 + w], 0x44);
    __m512i v3 = _mm512_shuffle_i32x4(u[8 + w], u[12 + w], 0xEE);
    r[w] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    r[4 + w] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    r[8 + w] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    r[12 + w] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
}

void hash16(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter,
            bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
  alignas(64) uint32_t lo[16], hi[16];
  for (int lane = 0; lane < 16; ++lane) {
    uint64_t c = counter + (increment_counter ? lane : 0);
    lo[lane] = static_cast<uint32_t>(c);
    hi[lane] = static_cast<uint32_t>(c >> 32);
  }
  const __m512i counter_lo = _mm512_load_si512(lo);
  const __m512i counter_hi = _mm512_load_si512(hi);
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    for (int lane = 0; lane < 16; ++lane) m[lane] = _mm512_loadu_si512(inputs[lane] + b * BLOCK_LEN);
    transpose16(m);
    __m512i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm512_set1_epi32(static_cast<int>(IV[0])), _mm512_set1_epi32(static_cast<int>(IV[1])),
                     _mm512_set1_epi32(static_cast<int>(IV[2])), _mm512_set1_epi32(static_cast<int>(IV[3])),
                     counter_lo, counter_hi, _mm512_set1_epi32(static_cast<int>(BLOCK_LEN)),
                     _mm512_set1_epi32(block_flags)};
    for (const auto& s : MSG_SCHEDULE) {
      g16(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g16(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g16(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g16(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g16(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g16(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g16(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g16(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Word j of input i sits in lane i of h[j]; the eight words of an input are scattered out.
  alignas(64) uint32_t words[8][16];
  for (int j = 0; j < 8; ++j) _mm512_store_si512(words[j], h[j]);
  for (int lane = 0; lane < 16; ++lane)
    for (int j = 0; j < 8; ++j) store_le32(out + lane * OUT_LEN + 4 * j, words[j][lane]);
}

void hash_many_avx512(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out) {
  while (num_inputs >= 16) {
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 16;
    inputs += 16;
    num_inputs -= 16;
    out += 16 * OUT_LEN;
  }
  hash_many_avx2(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace

#pragma GCC pop_options

const Backend* avx512_backend() {
  static const Backend backend{"avx512", 16, compress_portable, hash_many_avx512};
  static const bool supported = avx2_backend() != nullptr && __builtin_cpu_supports("avx512f");
  return supported ? &backend : nullptr;
}

}  // namespace trelm::blake3_detail
