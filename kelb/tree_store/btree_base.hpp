// Tree page formats: leaf and branch layouts, their read views, page checksums, the tree
// header and multimap values, and the access guards that hand stored bytes out without
// copying. Every view accessor checks its offsets against the page memory, so a damaged page
// yields "none" (and a Corrupted error at the caller), never a read outside the page.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelb/tree_store/page_source.hpp"
#include "kelb/tree_store/page_store/prefetch.hpp"
#include "kelb/tree_store/page_store/xxh3.hpp"
#include "kelb/types.hpp"

namespace kelb {

inline constexpr uint8_t LEAF_PAGE = 1;
inline constexpr uint8_t BRANCH_PAGE = 2;
// Entries of a leaf, keys of a branch: the count is a u16.
inline constexpr uint64_t MAX_PAGE_ENTRIES = 0xFFFF;
// Longest root-to-leaf path, in pages, any descent or walk accepts.
inline constexpr uint32_t MAX_TREE_DEPTH = 128;
// Largest page order the page store addresses.
inline constexpr uint8_t MAX_PAGE_ORDER = 20;
inline constexpr uint8_t MULTIMAP_INLINE = 1;
inline constexpr uint8_t MULTIMAP_SUBTREE = 3;

using Bytes = std::span<const uint8_t>;

// Stops the process: a broken internal contract (never something a file or caller can cause).
#define KELB_BTREE_CHECK(cond, message)              \
  do {                                               \
    if (!(cond)) ::kelb::invariant_failed(message);  \
  } while (0)

StorageError corrupted(std::string message);
StorageError depth_exceeded();

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline uint16_t load_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_u64(const uint8_t* p) {
  return uint64_t(load_u32(p)) | (uint64_t(load_u32(p + 4)) << 32);
}
inline void store_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t pack_page_number(PageNumber number);
PageNumber unpack_page_number(uint64_t packed);
std::string page_number_text(PageNumber number);

// Page checksums are XXH3-128 (seed 0) of a page's used bytes, stored as 16 bytes, low half
// first, little-endian.
inline constexpr Checksum make_checksum(uint64_t low, uint64_t high) {
  return (Checksum(high) << 64) | low;
}
inline Checksum load_checksum(const uint8_t* p) { return checksum_from_le_bytes(p); }
inline void store_checksum(uint8_t* p, Checksum c) { checksum_to_le_bytes(c, p); }
// Recorded for a page written by the current write transaction until finalisation.
inline constexpr Checksum DEFERRED_CHECKSUM = 999;

// Fixed widths of a tree's keys and values; absent means variable width.
struct TreeWidths {
  std::optional<uint32_t> key;
  std::optional<uint32_t> value;
  uint64_t key_table() const { return key ? 0 : 4; }
  uint64_t value_table() const { return value ? 0 : 4; }
  // Offset-table bytes one entry adds.
  uint64_t per_entry() const { return key_table() + value_table(); }
};

// Multimap subtree reference to the tree of `header`: tag 3, then the header's 32 bytes.
std::vector<uint8_t> subtree_value(const BtreeHeader& header);

// A multimap entry value that names a subtree; none for an inline collection, a wrong tag or
// a value shorter than 33 bytes.
std::optional<BtreeHeader> multimap_subtree(Bytes value);

struct EntryRanges {
  uint64_t key_start, key_end, value_start, value_end;
  friend bool operator==(const EntryRanges&, const EntryRanges&) = default;
};

// Read view over a leaf. `num_pairs` is read when the view is made; accessors answer none for
// an index out of range or offsets that do not lie, in order, inside the page memory.
class LeafPageView {
 public:
  // None when the memory is shorter than the 4-byte header.
  static std::optional<LeafPageView> make(Bytes page, TreeWidths widths);

  uint32_t num_pairs() const { return n_; }
  std::optional<Bytes> key(uint32_t i) const;
  std::optional<std::pair<Bytes, Bytes>> entry(uint32_t i) const;
  std::optional<EntryRanges> entry_ranges(uint32_t i) const;
  std::optional<uint64_t> value_start(uint32_t i) const;
  std::optional<std::pair<uint64_t, uint64_t>> value_range(uint32_t i) const;
  std::optional<uint64_t> keys_length(uint32_t start, uint32_t end) const;
  std::optional<uint64_t> pairs_length(uint32_t start, uint32_t end) const;
  std::optional<uint64_t> total_length() const;
  // Every entry readable, offsets in order inside the page memory.
  bool well_formed() const;
  // Copies the entries not listed in `skip` (ascending) into `buffer`, key then value, and
  // records their ranges in `buffer`: at the back of `queue` when `append`, else at its front,
  // in ascending order either way. False (nothing changed) when an entry cannot be read.
  bool copy_entries_except(std::span<const uint32_t> skip, bool append,
                           std::deque<EntryRanges>& queue, std::vector<uint8_t>& buffer) const;
  // Starts loading the lines a key search of this leaf reads (its offset tables and keys).
  void prefetch_search() const;
  Bytes page() const { return page_; }
  TreeWidths widths() const { return widths_; }

