// Bounds for the seeded randomized tests of kelb: quick by default so CI stays fast, longer when
// KELB_TEST_SCALE (a positive multiplier) is set, and reproducible through KELB_TEST_SEED.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kelb::test {

inline uint64_t test_scale() {
  const char* s = std::getenv("KELB_TEST_SCALE");
  if (s == nullptr) return 1;
  uint64_t v = std::strtoull(s, nullptr, 10);
  return v == 0 ? 1 : v;
}

inline uint64_t test_seed(uint64_t fallback) {
  const char* s = std::getenv("KELB_TEST_SEED");
  if (s == nullptr) return fallback;
  return std::strtoull(s, nullptr, 10);
}

}  // namespace kelb::test
