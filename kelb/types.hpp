// Small value types shared by every layer of the engine: the number of a commit and the 32-byte
// root record of a tree that the commit slots carry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kelb/tree_store/page_store/layout.hpp"
#include "kelb/tree_store/page_store/xxh3.hpp"

namespace kelb {

using TransactionId = uint64_t;

// The root of a non-empty tree: root page, the root page's checksum, the number of entries.
// Stored as 32 bytes: packed page number (u64), checksum (16 bytes, low half first), length (u64),
// all little-endian.
struct BtreeHeader {
  PageNumber root{};
  Checksum checksum = 0;
  uint64_t length = 0;

  static constexpr size_t SERIALIZED_SIZE = 32;
  std::array<uint8_t, 32> to_bytes() const {
    std::array<uint8_t, 32> out{};
    root.to_le_bytes(out.data());
    checksum_to_le_bytes(checksum, out.data() + 8);
    for (int i = 0; i < 8; ++i) out[24 + i] = static_cast<uint8_t>(length >> (8 * i));
    return out;
  }
  // None when fewer than 32 bytes are given.
  static std::optional<BtreeHeader> from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() < SERIALIZED_SIZE) return std::nullopt;
    BtreeHeader h;
    h.root = PageNumber::from_le_bytes(bytes.data());
    h.checksum = checksum_from_le_bytes(bytes.data() + 8);
    for (int i = 7; i >= 0; --i) h.length = (h.length << 8) | bytes[24 + i];
    return h;
  }
  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;
};

}  // namespace kelb