 private:
  LeafPageView(Bytes page, TreeWidths widths, uint32_t n) : page_(page), widths_(widths), n_(n) {}
  bool tables_fit() const;
  std::optional<uint64_t> key_end(uint32_t i) const;
  std::optional<uint64_t> key_start(uint32_t i) const;
  std::optional<uint64_t> values_begin() const;
  std::optional<uint64_t> value_end(uint32_t i) const;
  std::optional<uint64_t> value_begin(uint32_t i) const;

  Bytes page_;
  TreeWidths widths_;
  uint32_t n_;
};

// Read view over a branch of n keys and n + 1 children.
class BranchPageView {
 public:
  static std::optional<BranchPageView> make(Bytes page, std::optional<uint32_t> key_width);

  uint32_t num_keys() const { return n_; }
  uint32_t count_children() const { return n_ + 1; }
  std::optional<Bytes> key(uint32_t i) const;
  std::optional<PageNumber> child_page(uint32_t i) const;
  std::optional<Checksum> child_checksum(uint32_t i) const;
  std::optional<std::vector<PageNumber>> child_pages(uint32_t start, uint32_t end) const;
  std::optional<uint64_t> total_length() const;
  // Every key and child slot readable, at least one key.
  bool well_formed() const;
  // Starts loading the lines a key search of this branch reads (its key offsets and keys).
  void prefetch_search() const;
  Bytes page() const { return page_; }

 private:
  BranchPageView(Bytes page, std::optional<uint32_t> key_width, uint32_t n)
      : page_(page), key_width_(key_width), n_(n) {}
  std::optional<uint64_t> key_end(uint32_t i) const;

