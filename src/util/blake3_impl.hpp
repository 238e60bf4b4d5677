// Internals shared by the BLAKE3 tree code and its compression back-ends: constants, the
// message schedule, and the table of functions a back-end provides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trelm::blake3_detail {

inline constexpr size_t BLOCK_LEN = 64;
inline constexpr size_t CHUNK_LEN = 1024;
inline constexpr size_t OUT_LEN = 32;
// The widest back-end hashes this many inputs side by side.
inline constexpr size_t MAX_DEGREE = 16;

inline constexpr uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

enum : uint8_t { CHUNK_START = 1, CHUNK_END = 2, PARENT = 4, ROOT = 8 };

// Which message word each of the 16 G inputs takes in each of the 7 rounds: the identity,
// then the fixed permutation applied once more per round.
inline constexpr std::array<std::array<uint8_t, 16>, 7> MSG_SCHEDULE = [] {
  constexpr uint8_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> schedule{};
  for (uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (size_t r = 1; r < 7; ++r)
    for (size_t i = 0; i < 16; ++i) schedule[r][i] = schedule[r - 1][permutation[i]];
  return schedule;
}();

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void store_le32(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

inline void store_cv(uint8_t out[32], const uint32_t cv[8]) {
  for (size_t i = 0; i < 8; ++i) store_le32(out + 4 * i, cv[i]);
}

inline void load_cv(uint32_t cv[8], const uint8_t in[32]) {
  for (size_t i = 0; i < 8; ++i) cv[i] = load_le32(in + 4 * i);
}

// Compresses one block into the chaining value `cv` (its first 32 output bytes).
using CompressFn = void (*)(uint32_t cv[8], const uint8_t block[BLOCK_LEN], uint8_t block_len,
                            uint64_t counter, uint8_t flags);

// Hashes `num_inputs` inputs of `blocks` full blocks each, writing one 32-byte chaining value
// per input to `out`. Input i uses counter + i when `increment_counter`, else counter; its first
// block adds `flags_start` and its last `flags_end` to `flags`.
using HashManyFn = void (*)(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                            const uint32_t key[8], uint64_t counter, bool increment_counter,
                            uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);

struct Backend {
  const char* name;
  size_t degree;  // inputs hashed side by side by hash_many
  CompressFn compress;
  HashManyFn hash_many;
};

void compress_portable(uint32_t cv[8], const uint8_t block[BLOCK_LEN], uint8_t block_len, uint64_t counter,
                       uint8_t flags);
void hash_many_portable(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out);

// Callable only when sse41_backend() is not null.
void hash_many_sse41(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                     uint8_t flags_end, uint8_t* out);
// Callable only when avx2_backend() is not null.
void hash_many_avx2(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                    uint8_t flags_end, uint8_t* out);

// Null when the processor (or the build) cannot run that back-end.
const Backend* sse41_backend();
const Backend* avx2_backend();
const Backend* avx512_backend();

}  // namespace trelm::blake3_detail
