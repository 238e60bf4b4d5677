#include "kelb/tree_store/page_store/buddy_allocator.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

namespace kelb {

namespace {

uint8_t order_for_capacity(uint32_t capacity) {
  uint32_t log2 = static_cast<uint32_t>(std::bit_width(capacity)) - 1;
  return static_cast<uint8_t>(std::min<uint32_t>(log2, MAX_BUDDY_ORDER));
}

// Alignment order of a page: the number of trailing zero bits (32 for page 0).
uint32_t alignment_order(uint32_t p) { return static_cast<uint32_t>(std::countr_zero(p)); }

// Covers the pages [from, to) with blocks aligned to their size, of order `max_order` at the
// most and each as large as alignment and `to` allow, calling visit(block index, order) for
// each in address order. Returns where the cover stops; `to` when the blocks cover it all.
template <class Visit>
uint64_t cover_with_blocks(uint64_t from, uint64_t to, uint8_t max_order, Visit visit) {
  uint64_t p = from;
  while (true) {
    uint32_t t = alignment_order(static_cast<uint32_t>(p));
    if (t >= max_order || p + (uint64_t{1} << t) > to) break;
    visit(static_cast<uint32_t>(p >> t), static_cast<uint8_t>(t));
    p += uint64_t{1} << t;
  }
  for (int k = max_order; k >= 0; --k) {
    while (p + (uint64_t{1} << k) <= to) {
      visit(static_cast<uint32_t>(p >> k), static_cast<uint8_t>(k));
      p += uint64_t{1} << k;
    }
  }
  return p;
}

}  // namespace

BuddyAllocator::BuddyAllocator(uint32_t num_pages, uint32_t capacity) : len_(num_pages) {
  KELB_ALLOC_CHECK(capacity >= 1, "buddy allocator with capacity 0");
  max_order_ = order_for_capacity(capacity);
  free_.reserve(max_order_ + 1);
  for (uint32_t k = 0; k <= max_order_; ++k) free_.emplace_back(num_pages >> k, capacity >> k);
  free_blocks_.assign(max_order_ + 1, 0);
  uint64_t p = cover_with_blocks(0, num_pages, max_order_,
                                 [&](uint32_t index, uint8_t order) { mark_free(order, index); });
  KELB_ALLOC_CHECK(p == num_pages, "new buddy allocator does not cover its pages");
}

std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (std::optional<uint32_t> i = free_[order].find_first_unset()) {
    mark_taken(order, *i);
    return i;
  }
  std::optional<uint32_t> parent = alloc(order + 1);
  if (!parent) return std::nullopt;
  uint32_t lower = 2 * *parent;
  mark_free(order, lower + 1);
  return lower;
}

std::optional<uint32_t> BuddyAllocator::alloc_lowest(uint8_t order) { return alloc_lowest_in_block_of(order, order); }

std::optional<uint32_t> BuddyAllocator::alloc_lowest_in_block_of(uint8_t order, uint8_t min_block_order) {
  return alloc_at_end_of_block(order, min_block_order, false);
}

std::optional<uint32_t> BuddyAllocator::alloc_highest_in_block_of(uint8_t order, uint8_t min_block_order) {
  return alloc_at_end_of_block(order, min_block_order, true);
}

std::optional<uint32_t> BuddyAllocator::alloc_at_end_of_block(uint8_t order, uint8_t min_block_order, bool top) {
  KELB_ALLOC_CHECK(min_block_order >= order, "a run larger than the block it is taken from");
  if (min_block_order > max_order_) return std::nullopt;
  // Free blocks never overlap, so the lowest free run of `order` in such a block starts where
  // the lowest of them starts, and the highest ends where the highest of them ends.
  std::optional<uint32_t> best;
  uint8_t best_order = order;
  uint64_t best_page = 0;  // where the run starts (top: ends), in pages
  for (uint32_t g = min_block_order; g <= max_order_; ++g) {
    std::optional<uint32_t> h = top ? free_[g].find_last_unset() : free_[g].find_first_unset();
    if (!h) continue;
    const uint64_t page = (uint64_t{*h} + (top ? 1 : 0)) << g;
    if (!best || (top ? page > best_page : page < best_page)) {
      best = *h;
      best_order = static_cast<uint8_t>(g);
      best_page = page;
    }
  }
  if (!best) return std::nullopt;
  uint32_t index = *best;
  mark_taken(best_order, index);
  // Split it down to `order`; the halves on the other side stay free.
  for (int i = best_order - 1; i >= order; --i) {
    index = 2 * index + (top ? 1 : 0);
    mark_free(static_cast<uint8_t>(i), index ^ 1);
  }
  KELB_ALLOC_CHECK((uint64_t{index} + (top ? 1 : 0)) << order == best_page, "allocation lost its position");
  return index;
}

