// The free space of one region: a buddy allocator that hands out runs of 2^order pages, with one
// hierarchical bitmap per order as its free map (bit 0 = a free block of that order in its own
// right). Freed runs merge with their free buddies, so every free page shows up at exactly one
// order. Pages are counted from 0 within the region; the caller turns them into page numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelb/tree_store/page_store/bitmap.hpp"

namespace kelb {

inline constexpr uint8_t MAX_BUDDY_ORDER = 20;

class BuddyAllocator {
 public:
  // An allocator of `num_pages` pages, all free; `capacity` is the data page count of a full
  // region and fixes the largest order and the height of the free maps.
  BuddyAllocator(uint32_t num_pages, uint32_t capacity);

  uint32_t len() const { return len_; }
  uint8_t max_order() const { return max_order_; }
  const HierarchicalBitmap& free_map(uint8_t order) const { return free_[order]; }

  // Takes a free run of 2^order pages; gives its index at that order.
  std::optional<uint32_t> alloc(uint8_t order);
  // Like alloc, but the run starts at the lowest page that any free run could give.
  std::optional<uint32_t> alloc_lowest(uint8_t order);
  // The lowest run of `order` at the start of a free block of `min_block_order` or larger
  // (min_block_order >= order); nothing when no block is that large.
  std::optional<uint32_t> alloc_lowest_in_block_of(uint8_t order, uint8_t min_block_order);
  // The highest run of `order` at the top of the free block of `min_block_order` or larger that
  // ends highest (min_block_order >= order); nothing when no block is that large.
  std::optional<uint32_t> alloc_highest_in_block_of(uint8_t order, uint8_t min_block_order);
  // The same among the pages below `end` rounded down to a multiple of 2^min_block_order: the
  // highest run of `order` at the top of such a block, or, where a free block reaches past that
  // bound, the run that ends at it; nothing when no free block of `min_block_order` or larger
  // starts below it.
  std::optional<uint32_t> alloc_highest_below(uint8_t order, uint8_t min_block_order, uint64_t end);
  // The first page of the lowest stretch of `pages` free pages side by side, in free blocks of
  // any orders and alignments, among the stretches around the first `budget` free blocks it looks
  // at (counted down); when none of them is that long, of the longest of them if it has at least
  // `at_least` pages; else nothing. `length` is set to the length of the stretch found, or to
  // `pages` or more when it holds them.
  std::optional<uint32_t> find_free_stretch(uint32_t pages, uint32_t at_least, uint32_t& budget,
                                            uint32_t& length) const;
  // Where the stretch of free pages side by side that holds the free page `page` ends (one past
  // its last page), across free blocks of any orders.
  uint32_t end_of_free_stretch(uint32_t page) const;
  // Takes the run at `index` when it is wholly free; false (nothing changed) otherwise.
  bool alloc_at(uint32_t index, uint8_t order) { return record_alloc_inner(index, order); }
  // Returns an allocated run; gives the order of the free block it merged into. Freeing a run
  // that is not wholly allocated is a fault: use is_allocated first for runs of untrusted origin.
  uint8_t free(uint32_t index, uint8_t order);
  // True when the run lies inside the allocator and none of its pages is free.
  bool is_allocated(uint32_t index, uint8_t order) const;
  // Records a given run as allocated, splitting the free block that contains it; false (and
  // nothing changed) when the run is not wholly free or lies outside the allocator.
  bool record_alloc_inner(uint32_t index, uint8_t order);
  void record_alloc(uint32_t index, uint8_t order);

  void resize(uint32_t new_len);

  uint32_t count_free_pages() const;
  uint32_t count_allocated_pages() const { return len_ - count_free_pages(); }
  // The free blocks of exactly `order`, kept as the free maps change (no walk of the maps).
  uint32_t free_blocks(uint8_t order) const { return order > max_order_ ? 0 : free_blocks_[order]; }
  uint32_t trailing_free_pages() const;
  // The largest order that has a free block (0 when only order 0 has one, or none at all).
  uint8_t highest_free_order() const;
  // True when the free maps are tall enough for the allocator to grow to `pages` pages.
  bool can_grow_to(uint32_t pages) const;

  Fingerprint fingerprint() const;

  std::vector<uint8_t> to_bytes() const;
  size_t stored_size() const;
  static DecodeResult<BuddyAllocator> from_bytes(std::span<const uint8_t> bytes);

 private:
  BuddyAllocator() = default;
  void free_unchecked(uint32_t index, uint8_t order);
  // The pages [start, end) of the free block that holds `page`, or none when the page is in use.
  struct FreeBlock {
    uint32_t start = 0;
    uint32_t end = 0;
  };
  std::optional<FreeBlock> free_block_at(uint32_t page) const;
  // The run of `order` at the bottom (top: the top) of the lowest (highest) free block of
  // `min_block_order` or larger.
  std::optional<uint32_t> alloc_at_end_of_block(uint8_t order, uint8_t min_block_order, bool top);
  // Every change of a free map goes through these two, which keep free_blocks_ in step: the
  // block at `index` of `order` becomes free (its bit was 1) or is taken (its bit was 0).
  void mark_free(uint8_t order, uint32_t index) {
    free_[order].clear(index);
    ++free_blocks_[order];
  }
  void mark_taken(uint8_t order, uint32_t index) {
    free_[order].set(index);
    --free_blocks_[order];
  }
  void count_free_blocks();

  std::vector<HierarchicalBitmap> free_;
  std::vector<uint32_t> free_blocks_;
  uint32_t len_ = 0;
  uint8_t max_order_ = 0;
};

}  // namespace kelb
