/*
 * Keeps a bitmap as a stack of levels, root first and leaf last, and answers searches by walking
 * down from root word 0 while updates walk up from the leaf. Setting or clearing a leaf bit
 * recomputes its ancestors at once, and the searches rely on that: they descend wherever a summary
 * bit is clear. Construction, resizing and decoding keep bits past a level's length at 1, so whole
 * words can be compared with all ones without masking. The stored form writes the same levels in
 * the same order, and decoding checks lengths, tails and summary bits before a bitmap is returned.
 */
#include "kelb/tree_store/page_store/bitmap.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace kelb {

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t{0};
// A u32 capacity never needs more than six levels (64^6 > 2^32).
constexpr uint32_t MAX_HEIGHT = 6;

// The sum is taken in 64 bits because n + 63 would wrap for n near 2^32 and give a far too small
// word count.
uint32_t ceil64(uint32_t n) { return static_cast<uint32_t>((uint64_t{n} + 63) / 64); }

// Fills whole words, so the bits past len start as 1 too. A length of 0 gives a level with no
// words at all.
BitmapLevel full_level(uint32_t len) {
  BitmapLevel level;
  level.len = len;
  level.words.assign(ceil64(len), ALL_ONES);
  return level;
}

// Mask of the bits of the last used word that lie below `len`; all ones when `len` fills it.
uint64_t low_mask(uint32_t len) {
  // For len 70, r is 6 and the mask is 0x3F. A multiple of 64 is handled apart, since the shift
  // formula would give an empty mask for a full word.
  uint32_t r = len % 64;
  return r == 0 ? ALL_ONES : (uint64_t{1} << r) - 1;
}

}  // namespace

// Builds from the leaf upwards and reverses at the end. With len 100 and capacity 5000 the first
// loop makes levels of 100 and 2 bits; 5000 shrinks to 79 and then 2, so three levels are needed
// and a 1-bit root is added on top.
HierarchicalBitmap::HierarchicalBitmap(uint32_t len, uint32_t capacity) {
  uint32_t n = len;
  while (true) {
    levels_.push_back(full_level(n));
    if (n <= 64) break;
    n = ceil64(n);
  }
  uint32_t needed = 1;
  for (uint32_t c = capacity; c > 64; c = ceil64(c)) ++needed;
  while (levels_.size() < needed) levels_.push_back(full_level(ceil64(levels_.back().len)));
  std::reverse(levels_.begin(), levels_.end());
}

void HierarchicalBitmap::set(uint32_t i) {
  KELB_ALLOC_CHECK(i < len(), "bitmap index out of range");
  levels_.back().set_bit(i);
  update_ancestors(i);
}

void HierarchicalBitmap::clear(uint32_t i) {
  KELB_ALLOC_CHECK(i < len(), "bitmap index out of range");
  levels_.back().clear_bit(i);
  update_ancestors(i);
}

// Derives each summary bit from its whole child word, so the same walk serves both set and clear.
// For i = 130 in a three-level bitmap, leaf word 2 decides bit 2 of the middle level, whose word 0
// then decides root bit 0. The leaf bit must be changed first.
void HierarchicalBitmap::update_ancestors(uint32_t i) {
  uint32_t index = i;
  for (size_t l = levels_.size() - 1; l > 0; --l) {
    uint32_t j = index / 64;
    BitmapLevel& parent = levels_[l - 1];
    if (levels_[l].words[j] == ALL_ONES) {
      parent.set_bit(j);
    } else {
      parent.clear_bit(j);
    }
    index = j;
  }
}

std::optional<uint32_t> HierarchicalBitmap::find_first_unset() const {
  const BitmapLevel& root = levels_.front();
  // The length is tested first because an empty root may have no word 0 to read.
  if (root.len == 0 || root.words[0] == ALL_ONES) return std::nullopt;
  uint64_t b = static_cast<uint64_t>(std::countr_zero(~root.words[0]));
  for (size_t l = 1; l < levels_.size(); ++l) {
    uint64_t w = levels_[l].words[b];
    // A full word here would make countr_zero return 64 and lead the descent into the neighbouring
    // word.
    KELB_ALLOC_CHECK(w != ALL_ONES, "full bitmap word under a clear summary bit");
    b = b * 64 + static_cast<uint64_t>(std::countr_zero(~w));
  }
  KELB_ALLOC_CHECK(b < len(), "first clear bit beyond the bitmap length");
  return static_cast<uint32_t>(b);
}

