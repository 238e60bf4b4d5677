// Tree handles: `Btree`, an immutable read view that sees a tree as of its root, and
// `MutableBtree`, the write handle a write transaction keeps per tree it changes. One tree code
// serves every tree: key and value widths and the key order are run-time properties
// (`TreeFormat`), and the comparison is chosen once per operation, outside the search loops.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "kelb/tree_store/btree_base.hpp"

namespace kelb {

class ReservedValue;

// How a tree orders its keys.
enum class KeyOrder : uint8_t {
  Bytes,                        // text keys: byte order (equal to UTF-8 text order)
  AllocatorStateKey,            // 5-byte tagged keys: by variant, region keys by region
  TransactionIdWithPagination,  // 16 bytes: u64 LE transaction id, then u64 LE page number
  U64,                          // 8-byte u64 LE, numeric
  AllEqual,                     // zero-width keys: every key compares equal
};

struct TreeFormat {
  TreeWidths widths;
  KeyOrder order = KeyOrder::Bytes;
  // Text keys split at the shortest separator; other keys split at the left's last key.
  bool text_keys() const { return order == KeyOrder::Bytes; }
  static TreeFormat program_table() { return {}; }
};

// Eight bytes as one number whose order is their byte order: the first byte most significant,
// whatever the machine's own byte order.
inline uint64_t load_big_endian_u64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(x);
  return x;
}

// The first `n` (below 8) bytes of `p` as one number that orders as they do for any fixed `n`,
// read without a byte beyond them: from four bytes on, the first four and the last four (which
// overlap, so where the first four are equal the last four order as the bytes after them do),
// below four the first, middle and last byte.
[[gnu::always_inline]] inline uint64_t load_short_big_endian(const uint8_t* p, size_t n) {
  if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    if constexpr (std::endian::native == std::endian::little) {
      head = std::byteswap(head);
      tail = std::byteswap(tail);
    }
    return (uint64_t(head) << 32) | tail;
  }
  if (n == 0) return 0;
  return (uint64_t(p[0]) << 16) | (uint64_t(p[n >> 1]) << 8) | p[n - 1];
}

struct BytesOrder {
  // Inlined into every search loop: a call costs as much as the compare.
  [[gnu::always_inline]] std::strong_ordering operator()(Bytes a, Bytes b) const {
    const size_t n = std::min(a.size(), b.size());
    // Keys of a search mostly differ within their first eight bytes, and a text tree's
    // separators are the shortest that split two leaves, often shorter than eight: both are
    // compared as one big-endian word without a call, and so is the rest of a key up to sixteen
    // bytes (its last eight, which overlap the first eight where those are equal).
    uint64_t x, y;
    if (n < 8) {
      x = load_short_big_endian(a.data(), n);
      y = load_short_big_endian(b.data(), n);
    } else {
      x = load_big_endian_u64(a.data());
      y = load_big_endian_u64(b.data());
      if (x == y) {
        if (n > 16) {
          const int c = std::memcmp(a.data() + 8, b.data() + 8, n - 8);
          if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
          return a.size() <=> b.size();
        }
        x = load_big_endian_u64(a.data() + n - 8);
        y = load_big_endian_u64(b.data() + n - 8);
      }
    }
    if (x != y) return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size() <=> b.size();
  }
};
struct AllocatorStateKeyOrder {
  std::strong_ordering operator()(Bytes a, Bytes b) const;
};
struct TransactionIdOrder {
  std::strong_ordering operator()(Bytes a, Bytes b) const;
};
struct U64Order {
  std::strong_ordering operator()(Bytes a, Bytes b) const;
};
struct AllEqualOrder {
  std::strong_ordering operator()(Bytes, Bytes) const { return std::strong_ordering::equal; }
};

// Calls f with the comparator object of the order; the search loops are instantiated per order.
template <class F>
decltype(auto) with_key_order(KeyOrder order, F&& f) {
  switch (order) {
    case KeyOrder::AllocatorStateKey: return f(AllocatorStateKeyOrder{});
    case KeyOrder::TransactionIdWithPagination: return f(TransactionIdOrder{});
    case KeyOrder::U64: return f(U64Order{});
    case KeyOrder::AllEqual: return f(AllEqualOrder{});
    case KeyOrder::Bytes: break;
  }
  return f(BytesOrder{});
}

