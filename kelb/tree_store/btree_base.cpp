/*
 * Reads the packed leaf and branch pages of a tree: works out where entries end, copies entries
 * out, hashes the used bytes and wraps stored values in guards. Offsets come from the page itself,
 * so they are compared with the page size before a length or a hash rests on them. The view
 * methods answer damage with nullopt or false and leave the wording to their caller, while the
 * checksum functions and the typed value readers answer a Corrupted error. The checksum functions
 * take raw bytes and repeat the offset arithmetic without a view.
 */
#include "kelb/tree_store/btree_base.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kelb/tree_store/page_store/xxh3.hpp"

namespace kelb {

StorageError corrupted(std::string message) { return StorageError::corrupted(std::move(message)); }

StorageError depth_exceeded() { return corrupted("Btree exceeded maximum depth"); }

uint64_t pack_page_number(PageNumber number) { return number.to_packed(); }
PageNumber unpack_page_number(uint64_t packed) { return PageNumber::from_packed(packed); }
std::string page_number_text(PageNumber number) { return number.to_string(); }

// 33 bytes: one tag byte, then the 32-byte encoded header that `multimap_subtree` reads back.
std::vector<uint8_t> subtree_value(const BtreeHeader& header) {
  std::vector<uint8_t> out(33);
  out[0] = MULTIMAP_SUBTREE;
  auto enc = header.to_bytes();
  std::memcpy(out.data() + 1, enc.data(), enc.size());
  return out;
}

std::optional<BtreeHeader> multimap_subtree(Bytes value) {
  // The length is tested first, so an empty value never has its tag read. Bytes after the 33rd are
  // ignored.
  if (value.size() < 33 || value[0] != MULTIMAP_SUBTREE) return std::nullopt;
  return BtreeHeader::from_bytes(value.subspan(1, 32));
}

// ---- leaf view ----

std::optional<uint64_t> LeafPageView::value_start(uint32_t i) const {
  // `i == n_` is allowed and gives the end of the last value, so the position just after the last
  // entry has a start too.
  if (n_ == 0 || i > n_) return std::nullopt;
  auto v = i == n_ ? value_end(n_ - 1) : value_begin(i);
  if (!v || *v > page_.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> LeafPageView::keys_length(uint32_t start, uint32_t end) const {
  if (end == 0) return 0;
  // An empty or reversed range has length 0; returning here also keeps `end - 1` from wrapping.
  if (start >= end) return 0;
  auto s = key_start(start);
  auto e = key_end(end - 1);
  if (!s || !e || *s > *e || *e > page_.size()) return std::nullopt;
  return *e - *s;
}

// Keys and values lie in two separate sections of the page, so the pairs from `start` up to but
// not including `end` form two runs whose lengths are added.
std::optional<uint64_t> LeafPageView::pairs_length(uint32_t start, uint32_t end) const {
  if (end == 0) return 0;
  if (start >= end) return 0;
  auto k = keys_length(start, end);
  auto s = value_begin(start);
  auto e = value_end(end - 1);
  if (!k || !s || !e || *s > *e || *e > page_.size()) return std::nullopt;
  return *k + (*e - *s);
}

std::optional<uint64_t> LeafPageView::total_length() const {
  if (n_ == 0) return std::nullopt;
  // Values come last in a leaf, so the end of the last value is the end of the used bytes.
  auto e = value_end(n_ - 1);
  if (!e || *e > page_.size()) return std::nullopt;
  return e;
}

bool LeafPageView::well_formed() const {
  if (n_ == 0) return false;
  for (uint32_t i = 0; i < n_; ++i) {
    if (!entry_ranges(i)) return false;
  }
  return true;
}

// `skip` must be ascending without duplicates: it is walked once beside the entries, and an index
// that is passed over blocks all later ones. With four entries and `skip` {1, 3}, entries 0 and 2
// are kept. The queued ranges are offsets into `buffer`, not pointers, so they survive its growth.
bool LeafPageView::copy_entries_except(std::span<const uint32_t> skip, bool append,
                                       std::deque<EntryRanges>& queue,
                                       std::vector<uint8_t>& buffer) const {
  // Every kept entry is read before anything is written, so an unreadable one returns false with
  // `queue` and `buffer` unchanged.
  std::vector<std::pair<Bytes, Bytes>> kept;
  kept.reserve(n_ >= skip.size() ? n_ - skip.size() : 0);
  size_t next_skip = 0;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < n_; ++i) {
    if (next_skip < skip.size() && skip[next_skip] == i) {
      ++next_skip;
      continue;
    }
    auto e = entry(i);
    if (!e) return false;
    kept.push_back(*e);
    bytes += e->first.size() + e->second.size();
  }
  buffer.reserve(buffer.size() + bytes);
  std::vector<EntryRanges> records;
  records.reserve(kept.size());
  for (auto [key, value] : kept) {
    EntryRanges r{};
    r.key_start = buffer.size();
    buffer.insert(buffer.end(), key.begin(), key.end());
    r.key_end = r.value_start = buffer.size();
    buffer.insert(buffer.end(), value.begin(), value.end());
    r.value_end = buffer.size();
    records.push_back(r);
  }
  if (append) {
    queue.insert(queue.end(), records.begin(), records.end());
  } else {
    // Inserted as one block, so the entries keep their key order in front of what was already
    // queued; pushing them singly to the front would reverse them.
    queue.insert(queue.begin(), records.begin(), records.end());
  }
  return true;
}

// ---- branch view ----

std::optional<Checksum> BranchPageView::child_checksum(uint32_t i) const {
  // A branch with `n_` keys has `n_ + 1` children, so `i == n_` is valid. Checksums are 16 bytes
  // each after an 8-byte head: child 2 has its own at bytes 40 to 55.
  if (i > n_) return std::nullopt;
  uint64_t at = 8 + 16 * uint64_t(i);
  if (at + 16 > page_.size()) return std::nullopt;
  return load_checksum(page_.data() + at);
}

std::optional<std::vector<PageNumber>> BranchPageView::child_pages(uint32_t start,
                                                                   uint32_t end) const {
  std::vector<PageNumber> out;
  for (uint32_t i = start; i < end; ++i) {
    auto c = child_page(i);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

// Only a hint for reading: an unreadable child ends the list without an error, and the children
// found before it are still requested.
void read_ahead_children(PageSource& pages, const BranchPageView& branch, bool single_pages_only) {
  std::vector<PageNumber> children;
  children.reserve(branch.count_children());
  for (uint32_t i = 0; i < branch.count_children(); ++i) {
    auto child = branch.child_page(i);
    if (!child) break;
    if (!single_pages_only || child->page_order == 0) children.push_back(*child);
  }
  pages.read_ahead(children);
}

std::optional<uint64_t> BranchPageView::total_length() const {
  if (n_ == 0) return std::nullopt;
  auto e = key_end(n_ - 1);
  if (!e || *e > page_.size()) return std::nullopt;
  return e;
}

bool BranchPageView::well_formed() const {
  if (n_ == 0) return false;
  for (uint32_t i = 0; i < n_; ++i) {
    if (!key(i)) return false;
  }
  // The keys sit between the children, so the last child has index `n_` and is not covered by the
  // loop over keys.
  return child_page(n_).has_value();
}

// ---- checksums ----

Result<Checksum> leaf_checksum(Bytes page, PageNumber number, TreeWidths widths) {
  // Named only on the error paths: the checksum of every page a commit writes passes here.
  auto name = [number] { return page_number_text(number); };
  // A page too short to hold its pair count gets the same error as one with a count of zero.
  if (page.size() < 4) {
    return std::unexpected(corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero", name())));
  }
  uint64_t n = load_u16(page.data() + 2);
  uint64_t len = page.size();
  if (n == 0) {
    return std::unexpected(corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero", name())));
  }
  auto missing = [&] {
    return std::unexpected(corrupted(
        fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}", name(), n - 1)));
  };
  // Finds the end of the last value. Offset arrays start at byte 4 with four bytes per pair, key
  // ends before value ends, and an array is absent where the width is fixed.
  uint64_t end = 0;
  if (widths.value) {
    uint64_t key_section_end = 0;
    if (widths.key) {
      key_section_end = 4 + n * *widths.key;
    } else {
      if (4 * n + 4 > len) return missing();
      // The last key end is at 4 + 4 * (n - 1), which is 4 * n: byte 12 for three pairs.
      key_section_end = load_u32(page.data() + 4 * n);
    }
    end = key_section_end + n * *widths.value;
  } else {
    // With variable keys the value ends follow n key ends, so the last is at 4 + 4 * n + 4 * (n -
    // 1), or 8 * n. Fixed-width keys have no such array before it.
    uint64_t at = widths.key ? 4 * n : 8 * n;
    if (at + 4 > len) return missing();
    end = load_u32(page.data() + at);
  }
  if (end > len) {
    return std::unexpected(corrupted(fmt::format(
        "Leaf page {} corrupted. Last offset {} beyond end of data {}", name(), end, len)));
  }
  // Only the used bytes are hashed, so whatever lies behind the last value does not affect the
  // checksum.
  return xxh3_128(page.first(end));
}

Result<Checksum> branch_checksum(Bytes page, PageNumber number,
                                        std::optional<uint32_t> key_width) {
  auto name = [number] { return page_number_text(number); };
  uint64_t len = page.size();
  uint64_t n = len >= 4 ? load_u16(page.data() + 2) : 0;
  if (n == 0) {
    return std::unexpected(
        corrupted(fmt::format("Branch page {} corrupted. Number of keys is zero", name())));
  }
  // The fixed part is 8 bytes plus 24 for each of the n + 1 children (16 of checksum, 8 of page
  // number), or 24 * n + 32. Fixed-width keys follow directly; otherwise n four-byte key ends come
  // first, the last at 28 * n + 28. With two keys of width 8 the end is 2 * 32 + 32 = 96.
  uint64_t end = 0;
  if (key_width) {
    end = n * (uint64_t(*key_width) + 24) + 32;
  } else {
    if (28 * n + 32 > len) {
      return std::unexpected(corrupted(
          fmt::format("Branch page {} corrupted. Can't find offset for key {}", name(), n - 1)));
    }
    end = load_u32(page.data() + 28 * n + 28);
  }
  if (end > len) {
    return std::unexpected(corrupted(fmt::format(
        "Branch page {} corrupted. Last offset {} beyond end of data {}", name(), end, len)));
  }
  return xxh3_128(page.first(end));
}

// ---- guards ----

bool valid_utf8(Bytes b) {
  size_t i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the sequence length and the top bits of the code point; each following
    // byte adds six. E2 82 AC builds 0x2, 0x82, then 0x20AC.
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > b.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Rejects code points written longer than needed (C0 80 decodes to 0, below 0x80), those above
    // 0x10FFFF, and the surrogates D800 to DFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

AccessGuard AccessGuard::over_memory(const ReadOnlyPage& page, uint64_t offset, uint64_t length) {
  // The offset is compared first, so that `page.size() - offset` cannot wrap; adding offset and
  // length instead could overflow.
  KELB_BTREE_CHECK(offset <= page.size() && length <= page.size() - offset,
                   "access guard range outside its memory");
  return AccessGuard(Backing::SharedMemory, page.memory(), page.bytes().data() + offset, length);
}

AccessGuard AccessGuard::owned(std::vector<uint8_t> bytes) {
  // The vector lives on the heap under the shared pointer, so `data` stays valid when `keep` is
  // moved into the guard. Pointer and length are taken before that move.
  auto keep = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  const uint8_t* data = keep->data();
  size_t len = keep->size();
  return AccessGuard(Backing::OwnedBytes, std::move(keep), data, len);
}

// The text is checked on each call and not copied: the view points at the guard's bytes and must
// not outlive the memory it holds.
Result<std::string_view> AccessGuard::value_str() const {
  if (!valid_utf8(value())) return std::unexpected(corrupted("Stored text is not valid UTF-8"));
  return std::string_view(reinterpret_cast<const char*>(data_), length_);
}

Result<uint64_t> AccessGuard::value_u64() const {
  // The length must be exactly 8, since `load_u64` gets only a pointer and cannot check it.
  if (length_ != 8) {
    return std::unexpected(
        corrupted(fmt::format("Stored u64 has length {} instead of 8", length_)));
  }
  return load_u64(data_);
}

}  // namespace kelb