std::optional<uint32_t> BuddyAllocator::alloc_highest_below(uint8_t order, uint8_t min_block_order, uint64_t end) {
  KELB_ALLOC_CHECK(min_block_order >= order, "a run larger than the block it is taken from");
  if (min_block_order > max_order_) return std::nullopt;
  const uint64_t bound = std::min<uint64_t>(end, len_) >> min_block_order << min_block_order;
  std::optional<uint64_t> best_top;
  for (uint32_t g = min_block_order; g <= max_order_; ++g) {
    // The blocks of order g that start below the bound.
    const uint64_t starts_below = (bound + (uint64_t{1} << g) - 1) >> g;
    std::optional<uint32_t> h = free_[g].find_last_unset_below(static_cast<uint32_t>(starts_below));
    if (!h) continue;
    const uint64_t top = std::min<uint64_t>((uint64_t{*h} + 1) << g, bound);
    if (!best_top || top > *best_top) best_top = top;
  }
  if (!best_top) return std::nullopt;
  // Both the block's end and the bound are multiples of the run, and the block holds at least
  // 2^min_block_order pages below the bound.
  const uint32_t index = static_cast<uint32_t>((*best_top >> order) - 1);
  KELB_ALLOC_CHECK(record_alloc_inner(index, order), "the top of a free block is not free");
  return index;
}

std::optional<BuddyAllocator::FreeBlock> BuddyAllocator::free_block_at(uint32_t page) const {
  for (uint32_t k = 0; k <= max_order_; ++k) {
    const uint32_t i = page >> k;
    // A block of this order around the page would reach past the end, and so would any larger.
    if (i >= free_[k].len()) break;
    if (!free_[k].get(i)) return FreeBlock{i << k, (i + 1) << k};
  }
  return std::nullopt;
}

std::optional<uint32_t> BuddyAllocator::find_free_stretch(uint32_t pages, uint32_t at_least, uint32_t& budget,
                                                          uint32_t& length) const {
  at_least = std::max<uint32_t>(std::min(at_least, pages), 1);
  length = 0;
  if (pages == 0 || at_least > len_) return std::nullopt;
  // A stretch of 2^(m+1) - 1 pages or more holds an aligned run of 2^m pages, and free buddies
  // are always merged, so it holds a free block of order m or larger: only the stretches around
  // such blocks are looked at, which skips every lone page when three pages or more are asked
  // for.
  const uint32_t m = std::min<uint32_t>(static_cast<uint32_t>(std::bit_width(pages + 1)) - 2, max_order_);
  std::optional<uint32_t> longest;
  uint32_t longest_length = 0;
  // The next free block of each order from m up at or after `from`, merged in address order.
  uint64_t from = 0;
  std::array<std::optional<uint32_t>, MAX_BUDDY_ORDER + 1> next{};
  auto seek = [&](uint32_t k) {
    next[k].reset();
    const uint64_t index = (from + (uint64_t{1} << k) - 1) >> k;
    if (free_blocks_[k] == 0 || index >= free_[k].len()) return;
    if (std::optional<uint32_t> h = free_[k].find_first_unset_from(static_cast<uint32_t>(index))) next[k] = *h << k;
  };
  for (uint32_t k = m; k <= max_order_; ++k) seek(k);
  while (budget > 0) {
    std::optional<uint32_t> block;
    uint32_t order = 0;
    for (uint32_t k = m; k <= max_order_; ++k) {
      if (next[k] && (!block || *next[k] < *block)) {
        block = next[k];
        order = k;
      }
    }
    if (!block) break;
    --budget;
    uint32_t start = *block;
    while (start > 0) {
      std::optional<FreeBlock> before = free_block_at(start - 1);
      if (!before) break;
      start = before->start;
    }
    uint32_t end = *block + (uint32_t{1} << order);
    while (end - start < pages && end < len_) {
      std::optional<FreeBlock> after = free_block_at(end);
      if (!after) break;
      end = after->end;
    }
    if (end - start >= pages) {
      length = end - start;
      return start;
    }
    if (end - start >= at_least && end - start > longest_length) {
      longest = start;
      longest_length = end - start;
    }
    // The page at `end` is in use (or the region ends there): the blocks below it are done.
    from = end;
    for (uint32_t k = m; k <= max_order_; ++k) {
      if (next[k] && *next[k] < from) seek(k);
    }
  }
  length = longest_length;
  return longest;
}

