#include "kelb/tree_store/btree_cursor.hpp"

#include "kelb/tree_store/page_damage.hpp"
#include "kelb/tree_store/tree_descent.hpp"

namespace kelb {

BtreeCursor::BtreeCursor(PageNumber root, TreeFormat format, std::shared_ptr<PageSource> pages,
                         uint8_t hint)
    : pages_(std::move(pages)), root_(root), hint_(hint), format_(format) {}

BtreeCursor::~BtreeCursor() {
  // Path pages first, then the leaf, then the page store they came from.
  path_.clear();
  path_.shrink_to_fit();
  leaf_view_.reset();
  leaf_ = {};
  ahead_ = {};
  pages_.reset();
}

PageNumber BtreeCursor::leaf_page() const {
  KELB_BTREE_CHECK(leaf_, "cursor must be positioned");
  return leaf_.number();
}

Status BtreeCursor::descend(ReadOnlyPage page, const SeekTarget& target) {
  auto leaf = descend_to_leaf(*pages_, format_, std::move(page), target, hint_, path_);
  if (!leaf) return fail<void>(std::move(leaf).error());
  leaf_ = std::move(leaf->page);
  leaf_view_ = leaf->view;
  entry_ = leaf->entry;
  entry_count_ = leaf->entry_count;
  return {};
}

Status BtreeCursor::seek(const SeekTarget& target) {
  failed_ = false;
  path_.clear();
  ahead_ = {};
  ahead_lines_left_ = 0;
  auto root = pages_->get_page(root_, hint_);
  if (!root) return fail<void>(root.error());
  return descend(std::move(*root), target);
}

std::optional<size_t> BtreeCursor::climb(Direction direction) const {
  for (size_t i = path_.size(); i-- > 0;) {
    const PathElement& e = path_[i];
    if (direction == Direction::Forward ? e.child + 1 <= e.num_keys : e.child > 0) return i;
  }
  return std::nullopt;
}

Status BtreeCursor::move_to_neighbour(size_t element, Direction direction) {
  path_.resize(element + 1);
  PathElement& e = path_.back();
  e.child = direction == Direction::Forward ? e.child + 1 : e.child - 1;
  auto view = BranchPageView::make(e.page.bytes(), format_.widths.key);
  if (!view) return fail<void>(page_shorter_than_header(e.page.number()));
  auto child = view->child_page(uint32_t(e.child));
  if (!child) return fail<void>(branch_child_missing(e.page.number(), e.child));
  ReadOnlyPage ahead = std::move(ahead_);
  ahead_ = {};
  ahead_lines_left_ = 0;
  if (direction == Direction::Forward && ahead && ahead.number() == *child) {
    if (auto moved = descend(std::move(ahead), SeekTarget::start()); !moved) return moved;
  } else {
    auto page = pages_->get_page(*child, hint_);
    if (!page) return fail<void>(page.error());
    if (auto moved = descend(std::move(*page), direction == Direction::Forward ? SeekTarget::start() : SeekTarget::end());
        !moved) {
      return moved;
    }
  }
  if (direction == Direction::Forward) read_ahead();
  return {};
}

void BtreeCursor::read_ahead() {
  if (path_.empty()) return;
  const PathElement& parent = path_.back();
  if (parent.child + 1 > parent.num_keys) return;
  auto view = BranchPageView::make(parent.page.bytes(), format_.widths.key);
  if (!view) return;
  auto next = view->child_page(uint32_t(parent.child + 1));
  if (!next) return;
  ahead_ = pages_->get_page_if_cached(*next);
  // The leaves after it are loaded in two steps, each ahead of the next: the page's count line
  // two leaves ahead (its slot was started one leaf earlier) and the slot three leaves ahead.
  if (parent.child + 2 <= parent.num_keys) {
    if (auto after = view->child_page(uint32_t(parent.child + 2))) pages_->prefetch(*after, PrefetchReach::Page);
  }
  if (parent.child + 3 <= parent.num_keys) {
    if (auto after = view->child_page(uint32_t(parent.child + 3))) pages_->prefetch(*after, PrefetchReach::Slot);
  }
  if (!ahead_) return;
  // The lines of the page a scan reads, up to the end of its entries; runs of several pages are
  // left to be read in turn. The end is read from the header and the last value offset, which
  // may wait for a line of the page that is not loaded yet. The first two lines start now, the
  // rest over the steps through this leaf, the step onto its first entry included.
  Bytes bytes = ahead_.bytes();
  uint64_t used = std::min<uint64_t>(bytes.size(), pages_->page_size());
  if (!bytes.empty() && bytes[0] == LEAF_PAGE) {
    if (auto leaf = LeafPageView::make(bytes, format_.widths)) {
      if (auto end = leaf->total_length()) used = std::min(used, *end);
    }
  }
  const uint64_t lines = (used + 63) / 64;
  const uint64_t now = std::min(lines, AHEAD_FIRST_LINES);
  for (uint64_t i = 0; i < now; ++i) prefetch_line(bytes.data() + 64 * i);
  ahead_line_ = bytes.data() + 64 * now;
  ahead_lines_left_ = lines - now;
  const uint64_t steps = std::max<uint64_t>(1, entry_count_ - std::min(entry_, entry_count_));
  ahead_lines_per_step_ = static_cast<uint32_t>((ahead_lines_left_ + steps - 1) / steps);
}

void BtreeCursor::prefetch_following_leaves(std::optional<Bytes> limit) {
  if (failed_ || path_.empty()) return;
  const PathElement& parent = path_.back();
  if (parent.child + 1 > parent.num_keys) return;
  if (limit && keys_after_child_exceed(parent, *limit)) return;
  auto view = BranchPageView::make(parent.page.bytes(), format_.widths.key);
  if (!view) return;
  // The slots only, which need no lock: the three look-ups then miss together, while the scan
  // reads the first leaf, and each crossing after it finds its slot loaded.
  const uint64_t last = std::min<uint64_t>(parent.num_keys, parent.child + 3);
  for (uint64_t c = parent.child + 1; c <= last; ++c) {
    if (auto next = view->child_page(uint32_t(c))) pages_->prefetch(*next, PrefetchReach::Slot);
  }
}

bool BtreeCursor::keys_after_child_exceed(const PathElement& e, Bytes limit) const {
  auto view = BranchPageView::make(e.page.bytes(), format_.widths.key);
  if (!view) return false;
  auto separator = view->key(uint32_t(e.child));
  if (!separator) return false;
  return with_key_order(format_.order, [&](const auto& cmp) { return cmp(*separator, limit) >= 0; });
}

Result<bool> BtreeCursor::ensure_entry(Direction direction, std::optional<Bytes> limit) {
  if (failed_) return std::unexpected(StorageError::previous_io());
  if (!leaf_) return false;
  for (;;) {
    if (direction == Direction::Forward ? entry_ < entry_count_ : entry_ > 0) return true;
    auto element = climb(direction);
    if (!element) return false;
    if (limit && direction == Direction::Forward && keys_after_child_exceed(path_[*element], *limit)) return false;
    if (auto moved = move_to_neighbour(*element, direction); !moved) {
      return std::unexpected(moved.error());
    }
  }
}

Result<std::optional<LeafEntry>> BtreeCursor::entry_at(uint64_t index) {
  KELB_BTREE_CHECK(leaf_, "cursor must be positioned");
  auto view = LeafPageView::make(leaf_.bytes(), format_.widths);
  KELB_BTREE_CHECK(view && index < view->num_pairs(), "cursor entry must exist");
  // Offsets that do not resolve inside the page come from a damaged file: an error, never a
  // read outside the page.
  auto ranges = view->entry_ranges(uint32_t(index));
  if (!ranges) return fail<std::optional<LeafEntry>>(leaf_pair_missing(leaf_.number(), index));
  return std::optional<LeafEntry>(LeafEntry{leaf_, *ranges});
}

Result<std::optional<LeafEntry>> BtreeCursor::next(std::optional<Bytes> limit) {
  auto ahead = ensure_entry(Direction::Forward, limit);
  if (!ahead) return std::unexpected(ahead.error());
  if (!*ahead) return std::optional<LeafEntry>{};
  uint64_t i = entry_;
  entry_ = i + 1;
  start_ahead_lines();
  return entry_at(i);
}

Result<std::optional<LeafEntry>> BtreeCursor::next_back() {
  auto ahead = ensure_entry(Direction::Backward);
  if (!ahead) return std::unexpected(ahead.error());
  if (!*ahead) return std::optional<LeafEntry>{};
  entry_ -= 1;
  return entry_at(entry_);
}

Status BtreeCursor::next_leaf() {
  if (failed_) return std::unexpected(StorageError::previous_io());
  if (!leaf_ || entry_ != entry_count_) return {};
  auto element = climb(Direction::Forward);
  if (!element) return {};
  return move_to_neighbour(*element, Direction::Forward);
}

std::strong_ordering BtreeCursor::compare(const BtreeCursor& other) const {
  KELB_BTREE_CHECK(leaf_ && other.leaf_, "cursor must be positioned");
  if (leaf_.number() == other.leaf_.number()) return entry_ <=> other.entry_;
  size_t n = std::min(path_.size(), other.path_.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = path_[i].child <=> other.path_[i].child; c != 0) return c;
  }
  invariant_failed("distinct cursor pages must diverge in their branch path");
}

std::vector<uint8_t> owned_leaf_key(const ReadOnlyPage& leaf, uint64_t i) {
  auto view = LeafPageView::make(leaf.bytes(), TreeWidths{16, std::nullopt});
  KELB_BTREE_CHECK(view && i < view->num_pairs(), "cursor entry must exist");
  auto key = view->key(uint32_t(i));
  KELB_BTREE_CHECK(key, "cursor entry must exist");
  return std::vector<uint8_t>(key->begin(), key->end());
}

}  // namespace kelb
