// A positioned cursor over one state of a tree: it stands in a gap between two entries of a
// leaf (position p lies just before entry p) and steps forwards or backwards, yielding entries
// as a page reference and two byte ranges, without copying keys or values. A cursor never
// writes a page. After a failed fetch (or a damaged page) it answers every move with PreviousIo until a new seek.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kelb/tree_store/btree.hpp"

namespace kelb {

// One yielded entry: the leaf page (kept alive by this reference) and the byte ranges of the
// key and the value within it.
struct LeafEntry {
  ReadOnlyPage page;
  EntryRanges ranges;

  Bytes key() const {
    return page.bytes().subspan(ranges.key_start, ranges.key_end - ranges.key_start);
  }
  Bytes value() const {
    return page.bytes().subspan(ranges.value_start, ranges.value_end - ranges.value_start);
  }
};

// Where a seek puts a cursor. The key of Before and After is borrowed, in the tree's stored key
// encoding, and need not be present in the tree.
struct SeekTarget {
  enum class Kind : uint8_t {
    Start,   // before the first entry of the tree
    End,     // after the last entry of the tree
    Before,  // before the first entry whose key is >= key
    After,   // after the last entry whose key is <= key
  };
  Kind kind = Kind::Start;
  Bytes key;

  static SeekTarget start() { return {Kind::Start, {}}; }
  static SeekTarget end() { return {Kind::End, {}}; }
  static SeekTarget before(Bytes key) { return {Kind::Before, key}; }
  static SeekTarget after(Bytes key) { return {Kind::After, key}; }
};

enum class Direction : uint8_t { Forward, Backward };

class BtreeCursor {
 public:
  // An unpositioned cursor over the tree whose root page is `root`.
  BtreeCursor(PageNumber root, TreeFormat format, std::shared_ptr<PageSource> pages, uint8_t hint);
  BtreeCursor(BtreeCursor&&) noexcept = default;
  BtreeCursor& operator=(BtreeCursor&&) noexcept = default;
  BtreeCursor(const BtreeCursor&) = delete;
  BtreeCursor& operator=(const BtreeCursor&) = delete;
  ~BtreeCursor();

  // Positions the cursor from the root; clears a previous failure.
  Status seek(const SeekTarget& target);
  // Yields the entry after the position and moves past it; none at the end of the tree. With
  // a `limit`, also none (without moving) as soon as a branch key shows that every entry after
  // the position has a key above `limit`: the leaves beyond it are not fetched, so a scan that
  // ends at a bound never reads the leaf after its last entry.
  Result<std::optional<LeafEntry>> next(std::optional<Bytes> limit = std::nullopt);
  // Moves back over the entry before the position and yields it; none at the start.
  Result<std::optional<LeafEntry>> next_back();
  // Moves across leaves until an entry lies ahead in `direction`; false (unchanged) if none.
  // Going forward with a `limit`, also false once the next leaves hold only keys above it.
  Result<bool> ensure_entry(Direction direction, std::optional<Bytes> limit = std::nullopt);
  // The entry after the position when it lies in the current leaf and reads cleanly: its ranges
  // in the leaf, without moving. None at the end of the leaf, after a failure and for an
  // unreadable entry; `next` then crosses leaves and reports errors. With `advance_in_leaf` it is
  // the cheap form of `next` for a scan walking one leaf under the cursor's own hold on it.
  std::optional<EntryRanges> peek_in_leaf() const {
    if (failed_ || entry_ >= entry_count_) return std::nullopt;
    return leaf_view_->entry_ranges(uint32_t(entry_));
  }
  // Moves past the entry `peek_in_leaf` answered, as a step does (see `start_ahead_lines`).
  void advance_in_leaf() {
    ++entry_;
    start_ahead_lines();
  }
  // Right after a seek that a forward scan starts from: starts the look-ups of the next few
  // leaves under the same branch, which the scan otherwise begins only once it has crossed into
  // the second leaf, so that the first crossings wait for one miss each instead of a chain of
  // them. Not when a branch key shows that every entry after this leaf lies above `limit`.
  // Changes nothing a step answers.
  void prefetch_following_leaves(std::optional<Bytes> limit);
  // The current leaf; empty when unpositioned.
  const ReadOnlyPage& leaf() const { return leaf_; }
  // At the very end of a leaf that has a successor: moves to the start of that leaf, so that
  // both forms of one gap compare equal. Does nothing anywhere else.
  Status next_leaf();
  // The order of two positions over the same tree. Both cursors must be positioned.
  std::strong_ordering compare(const BtreeCursor& other) const;

