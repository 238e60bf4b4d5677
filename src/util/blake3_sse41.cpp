// BLAKE3 compression with SSE4.1: four inputs side by side with one state word per vector.
// A single block is left to the portable code: hashing one block is bound by the latency of
// its chain of additions and rotations, where scalar rotates beat vector shifts.
#include <immintrin.h>

#include "util/blake3_impl.hpp"

namespace trelm::blake3_detail {

#pragma GCC push_options
#pragma GCC target("sse4.1")

namespace {

inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
// Swaps the two 16-bit halves of every word with one byte shuffle, in place of two shifts and an
// OR.
inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
inline __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
// Each word takes its bytes from 1, 2, 3, 0, lowest first, so 0x11223344 becomes 0x44112233.
inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// --- four inputs, one state word per vector ------------------------------------------------

inline void g4(__m128i* v, int a, int b, int c, int d, __m128i mx, __m128i my) {
  // The two halves of the step differ only in the message vector added and in the rotation counts:
  // 16 and 12 with mx, then 8 and 7 with my.
  v[a] = add(add(v[a], v[b]), mx);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), my);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// Turns four rows into four columns in place. All four interleaved temporaries are built before
// the first reference is overwritten, since every output needs words from all four inputs.
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i ab_lo = _mm_unpacklo_epi32(a, b);
  __m128i ab_hi = _mm_unpackhi_epi32(a, b);
  __m128i cd_lo = _mm_unpacklo_epi32(c, d);
  __m128i cd_hi = _mm_unpackhi_epi32(c, d);
  // With ab_lo = a0 b0 a1 b1 and cd_lo = c0 d0 c1 d1, the low halves give a0 b0 c0 d0 and the high
  // halves a1 b1 c1 d1.
  a = _mm_unpacklo_epi64(ab_lo, cd_lo);
  b = _mm_unpackhi_epi64(ab_lo, cd_lo);
  c = _mm_unpacklo_epi64(ab_hi, cd_hi);
  d = _mm_unpackhi_epi64(ab_hi, cd_hi);
}

// Message word j of block `offset` of each of the four inputs, as m[j].
inline void load_transposed(const uint8_t* const* inputs, size_t offset, __m128i m[16]) {
  // `offset` counts bytes, so the second block is at 64. Each pass takes 16 bytes from every
  // input: q = 2 reads bytes 32 to 47 and fills m[8] to m[11].
  for (int q = 0; q < 4; ++q) {
    for (int lane = 0; lane < 4; ++lane)
      m[4 * q + lane] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[lane] + offset + 16 * q));
    transpose4(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
  }
}

// Reads exactly four input pointers, each to `blocks` times 64 bytes, and writes 128 bytes to
// `out`. Callers must have four inputs left.
void hash4(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter,
           bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(key[i]));
  uint32_t lo[4], hi[4];
  for (int lane = 0; lane < 4; ++lane) {
    uint64_t c = counter + (increment_counter ? lane : 0);
    lo[lane] = static_cast<uint32_t>(c);
    hi[lane] = static_cast<uint32_t>(c >> 32);
  }
  // The unaligned load is needed because lo and hi are plain arrays with no 16-byte alignment
  // requested.
  const __m128i counter_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i counter_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m128i m[16];
    load_transposed(inputs, b * BLOCK_LEN, m);
    // The length word is always the full BLOCK_LEN, so this path cannot take a short final block.
    __m128i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm_set1_epi32(static_cast<int>(IV[0])), _mm_set1_epi32(static_cast<int>(IV[1])),
                     _mm_set1_epi32(static_cast<int>(IV[2])), _mm_set1_epi32(static_cast<int>(IV[3])),
                     counter_lo, counter_hi, _mm_set1_epi32(static_cast<int>(BLOCK_LEN)),
                     _mm_set1_epi32(block_flags)};
    for (const auto& s : MSG_SCHEDULE) {
      g4(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g4(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g4(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g4(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g4(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g4(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g4(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g4(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    // Folding the lower half of the state into the upper half gives the chaining value that the
    // next block starts from.
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // The eight words of a result span two vectors here, so each group of four is transposed on its
  // own: h[lane] then holds words 0 to 3 of that input and h[lane + 4] words 4 to 7.
  transpose4(h[0], h[1], h[2], h[3]);
  transpose4(h[4], h[5], h[6], h[7]);
  for (int lane = 0; lane < 4; ++lane) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + lane * OUT_LEN), h[lane]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + lane * OUT_LEN + 16), h[lane + 4]);
  }
}

}  // namespace

void hash_many_sse41(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                     uint8_t flags_end, uint8_t* out) {
  while (num_inputs >= 4) {
    hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 4;
    inputs += 4;
    num_inputs -= 4;
    out += 4 * OUT_LEN;
  }
  // At most three inputs remain, and they are hashed one at a time. This loop also ends the chain
  // of wider back-ends, which pass their leftovers down to it.
  for (; num_inputs > 0; --num_inputs, ++inputs, out += OUT_LEN) {
    uint32_t cv[8];
    // Every input starts from the key again; compress_portable updates cv in place from block to
    // block.
    std::memcpy(cv, key, sizeof cv);
    for (size_t b = 0; b < blocks; ++b) {
      // The flags are rebuilt for each block, and the two tests are independent so that a single
      // block gets both extra flags.
      uint8_t block_flags = flags;
      if (b == 0) block_flags |= flags_start;
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_portable(cv, *inputs + b * BLOCK_LEN, BLOCK_LEN, counter, block_flags);
    }
    store_cv(out, cv);
    if (increment_counter) ++counter;
  }
}

#pragma GCC pop_options

const Backend* sse41_backend() {
  // Function-local statics are set up once, on the first call, and live until the program ends, so
  // callers may keep the returned pointer.
  static const Backend backend{"sse4.1", 4, compress_portable, hash_many_sse41};
  static const bool supported = __builtin_cpu_supports("sse4.1");
  return supported ? &backend : nullptr;
}

}  // namespace trelm::blake3_detail