inline size_t search_midpoint(size_t lo, size_t hi) { return (lo & hi) + ((lo ^ hi) >> 1); }

// The errors of a damaged page met in a search, built out of line so the loops stay small.
[[gnu::cold, gnu::noinline]] StorageError branch_key_unreadable(PageNumber number, size_t index);
[[gnu::cold, gnu::noinline]] StorageError branch_child_unreadable(PageNumber number, size_t index);
[[gnu::cold, gnu::noinline]] StorageError leaf_key_unreadable(PageNumber number, size_t index);

struct ChildRef {
  uint32_t index;
  PageNumber page;
};

// The first separator >= key, else the last child. Corrupted on a damaged page.
template <class Cmp>
Result<ChildRef> child_for_key(const BranchPageView& view, Bytes key, const Cmp& cmp,
                                      PageNumber number) {
  size_t lo = 0, hi = view.num_keys();
  uint32_t found = UINT32_MAX;
  while (lo < hi) {
    size_t mid = search_midpoint(lo, hi);
    auto sep = view.key(uint32_t(mid));
    if (!sep) [[unlikely]] return std::unexpected(branch_key_unreadable(number, mid));
    auto c = cmp(key, *sep);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      found = uint32_t(mid);
      break;
    }
  }
  uint32_t index = found != UINT32_MAX ? found : uint32_t(lo);
  auto child = view.child_page(index);
  if (!child) [[unlikely]] return std::unexpected(branch_child_unreadable(number, index));
  return ChildRef{index, *child};
}

struct LeafSearch {
  bool found;
  uint32_t index;  // the entry when found, else the insertion position
};

template <class Cmp>
Result<LeafSearch> leaf_search(const LeafPageView& view, Bytes key, const Cmp& cmp,
                                      PageNumber number) {
  size_t lo = 0, hi = view.num_pairs();
  while (lo < hi) {
    size_t mid = search_midpoint(lo, hi);
    auto stored = view.key(uint32_t(mid));
    if (!stored) [[unlikely]] return std::unexpected(leaf_key_unreadable(number, mid));
    auto c = cmp(key, *stored);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return LeafSearch{true, uint32_t(mid)};
    }
  }
  return LeafSearch{false, uint32_t(lo)};
}

StorageError unknown_page_type(const ReadOnlyPage& page);

// Immutable read view over a tree as of its root. Pages are released before the transaction
// guard that keeps them alive.
class Btree {
 public:
  // Fetches the root page once; an absent root gives an empty view.
  static Result<Btree> open(std::optional<BtreeHeader> root, TreeFormat format, uint8_t hint,
                                   std::shared_ptr<PageSource> pages,
                                   std::shared_ptr<const void> transaction_guard = {});

  Result<std::optional<AccessGuard>> get(Bytes key) const;
  Result<std::optional<PairGuard>> last() const;
  // Checks every page against the checksum its parent (or the header) records.
  Result<bool> verify_checksums() const;

  const std::optional<BtreeHeader>& root() const { return root_; }
  const TreeFormat& format() const { return format_; }
  const std::shared_ptr<PageSource>& page_source() const { return pages_; }
  uint8_t hint() const { return hint_; }
  const std::shared_ptr<const void>& transaction_guard() const { return transaction_guard_; }

 private:
  Btree() = default;

  std::shared_ptr<const void> transaction_guard_;
  std::shared_ptr<PageSource> pages_;
  ReadOnlyPage root_page_;
  std::optional<BtreeHeader> root_;
  TreeFormat format_;
  uint8_t hint_ = 0;
};