  Bytes page_;
  std::optional<uint32_t> key_width_;
  uint32_t n_;
};

// Tells `pages` that a walk reads the children of `branch` next, in slot order: the readable
// slots up to the first unreadable one (with `single_pages_only`, those that are one page long).
void read_ahead_children(PageSource& pages, const BranchPageView& branch, bool single_pages_only = false);

// The probes of a binary search each wait for the one before, and in a page read from memory
// each of them is a miss of its own: loading every line the search may read at once, as soon as
// the page's entry count is known, makes them one wait. Bounded, so that a page of many small
// entries does not flood the memory system for the few lines one search reads. Only the offset
// that says where the keys end is read (inside the page, as the views check); the rest is only
// loaded, so a damaged page costs a wasted load and nothing else.
inline constexpr uint64_t SEARCH_PREFETCH_BYTES = 2048;
inline void prefetch_lines(Bytes page, uint64_t begin, uint64_t end) {
  end = std::min<uint64_t>({end, page.size(), begin + SEARCH_PREFETCH_BYTES});
  // Pages the caches hand out start on a line boundary.
  for (uint64_t at = begin & ~uint64_t{63}; at < end; at += 64) prefetch_line(page.data() + at);
}

// The accessors every search and scan runs per entry, defined here so they inline.
inline std::optional<LeafPageView> LeafPageView::make(Bytes page, TreeWidths widths) {
  if (page.size() < 4) return std::nullopt;
  return LeafPageView(page, widths, load_u16(page.data() + 2));
}

inline bool LeafPageView::tables_fit() const {
  return 4 + widths_.per_entry() * n_ <= page_.size();
}

inline std::optional<uint64_t> LeafPageView::key_end(uint32_t i) const {
  if (i >= n_ || !tables_fit()) return std::nullopt;
  if (widths_.key) return 4 + widths_.per_entry() * n_ + uint64_t(i + 1) * *widths_.key;
  return load_u32(page_.data() + 4 + 4 * uint64_t(i));
}

inline std::optional<uint64_t> LeafPageView::key_start(uint32_t i) const {
  if (i >= n_ || !tables_fit()) return std::nullopt;
  if (i == 0) return 4 + widths_.per_entry() * n_;
  return key_end(i - 1);
}

inline std::optional<uint64_t> LeafPageView::values_begin() const {
  if (n_ == 0 || !tables_fit()) return std::nullopt;
  return key_end(n_ - 1);
}

inline std::optional<uint64_t> LeafPageView::value_end(uint32_t i) const {
  if (i >= n_ || !tables_fit()) return std::nullopt;
  if (widths_.value) {
    auto vs = values_begin();
    if (!vs) return std::nullopt;
    return *vs + uint64_t(i + 1) * *widths_.value;
  }
  return load_u32(page_.data() + 4 + widths_.key_table() * n_ + 4 * uint64_t(i));
}

inline std::optional<uint64_t> LeafPageView::value_begin(uint32_t i) const {
  if (i >= n_) return std::nullopt;
  if (i == 0) return values_begin();
  return value_end(i - 1);
}

inline void LeafPageView::prefetch_search() const {
  const uint64_t header_end = 4 + widths_.per_entry() * n_;
  if (n_ == 0 || header_end > page_.size()) return;
  const uint64_t keys_end = widths_.key ? header_end + uint64_t(n_) * *widths_.key
                                        : load_u32(page_.data() + 4 + 4 * (uint64_t(n_) - 1));
  prefetch_lines(page_, 4, keys_end);
}

// key() and entry_ranges() run per step of every search and scan: they read the offset tables
// directly in straight-line code, with the same checks as the accessors above (tables inside the
// page, offsets in order from the end of the tables to the end of the page).
inline std::optional<Bytes> LeafPageView::key(uint32_t i) const {
  if (i >= n_) return std::nullopt;
  const uint64_t size = page_.size();
  const uint64_t header_end = 4 + widths_.per_entry() * n_;
  if (header_end > size) return std::nullopt;
  uint64_t s, e;
  if (widths_.key) {
    s = header_end + uint64_t(i) * *widths_.key;
    e = s + *widths_.key;
  } else {
    const uint8_t* table = page_.data() + 4;
    e = load_u32(table + 4 * uint64_t(i));
    s = i == 0 ? header_end : load_u32(table + 4 * uint64_t(i - 1));
  }
  if (s < header_end || s > e || e > size) return std::nullopt;
  return page_.subspan(s, e - s);
}

inline std::optional<EntryRanges> LeafPageView::entry_ranges(uint32_t i) const {
  if (i >= n_) return std::nullopt;
  const uint64_t size = page_.size();
  const uint64_t header_end = 4 + widths_.per_entry() * n_;
  if (header_end > size) return std::nullopt;
  const uint8_t* table = page_.data() + 4;
  uint64_t ks, ke, values_begin;
  if (widths_.key) {
    ks = header_end + uint64_t(i) * *widths_.key;
    ke = ks + *widths_.key;
    values_begin = header_end + uint64_t(n_) * *widths_.key;
  } else {
    ke = load_u32(table + 4 * uint64_t(i));
    ks = i == 0 ? header_end : load_u32(table + 4 * uint64_t(i - 1));
    values_begin = load_u32(table + 4 * (uint64_t(n_) - 1));
  }
  uint64_t vs, ve;
  if (widths_.value) {
    vs = values_begin + uint64_t(i) * *widths_.value;
    ve = vs + *widths_.value;
  } else {
    const uint8_t* values = table + widths_.key_table() * n_;
    ve = load_u32(values + 4 * uint64_t(i));
    vs = i == 0 ? values_begin : load_u32(values + 4 * uint64_t(i - 1));
  }
  if (ks < header_end || ks > ke || ke > vs || vs > ve || ve > size) return std::nullopt;
  return EntryRanges{ks, ke, vs, ve};
}

inline std::optional<std::pair<Bytes, Bytes>> LeafPageView::entry(uint32_t i) const {
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return std::pair{page_.subspan(r->key_start, r->key_end - r->key_start),
                   page_.subspan(r->value_start, r->value_end - r->value_start)};
}

inline std::optional<std::pair<uint64_t, uint64_t>> LeafPageView::value_range(uint32_t i) const {
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return std::pair{r->value_start, r->value_end};
}

inline std::optional<BranchPageView> BranchPageView::make(Bytes page, std::optional<uint32_t> key_width) {
  if (page.size() < 4) return std::nullopt;
  return BranchPageView(page, key_width, load_u16(page.data() + 2));
}

inline std::optional<uint64_t> BranchPageView::key_end(uint32_t i) const {
  if (i >= n_) return std::nullopt;
  uint64_t keys_begin = 32 + 24 * uint64_t(n_) + (key_width_ ? 0 : 4 * uint64_t(n_));
  if (key_width_) return keys_begin + uint64_t(i + 1) * *key_width_;
  uint64_t at = 32 + 24 * uint64_t(n_) + 4 * uint64_t(i);
  if (at + 4 > page_.size()) return std::nullopt;
  return load_u32(page_.data() + at);
}

inline std::optional<Bytes> BranchPageView::key(uint32_t i) const {
  if (i >= n_) return std::nullopt;
  const uint64_t size = page_.size();
  const uint64_t keys_begin = 32 + 24 * uint64_t(n_) + (key_width_ ? 0 : 4 * uint64_t(n_));
  uint64_t s, e;
  if (key_width_) {
    s = keys_begin + uint64_t(i) * *key_width_;
    e = s + *key_width_;
  } else {
    // The end offsets of keys i - 1 and i, each read only when its slot lies inside the page.
    const uint64_t at = 32 + 24 * uint64_t(n_) + 4 * uint64_t(i);
    if (at + 4 > size) return std::nullopt;
    e = load_u32(page_.data() + at);
    s = i == 0 ? keys_begin : load_u32(page_.data() + at - 4);
  }
  if (s < keys_begin || s > e || e > size) return std::nullopt;
  return page_.subspan(s, e - s);
}

inline void BranchPageView::prefetch_search() const {
  // The child slots, the key offsets and the keys lie one after the other: a search reads keys
  // and then one child slot, which it cannot know before the last key compared.
  const uint64_t children = 24 + 16 * uint64_t(n_);
  const uint64_t offsets = 32 + 24 * uint64_t(n_);
  const uint64_t keys_begin = offsets + (key_width_ ? 0 : 4 * uint64_t(n_));
  if (n_ == 0 || keys_begin > page_.size()) return;
  const uint64_t keys_end = key_width_ ? keys_begin + uint64_t(n_) * *key_width_
                                       : load_u32(page_.data() + offsets + 4 * (uint64_t(n_) - 1));
  prefetch_lines(page_, children, keys_end);
}

inline std::optional<PageNumber> BranchPageView::child_page(uint32_t i) const {
  if (i > n_) return std::nullopt;
  uint64_t at = 24 + 16 * uint64_t(n_) + 8 * uint64_t(i);
  if (at + 8 > page_.size()) return std::nullopt;
  return PageNumber::from_packed(load_u64(page_.data() + at));
}

// Checksum of the used prefix of a page, or Corrupted with the page's fixed texts.
Result<Checksum> leaf_checksum(Bytes page, PageNumber number, TreeWidths widths);
Result<Checksum> branch_checksum(Bytes page, PageNumber number,
                                        std::optional<uint32_t> key_width);

bool valid_utf8(Bytes bytes);

// Holds on one page handed out in bulk. A range iterator charges units of this count for many
// guards at once, each guard it hands out over the page owns one unit, and the page stays held
// until the last unit is given back: handing a guard out changes no shared count, and a pair's
// two guards give theirs back in one change.
class PageLease {
 public:
  PageLease(ReadOnlyPage page, uint64_t units) : units_(units), page_(std::move(page)) {}
  PageLease(const PageLease&) = delete;
  PageLease& operator=(const PageLease&) = delete;

