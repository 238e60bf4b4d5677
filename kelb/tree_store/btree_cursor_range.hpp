// The two-ended cursor of a key range: a front end that moves forwards and a back end that
// moves backwards, each positioned at its bound only when it is first stepped. While only one
// end is positioned, each entry is tested against the other end's bound; once both are, the
// range is used up when the two positions meet, so every entry is yielded exactly once.
#pragma once

#include <optional>
#include <vector>

#include "kelb/tree_store/btree_cursor.hpp"

namespace kelb {

// One end of a range; the key bytes are owned, in the tree's stored key encoding.
class OwnedBound {
 public:
  enum class Kind : uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };

  static OwnedBound included(Bytes key) { return OwnedBound(Kind::Included, key); }
  static OwnedBound excluded(Bytes key) { return OwnedBound(Kind::Excluded, key); }
  static OwnedBound unbounded() { return OwnedBound(Kind::Unbounded, {}); }

  Kind kind() const { return kind_; }
  // Empty for an Unbounded side.
  Bytes key() const { return key_; }
  bool has_key() const { return kind_ != Kind::Unbounded; }

 private:
  OwnedBound(Kind kind, Bytes key) : kind_(kind), key_(key.begin(), key.end()) {}

  Kind kind_;
  std::vector<uint8_t> key_;
};

// The state of one end of a range.
class Slot {
 public:
  enum class State : uint8_t { Uninitialized, Positioned, Exhausted };

  static Slot uninitialized() { return Slot(State::Uninitialized); }
  static Slot exhausted() { return Slot(State::Exhausted); }
  static Slot positioned(BtreeCursor cursor) {
    Slot slot(State::Positioned);
    slot.cursor_.emplace(std::move(cursor));
    return slot;
  }

  State state() const { return state_; }
  bool is(State state) const { return state_ == state; }
  BtreeCursor& cursor();
  const BtreeCursor& cursor() const;
  // The cursor while positioned, else null.
  BtreeCursor* positioned_cursor() { return state_ == State::Positioned ? &*cursor_ : nullptr; }

 private:
  explicit Slot(State state) : state_(state) {}

  State state_;
  std::optional<BtreeCursor> cursor_;
};

enum class Side : uint8_t { Front, Back };

class RangeCursor {
 public:
  // A range over the tree rooted at `root`; without a root the range is used up from the
  // start. The bounds are kept as given.
  RangeCursor(OwnedBound start, OwnedBound end, std::optional<PageNumber> root, TreeFormat format,
              std::shared_ptr<PageSource> pages, uint8_t hint);

  // The next entry from that end; none once the range is used up (and for ever after).
  Result<std::optional<LeafEntry>> next_side(Side side);
  // The cheap form of `next_side(Front)` for a forward scan: the front end's next entry when
  // the back end was never stepped and the entry lies in the front cursor's current leaf, reads
  // cleanly and is within the end bound; the front cursor moves past it. None (nothing changed)
  // whenever `next_side` has more to decide: a leaf's end, the bound, an error.
  std::optional<EntryRanges> next_front_in_leaf() {
    BtreeCursor* cursor = front_.positioned_cursor();
    if (cursor == nullptr || !back_.is(Slot::State::Uninitialized)) return std::nullopt;
    auto ranges = cursor->peek_in_leaf();
    if (!ranges) return std::nullopt;
    if (end_.has_key()) {
      Bytes key = cursor->leaf().bytes().subspan(ranges->key_start, ranges->key_end - ranges->key_start);
      if (!within_end_bound(key)) return std::nullopt;
    }
    cursor->advance_in_leaf();
    return ranges;
  }
  // The front cursor, while positioned.
  const BtreeCursor* front_cursor() { return front_.positioned_cursor(); }
  // Whether an entry yielded by `side` lies within the bound of the other end.
  bool within_opposite_bound(const LeafEntry& entry, Side side) const;
  // Ends the iteration: releases both cursors and the root.
  void finish();

  const OwnedBound& start() const { return start_; }
  const OwnedBound& end() const { return end_; }
  const Slot& front() const { return front_; }
  const Slot& back() const { return back_; }
  const std::optional<PageNumber>& root() const { return root_; }

 private:
  Status position(Side side);
  bool within_end_bound(Bytes key) const;

  OwnedBound start_;
  OwnedBound end_;
  Slot front_;
  Slot back_;
  std::optional<PageNumber> root_;
  std::shared_ptr<PageSource> pages_;
  uint8_t hint_ = 0;
  TreeFormat format_;
};

}  // namespace kelb
