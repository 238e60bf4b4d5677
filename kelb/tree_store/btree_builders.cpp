#include "kelb/tree_store/btree_builders.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelb/tree_store/page_store/page_buffer.hpp"
#include "kelb/tree_store/page_store/region_allocators.hpp"

namespace kelb {

Bytes choose_separator(Bytes s, Bytes l) {
  size_t common = 0;
  size_t limit = std::min(s.size(), l.size());
  while (common < limit && s[common] == l[common]) ++common;
  size_t q = common + 1;
  while (q < l.size() && (l[q] & 0xC0) == 0x80) ++q;
  if (q < l.size() && q < s.size()) return l.first(q);
  return s;
}

uint64_t max_page_content(uint32_t page_size) {
  return std::min<uint64_t>(0xFFFFFFFFull, uint64_t(page_size) << MAX_PAGE_ORDER);
}

namespace {

void copy_into(std::span<uint8_t> page, uint64_t at, Bytes bytes) {
  if (!bytes.empty()) std::memcpy(page.data() + at, bytes.data(), bytes.size());
}

// A new page for `size` bytes of content. The builder writes every byte of [header_size, size);
// every other byte of the run (the header, whose fields the builder then sets, and everything
// after the content up to the run's end, which is written out with the page) is zero, so no
// byte of the page is left unset. A run is a power of two pages, so the part after the content
// can be nearly half of it: when that part is large, the run is taken zeroed, which for a large
// run costs no pass over its memory and leaves the untouched end out of resident memory; else
// it is taken unset and only the bytes the builder does not write are cleared. A `branch` page
// is asked for as one, which the store may place apart from the leaves.
Result<MutablePage> allocate_for(PageSource& pages, uint64_t size, uint64_t header_size, bool branch) {
  const uint32_t page_size = pages.page_size();
  if (size > max_page_content(page_size)) {
    return std::unexpected(StorageError::value_too_large(size));
  }
  const uint64_t run = uint64_t{page_size} << order_for_bytes(size, page_size);
  const bool zeroed = run - size >= ZEROED_BLOCK_BYTES;
  auto page = branch ? pages.allocate_branch(size, zeroed) : zeroed ? pages.allocate(size) : pages.allocate_unset(size);
  if (!page) return page;
  KELB_BTREE_CHECK(page->exclusive(), "new page memory is shared with another holder");
  KELB_BTREE_CHECK(page->size() >= size && size >= header_size, "allocated page is shorter than requested");
  if (!zeroed) {
    std::span<uint8_t> mem = page->bytes();
    std::memset(mem.data(), 0, header_size);
    std::memset(mem.data() + size, 0, mem.size() - size);
  }
  return page;
}

}  // namespace

// ---- leaf builder ----

LeafPageBuilder::LeafPageBuilder(PageSource& pages, size_t capacity, TreeWidths widths)
    : pages_(pages), widths_(widths) {
  pairs_.reserve(capacity);
}

void LeafPageBuilder::push(Bytes key, Bytes value) {
  pairs_.emplace_back(key, value);
  key_bytes_ += key.size();
  value_bytes_ += value.size();
}

Status LeafPageBuilder::push_all_except(const LeafPageView& view,
                                               std::span<const uint32_t> skip, PageNumber number) {
  size_t next_skip = 0;
  for (uint32_t i = 0; i < view.num_pairs(); ++i) {
    if (next_skip < skip.size() && skip[next_skip] == i) {
      ++next_skip;
      continue;
    }
    auto e = view.entry(i);
    if (!e) {
      return std::unexpected(corrupted(fmt::format(
          "Leaf page {} corrupted. Couldn't read pair {}", page_number_text(number), i)));
    }
    push(e->first, e->second);
  }
  return {};
}

uint64_t LeafPageBuilder::size_of(size_t a, size_t b) const {
  uint64_t bytes = 0;
  if (a == 0 && b == pairs_.size()) {
    bytes = key_bytes_ + value_bytes_;
  } else {
    for (size_t j = a; j < b; ++j) bytes += pairs_[j].first.size() + pairs_[j].second.size();
  }
  return 4 + widths_.per_entry() * (b - a) + bytes;
}

bool LeafPageBuilder::should_split(uint32_t page_size) const {
  size_t m = pairs_.size();
  return m >= 2 && (size_of(0, m) > page_size || m >= 0x10000);
}

Result<MutablePage> LeafPageBuilder::write(size_t a, size_t b) {
  const uint64_t m = b - a;
  KELB_BTREE_CHECK(m >= 1 && m <= MAX_PAGE_ENTRIES, "leaf page entry count out of range");
  uint64_t key_bytes = 0;
  for (size_t j = a; j < b; ++j) key_bytes += pairs_[j].first.size();
  // Header: type byte, a zero byte, the u16 count; zeroed whole, then set.
  auto page = allocate_for(pages_, size_of(a, b), 4, false);
  if (!page) return page;
  std::span<uint8_t> mem = page->bytes();
  mem[0] = LEAF_PAGE;
  store_u16(mem.data() + 2, uint16_t(m));

  const uint64_t keys_begin = 4 + widths_.per_entry() * m;
  const uint64_t values_begin = keys_begin + key_bytes;
  const uint64_t value_table = 4 + widths_.key_table() * m;
  uint64_t key_pos = keys_begin;
  uint64_t value_pos = values_begin;
  for (uint64_t j = 0; j < m; ++j) {
    auto [key, value] = pairs_[a + j];
    if (widths_.key) KELB_BTREE_CHECK(key.size() == *widths_.key, "key length differs from the tree's fixed width");
    if (widths_.value) KELB_BTREE_CHECK(value.size() == *widths_.value, "value length differs from the tree's fixed width");
    uint64_t key_end = key_pos + key.size();
    KELB_BTREE_CHECK(key_end <= 0xFFFFFFFFull, "key end offset above u32");
    if (!widths_.key) store_u32(mem.data() + 4 + 4 * j, uint32_t(key_end));
    copy_into(mem, key_pos, key);
    KELB_BTREE_CHECK(key_end - keys_begin <= key_bytes,
                     "assertion failed: written_key_len <= self.provisioned_key_bytes");
    key_pos = key_end;
    uint64_t value_end = value_pos + value.size();
    KELB_BTREE_CHECK(value_end <= 0xFFFFFFFFull, "value end offset above u32");
    if (!widths_.value) store_u32(mem.data() + value_table + 4 * j, uint32_t(value_end));
    copy_into(mem, value_pos, value);
    value_pos = value_end;
  }
  KELB_BTREE_CHECK(key_pos == values_begin, "leaf writer key bytes fall short of the provision");
  return page;
}

Result<MutablePage> LeafPageBuilder::build() && {
  KELB_BTREE_CHECK(!pairs_.empty() && pairs_.size() <= MAX_PAGE_ENTRIES,
                   "leaf build with an entry count out of range");
  return write(0, pairs_.size());
}

// The split at the byte half can leave one side just over a page while another split point
// fits each side into one page: with pairs of a few kilobytes that is the common case, and the
// side over a page takes a run of two pages, half of it empty. So when the halves at `c` do not
// both fit one page but some other point's do, the closest such point to `c` is taken. Only a
// content of at most two pages can split so, that is a leaf of a few large pairs, where a single
// pair decides where the page boundary falls; a leaf of many small pairs keeps its byte half.
size_t LeafPageBuilder::one_page_sides_split(size_t c, size_t lo) const {
  const size_t m = pairs_.size();
  const uint64_t page_size = pages_.page_size();
  const uint64_t total = size_of(0, m);
  // Each side has its own 4-byte header.
  if (total + 4 > 2 * page_size) return c;
  const size_t first = std::max<size_t>(lo, 1);
  const size_t last = std::min<size_t>(m - 1, MAX_PAGE_ENTRIES);
  auto pair_size = [&](size_t j) { return widths_.per_entry() + pairs_[j].first.size() + pairs_[j].second.size(); };
  // The left side grows with the split point and the right one shrinks, so the points where
  // both fit are one interval; with two pages at most, only one side can be over a page.
  uint64_t left = size_of(0, c);
  size_t at = c;
  if (left > page_size) {
    while (at > first && left > page_size) left -= pair_size(--at);
  } else {
    while (at < last && total - left + 4 > page_size) left += pair_size(at++);
  }
  return left <= page_size && total - left + 4 <= page_size ? at : c;
}

size_t LeafPageBuilder::split_point() const {
  const size_t m = pairs_.size();
  KELB_BTREE_CHECK(m >= 2, "leaf split of fewer than two pairs");
  KELB_BTREE_CHECK(m <= 2 * MAX_PAGE_ENTRIES, "assertion failed: self.pairs.len() <= 2 * max_pairs");
  const uint64_t half = (key_bytes_ + value_bytes_) / 2;
  size_t c = 0;
  uint64_t sum = 0;
  for (size_t j = 0; j + 1 < m; ++j) {
    sum += pairs_[j].first.size() + pairs_[j].second.size();
    c = j + 1;
    if (sum >= half) break;
  }
  size_t lo = m >= MAX_PAGE_ENTRIES ? m - MAX_PAGE_ENTRIES : 0;
  c = std::max(lo, std::min<size_t>(c, MAX_PAGE_ENTRIES));
  return one_page_sides_split(c, lo);
}

Result<LeafSplit> LeafPageBuilder::build_split(bool text_keys) && {
  const size_t m = pairs_.size();
  const size_t c = split_point();

  auto left = write(0, c);
  if (!left) return std::unexpected(left.error());
  auto right = write(c, m);
  if (!right) return std::unexpected(right.error());
  Bytes sep = text_keys ? choose_separator(pairs_[c - 1].first, pairs_[c].first) : pairs_[c - 1].first;
  return LeafSplit{std::move(*left), std::vector<uint8_t>(sep.begin(), sep.end()),
                   std::move(*right), uint32_t(c)};
}

// ---- branch builder ----

BranchPageBuilder::BranchPageBuilder(PageSource& pages, size_t capacity,
                                     std::optional<uint32_t> key_width)
    : pages_(pages), key_width_(key_width) {
  KELB_BTREE_CHECK(capacity > 0, "branch builder with capacity 0");
  children_.reserve(capacity);
  keys_.reserve(capacity - 1);
}

void BranchPageBuilder::push_child(PageNumber page, Checksum checksum) {
  children_.emplace_back(page, checksum);
}

void BranchPageBuilder::push_key(Bytes key) {
  keys_.push_back(key);
  key_bytes_ += key.size();
}

void BranchPageBuilder::push_key_owned(std::vector<uint8_t> key) {
  owned_.push_back(std::move(key));
  push_key(owned_.back());
}

Status BranchPageBuilder::push_all(const BranchPageView& view, PageNumber number) {
  for (uint32_t i = 0; i <= view.num_keys(); ++i) {
    auto page = view.child_page(i);
    auto sum = view.child_checksum(i);
    if (!page || !sum) {
      return std::unexpected(corrupted(fmt::format(
          "Branch page {} corrupted. Can't read child {}", page_number_text(number), i)));
    }
    push_child(*page, *sum);
  }
  for (uint32_t i = 0; i < view.num_keys(); ++i) {
    auto key = view.key(i);
    if (!key) {
      return std::unexpected(corrupted(fmt::format(
          "Branch page {} corrupted. Can't find offset for key {}", page_number_text(number), i)));
    }
    push_key(*key);
  }
  return {};
}

uint64_t BranchPageBuilder::size_of(uint64_t keys, uint64_t key_bytes) const {
  return 32 + 24 * keys + (key_width_ ? 0 : 4 * keys) + key_bytes;
}

bool BranchPageBuilder::should_split(uint32_t page_size) const {
  uint64_t k = keys_.size();
  return k >= 3 && (size_of(k, key_bytes_) > page_size || k >= 0x10000);
}

Result<MutablePage> BranchPageBuilder::write(size_t first_key, size_t count) {
  KELB_BTREE_CHECK(count > 0, "assertion failed: num_keys > 0");
  KELB_BTREE_CHECK(count <= MAX_PAGE_ENTRIES, "branch page key count above 0xFFFF");
  uint64_t key_bytes = 0;
  for (size_t j = 0; j < count; ++j) key_bytes += keys_[first_key + j].size();
  // Header: type byte, a zero byte, the u16 count, four zero bytes; zeroed whole, then set.
  auto page = allocate_for(pages_, size_of(count, key_bytes), 8, true);
  if (!page) return page;
  write_into(page->bytes(), first_key, count);
  return page;
}

void BranchPageBuilder::write_into(std::span<uint8_t> mem, size_t first_key, size_t count) const {
  const uint64_t m = count;
  mem[0] = BRANCH_PAGE;
  store_u16(mem.data() + 2, uint16_t(m));
  auto put_child = [&](uint64_t slot, const std::pair<PageNumber, Checksum>& child) {
    store_checksum(mem.data() + 8 + 16 * slot, child.second);
    store_u64(mem.data() + 24 + 16 * m + 8 * slot, pack_page_number(child.first));
  };
  put_child(0, children_[first_key]);
  const uint64_t keys_begin = 32 + 24 * m + (key_width_ ? 0 : 4 * m);
  uint64_t pos = keys_begin;
  for (uint64_t j = 0; j < m; ++j) {
    put_child(j + 1, children_[first_key + j + 1]);
    Bytes key = keys_[first_key + j];
    if (key_width_) KELB_BTREE_CHECK(key.size() == *key_width_, "key length differs from the tree's fixed width");
    uint64_t end = pos + key.size();
    KELB_BTREE_CHECK(end <= 0xFFFFFFFFull, "key end offset above u32");
    if (!key_width_) store_u32(mem.data() + 32 + 24 * m + 4 * j, uint32_t(end));
    copy_into(mem, pos, key);
    pos = end;
  }
}

Result<MutablePage> BranchPageBuilder::build() && {
  KELB_BTREE_CHECK(children_.size() == keys_.size() + 1,
                   "branch builder children are not one more than its keys");
  KELB_BTREE_CHECK(!keys_.empty(), "assertion failed: num_keys > 0");
  return write(0, keys_.size());
}

Result<BranchSplit> BranchPageBuilder::build_split() && {
  KELB_BTREE_CHECK(children_.size() == keys_.size() + 1,
                   "branch builder children are not one more than its keys");
  const size_t k = keys_.size();
  KELB_BTREE_CHECK(k >= 3, "assertion failed: self.keys.len() >= 3");
  const size_t d = k / 2;
  std::vector<uint8_t> separator(keys_[d].begin(), keys_[d].end());
  auto left = write(0, d);
  if (!left) return std::unexpected(left.error());
  auto right = write(d + 1, k - d - 1);
  if (!right) return std::unexpected(right.error());
  return BranchSplit{std::move(*left), std::move(separator), std::move(*right)};
}

Result<BranchRebuild> BranchPageBuilder::rebuild(uint32_t page_size) && {
  KELB_BTREE_CHECK(!children_.empty(), "branch rebuild without a child");
  if (children_.size() == 1) {
    return BranchRebuild{BranchRebuild::Kind::CollapsedBranch, children_[0].first,
                         children_[0].second, {}, {}};
  }
  if (size_of(keys_.size(), key_bytes_) < page_size / 3) {
    BranchRebuild out{BranchRebuild::Kind::UnderfullBranch, {}, {}, std::move(children_), {}};
    for (Bytes key : keys_) out.keys.emplace_back(key.begin(), key.end());
    return out;
  }
  auto page = std::move(*this).build();
  if (!page) return std::unexpected(page.error());
  return BranchRebuild{BranchRebuild::Kind::Balanced, page->number(), DEFERRED_CHECKSUM, {}, {}};
}

// ---- leaf editor ----

LeafPageEditor::LeafPageEditor(std::span<uint8_t> page, TreeWidths widths)
    : page_(page), widths_(widths) {
  KELB_BTREE_CHECK(page.size() >= 4 && page[0] == LEAF_PAGE, "leaf editor opened on a page that is not a leaf");
}

EntryRanges LeafPageEditor::ranges(uint32_t i) const {
  auto view = LeafPageView::make(page_, widths_);
  auto r = view->entry_ranges(i);
  KELB_BTREE_CHECK(r.has_value(), "leaf of this transaction has inconsistent offsets");
  return *r;
}

uint64_t LeafPageEditor::used() const {
  auto view = LeafPageView::make(page_, widths_);
  auto u = view->total_length();
  KELB_BTREE_CHECK(u.has_value(), "leaf of this transaction has no used length");
  return *u;
}

void LeafPageEditor::move(uint64_t begin, uint64_t end, uint64_t to) {
  if (end <= begin) return;
  KELB_BTREE_CHECK(to + (end - begin) <= page_.size(), "dest is out of bounds");
  std::memmove(page_.data() + to, page_.data() + begin, end - begin);
}

bool LeafPageEditor::insert_fits(Bytes page, PageNumber number, uint32_t position,
                                 TreeWidths widths, uint64_t key_len, uint64_t value_len) {
  auto view = LeafPageView::make(page, widths);
  KELB_BTREE_CHECK(view.has_value(), "fit check on a page shorter than its header");
  uint32_t n = view->num_pairs();
  if (n == MAX_PAGE_ENTRIES) return false;
  if (position < n && number.page_order > 0) return false;
  KELB_BTREE_CHECK(n > 0, "fit check on a leaf with no entries");
  auto used = view->total_length();
  KELB_BTREE_CHECK(used.has_value(), "leaf of this transaction has no used length");
  uint64_t need = key_len + value_len + widths.per_entry();
  return need <= page.size() - *used && *used + need <= 0xFFFFFFFFull;
}

bool LeafPageEditor::set_value_fits(Bytes page, uint32_t index, TreeWidths widths,
                                    uint64_t value_len) {
  auto view = LeafPageView::make(page, widths);
  KELB_BTREE_CHECK(view.has_value() && view->num_pairs() > 0, "fit check on a leaf with no entries");
  auto used = view->total_length();
  auto range = view->value_range(index);
  KELB_BTREE_CHECK(used && range, "leaf of this transaction has inconsistent offsets");
  int64_t growth = int64_t(value_len) - int64_t(range->second - range->first);
  if (int64_t(*used) + growth > int64_t(0xFFFFFFFFll)) return false;
  return growth <= int64_t(page.size() - *used);
}

void LeafPageEditor::insert(uint32_t i, Bytes key, Bytes value) {
  const uint64_t n = count();
  KELB_BTREE_CHECK(n > 0, "in-place insert into a leaf with no entries");
  KELB_BTREE_CHECK(i <= n, "in-place insert position beyond the entries");
  if (widths_.key) KELB_BTREE_CHECK(key.size() == *widths_.key, "key length differs from the tree's fixed width");
  if (widths_.value) KELB_BTREE_CHECK(value.size() == *widths_.value, "value length differs from the tree's fixed width");
  const uint64_t kt = widths_.key_table(), vt = widths_.value_table(), t = kt + vt;
  const uint64_t kl = key.size(), vl = value.size();
  const uint64_t u = used();
  const uint64_t r = kl + vl + t;
  KELB_BTREE_CHECK(u + r <= page_.size(), "in-place insert does not fit the page memory");
  // Every stored offset is at most the used length, so none of them passes u32 once moved.
  KELB_BTREE_CHECK(u + r <= 0xFFFFFFFFull, "offset above u32");
  KELB_BTREE_CHECK(n + 1 <= MAX_PAGE_ENTRIES, "leaf entry count above 0xFFFF");

  uint64_t key_start, value_start;
  if (i < n) {
    EntryRanges at = ranges(uint32_t(i));
    key_start = at.key_start;
    value_start = at.value_start;
  } else {
    EntryRanges last = ranges(uint32_t(n - 1));
    key_start = last.key_end;  // the old start of the value section
    value_start = u;
  }
  uint8_t* p = page_.data();
  // The content first, the last region first: values from the new entry's place on, then the
  // values before it together with the keys from its place on, then the keys before it.
  move(value_start, u, value_start + r);
  copy_into(page_, value_start + t + kl, value);
  move(key_start, value_start, key_start + t + kl);
  copy_into(page_, key_start + t, key);
  const uint64_t keys_begin = 4 + t * n;
  move(keys_begin, key_start, keys_begin + t);
  // Then the offset tables, each written in its final place with its entries' new ends, from
  // the top down: every slot lies at or above the one it comes from, so none is overwritten
  // before it was read. The value table goes first, since it moves up over where the key table
  // grows.
  if (vt) {
    const uint8_t* from = p + 4 + kt * n;
    uint8_t* to = p + 4 + kt * (n + 1);
    for (uint64_t j = n; j-- > i;) store_u32(to + 4 * (j + 1), uint32_t(load_u32(from + 4 * j) + r));
    for (uint64_t j = i; j-- > 0;) store_u32(to + 4 * j, uint32_t(load_u32(from + 4 * j) + t + kl));
    store_u32(to + 4 * i, uint32_t(value_start + r));
  }
  if (kt) {
    uint8_t* table = p + 4;
    for (uint64_t j = n; j-- > i;) store_u32(table + 4 * (j + 1), uint32_t(load_u32(table + 4 * j) + t + kl));
    for (uint64_t j = i; j-- > 0;) store_u32(table + 4 * j, uint32_t(load_u32(table + 4 * j) + t));
    store_u32(table + 4 * i, uint32_t(key_start + t + kl));
  }
  store_u16(p + 2, uint16_t(n + 1));
}

void LeafPageEditor::set_value(uint32_t i, Bytes value) {
  const uint64_t n = count();
  KELB_BTREE_CHECK(n > 0, "in-place value change on a leaf with no entries");
  if (widths_.value) KELB_BTREE_CHECK(value.size() == *widths_.value, "value length differs from the tree's fixed width");
  EntryRanges at = ranges(i);
  const uint64_t u = used();
  const int64_t growth = int64_t(value.size()) - int64_t(at.value_end - at.value_start);
  KELB_BTREE_CHECK(int64_t(u) + growth <= int64_t(page_.size()),
                   "in-place value change does not fit the page memory");
  if (growth != 0) {
    for (uint32_t j = i; j < n; ++j) shift_offset(j, growth);
    move(at.value_end, u, uint64_t(int64_t(at.value_end) + growth));
  }
  copy_into(page_, at.value_start, value);
  // A builder leaves zeros after the content: so does a shrink, not the old value's last bytes.
  if (growth < 0) clear(uint64_t(int64_t(u) + growth), u);
}

void LeafPageEditor::remove(uint32_t i) {
  const uint64_t n = count();
  KELB_BTREE_CHECK(i < n, "assertion failed: i < num_pairs");
  KELB_BTREE_CHECK(n > 1, "assertion failed: num_pairs > 1");
  const uint64_t kt = widths_.key_table(), vt = widths_.value_table(), t = kt + vt;
  EntryRanges at = ranges(i);
  const uint64_t u = used();
  const uint64_t kl = at.key_end - at.key_start, vl = at.value_end - at.value_start;
  uint8_t* p = page_.data();
  for (uint64_t j = 0; j < n; ++j) {
    if (j == i) continue;
    if (kt) {
      uint64_t v = load_u32(p + 4 + 4 * j) - (j < i ? t : t + kl);
      store_u32(p + 4 + 4 * j, uint32_t(v));
    }
    if (vt) {
      uint8_t* slot = p + 4 + kt * n + 4 * j;
      store_u32(slot, uint32_t(load_u32(slot) - (j < i ? t + kl : t + kl + vl)));
    }
  }
  store_u16(p + 2, uint16_t(n - 1));
  move(4 + kt * (i + 1), 4 + kt * n + vt * i, 4 + kt * i);
  move(4 + kt * n + vt * (i + 1), at.key_start, 4 + kt * n + vt * (i + 1) - t);
  move(at.key_end, at.value_start, at.key_end - t - kl);
  move(at.value_end, u, at.value_end - t - kl - vl);
  // The bytes the entry took are given up at the end of the content; they become padding.
  clear(u - t - kl - vl, u);
}

void LeafPageEditor::clear(uint64_t begin, uint64_t end) {
  if (end > begin) std::memset(page_.data() + begin, 0, end - begin);
}

void LeafPageEditor::shift_offset(uint32_t i, int64_t delta) {
  if (widths_.value) return;
  uint8_t* slot = page_.data() + 4 + widths_.key_table() * count() + 4 * uint64_t(i);
  int64_t v = int64_t(load_u32(slot)) + delta;
  KELB_BTREE_CHECK(v >= 0 && v <= int64_t(0xFFFFFFFFll), "offset outside 0 .. 0xFFFFFFFF");
  store_u32(slot, uint32_t(v));
}

// ---- branch editor ----

BranchPageEditor::BranchPageEditor(std::span<uint8_t> page) : page_(page) {
  KELB_BTREE_CHECK(page.size() >= 4 && page[0] == BRANCH_PAGE,
                   "branch editor opened on a page that is not a branch");
}

void BranchPageEditor::set_child(uint32_t i, PageNumber page, Checksum checksum) {
  uint64_t n = load_u16(page_.data() + 2);
  KELB_BTREE_CHECK(i <= n && 24 + 16 * n + 8 * uint64_t(i) + 8 <= page_.size(),
                   "branch child slot outside the page");
  store_checksum(page_.data() + 8 + 16 * uint64_t(i), checksum);
  store_u64(page_.data() + 24 + 16 * n + 8 * uint64_t(i), pack_page_number(page));
}

bool BranchPageEditor::insert_split_child(uint32_t index, PageNumber left, Checksum left_checksum, Bytes key,
                                          PageNumber right, Checksum right_checksum,
                                          std::optional<uint32_t> key_width, uint32_t page_size) {
  const uint64_t n = load_u16(page_.data() + 2);
  KELB_BTREE_CHECK(n > 0 && index <= n, "split child outside the branch");
  if (key_width) KELB_BTREE_CHECK(key.size() == *key_width, "key length differs from the tree's fixed width");
  auto view = BranchPageView::make(page_, key_width);
  auto used = view->total_length();
  KELB_BTREE_CHECK(used.has_value(), "branch of this transaction has no used length");
  // Each key adds its bytes, a checksum (16), a child number (8) and, for variable keys, an end
  // offset (4); the same sizes and split rule as the builder's.
  const uint64_t table = key_width ? 0 : 4;
  const uint64_t grow = 24 + table;
  const uint64_t size = *used + grow + key.size();
  const uint64_t keys = n + 1;
  if (size > page_.size()) return false;
  if (keys >= 3 && (size > page_size || keys >= 0x10000)) return false;

  uint8_t* p = page_.data();
  const uint64_t checksums = 8;                 // n + 1 slots of 16 bytes
  const uint64_t children = 24 + 16 * n;        // n + 1 slots of 8 bytes
  const uint64_t offsets = 32 + 24 * n;         // n slots of 4 bytes (variable keys)
  const uint64_t keys_begin = offsets + table * n;
  uint64_t key_at;                              // where key `index` begins now
  if (key_width) {
    key_at = keys_begin + uint64_t(index) * *key_width;
  } else {
    key_at = index == 0 ? keys_begin : load_u32(p + offsets + 4 * (uint64_t(index) - 1));
  }
  KELB_BTREE_CHECK(keys_begin <= key_at && key_at <= *used, "branch of this transaction has inconsistent offsets");
  // Everything moves up, so the highest parts go first: keys after the new one, the new key,
  // keys before it, then the offset, child and checksum tables, each split at the new slot.
  auto move_up = [&](uint64_t begin, uint64_t end, uint64_t by) {
    if (end > begin) std::memmove(p + begin + by, p + begin, end - begin);
  };
  move_up(key_at, *used, grow + key.size());
  if (!key.empty()) std::memcpy(p + key_at + grow, key.data(), key.size());
  move_up(keys_begin, key_at, grow);
  if (!key_width) {
    move_up(offsets + 4 * uint64_t(index), offsets + 4 * n, 28);
    move_up(offsets, offsets + 4 * uint64_t(index), 24);
    const uint64_t moved = offsets + 24;
    for (uint64_t j = 0; j <= n; ++j) {
      uint8_t* slot = p + moved + 4 * j;
      if (j < index) {
        store_u32(slot, load_u32(slot) + uint32_t(grow));
      } else if (j == index) {
        store_u32(slot, uint32_t(key_at + grow + key.size()));
      } else {
        store_u32(slot, load_u32(slot) + uint32_t(grow + key.size()));
      }
    }
  }
  move_up(children + 8 * (uint64_t(index) + 1), children + 8 * (n + 1), 24);
  move_up(children, children + 8 * (uint64_t(index) + 1), 16);
  store_u64(p + children + 16 + 8 * uint64_t(index), pack_page_number(left));
  store_u64(p + children + 16 + 8 * (uint64_t(index) + 1), pack_page_number(right));
  move_up(checksums + 16 * (uint64_t(index) + 1), checksums + 16 * (n + 1), 16);
  store_checksum(p + checksums + 16 * uint64_t(index), left_checksum);
  store_checksum(p + checksums + 16 * (uint64_t(index) + 1), right_checksum);
  store_u16(p + 2, uint16_t(keys));
  return true;
}

}  // namespace kelb