  const ReadOnlyPage& page() const { return page_; }
  void charge(uint64_t units) { units_.fetch_add(units, std::memory_order_relaxed); }
  // Gives back `units`; true when they were the last ones: nobody else holds the lease then, and
  // the caller deletes it or, alone with it, starts it over.
  bool give_back(uint64_t units) { return units_.fetch_sub(units, std::memory_order_acq_rel) == units; }
  // A lease nobody else holds, over another page, with `units` held by the caller.
  void restart(const ReadOnlyPage& page, uint64_t units) {
    page_ = page;
    units_.store(units, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> units_;
  ReadOnlyPage page_;
};

// A stored key or value handed out over the memory that holds it, which the guard keeps
// alive: a page (also after the page was freed or reused) or a copy of the bytes.
class AccessGuard {
 public:
  enum class Backing { ReadOnlyPage, SharedMemory, OwnedBytes };

  static AccessGuard over_page(const ReadOnlyPage& page, uint64_t offset, uint64_t length);
  // The same, taking the caller's hold on the page instead of adding one.
  static AccessGuard over_page(ReadOnlyPage&& page, uint64_t offset, uint64_t length);
  // The same over a leased page, owning one unit of the lease that the caller charged for it.
  static AccessGuard over_lease(PageLease& lease, uint64_t offset, uint64_t length);
  // Memory of a page that was already given back to the store.
  static AccessGuard over_memory(const ReadOnlyPage& page, uint64_t offset, uint64_t length);
  static AccessGuard owned(std::vector<uint8_t> bytes);

  AccessGuard(const AccessGuard& o)
      : backing_(o.backing_), keep_(o.keep_), lease_(o.lease_), data_(o.data_), length_(o.length_) {
    if (lease_ != nullptr) lease_->charge(1);
  }
  AccessGuard(AccessGuard&& o) noexcept
      : backing_(o.backing_),
        keep_(std::move(o.keep_)),
        lease_(std::exchange(o.lease_, nullptr)),
        data_(o.data_),
        length_(o.length_) {}
  AccessGuard& operator=(AccessGuard o) noexcept {
    backing_ = o.backing_;
    std::swap(keep_, o.keep_);
    std::swap(lease_, o.lease_);
    data_ = o.data_;
    length_ = o.length_;
    return *this;
  }
  ~AccessGuard() { release_lease(1); }

  Bytes value() const { return {data_, length_}; }
  // The bytes as text; Corrupted when they are not UTF-8 (only a damaged page holds such).
  Result<std::string_view> value_str() const;
  // The bytes as a little-endian u64; Corrupted unless exactly 8 bytes.
  Result<uint64_t> value_u64() const;
  Backing backing() const { return backing_; }

 private:
  friend struct PairGuard;
  AccessGuard(Backing backing, std::shared_ptr<const void> keep, const uint8_t* data, size_t length)
      : backing_(backing), keep_(std::move(keep)), data_(data), length_(length) {}
  // Gives back `units` of the lease (this guard's own, and its pair's when they share the lease).
  void release_lease(uint64_t units) noexcept {
    if (lease_ != nullptr && lease_->give_back(units)) delete lease_;
    lease_ = nullptr;
  }

  Backing backing_;
  std::shared_ptr<const void> keep_;
  PageLease* lease_ = nullptr;  // instead of `keep_` for a guard over a leased page
  const uint8_t* data_;
  size_t length_;
};

struct PairGuard {
  PairGuard(AccessGuard k, AccessGuard v) : key(std::move(k)), value(std::move(v)) {}
  PairGuard(PairGuard&&) noexcept = default;
  PairGuard(const PairGuard&) = default;
  PairGuard& operator=(PairGuard&&) noexcept = default;
  PairGuard& operator=(const PairGuard&) = default;
  // Both guards of one lease give their units back in one change of its count.
  ~PairGuard() {
    if (key.lease_ != nullptr && key.lease_ == value.lease_) {
      value.lease_ = nullptr;
      key.release_lease(2);
    }
  }

  AccessGuard key;
  AccessGuard value;
};

// Made once per entry of a scan: inline.
inline AccessGuard AccessGuard::over_page(const ReadOnlyPage& page, uint64_t offset, uint64_t length) {
  KELB_BTREE_CHECK(offset <= page.size() && length <= page.size() - offset,
                   "access guard range outside its page");
  return AccessGuard(Backing::ReadOnlyPage, page.memory(), page.bytes().data() + offset, length);
}

inline AccessGuard AccessGuard::over_page(ReadOnlyPage&& page, uint64_t offset, uint64_t length) {
  KELB_BTREE_CHECK(offset <= page.size() && length <= page.size() - offset,
                   "access guard range outside its page");
  const uint8_t* data = page.bytes().data() + offset;
  return AccessGuard(Backing::ReadOnlyPage, std::move(page).take_memory(), data, length);
}

inline AccessGuard AccessGuard::over_lease(PageLease& lease, uint64_t offset, uint64_t length) {
  const ReadOnlyPage& page = lease.page();
  KELB_BTREE_CHECK(offset <= page.size() && length <= page.size() - offset,
                   "access guard range outside its page");
  AccessGuard guard(Backing::ReadOnlyPage, nullptr, page.bytes().data() + offset, length);
  guard.lease_ = &lease;
  return guard;
}

}  // namespace kelb
