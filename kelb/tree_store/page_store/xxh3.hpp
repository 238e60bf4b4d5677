// The engine's one checksum: the published XXH3 128-bit hash (seed 0 everywhere). It guards the
// commit slots, every B-tree page and the allocator fingerprints. On disk a checksum is 16 bytes,
// little-endian, the low 64 bits first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <span>

namespace kelb {

using Checksum = unsigned __int128;

// The XXH3 128-bit hash of `bytes`: low half in the low 64 bits. Allocates nothing. Inputs over
// 240 bytes use 256-bit vector instructions when the processor has them.
Checksum xxh3_128(std::span<const uint8_t> bytes, uint64_t seed = 0);
inline Checksum xxh3_128(const void* data, size_t len, uint64_t seed = 0) {
  return xxh3_128(std::span<const uint8_t>(static_cast<const uint8_t*>(data), len), seed);
}

// Writes the 16-byte stored form (low half first, each half least significant byte first).
// Branch pages carry one per child, so both run many times per tree change: inline, and a plain
// copy where the machine's own byte order is the stored one.
inline void checksum_to_le_bytes(Checksum c, uint8_t* out16) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out16, &c, 16);
  } else {
    for (int i = 0; i < 16; ++i) out16[i] = static_cast<uint8_t>(c >> (8 * i));
  }
}
inline Checksum checksum_from_le_bytes(const uint8_t* in16) {
  Checksum c = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&c, in16, 16);
  } else {
    for (int i = 15; i >= 0; --i) c = (c << 8) | in16[i];
  }
  return c;
}

namespace xxh3_detail {
// The two code paths behind xxh3_128, exposed so that tests can compare them on one machine.
Checksum hash_baseline(const uint8_t* data, size_t len, uint64_t seed);
// Only when vector_path_available() is true.
Checksum hash_vector(const uint8_t* data, size_t len, uint64_t seed);
bool vector_path_available();
}  // namespace xxh3_detail

}  // namespace kelb
