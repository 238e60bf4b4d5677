#include "kelb/tree_store/page_store/xxh3.hpp"

#include <xxhash.h>

namespace kelb {

namespace {
Checksum from_parts(XXH128_hash_t h) { return (static_cast<Checksum>(h.high64) << 64) | h.low64; }

bool detect_vector_path() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

const bool kHasVectorPath = detect_vector_path();
}  // namespace

namespace xxh3_detail {
Checksum hash_baseline(const uint8_t* data, size_t len, uint64_t seed) {
  return from_parts(XXH3_128bits_withSeed(data, len, seed));
}
bool vector_path_available() { return kHasVectorPath; }
}  // namespace xxh3_detail

Checksum xxh3_128(std::span<const uint8_t> bytes, uint64_t seed) {
  // Short inputs never touch the stripe loop, so the path choice only matters above 240 bytes.
  if (bytes.size() > 240 && xxh3_detail::vector_path_available()) {
    return xxh3_detail::hash_vector(bytes.data(), bytes.size(), seed);
  }
  return xxh3_detail::hash_baseline(bytes.data(), bytes.size(), seed);
}

}  // namespace kelb
