/*
 * Steps a key range from either end over tree cursors that are created on demand. Each step goes
 * through `next_side`: it seeks its own end on first use, checks whether the two positions have
 * met, moves the cursor by one entry, and tests that entry against the far bound while the far end
 * has not been stepped. Both ends share the root and the bounds, and `finish` exhausts them
 * together, so an end found from one side also stops the other.
 */
#include "kelb/tree_store/btree_cursor_range.hpp"

namespace kelb {

BtreeCursor& Slot::cursor() {
  KELB_BTREE_CHECK(state_ == State::Positioned && cursor_, "cursor must be active");
  return *cursor_;
}

const BtreeCursor& Slot::cursor() const {
  KELB_BTREE_CHECK(state_ == State::Positioned && cursor_, "cursor must be active");
  return *cursor_;
}

RangeCursor::RangeCursor(OwnedBound start, OwnedBound end, std::optional<PageNumber> root,
                         TreeFormat format, std::shared_ptr<PageSource> pages, uint8_t hint)
    : start_(std::move(start)),
      end_(std::move(end)),
      front_(root ? Slot::uninitialized() : Slot::exhausted()),
      back_(root ? Slot::uninitialized() : Slot::exhausted()),
      root_(root),
      pages_(std::move(pages)),
      hint_(hint),
      format_(format) {}

void RangeCursor::finish() {
  root_.reset();
  front_ = Slot::exhausted();
  back_ = Slot::exhausted();
}

Status RangeCursor::position(Side side) {
  Slot& slot = side == Side::Front ? front_ : back_;
  KELB_BTREE_CHECK(slot.is(Slot::State::Uninitialized), "range end is positioned twice");
  KELB_BTREE_CHECK(root_.has_value(), "range cursor must have a root");
  const OwnedBound& bound = side == Side::Front ? start_ : end_;
  SeekTarget target;
  // With keys 10, 20 and 30, a front bound Included 20 stands before 20 and yields 20 first, while
  // Excluded 20 stands after it and yields 30. The back is the mirror image: Included 20 yields 20
  // first, Excluded 20 yields 10.
  switch (bound.kind()) {
    case OwnedBound::Kind::Included:
      target = side == Side::Front ? SeekTarget::before(bound.key()) : SeekTarget::after(bound.key());
      break;
    case OwnedBound::Kind::Excluded:
      target = side == Side::Front ? SeekTarget::after(bound.key()) : SeekTarget::before(bound.key());
      break;
    case OwnedBound::Kind::Unbounded:
      target = side == Side::Front ? SeekTarget::start() : SeekTarget::end();
      break;
  }
  BtreeCursor cursor(*root_, format_, pages_, hint_);
  // The slot is filled only after a successful seek, so a failed one leaves this end uninitialized
  // and the next step seeks again.
  if (auto sought = cursor.seek(target); !sought) return sought;
  if (side == Side::Front) cursor.prefetch_following_leaves(end_.has_key() ? std::optional<Bytes>(end_.key()) : std::nullopt);
  slot = Slot::positioned(std::move(cursor));
  return {};
}

bool RangeCursor::within_end_bound(Bytes key) const {
  auto c = with_key_order(format_.order, [&](const auto& cmp) { return cmp(key, end_.key()); });
  return end_.kind() == OwnedBound::Kind::Included ? c <= 0 : c < 0;
}

bool RangeCursor::within_opposite_bound(const LeafEntry& entry, Side side) const {
  const OwnedBound& bound = side == Side::Front ? end_ : start_;
  if (!bound.has_key()) return true;
  auto c = with_key_order(format_.order, [&](const auto& cmp) { return cmp(entry.key(), bound.key()); });
  bool included = bound.kind() == OwnedBound::Kind::Included;
  if (side == Side::Front) return included ? c <= 0 : c < 0;
  return included ? c >= 0 : c > 0;
}

Result<std::optional<LeafEntry>> RangeCursor::next_side(Side side) {
  using Entry = std::optional<LeafEntry>;
  Slot& slot = side == Side::Front ? front_ : back_;
  if (slot.is(Slot::State::Uninitialized)) {
    if (auto positioned = position(side); !positioned) return std::unexpected(positioned.error());
  }
  if (!slot.is(Slot::State::Positioned)) return Entry{};
  if (front_.is(Slot::State::Positioned) && back_.is(Slot::State::Positioned)) {
    // The end of one leaf and the start of the next are one gap: bring the front end to the
    // second form so that meeting ends compare equal.
    if (auto moved = front_.cursor().next_leaf(); !moved) return std::unexpected(moved.error());
    // Greater counts as met too: a start bound of 30 with an end bound of 10 can put the front
    // past the back from the beginning.
    if (front_.cursor().compare(back_.cursor()) >= 0) {
      finish();
      return Entry{};
    }
  }
  BtreeCursor& cursor = slot.cursor();
  const Slot& other = side == Side::Front ? back_ : front_;
  // While only the front end moves, the end bound also tells it where to stop crossing leaves.
  std::optional<Bytes> limit;
  if (side == Side::Front && other.is(Slot::State::Uninitialized) && end_.has_key()) limit = end_.key();
  auto entry = side == Side::Front ? cursor.next(limit) : cursor.next_back();
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) {
    finish();
    return Entry{};
  }
  // The cursor has already moved over this entry, but that does no harm: the entry is discarded
  // and both ends are exhausted.
  if (other.is(Slot::State::Uninitialized) && !within_opposite_bound(**entry, side)) {
    finish();
    return Entry{};
  }
  return entry;
}

}  // namespace kelb