uint32_t BuddyAllocator::end_of_free_stretch(uint32_t page) const {
  std::optional<FreeBlock> block = free_block_at(page);
  KELB_ALLOC_CHECK(block.has_value(), "the end of a free stretch asked for from a page in use");
  uint32_t end = block->end;
  while (end < len_) {
    std::optional<FreeBlock> after = free_block_at(end);
    if (!after) break;
    end = after->end;
  }
  return end;
}

bool BuddyAllocator::is_allocated(uint32_t index, uint8_t order) const {
  if (order > max_order_ || index >= free_[order].len()) return false;
  if (!free_[order].get(index)) return false;
  // No larger free block may contain the run.
  uint32_t up = index;
  for (uint32_t j = order + 1; j <= max_order_; ++j) {
    up >>= 1;
    if (up < free_[j].len() && !free_[j].get(up)) return false;
  }
  // No smaller free block may lie inside it.
  for (uint32_t j = 0; j < order; ++j) {
    uint64_t first = uint64_t{index} << (order - j);
    uint64_t end = std::min<uint64_t>(uint64_t{index + 1} << (order - j), free_[j].len());
    if (first < end &&
        !free_[j].all_set_in(static_cast<uint32_t>(first), static_cast<uint32_t>(end - first))) {
      return false;
    }
  }
  return true;
}

uint8_t BuddyAllocator::free(uint32_t index, uint8_t order) {
  KELB_ALLOC_CHECK(is_allocated(index, order), "freeing a run that is not allocated");
  uint8_t k = order;
  uint32_t i = index;
  while (k < max_order_) {
    uint32_t buddy = i ^ 1;
    if (buddy >= free_[k].len() || free_[k].get(buddy)) {
      mark_free(k, i);
      return k;
    }
    mark_taken(k, buddy);
    i /= 2;
    ++k;
  }
  mark_free(max_order_, i);
  return max_order_;
}

void BuddyAllocator::free_unchecked(uint32_t index, uint8_t order) {
  uint8_t k = order;
  uint32_t i = index;
  while (k < max_order_) {
    uint32_t buddy = i ^ 1;
    if (buddy >= free_[k].len() || free_[k].get(buddy)) {
      mark_free(k, i);
      return;
    }
    mark_taken(k, buddy);
    i /= 2;
    ++k;
  }
  mark_free(max_order_, i);
}

bool BuddyAllocator::record_alloc_inner(uint32_t index, uint8_t order) {
  if (order > max_order_) return false;
  if (index >= free_[order].len()) return false;
  if (!free_[order].get(index)) {
    mark_taken(order, index);
    return true;
  }
  if (!record_alloc_inner(index / 2, order + 1)) return false;
  mark_free(order, index ^ 1);
  return true;
}

void BuddyAllocator::record_alloc(uint32_t index, uint8_t order) {
  KELB_ALLOC_CHECK(record_alloc_inner(index, order), "recording a run that is not free");
}

void BuddyAllocator::resize(uint32_t new_len) {
  KELB_ALLOC_CHECK(new_len >= 1, "buddy allocator resized to no pages");
  uint32_t old = len_;
  if (old < new_len) {
    for (uint32_t k = 0; k <= max_order_; ++k) free_[k].resize(new_len >> k);
    // A block of the top order has no buddy to merge with: it is marked free directly.
    uint64_t p = cover_with_blocks(old, new_len, max_order_, [&](uint32_t index, uint8_t order) {
      if (order == max_order_) {
        mark_free(order, index);
      } else {
        free_unchecked(index, order);
      }
    });
    KELB_ALLOC_CHECK(p == new_len, "grown buddy allocator does not cover its pages");
  } else {
    uint64_t p = cover_with_blocks(new_len, old, max_order_,
                                   [&](uint32_t index, uint8_t order) { record_alloc(index, order); });
    KELB_ALLOC_CHECK(p == old, "shrunk buddy allocator does not cover its cut pages");
    for (uint32_t k = 0; k <= max_order_; ++k) free_[k].resize(new_len >> k);
  }
  len_ = new_len;
}

void BuddyAllocator::count_free_blocks() {
  free_blocks_.assign(max_order_ + 1, 0);
  for (uint32_t k = 0; k <= max_order_; ++k) free_blocks_[k] = free_[k].count_unset();
}

uint32_t BuddyAllocator::count_free_pages() const {
  uint32_t n = 0;
  for (uint32_t k = 0; k <= max_order_; ++k) n += free_blocks_[k] << k;
  return n;
}