  bool positioned() const { return static_cast<bool>(leaf_); }
  bool failed() const { return failed_; }
  uint64_t entry() const { return entry_; }
  uint64_t entry_count() const { return entry_count_; }
  // Branch pages above the current leaf.
  size_t depth() const { return path_.size(); }
  // Page number of the current leaf; the cursor must be positioned.
  PageNumber leaf_page() const;
  // The lines of the leaf taken early that the steps through the current leaf have yet to
  // start loading (see `read_ahead`).
  uint64_t ahead_lines_left() const { return ahead_lines_left_; }
  // Where in the leaf taken early the next of those lines begins; 0 when no leaf is held.
  uint64_t ahead_line_offset() const {
    return ahead_ ? static_cast<uint64_t>(ahead_line_ - ahead_.bytes().data()) : 0;
  }

 private:
  struct PathElement {
    ReadOnlyPage page;
    uint32_t num_keys;
    uint64_t child;
  };

  // Descends from `page` to the leaf `target` points into and positions the cursor there.
  Status descend(ReadOnlyPage page, const SeekTarget& target);
  // On a leaf reached going forward: takes the next leaf under the same branch when it is in
  // memory and starts loading its bytes, so that a scan finds them there when it steps onto it,
  // and starts the look-ups of the two leaves after it. Of the next leaf only the lines up to the
  // end of its entries are loaded (a leaf of random inserts leaves a third of its page unused),
  // and only the first of them at once: each step through the current leaf starts an even
  // share of the rest, so that all of them are on their way before the scan crosses. A page's
  // worth started at once queued its prefetches behind one another, and the scan stalled on
  // them at every crossing. A next leaf that is not a leaf, has no entries or whose header does
  // not give the end of its entries within the page loads its whole page (at most a page size).
  // The look-ups of the two leaves after it start even when the next leaf is not in memory:
  // that one says little of the leaves after it, and a look-up that finds nothing costs a
  // shared lock beside the read of the next leaf from the file the crossing waits for anyway.
  void read_ahead();
  static constexpr uint64_t AHEAD_FIRST_LINES = 2;
  // A step's share of the lines `read_ahead` left.
  void start_ahead_lines() {
    for (uint32_t i = 0; i < ahead_lines_per_step_ && ahead_lines_left_ != 0; ++i) {
      prefetch_line(ahead_line_);
      ahead_line_ += 64;
      --ahead_lines_left_;
    }
  }
  Status move_to_neighbour(size_t element, Direction direction);
  // The path element nearest the leaf whose child index can move in `direction`.
  std::optional<size_t> climb(Direction direction) const;
  // Whether the key after child `e.child` of path element `e` is at least `limit`: every key of
  // the children after it is above that key. Unreadable keys answer false (the move reports).
  bool keys_after_child_exceed(const PathElement& e, Bytes limit) const;
  Result<std::optional<LeafEntry>> entry_at(uint64_t index);
  template <class T>
  Result<T> fail(StorageError error) {
    failed_ = true;
    return std::unexpected(std::move(error));
  }

  std::vector<PathElement> path_;
  std::shared_ptr<PageSource> pages_;
  ReadOnlyPage leaf_;
  ReadOnlyPage ahead_;  // the leaf after this one, taken early by `read_ahead`; may be empty
  // The next line of `ahead_` to start loading, how many are left and how many each step starts.
  const uint8_t* ahead_line_ = nullptr;
  uint64_t ahead_lines_left_ = 0;
  uint32_t ahead_lines_per_step_ = 0;
  std::optional<LeafPageView> leaf_view_;  // over leaf_, while positioned
  uint64_t entry_ = 0;
  uint64_t entry_count_ = 0;
  PageNumber root_;
  uint8_t hint_ = 0;
  bool failed_ = false;
  TreeFormat format_;
};

// A copy of key `i` of a leaf with 16-byte keys and variable-width values (the page-list
// trees), for a caller that rewrites the leaf and must remember where it stood.
std::vector<uint8_t> owned_leaf_key(const ReadOnlyPage& leaf, uint64_t i);

}  // namespace kelb
