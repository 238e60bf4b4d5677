// The 256-bit vector path of the checksum, compiled for AVX2 in its own translation unit and
// called only after the processor reported support at run time.
#include "kelb/tree_store/page_store/xxh3.hpp"

#if defined(__x86_64__)
#pragma GCC target("avx2")
#include <immintrin.h>
#define XXH_INLINE_ALL
#define XXH_VECTOR 2 /* AVX2 */
#include <xxhash.h>

namespace kelb::xxh3_detail {
Checksum hash_vector(const uint8_t* data, size_t len, uint64_t seed) {
  XXH128_hash_t h = XXH3_128bits_withSeed(data, len, seed);
  return (static_cast<Checksum>(h.high64) << 64) | h.low64;
}
}  // namespace kelb::xxh3_detail
#else
#include <cstdlib>
namespace kelb::xxh3_detail {
Checksum hash_vector(const uint8_t*, size_t, uint64_t) { std::abort(); }
}  // namespace kelb::xxh3_detail
#endif