uint32_t BuddyAllocator::trailing_free_pages() const {
  uint32_t total = 0;
  uint32_t a = len_ - 1;
  while (true) {
    std::optional<uint32_t> found;
    for (uint32_t k = 0; k <= max_order_; ++k) {
      uint32_t i = a >> k;
      if (i < free_[k].len() && !free_[k].get(i)) {
        found = k;
        break;
      }
    }
    if (!found) return total;
    uint32_t size = uint32_t{1} << *found;
    total += size;
    if (a < size) return total;
    a -= size;
  }
}

uint8_t BuddyAllocator::highest_free_order() const {
  for (uint32_t k = max_order_; k >= 1; --k) {
    if (free_[k].any_unset()) return static_cast<uint8_t>(k);
  }
  return 0;
}

bool BuddyAllocator::can_grow_to(uint32_t pages) const {
  for (uint32_t k = 0; k <= max_order_; ++k) {
    if (free_[k].max_len() < (pages >> k)) return false;
  }
  return true;
}

Fingerprint BuddyAllocator::fingerprint() const {
  Fingerprint f = 0;
  for (const HierarchicalBitmap& map : free_) f ^= map.fingerprint();
  return f;
}

size_t BuddyAllocator::stored_size() const {
  size_t n = 8 + 4 * (size_t{max_order_} + 1);
  for (const HierarchicalBitmap& map : free_) n += map.stored_size();
  return n;
}

std::vector<uint8_t> BuddyAllocator::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(stored_size());
  out.push_back(max_order_);
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  put_u32(out, len_);
  size_t offsets_at = out.size();
  for (uint32_t k = 0; k <= max_order_; ++k) put_u32(out, 0);
  for (uint32_t k = 0; k <= max_order_; ++k) {
    free_[k].append_to(out);
    store_u32(out, offsets_at + 4 * k, static_cast<uint32_t>(out.size()));
  }
  return out;
}

DecodeResult<BuddyAllocator> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return decode_error("allocator record is shorter than 8 bytes");
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  a.len_ = load_u32(bytes, 4);
  if (a.max_order_ > MAX_BUDDY_ORDER) {
    return decode_error(fmt::format("allocator order {} exceeds {}", a.max_order_, MAX_BUDDY_ORDER));
  }
  if (a.len_ == 0) return decode_error("allocator manages no pages");
  size_t start = 8 + 4 * (size_t{a.max_order_} + 1);
  if (bytes.size() < start) return decode_error("allocator record is shorter than its order table");
  for (uint32_t k = 0; k <= a.max_order_; ++k) {
    uint32_t end = load_u32(bytes, 8 + 4 * k);
    if (end < start || end > bytes.size()) {
      return decode_error(fmt::format("free map of order {} has an invalid end offset {}", k, end));
    }
    DecodeResult<HierarchicalBitmap> map = HierarchicalBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!map) return decode_error(fmt::format("free map of order {}: {}", k, map.error()));
    if (map->len() != (a.len_ >> k)) {
      return decode_error(fmt::format("free map of order {} has {} bits for {} pages", k, map->len(),
                                      a.len_));
    }
    a.free_.push_back(std::move(*map));
    start = end;
  }
  if (start != bytes.size()) return decode_error("allocator record has trailing bytes");
  a.count_free_blocks();
  // Every free block must stand alone: no free buddy beside it below the top order, and no free
  // block around it. Anything else would let one page be handed out twice.
  for (uint32_t k = 0; k <= a.max_order_; ++k) {
    const BitmapLevel& leaf = a.free_[k].levels().back();
    for (uint32_t w = 0; w < leaf.used_words(); ++w) {
      uint64_t clear = ~leaf.words[w];
      while (clear != 0) {
        uint32_t i = w * 64 + static_cast<uint32_t>(std::countr_zero(clear));
        clear &= clear - 1;
        if (k < a.max_order_ && (i ^ 1) < leaf.len && !leaf.get(i ^ 1)) {
          return decode_error(fmt::format("free blocks {} and {} of order {} were not merged", i & ~1u,
                                          i | 1u, k));
        }
        uint32_t up = i;
        for (uint32_t j = k + 1; j <= a.max_order_; ++j) {
          up >>= 1;
          if (up < a.free_[j].len() && !a.free_[j].get(up)) {
            return decode_error(fmt::format("free block {} of order {} lies inside free block {} of order {}",
                                            i, k, up, j));
          }
        }
      }
    }
  }
  return a;
}

}  // namespace kelb