std::optional<uint32_t> HierarchicalBitmap::find_first_unset_from(uint32_t start) const {
  if (start >= len()) return std::nullopt;
  const size_t height = levels_.size();
  // Searches word `w` of level `l` for its lowest 0 bit that does not lie before the path of
  // `start`, then the word beneath that bit; as in find_last_unset_below, only on that path can
  // a clear summary bit cover no 0 at or above `start`.
  auto search = [&](auto& self, size_t l, uint64_t w) -> std::optional<uint32_t> {
    uint64_t clear = ~levels_[l].words[w];
    // The index at this level of the bit that covers `start`: for start 130 and height 2 it is 2
    // at the root and 130 at the leaf.
    const uint64_t limit = uint64_t{start} >> (6 * (height - 1 - l));
    const bool on_path = w == limit / 64;
    if (on_path) clear &= ALL_ONES << (limit % 64);
    while (clear != 0) {
      const uint64_t bit = static_cast<uint64_t>(std::countr_zero(clear));
      const uint64_t b = w * 64 + bit;
      if (l + 1 == height) return static_cast<uint32_t>(b);
      if (std::optional<uint32_t> found = self(self, l + 1, b)) return found;
      KELB_ALLOC_CHECK(on_path && b == limit, "full bitmap word under a clear summary bit");
      // Drops the lowest candidate and tries the next. With start 130 and only leaf bits 128 and
      // 200 clear, root bit 2 leads to word 2, where 128 is masked off; root bit 3 then leads to
      // 200.
      clear &= clear - 1;
    }
    return std::nullopt;
  };
  return search(search, 0, 0);
}

std::optional<uint32_t> HierarchicalBitmap::find_last_unset() const {
  const BitmapLevel& root = levels_.front();
  if (root.len == 0 || root.words[0] == ALL_ONES) return std::nullopt;
  // Bits at or beyond a level's length are 1, so the highest 0 bit of a word lies below it.
  uint64_t b = 63 - static_cast<uint64_t>(std::countl_zero(~root.words[0]));
  for (size_t l = 1; l < levels_.size(); ++l) {
    uint64_t w = levels_[l].words[b];
    KELB_ALLOC_CHECK(w != ALL_ONES, "full bitmap word under a clear summary bit");
    b = b * 64 + 63 - static_cast<uint64_t>(std::countl_zero(~w));
  }
  KELB_ALLOC_CHECK(b < len(), "last clear bit beyond the bitmap length");
  return static_cast<uint32_t>(b);
}

std::optional<uint32_t> HierarchicalBitmap::find_last_unset_below(uint32_t end) const {
  // An `end` past the bitmap is clamped, and 0 must return before end - 1 wraps.
  end = std::min(end, len());
  if (end == 0) return std::nullopt;
  const uint64_t last = end - 1;
  const size_t height = levels_.size();
  // Searches word `w` of level `l` for its highest 0 bit that does not lie past the path of
  // `last`, then the word beneath that bit. Only on that path can a clear summary bit cover no
  // 0 at or below `last`, so the search steps back at most once per level.
  auto search = [&](auto& self, size_t l, uint64_t w) -> std::optional<uint32_t> {
    uint64_t clear = ~levels_[l].words[w];
    const uint64_t limit = last >> (6 * (height - 1 - l));
    const bool on_path = w == limit / 64;
    // Keeps bits 0 up to and including the limit's position, so position 2 gives the mask 0b111.
    // Position 63 keeps the whole word.
    if (on_path && limit % 64 != 63) clear &= (uint64_t{2} << (limit % 64)) - 1;
    while (clear != 0) {
      const uint64_t bit = 63 - static_cast<uint64_t>(std::countl_zero(clear));
      const uint64_t b = w * 64 + bit;
      if (l + 1 == height) return static_cast<uint32_t>(b);
      if (std::optional<uint32_t> found = self(self, l + 1, b)) return found;
      KELB_ALLOC_CHECK(on_path && b == limit, "full bitmap word under a clear summary bit");
      clear &= ~(uint64_t{1} << bit);
    }
    return std::nullopt;
  };
  return search(search, 0, 0);
}

