/*
 * Applies entry removals late: an entry is returned while its leaf is still intact, and only its
 * index is noted. ExtractIf::next settles the front end on an entry, asks the predicate, and has
 * the cursor record the index. When the cursor runs off a leaf, settle_forward calls apply_runs,
 * which rewrites that leaf or adds its survivors to a run over neighbouring leaves. A rewrite
 * replaces pages under the cursor, so it seeks again from the new root with a saved key. Pending
 * removals must be applied, and an open run closed, before a position is given up.
 */
#include "kelb/tree_store/extract_if.hpp"

#include <utility>

#include <fmt/format.h>

#include "kelb/tree_store/page_damage.hpp"
#include "kelb/tree_store/tree_descent.hpp"

namespace kelb {

namespace {

// Reported when a leaf run and the cursor's path disagree about the parent or the child slot,
// which cannot happen while all children of the parent are leaves.
StorageError uneven_leaves(PageNumber parent) {
  return corrupted(fmt::format("Branch page {} corrupted. Its children are not leaves of one level",
                               page_number_text(parent)));
}

// Descends from `page` to a leaf, appending the branches passed to `pos.path`.
Status descend(PageSource& pages, const TreeFormat& format, ReadOnlyPage page, const SeekTarget& target,
               RemovalCursor::Position& pos) {
  // The descent appends to `pos.path`, so advance_leaf can pass in a path cut back to the branch
  // where it turned. After an error the path may be partly extended, which is why callers drop the
  // position.
  KELB_TRY(DescentLeaf leaf, descend_to_leaf(pages, format, std::move(page), target, 0, pos.path));
  pos.leaf = std::move(leaf.page);
  pos.entry = leaf.entry;
  pos.entry_count = leaf.entry_count;
  return {};
}

// A readable view of the cursor's leaf; Corrupted when an entry cannot be read.
Result<LeafPageView> whole_leaf(const ReadOnlyPage& leaf, const TreeFormat& format) {
  auto view = LeafPageView::make(leaf.bytes(), format.widths);
  if (!view) return std::unexpected(page_shorter_than_header(leaf.number()));
  // Reading every entry's ranges up front lets apply_runs dereference pairs_length without testing
  // it each time.
  for (uint32_t i = 0; i < view->num_pairs(); ++i) {
    if (!view->entry_ranges(i)) return std::unexpected(leaf_pair_missing(leaf.number(), i));
  }
  return *view;
}

// Copies the key at `index` out of the leaf, because the callers need it after the leaf has been
// given up or rewritten.
Result<std::vector<uint8_t>> key_copy(const ReadOnlyPage& leaf, const TreeFormat& format,
                                      uint64_t index) {
  auto view = LeafPageView::make(leaf.bytes(), format.widths);
  if (!view) return std::unexpected(page_shorter_than_header(leaf.number()));
  auto key = view->key(uint32_t(index));
  if (!key) return std::unexpected(leaf_pair_missing(leaf.number(), index));
  return std::vector<uint8_t>(key->begin(), key->end());
}

}  // namespace

// ---- removal cursor ----

void RemovalCursor::poison() {
  // Nothing in this class clears this flag again. The pending indexes and the open run are dropped
  // with it, since they describe a tree whose rewrite stopped halfway.
  failed_ = true;
  position_.reset();
  removed_indexes_.clear();
  leaf_run_rewrite_.reset();
}

// Requires that no removals are pending and no run is open: both refer to the old position, and a
// new seek would lose them.
Status RemovalCursor::reseek(RunRemoval& removal, const SeekTarget& target) {
  if (failed_) return std::unexpected(StorageError::previous_io());
  KELB_BTREE_CHECK(!leaf_run_rewrite_, "assertion failed: self.state.leaf_run_rewrite.is_none()");
  KELB_BTREE_CHECK(removed_indexes_.empty(), "assertion failed: self.state.removed_indexes.is_empty()");
  position_.reset();
  // An empty tree is not an error; the cursor just stays unpositioned, which settle_forward
  // answers with false.
  if (!removal.root) return {};
  auto root = removal.pages.get_page(removal.root->root, 0);
  if (!root) return std::unexpected(root.error());
  Position pos;
  if (auto s = descend(removal.pages, removal.format, std::move(*root), target, pos); !s) {
    return s;
  }
  // The position is stored only after the whole descent succeeded.
  position_ = std::move(pos);
  return {};
}

// Climbs from the leaf to the nearest branch that has a further child, steps to that child and
// descends to its first entry. Pending removals are not looked at, so the caller must have applied
// them first.
Result<bool> RemovalCursor::advance_leaf(PageSource& pages, const TreeFormat& format) {
  if (!position_) return false;
  RunPath& path = position_->path;
  // A branch with num_keys keys has children 0 to num_keys. With 3 keys, child 3 gives 4 > 3 and
  // the level is exhausted, while child 2 gives 3 > 3, which is false, so the climb stops there.
  size_t element = path.size();
  while (element > 0 && path[element - 1].child + 1 > path[element - 1].num_keys) --element;
  // Returning before the path is cut leaves the cursor at the end of the last leaf, so asking
  // again gives the same answer.
  if (element == 0) return false;
  path.resize(element);
  RunPathElement& e = path.back();
  e.child += 1;
  auto view = BranchPageView::make(e.page.bytes(), format.widths.key);
  std::optional<PageNumber> child;
  if (view) child = view->child_page(uint32_t(e.child));
  // A failed step leaves no half-made position behind.
  if (!child) {
    StorageError error = view ? branch_child_missing(e.page.number(), e.child) : page_shorter_than_header(e.page.number());
    position_.reset();
    return std::unexpected(std::move(error));
  }
  auto page = pages.get_page(*child, 0);
  if (!page) {
    position_.reset();
    return std::unexpected(page.error());
  }
  if (auto s = descend(pages, format, std::move(*page), SeekTarget::start(), *position_); !s) {
    position_.reset();
    return std::unexpected(s.error());
  }
  return true;
}

// Loops because one step may not reach an entry: a seek can land at a leaf's end, and a leaf that
// joined a run is followed by another that must be read. False means that the tree has no further
// entry.
Result<bool> RemovalCursor::settle_forward(RunRemoval& removal) {
  if (failed_) return std::unexpected(StorageError::previous_io());
  if (!position_) return false;
  KELB_BTREE_CHECK(removed_indexes_.empty() || removed_indexes_.back() < position_->entry,
                   "pending removals must match the scan direction");
  for (;;) {
    if (position_->entry < position_->entry_count) return true;
    auto applied = apply_runs(removal);
    if (!applied) return std::unexpected(applied.error());
    switch (applied->kind) {
      case ApplyRunsOutcome::Kind::Unchanged: {
        auto moved = advance_leaf(removal.pages, removal.format);
        if (!moved) return std::unexpected(moved.error());
        if (!*moved) return false;
        break;
      }
      case ApplyRunsOutcome::Kind::JoinedRun: {
        auto moved = advance_leaf(removal.pages, removal.format);
        // Poisons the cursor, because the removals already moved into the open run exist only in
        // memory and can no longer be applied from a lost position.
        if (!moved) return poisoned<bool>(moved.error());
        // join_run reports JoinedRun only when the parent has a next child, so this step always
        // finds a leaf and stays under the same parent.
        KELB_BTREE_CHECK(*moved, "assertion failed: stepped");
        break;
      }
      case ApplyRunsOutcome::Kind::Rewritten: {
        // The boundary is the last key of the leaf just processed and may itself have been
        // removed. Seeking after it works either way and neither repeats nor skips an entry.
        if (auto s = reseek(removal, SeekTarget::after(applied->boundary)); !s) {
          return std::unexpected(s.error());
        }
        // The rewrite may have removed the last entry of the tree, leaving no root to seek from.
        if (!position_) return false;
        break;
      }
    }
  }
}

// Chooses between three outcomes by what is pending and how full the leaf would remain. It may
// also be called before the leaf's end, as settle_end does; entries not yet reached then count as
// survivors.
Result<ApplyRunsOutcome> RemovalCursor::apply_runs(RunRemoval& removal) {
  KELB_BTREE_CHECK(position_.has_value(), "cursor must be positioned");
  const uint64_t k = removed_indexes_.size();
  if (k == 0) {
    // A leaf without removals does not join a run; it ends the run opened by the leaves before it.
    // Its own last key becomes the boundary, since its entries have already been passed.
    if (!leaf_run_rewrite_) return ApplyRunsOutcome{};
    auto boundary = key_copy(position_->leaf, removal.format, position_->entry_count - 1);
    if (!boundary) return poisoned<ApplyRunsOutcome>(boundary.error());
    if (auto s = close_leaf_run(removal); !s) return std::unexpected(s.error());
    return ApplyRunsOutcome{ApplyRunsOutcome::Kind::Rewritten, std::move(*boundary)};
  }

  auto view = whole_leaf(position_->leaf, removal.format);
  if (!view) return poisoned<ApplyRunsOutcome>(view.error());
  const uint64_t n = view->num_pairs();
  KELB_BTREE_CHECK(removed_indexes_.back() < n, "removed index beyond its leaf");
  // Sizes are computed before anything is copied. In a leaf of 5 entries with 0, 1 and 3 taken, k
  // is 3 and 2 entries survive; `gone` sums the bytes of the three pairs.
  uint64_t gone = 0;
  for (uint32_t i : removed_indexes_) gone += *view->pairs_length(i, i + 1);
  const uint64_t survivors = n - k;
  const uint64_t remaining =
      leaf_content_size(removal.format.widths, survivors, *view->pairs_length(0, uint32_t(n)) - gone);
  const uint64_t page_size = removal.pages.page_size();
  const bool has_parent = !position_->path.empty();
  const bool has_next_child =
      has_parent && position_->path.back().child + 1 <= position_->path.back().num_keys;

  // The division rounds down: with 4096-byte pages the limit is 1365, so 1365 remaining bytes
  // count as full enough and 1364 do not. A leaf without survivors never passes, whatever its
  // computed size.
  if (survivors > 0 && remaining >= page_size / 3) {
    // The leaf stays at least a third full: it joins an open run, else it is rewritten alone.
    if (leaf_run_rewrite_ && has_parent) {
      // An oversized leaf, or the parent's last child, still joins the run but closes it.
      const bool continues =
          survivors <= MAX_PAGE_ENTRIES && remaining <= page_size && has_next_child;
      return join_run(removal, *view, continues);
    }
    return rewrite_single(removal, *view);
  }
  // A sparse or emptied leaf opens or extends a run. A leaf that is itself the root has no
  // siblings to merge with and is rewritten alone.
  if (has_parent) return join_run(removal, *view, has_next_child);
  return rewrite_single(removal, *view);
}

// Adds the current leaf's survivors to the run, opening one if needed. With `continues` the run
// stays open for the next child; otherwise it is written to the tree at once and the cursor loses
// its position.
Result<ApplyRunsOutcome> RemovalCursor::join_run(RunRemoval& removal, const LeafPageView& view,
                                                 bool continues) {
  std::vector<uint32_t> taken = std::exchange(removed_indexes_, {});
  KELB_BTREE_CHECK(!position_->path.empty(), "leaf runs require a parent branch");
  const RunPathElement& parent = position_->path.back();
  if (!leaf_run_rewrite_) {
    LeafRunRewrite run;
    // The children form a half-open range. A run opened at child 2 that takes in children 2, 3 and
    // 4 ends with start_child 2 and end_child 5.
    run.start_child = run.end_child = parent.child;
    run.parent = parent.page.number();
    run.direction = Direction::Forward;
    leaf_run_rewrite_ = std::move(run);
  }
  LeafRunRewrite& run = *leaf_run_rewrite_;
  KELB_BTREE_CHECK(run.direction == Direction::Forward, "assertion failed: run.direction == direction");
  // The next leaf of a run is the parent's next child; anything else means a child slot names
  // a page that is not a leaf of this level.
  if (run.parent != parent.page.number() || run.end_child != parent.child) {
    return poisoned<ApplyRunsOutcome>(uneven_leaves(run.parent));
  }
  run.end_child = parent.child + 1;
  run.removed_count += taken.size();
  // The leaf's survivors go into the run's new leaves.
  auto recorded = recorded_checksum(removal, position_->path, position_->path.size());
  // The leaf is checked against the checksum recorded for it before its entries are copied, so
  // that damage is not carried into new pages under a fresh checksum.
  if (!recorded) return poisoned<ApplyRunsOutcome>(recorded.error());
  if (auto s = check_page_before_copy(removal.pages, position_->leaf, *recorded, removal.format.widths); !s) {
    return poisoned<ApplyRunsOutcome>(s.error());
  }
  if (!view.copy_entries_except(taken, true, run.entries, run.bytes)) {
    return poisoned<ApplyRunsOutcome>(leaf_pair_missing(position_->leaf.number(), 0));
  }
  if (continues) return ApplyRunsOutcome{ApplyRunsOutcome::Kind::JoinedRun, {}};
  // The key must be copied before close_leaf_run, which takes the position and lets go of the
  // leaf.
  auto boundary = key_copy(position_->leaf, removal.format, position_->entry_count - 1);
  if (!boundary) return poisoned<ApplyRunsOutcome>(boundary.error());
  if (auto s = close_leaf_run(removal); !s) return std::unexpected(s.error());
  return ApplyRunsOutcome{ApplyRunsOutcome::Kind::Rewritten, std::move(*boundary)};
}

Result<ApplyRunsOutcome> RemovalCursor::rewrite_single(RunRemoval& removal,
                                                       const LeafPageView& view) {
  KELB_BTREE_CHECK(!removed_indexes_.empty(), "assertion failed: !self.state.removed_indexes.is_empty()");
  KELB_BTREE_CHECK(!leaf_run_rewrite_, "assertion failed: self.state.leaf_run_rewrite.is_none()");
  // The path is consumed by the rewrite, so the cursor gives up its position first and cannot be
  // left pointing at replaced pages.
  Position pos = std::move(*position_);
  position_.reset();
  std::vector<uint32_t> taken = std::exchange(removed_indexes_, {});
  auto key = view.key(uint32_t(pos.entry_count - 1));
  if (!key) return poisoned<ApplyRunsOutcome>(leaf_pair_missing(pos.leaf.number(), pos.entry_count - 1));
  std::vector<uint8_t> boundary(key->begin(), key->end());
  if (auto s = remove_leaf_entries(removal, std::move(pos.path), pos.leaf, taken); !s) {
    return poisoned<ApplyRunsOutcome>(s.error());
  }
  return ApplyRunsOutcome{ApplyRunsOutcome::Kind::Rewritten, std::move(boundary)};
}

// Without an open run this does nothing and keeps the position. With one, the position is used up,
// because its path tells remove_run where the run's parent lies.
Status RemovalCursor::close_leaf_run(RunRemoval& removal) {
  if (failed_) return std::unexpected(StorageError::previous_io());
  if (!leaf_run_rewrite_) return {};
  LeafRunRewrite run = std::move(*leaf_run_rewrite_);
  leaf_run_rewrite_.reset();
  KELB_BTREE_CHECK(position_.has_value(), "open run requires a position");
  Position pos = std::move(*position_);
  position_.reset();
  // The survivors are already copied into the run, so the leaf is let go before the pages are
  // rewritten.
  pos.leaf = {};
  KELB_BTREE_CHECK(!pos.path.empty(), "leaf runs require a parent branch");
  if (pos.path.back().page.number() != run.parent) return poisoned<void>(uneven_leaves(run.parent));
  if (auto s = remove_run(removal, std::move(pos.path), std::move(run)); !s) {
    return poisoned<void>(s.error());
  }
  return {};
}

// Only notes the index; the page stays unchanged until apply_runs. An unreadable entry is reported
// before anything is recorded, so a failure here leaves the pending list as it was.
Result<LeafEntry> RemovalCursor::take_current(const TreeFormat& format) {
  KELB_BTREE_CHECK(position_.has_value(), "cursor must be positioned");
  Position& pos = *position_;
  KELB_BTREE_CHECK(pos.entry < pos.entry_count, "settled entry must be removable");
  KELB_BTREE_CHECK(removed_indexes_.empty() || removed_indexes_.back() < pos.entry,
                   "removed indexes must be recorded monotonically in the scan direction");
  auto view = LeafPageView::make(pos.leaf.bytes(), format.widths);
  std::optional<EntryRanges> ranges;
  if (view) ranges = view->entry_ranges(uint32_t(pos.entry));
  if (!ranges) return std::unexpected(leaf_pair_missing(pos.leaf.number(), pos.entry));
  removed_indexes_.push_back(uint32_t(pos.entry));
  pos.entry += 1;
  // The answer carries the leaf page along with the ranges, so it does not depend on the cursor
  // staying on this leaf.
  return LeafEntry{pos.leaf, *ranges};
}

void RemovalCursor::skip_current() {
  KELB_BTREE_CHECK(position_ && position_->entry < position_->entry_count, "cursor entry must exist");
  position_->entry += 1;
}

// ---- removal iterator ----

ExtractIf::ExtractIf(MutableBtree& tree, Bytes end_key, Predicate predicate)
    : tree_(&tree),
      pages_(tree.page_source()),
      format_(tree.format()),
      front_(OwnedBound::unbounded()),
      back_(OwnedBound::excluded(end_key)),
      predicate_(std::move(predicate)) {}

ExtractIf::~ExtractIf() { release(); }

// Runs one cursor operation on a local copy of the root record and stores the result back even
// when the operation failed. The tree's handle therefore follows each rewrite.
template <class F>
auto ExtractIf::with_removal(F&& f) {
  std::optional<BtreeHeader> root = tree_->root();
  RunRemoval removal{root, *pages_, freed_, format_};
  auto result = f(removal);
  tree_->set_root(root);
  return result;
}

// Pages that free_if_uncommitted puts into `committed` are handed to the transaction instead.
// Clearing the list keeps a later call from freeing a page twice.
void ExtractIf::flush_freed_pages() {
  if (freed_.empty()) return;
  std::vector<PageNumber> committed;
  for (PageNumber page : freed_) pages_->free_if_uncommitted(page, committed);
  freed_.clear();
  tree_->transaction().append_freed(committed);
}

// Must follow cursor operations whether or not they succeeded: a rewrite that failed may already
// have listed freed pages, and a poisoned cursor has to stop the iterator as well.
void ExtractIf::after_cursor_operation() {
  if (auto* cursor = std::get_if<RemovalCursor>(&front_); cursor && cursor->failed()) failed_ = true;
  flush_freed_pages();
}

template <class T>
Result<T> ExtractIf::fail(StorageError error) {
  // Removals already handed out are still applied if possible. An error from that attempt is
  // ignored, because the caller gets the first one and the transaction is poisoned anyway.
  progress_ = Progress::Finished;
  (void)settle_ends();
  progress_ = Progress::Failed;
  tree_->transaction().poison();
  return std::unexpected(std::move(error));
}

// Turns the front bound into a cursor on first use, which is what keeps the constructor from
// reading pages. Later calls find the cursor and return.
Status ExtractIf::make_live() {
  if (std::holds_alternative<RemovalCursor>(front_)) return {};
  const OwnedBound& bound = std::get<OwnedBound>(front_);
  SeekTarget target = SeekTarget::start();
  switch (bound.kind()) {
    case OwnedBound::Kind::Unbounded: target = SeekTarget::start(); break;
    case OwnedBound::Kind::Included: target = SeekTarget::before(bound.key()); break;
    case OwnedBound::Kind::Excluded: target = SeekTarget::after(bound.key()); break;
  }
  RemovalCursor cursor;
  auto sought = with_removal([&](RunRemoval& r) { return cursor.reseek(r, target); });
  if (!sought) return sought;
  // Replaced only after the seek: `target` was built from the bound's key, and after a failed seek
  // the end is still a plain bound with nothing to settle.
  front_ = std::move(cursor);
  return {};
}

// Puts the front on an entry and tests it against the back bound. The answer true is remembered in
// front_settled_ until the entry is taken or skipped, so repeated calls do not compare again.
Result<bool> ExtractIf::settle_front() {
  if (failed_) return std::unexpected(StorageError::previous_io());
  if (front_settled_) return true;
  if (auto s = make_live(); !s) return std::unexpected(s.error());
  RemovalCursor& cursor = std::get<RemovalCursor>(front_);
  auto settled = with_removal([&](RunRemoval& r) { return cursor.settle_forward(r); });
  after_cursor_operation();
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return false;
  KELB_BTREE_CHECK(std::holds_alternative<OwnedBound>(back_), "peer end must be parked while this end is live");
  const OwnedBound& bound = std::get<OwnedBound>(back_);
  const auto& pos = *cursor.position();
  auto view = LeafPageView::make(pos.leaf.bytes(), format_.widths);
  std::optional<Bytes> key;
  if (view) key = view->key(uint32_t(pos.entry));
  if (!key) return std::unexpected(leaf_pair_missing(pos.leaf.number(), pos.entry));
  bool inside = true;
  // Keys are compared in the tree's own order. With the excluded end key "m" in plain byte order,
  // "l" compares below and is inside, while "m" compares equal and is outside.
  if (bound.has_key()) {
    auto c = with_key_order(format_.order, [&](const auto& cmp) { return cmp(*key, bound.key()); });
    inside = bound.kind() == OwnedBound::Kind::Included ? c <= 0 : c < 0;
  }
  if (inside) front_settled_ = true;
  return inside;
}

Result<std::optional<LeafEntry>> ExtractIf::peek_front() {
  auto settled = settle_front();
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return std::optional<LeafEntry>{};
  auto* cursor = std::get_if<RemovalCursor>(&front_);
  KELB_BTREE_CHECK(cursor, "settled end must be live");
  KELB_BTREE_CHECK(cursor->positioned(), "settled end is positioned");
  const auto& pos = *cursor->position();
  auto view = LeafPageView::make(pos.leaf.bytes(), format_.widths);
  std::optional<EntryRanges> ranges;
  if (view) ranges = view->entry_ranges(uint32_t(pos.entry));
  if (!ranges) return std::unexpected(leaf_pair_missing(pos.leaf.number(), pos.entry));
  return std::optional<LeafEntry>(LeafEntry{pos.leaf, *ranges});
}

Result<std::optional<PairGuard>> ExtractIf::remove_peeked() {
  auto settled = settle_front();
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return std::optional<PairGuard>{};
  // Cleared because take_current moves the cursor on, and the entry after it has not been tested
  // against the end key.
  front_settled_ = false;
  RemovalCursor& cursor = std::get<RemovalCursor>(front_);
  // The cursor already stands on an entry, so this returns at once without touching the tree.
  auto again = with_removal([&](RunRemoval& r) { return cursor.settle_forward(r); });
  if (!again) {
    after_cursor_operation();
    return std::unexpected(again.error());
  }
  KELB_BTREE_CHECK(*again, "settled entry must be removable");
  auto entry = cursor.take_current(format_);
  after_cursor_operation();
  if (!entry) return std::unexpected(entry.error());
  const EntryRanges& r = entry->ranges;
  return std::optional<PairGuard>(PairGuard{
      AccessGuard::over_memory(entry->page, r.key_start, r.key_end - r.key_start),
      AccessGuard::over_memory(entry->page, r.value_start, r.value_end - r.value_start)});
}

Result<std::optional<PairGuard>> ExtractIf::next() {
  if (progress_ == Progress::Finished) return std::optional<PairGuard>{};
  if (progress_ == Progress::Failed) return std::unexpected(StorageError::previous_io());
  if (tree_->transaction().poisoned()) {
    progress_ = Progress::Failed;
    return std::unexpected(StorageError::previous_io());
  }
  for (;;) {
    auto peeked = peek_front();
    if (!peeked) return fail<std::optional<PairGuard>>(peeked.error());
    if (!*peeked) {
      // The last leaf's removals are still pending when the end key is reached, because the cursor
      // never ran off that leaf. Settling here brings the root up to date before none is returned.
      progress_ = Progress::Finished;
      if (auto s = settle_ends(); !s) {
        progress_ = Progress::Failed;
        tree_->transaction().poison();
        return std::unexpected(s.error());
      }
      return std::optional<PairGuard>{};
    }
    if (predicate_) {
      KELB_BTREE_CHECK(!predicate_running_, "assertion failed: !self.predicate_running");
      // Catches a predicate that calls back into this iterator while its entry is still being
      // decided.
      predicate_running_ = true;
      const bool take = predicate_((*peeked)->key(), (*peeked)->value());
      predicate_running_ = false;
      if (!take) {
        // The rejected entry leaves a gap in the recorded indexes and is copied as a survivor if
        // its leaf is rewritten.
        std::get<RemovalCursor>(front_).skip_current();
        front_settled_ = false;
        continue;
      }
    }
    auto removed = remove_peeked();
    if (!removed) return fail<std::optional<PairGuard>>(removed.error());
    KELB_BTREE_CHECK(removed->has_value(), "peeked cursor entry must be removable");
    return removed;
  }
}

// Turns a live end back into a bound. The key is copied first, since closing a run would discard
// the position. Removals must have been applied already.
Status ExtractIf::park_end(End& end) {
  front_settled_ = false;
  auto* cursor = std::get_if<RemovalCursor>(&end);
  if (!cursor) return {};
  std::optional<OwnedBound> bound;
  if (!cursor->positioned()) {
    KELB_BTREE_CHECK(cursor->removed_indexes().empty(), "pending removals require a position");
    bound = OwnedBound::unbounded();
  } else {
    const auto& pos = *cursor->position();
    // A current entry has not been handed out, so its key is included. Past the leaf's end the
    // last key has been dealt with and is excluded.
    const bool inside = pos.entry < pos.entry_count;
    auto key = key_copy(pos.leaf, format_, inside ? pos.entry : pos.entry_count - 1);
    if (!key) return std::unexpected(key.error());
    bound = inside ? OwnedBound::included(*key) : OwnedBound::excluded(*key);
  }
  auto closed = with_removal([&](RunRemoval& r) { return cursor->close_leaf_run(r); });
  after_cursor_operation();
  if (!closed) return closed;
  end = std::move(*bound);
  flush_freed_pages();
  return {};
}

// Applies what the cursor still holds, then parks it. An end that is only a bound has nothing
// pending and succeeds at once.
Status ExtractIf::settle_end(End& end) {
  if (failed_) return std::unexpected(StorageError::previous_io());
  auto* cursor = std::get_if<RemovalCursor>(&end);
  if (!cursor) return {};
  Status result;
  if (cursor->failed()) {
    result = std::unexpected(StorageError::previous_io());
  } else {
    result = with_removal([&](RunRemoval& r) -> Status {
      if (cursor->positioned() && !cursor->removed_indexes().empty()) {
        auto applied = cursor->apply_runs(r);
        if (!applied) return std::unexpected(applied.error());
      }
      // apply_runs may have left a run open for a next leaf that will not be visited. Its path
      // still names the run's parent, so it can be written now.
      return cursor->close_leaf_run(r);
    });
  }
  after_cursor_operation();
  if (!result) return result;
  return park_end(end);
}

// Both ends are settled even if the first fails, and the front's error takes precedence.
Status ExtractIf::settle_ends() {
  Status front = settle_end(front_);
  Status back = settle_end(back_);
  if (!front) return front;
  return back;
}

// A null tree_ marks a released iterator, so the destructor can follow an explicit call. Settling
// is skipped unless the iteration is still running, since next does it when it finishes or fails.
void ExtractIf::release() noexcept {
  if (!tree_) return;
  if (progress_ == Progress::Running) {
    progress_ = Progress::Finished;
    if (auto s = settle_ends(); !s) tree_->transaction().poison();
  }
  // Needs both the tree and the page source, so it comes before they are dropped.
  flush_freed_pages();
  front_ = OwnedBound::unbounded();
  back_ = OwnedBound::unbounded();
  tree_ = nullptr;
  pages_.reset();
}

}  // namespace kelb
