// Helpers shared by the allocator structures that are stored in the database file: little-endian
// field access, the decode result (a reason text that the loader turns into a corruption error)
// and the always-on invariant check of the page store's allocators.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/tree_store/page_store/xxh3.hpp"

namespace kelb {

// A 128-bit fingerprint of allocator bits: XOR of XXH3-128 hashes.
using Fingerprint = Checksum;

template <class T>
using DecodeResult = std::expected<T, std::string>;

inline std::unexpected<std::string> decode_error(std::string reason) {
  return std::unexpected<std::string>(std::move(reason));
}

inline uint32_t load_u32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

inline uint64_t load_u64(std::span<const uint8_t> b, size_t at) {
  return uint64_t{load_u32(b, at)} | uint64_t{load_u32(b, at + 4)} << 32;
}

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void store_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace kelb

// Internal invariants of the allocators stay checked in release builds: continuing with broken
// free maps would hand out pages twice and corrupt the database silently.
#define KELB_ALLOC_CHECK(cond, what)          \
  do {                                        \
    if (!(cond)) ::kelb::invariant_failed(what); \
  } while (0)
