// A hierarchical bitmap: a leaf level of bits (1 = full, 0 = available) with summary levels
// above it, where a parent bit is 1 exactly when the child word beneath it is all ones. Finding
// the lowest 0 bit reads one word per level. The height is fixed when the bitmap is made, so a
// bitmap can be shrunk and grown again within its capacity without rebuilding it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelb/tree_store/page_store/stored_form.hpp"

namespace kelb {

// One level of a hierarchical bitmap. Bit b lives in word b / 64 at position b % 64. Every bit
// at or beyond `len` is 1, in the last used word and in any surplus words (the word array
// never shrinks).
struct BitmapLevel {
  uint32_t len = 0;
  std::vector<uint64_t> words;

  uint32_t used_words() const { return (len + 63) / 64; }
  bool get(uint32_t i) const { return (words[i / 64] >> (i % 64)) & 1; }
  void set_bit(uint32_t i) { words[i / 64] |= uint64_t{1} << (i % 64); }
  void clear_bit(uint32_t i) { words[i / 64] &= ~(uint64_t{1} << (i % 64)); }
};

class HierarchicalBitmap {
 public:
  // A bitmap of `len` bits, all 1, tall enough to later hold `capacity` bits.
  HierarchicalBitmap(uint32_t len, uint32_t capacity);

  uint32_t len() const { return levels_.back().len; }
  uint32_t height() const { return static_cast<uint32_t>(levels_.size()); }
  // Levels root first, leaf last.
  const std::vector<BitmapLevel>& levels() const { return levels_; }

  // Inline: the buddy allocator's check of every run it frees asks one bit per order.
  bool get(uint32_t i) const {
    KELB_ALLOC_CHECK(i < len(), "bitmap index out of range");
    return levels_.back().get(i);
  }
  void set(uint32_t i);
  void clear(uint32_t i);
  std::optional<uint32_t> find_first_unset() const;
  // The lowest leaf index at or above `start` whose bit is 0, or none.
  std::optional<uint32_t> find_first_unset_from(uint32_t start) const;
  // The highest leaf index whose bit is 0, or none.
  std::optional<uint32_t> find_last_unset() const;
  // The highest leaf index below `end` whose bit is 0, or none.
  std::optional<uint32_t> find_last_unset_below(uint32_t end) const;
  // True when some leaf bit below `len` is 0.
  bool any_unset() const;
  // Number of 0 bits of the leaf.
  uint32_t count_unset() const;
  // True when every bit in [first, first + count) is 1.
  bool all_set_in(uint32_t first, uint32_t count) const;
  // The largest leaf length this bitmap's height can summarise.
  uint64_t max_len() const;

  void resize(uint32_t new_len);

  std::vector<uint8_t> to_bytes() const;
  void append_to(std::vector<uint8_t>& out) const;
  size_t stored_size() const;
  // Reads the stored form; every malformed input is reported, never trusted.
  static DecodeResult<HierarchicalBitmap> from_bytes(std::span<const uint8_t> bytes);

  // A hash of the bits below each level's length; surplus words and bits never change it.
  Fingerprint fingerprint() const;

 private:
  HierarchicalBitmap() = default;
  void update_ancestors(uint32_t i);

  std::vector<BitmapLevel> levels_;
};

}  // namespace kelb