bool HierarchicalBitmap::any_unset() const {
  const BitmapLevel& root = levels_.front();
  return root.len != 0 && root.words[0] != ALL_ONES;
}

uint32_t HierarchicalBitmap::count_unset() const {
  uint32_t n = 0;
  // Surplus words and tail bits are 1 and add nothing, so no masking by length is needed.
  for (uint64_t w : levels_.back().words) n += static_cast<uint32_t>(std::popcount(~w));
  return n;
}

// Checks one leaf word per step. For first 60 and count 10 it tests bits 60 to 63 of word 0, then
// bits 0 to 5 of word 1. An empty range is true.
bool HierarchicalBitmap::all_set_in(uint32_t first, uint32_t count) const {
  KELB_ALLOC_CHECK(uint64_t{first} + count <= len(), "bitmap range out of range");
  const BitmapLevel& leaf = levels_.back();
  uint64_t i = first;
  uint64_t end = uint64_t{first} + count;
  while (i < end) {
    uint64_t word = i / 64;
    uint64_t bit = i % 64;
    uint64_t take = std::min<uint64_t>(64 - bit, end - i);
    // A take of 64 occurs only at bit 0 and needs its own case, since shifting a 64-bit value by
    // 64 is undefined.
    uint64_t mask = take == 64 ? ALL_ONES : ((uint64_t{1} << take) - 1) << bit;
    if ((leaf.words[word] & mask) != mask) return false;
    i += take;
  }
  return true;
}

// Computed in 64 bits, as six levels give 64^6 = 2^36.
uint64_t HierarchicalBitmap::max_len() const {
  uint64_t n = 1;
  for (size_t i = 0; i < levels_.size(); ++i) n *= 64;
  return n;
}

// Changes the lengths from leaf to root and leaves existing summary bits alone: both the bits cut
// off and the bits added are 1, so no child word changes between full and not full. New leaf bits
// therefore start as full, and the caller clears those it wants available.
void HierarchicalBitmap::resize(uint32_t new_len) {
  // Bits that a shrink cuts off must already be 1, or the tail invariant would break.
  if (new_len < len()) {
    KELB_ALLOC_CHECK(all_set_in(new_len, len() - new_len), "shrinking a bitmap over clear bits");
  }
  uint32_t n = new_len;
  for (size_t l = levels_.size(); l-- > 0;) {
    BitmapLevel& level = levels_[l];
    uint32_t need = ceil64(n);
    if (level.words.size() < need) level.words.resize(need, ALL_ONES);
    uint32_t old = level.len;
    level.len = n;
    for (uint32_t b = old; b < n; ++b) {
      // Whole words are filled at once, and the loop's own increment completes the step of 64.
      // Growing from 60 to 200 sets bits 60 to 63 singly, words 1 and 2 whole, then bits 192 to
      // 199 singly.
      if (b % 64 == 0 && n - b >= 64) {
        level.words[b / 64] = ALL_ONES;
        b += 63;
      } else {
        level.set_bit(b);
      }
    }
    n = ceil64(n);
  }
  KELB_ALLOC_CHECK(levels_.front().len <= 64, "bitmap resized past what its height summarises");
}

// Must match what append_to writes: the height, one end offset per level, then each level's length
// and used words. A two-level bitmap of 100 bits takes 12 + 12 + 20 = 44 bytes.
size_t HierarchicalBitmap::stored_size() const {
  size_t n = 4 + 4 * levels_.size();
  for (const BitmapLevel& level : levels_) n += 4 + 8 * size_t{level.used_words()};
  return n;
}

void HierarchicalBitmap::append_to(std::vector<uint8_t>& out) const {
  // End offsets count from here, not from the start of `out`, so the record can follow other
  // bytes.
  size_t base = out.size();
  put_u32(out, height());
  size_t offsets_at = out.size();
  // Reserves the offset table; each slot is overwritten once its level is written and its end is
  // known.
  for (size_t i = 0; i < levels_.size(); ++i) put_u32(out, 0);
  for (size_t i = 0; i < levels_.size(); ++i) {
    const BitmapLevel& level = levels_[i];
    put_u32(out, level.len);
    for (uint32_t w = 0; w < level.used_words(); ++w) put_u64(out, level.words[w]);
    store_u32(out, offsets_at + 4 * i, static_cast<uint32_t>(out.size() - base));
  }
}