// The leaf the last insert through a write handle changed in place, with the range of keys the
// separators above it give it (above `low`, at most `high`; no bound on a side without one) and
// the tree's root and page-change count at that time. While the root and the count stay the
// same, no page of the tree has changed but by inserts into this leaf, so a key in its range
// belongs in it and every branch above it already records it with the deferred checksum: an
// insert that fits it in place needs no descent.
struct KeptLeaf {
  bool valid = false;
  PageNumber leaf{};
  PageNumber root{};
  Checksum root_checksum{};
  uint64_t page_changes = 0;
  bool has_low = false;
  bool has_high = false;
  std::vector<uint8_t> low;
  std::vector<uint8_t> high;
};

// Inserts into a kept leaf are on unless a test turns them off, to compare the trees and files
// made both ways. Process-wide; an insert reads it before it tries the kept leaf and again
// before it keeps one.
void set_kept_leaf_inserts(bool on);
bool kept_leaf_inserts();
// The inserts done in a kept leaf so far, by every handle of the process: a test's proof that
// its sequence went that way.
uint64_t kept_leaf_insert_count();

// Write handle of one tree in a write transaction. Every operation leaves `root` as it was when
// it fails; a failure after pages were written or freed poisons the transaction.
class MutableBtree {
 public:
  MutableBtree(std::optional<BtreeHeader> root, TreeFormat format,
               std::shared_ptr<PageSource> pages,
               std::shared_ptr<WriteTransactionState> transaction,
               std::shared_ptr<const void> transaction_guard = {});

  const std::optional<BtreeHeader>& root() const { return root_; }
  void set_root(std::optional<BtreeHeader> root) {
    root_ = root;
    kept_.valid = false;
  }
  const TreeFormat& format() const { return format_; }
  PageSource& pages() const { return *pages_; }
  const std::shared_ptr<PageSource>& page_source() const { return pages_; }
  WriteTransactionState& transaction() const { return *transaction_; }
  std::vector<PageNumber>& local_freed_pages() { return local_freed_; }

  // A read view of the current root, made for one read (hint 0). These reads, and the range
  // makers over this handle, answer PreviousIo once the transaction is poisoned.
  Result<Btree> view() const;
  Result<std::optional<AccessGuard>> get(Bytes key) const;
  Result<std::optional<PairGuard>> last() const;

  // Inserts or replaces; answers the previous value. Keys and values must have the tree's
  // fixed widths where it has them. Refused once the transaction is poisoned.
  Result<std::optional<AccessGuard>> insert(Bytes key, Bytes value);
  // Removes the key; answers a copy of the removed value, or the value over the memory of the
  // page that held it, or none when the key is absent. The entry is gone from the tree when this
  // returns. Refused once the transaction is poisoned; a failure poisons it.
  Result<std::optional<AccessGuard>> remove(Bytes key);
  // Moves the pages this operation stopped using into the transaction's freed-page list.
  void flush_freed_pages();
  // Computes the real checksum of every page this transaction wrote, bottom-up, and records
  // the root's in the header. Answers the new header.
  Result<std::optional<BtreeHeader>> finalize_root();

  // ---- writes of the engine's own trees (defined in system_trees.cpp) ----
  // Overwrites the value of a key the tree holds, without allocating, freeing or moving a page:
  // every page on the key's path must have been written by this transaction (an ordinary insert
  // of the key earlier in it does that), and the new value must not be longer than the stored
  // one. The path's branch slots and the root header get the deferred checksum.
  Status insert_inplace(Bytes key, Bytes value);
  // Stores `length` (at least 8) zero bytes under `key`, replacing any value, and hands out the
  // stored bytes for the caller to fill before its next operation on this tree.
  Result<ReservedValue> insert_reserved(Bytes key, uint64_t length);

 private:
  std::shared_ptr<const void> transaction_guard_;
  std::shared_ptr<WriteTransactionState> transaction_;
  std::shared_ptr<PageSource> pages_;
  // An insert into the kept leaf, when it can be done there in place: the previous value, or
  // none when it cannot (nothing changed then).
  std::optional<std::optional<AccessGuard>> insert_into_kept_leaf(Bytes key, Bytes value);

  std::optional<BtreeHeader> root_;
  TreeFormat format_;
  std::vector<PageNumber> local_freed_;
  KeptLeaf kept_;
};

}  // namespace kelb
