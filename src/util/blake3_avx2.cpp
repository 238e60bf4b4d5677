// BLAKE3 with AVX2: eight inputs side by side, one state word per vector. Leftover inputs go
// through the SSE4.1 code, which every AVX2 processor also runs; single blocks through the
// portable code (see the SSE4.1 file).
#include <immintrin.h>

#include "util/blake3_impl.hpp"

namespace trelm::blake3_detail {

#pragma GCC push_options
#pragma GCC target("avx2")

namespace {

// The small helpers work on eight independent 32-bit lanes at once, and additions wrap modulo 2^32
// in each lane.
inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// Rotating by 16 bits only moves whole bytes, so one shuffle does it. The mask lists the highest
// byte first, and each word takes its bytes from 2, 3, 0, 1: 0x11223344 becomes 0x33441122.
inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// AVX2 has no 32-bit rotate, and 12 is not a whole number of bytes, so two shifts whose counts add
// up to 32 are combined.
inline __m256i rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14,
                                                13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline __m256i rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// The indexes a, b, c and d pick state words in v. Each step reads the result of the one before
// it, so the order is fixed.
inline void g8(__m256i* v, int a, int b, int c, int d, __m256i mx, __m256i my) {
  v[a] = add(add(v[a], v[b]), mx);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), my);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// Turns eight rows of eight words into eight columns, in place.
inline void transpose8(__m256i* r) {
  __m256i t[8], u[8];
  // Unpacking works inside each 128-bit half: t[0] becomes words 0 and 1 of rows 0 and 1
  // interleaved, with words 4 and 5 in its upper half.
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  // Now u[i + w] holds word w of rows i to i + 3 in its low half and word w + 4 in its high half.
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // 0x20 joins the two low halves and 0x31 the two high ones. From u[1] and u[5], r[1] gets word 1
  // of all eight rows and r[5] gets word 5.
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// --- eight inputs, one state word per vector -----------------------------------------------

void hash8(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter,
           bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  alignas(32) uint32_t lo[8], hi[8];
  // The sum is taken in 64 bits before it is split, so a carry reaches the high word: from counter
  // 0xFFFFFFFE, lane 2 gets low word 0 and high word 1.
  for (int lane = 0; lane < 8; ++lane) {
    uint64_t c = counter + (increment_counter ? lane : 0);
    lo[lane] = static_cast<uint32_t>(c);
    hi[lane] = static_cast<uint32_t>(c >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    // The end flag is added to whatever is set already, so an input of one block carries both the
    // start and the end flag.
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    // A 64-byte block fills two vectors per input. After each transpose, m[j] holds message word j
    // of all eight inputs, which is the layout g8 expects.
    for (int half = 0; half < 2; ++half) {
      for (int lane = 0; lane < 8; ++lane)
        m[8 * half + lane] =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[lane] + b * BLOCK_LEN + 32 * half));
      transpose8(m + 8 * half);
    }
    __m256i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm256_set1_epi32(static_cast<int>(IV[0])), _mm256_set1_epi32(static_cast<int>(IV[1])),
                     _mm256_set1_epi32(static_cast<int>(IV[2])), _mm256_set1_epi32(static_cast<int>(IV[3])),
                     counter_lo, counter_hi, _mm256_set1_epi32(static_cast<int>(BLOCK_LEN)),
                     _mm256_set1_epi32(block_flags)};
    // In each round the first four calls mix the columns of the 4x4 state and the last four its
    // diagonals.
    for (const auto& s : MSG_SCHEDULE) {
      g8(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g8(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g8(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g8(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g8(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g8(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g8(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g8(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    // The start flag belongs to the first block only.
    block_flags = flags;
  }
  // Until here h[i] held word i of every input; the transpose makes h[lane] the full 32-byte
  // result of one input. x86 is little-endian, so a plain store gives the same bytes as store_cv.
  transpose8(h);
  for (int lane = 0; lane < 8; ++lane) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + lane * OUT_LEN), h[lane]);
}

}  // namespace

void hash_many_avx2(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                    uint8_t* out) {
  while (num_inputs >= 8) {
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    // Keeps the numbering continuous across groups: with 11 inputs from counter 5, the first eight
    // use 5 to 12 and the SSE4.1 code continues at 13.
    if (increment_counter) counter += 8;
    inputs += 8;
    num_inputs -= 8;
    out += 8 * OUT_LEN;
  }
  hash_many_sse41(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

#pragma GCC pop_options

const Backend* avx2_backend() {
  static const Backend backend{"avx2", 8, compress_portable, hash_many_avx2};
  // SSE4.1 is checked too because hash_many_avx2 hands its leftovers to hash_many_sse41.
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1");
  return supported ? &backend : nullptr;
}

}  // namespace trelm::blake3_detail