std::vector<uint8_t> HierarchicalBitmap::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(stored_size());
  append_to(out);
  return out;
}

DecodeResult<HierarchicalBitmap> HierarchicalBitmap::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return decode_error("bitmap record is shorter than its header");
  uint32_t height = load_u32(bytes, 0);
  // At least one level is required, because the other methods read the first and last level
  // unconditionally.
  if (height < 1 || height > MAX_HEIGHT) {
    return decode_error(fmt::format("bitmap height {} is out of range", height));
  }
  size_t start = 4 + 4 * size_t{height};
  if (bytes.size() < start) return decode_error("bitmap record is shorter than its level table");
  HierarchicalBitmap bitmap;
  for (uint32_t i = 0; i < height; ++i) {
    uint32_t end = load_u32(bytes, 4 + 4 * i);
    // Each level must have room for its length field, which also keeps the subtraction below from
    // wrapping and the offsets increasing.
    if (end < start + 4 || end > bytes.size()) {
      return decode_error(fmt::format("bitmap level {} has an invalid end offset {}", i, end));
    }
    size_t level_bytes = end - start;
    if ((level_bytes - 4) % 8 != 0) {
      return decode_error(fmt::format("bitmap level {} has a partial word", i));
    }
    BitmapLevel level;
    level.len = load_u32(bytes, start);
    size_t words = (level_bytes - 4) / 8;
    if (words < level.used_words()) {
      return decode_error(fmt::format("bitmap level {} has {} words for {} bits", i, words, level.len));
    }
    level.words.resize(words);
    for (size_t w = 0; w < words; ++w) level.words[w] = load_u64(bytes, start + 4 + 8 * w);
    // Bits at and beyond the length must read as full.
    for (size_t w = level.len / 64; w < words; ++w) {
      bool partial = w == level.len / 64 && level.len % 64 != 0;
      // For len 70, bits 6 to 63 of word 1 must be set, and any later word must be all ones.
      uint64_t tail = partial ? ~low_mask(level.len) : ALL_ONES;
      if ((level.words[w] & tail) != tail) {
        return decode_error(fmt::format("bitmap level {} has clear bits beyond its length", i));
      }
    }
    bitmap.levels_.push_back(std::move(level));
    start = end;
  }
  if (start != bytes.size()) return decode_error("bitmap record has trailing bytes");
  // The searches read only word 0 of the root, so a longer root would hide part of the bitmap.
  if (bitmap.levels_.front().len > 64) return decode_error("bitmap root has more than 64 bits");
  for (size_t l = 0; l + 1 < bitmap.levels_.size(); ++l) {
    const BitmapLevel& parent = bitmap.levels_[l];
    const BitmapLevel& child = bitmap.levels_[l + 1];
    if (parent.len != ceil64(child.len)) {
      return decode_error(fmt::format("bitmap level {} has {} bits for a child of {}", l, parent.len,
                                      child.len));
    }
    for (uint32_t j = 0; j < parent.len; ++j) {
      // A wrong summary bit would either hide available leaf bits or send a search into a full
      // word.
      if (parent.get(j) != (child.words[j] == ALL_ONES)) {
        return decode_error(fmt::format("bitmap level {} bit {} disagrees with its child", l, j));
      }
    }
  }
  return bitmap;
}

Fingerprint HierarchicalBitmap::fingerprint() const {
  Fingerprint result = 0;
  std::vector<uint8_t> buf;
  for (const BitmapLevel& level : levels_) {
    // An empty level has no last word, and used - 1 would wrap.
    if (level.len == 0) continue;
    buf.clear();
    put_u32(buf, level.len);
    uint32_t used = level.used_words();
    for (uint32_t w = 0; w + 1 < used; ++w) put_u64(buf, level.words[w]);
    // The tail is masked to 0 here, though it is held as 1 in memory.
    put_u64(buf, level.words[used - 1] & low_mask(level.len));
    result ^= xxh3_128(buf);
  }
  return result;
}

}  // namespace kelb
