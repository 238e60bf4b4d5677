// Delete and rebalancing. Rebalancing goes by bytes, not by entry counts: a leaf or branch whose
// content needs less than a third of a page is merged with a sibling (the left one, the right one
// for a first child), and a merge that no longer fits one page is split again. A branch left with
// one child collapses into it, and the tree loses a level when that happens at the root.
//
// The entry leaves the tree before the removal returns. Its value is handed back over the old
// page's memory when the leaf is rewritten or dropped (the memory outlives the page), and as a
// copy when the leaf is edited in place, so no guard ever keeps a removed entry in a page.
#include <algorithm>

#include <fmt/format.h>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/btree_mutator.hpp"
#include "kelb/tree_store/page_damage.hpp"

namespace kelb {

namespace {

// Here `key` is the index of a separator within the branch, not the bytes of a key.
StorageError key_damaged(PageNumber number, uint64_t key) {
  return corrupted(fmt::format("Branch page {} corrupted. Can't find offset for key {}",
                               page_number_text(number), key));
}

StorageError cycle_detected() { return corrupted("Cycle detected in Btree pages"); }

StorageError uneven_siblings(PageNumber branch, uint32_t child) {
  return corrupted(fmt::format(
      "Branch page {} corrupted. Child {} is not of the same kind as its sibling",
      page_number_text(branch), child));
}

// Checks the type byte, the header and that there is at least one pair before handing out a view.
// Callers rely on the last check: they compute `num_pairs() - 1` unsigned, which would wrap for an
// empty leaf. The view reads the page's bytes, so the page reference must be kept for as long as
// the view is used.
Result<LeafPageView> leaf_view(const ReadOnlyPage& page, TreeWidths widths) {
  if (page.size() == 0 || page.bytes()[0] != LEAF_PAGE) {
    return std::unexpected(unknown_page_type(page));
  }
  auto view = LeafPageView::make(page.bytes(), widths);
  if (!view) return std::unexpected(page_shorter_than_header(page.number()));
  if (view->num_pairs() == 0) {
    return std::unexpected(corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero",
                                                 page_number_text(page.number()))));
  }
  return *view;
}

// A branch with at least one key has at least two children, numbered 0 to `num_keys()`. The merge
// code depends on this: the partner of the first child is child 1, which then exists.
Result<BranchPageView> branch_view(const ReadOnlyPage& page, std::optional<uint32_t> key_width) {
  if (page.size() == 0 || page.bytes()[0] != BRANCH_PAGE) {
    return std::unexpected(unknown_page_type(page));
  }
  auto view = BranchPageView::make(page.bytes(), key_width);
  if (!view) return std::unexpected(page_shorter_than_header(page.number()));
  if (view->num_keys() == 0) {
    return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Number of keys is zero",
                                                 page_number_text(page.number()))));
  }
  return *view;
}

// Pushes child `j` of a branch with its recorded page number and checksum.
Status push_child(BranchPageBuilder& builder, const BranchPageView& view, PageNumber number,
                  uint32_t j) {
  // The recorded checksum is carried over unchanged, because the child's own page is not rewritten
  // when only its parent is.
  auto page = view.child_page(j);
  auto sum = view.child_checksum(j);
  if (!page || !sum) return std::unexpected(branch_child_missing(number, j));
  builder.push_child(*page, *sum);
  return {};
}

Status push_key(BranchPageBuilder& builder, const BranchPageView& view, PageNumber number,
                uint32_t j) {
  auto key = view.key(j);
  if (!key) return std::unexpected(key_damaged(number, j));
  builder.push_key(*key);
  return {};
}

// Pushes two merged siblings into their parent's builder: one child, or two children and their
// new separator when together they need more than a page.
template <class Merged, class... SplitArgs>
Status push_merged(BranchPageBuilder& builder, Merged merged, uint32_t page_size, SplitArgs... split_args) {
  // The split form adds two children and the key between them, the other form one child and no
  // key. In both cases the caller goes on with the separator that follows the pair. The merged
  // pages are new, so their checksums are deferred.
  if (merged.should_split(page_size)) {
    auto split = std::move(merged).build_split(split_args...);
    if (!split) return std::unexpected(split.error());
    builder.push_child(split->left.number(), DEFERRED_CHECKSUM);
    builder.push_key_owned(std::move(split->separator));
    builder.push_child(split->right.number(), DEFERRED_CHECKSUM);
    return {};
  }
  auto built = std::move(merged).build();
  if (!built) return std::unexpected(built.error());
  builder.push_child(built->number(), DEFERRED_CHECKSUM);
  return {};
}

DeleteOutcome outcome_of(BranchRebuild rebuilt) {
  // Turns what the builder made of a branch into what the level above has to deal with: a
  // collapsed or underfull branch is merged there, while a balanced one needs at most a new
  // pointer.
  switch (rebuilt.kind) {
    case BranchRebuild::Kind::CollapsedBranch:
      return DeleteOutcome::collapsed_branch(rebuilt.page, rebuilt.checksum);
    case BranchRebuild::Kind::UnderfullBranch:
      return DeleteOutcome::underfull_branch(std::move(rebuilt.children), std::move(rebuilt.keys));
    case BranchRebuild::Kind::Balanced:
      break;
  }
  return DeleteOutcome::balanced(rebuilt.page);
}

// The sibling a child merges with: the one before it, the second for the first child.
uint32_t merge_partner(uint32_t child_index) { return child_index > 0 ? child_index - 1 : 1; }

}  // namespace

// ---- root step ----

Result<std::optional<AccessGuard>> BtreeMutator::remove_body(Bytes key) {
  if (!root_) return std::optional<AccessGuard>{};
  const BtreeHeader old = *root_;
  auto page = pages_.get_page(old.root, 0);
  if (!page) return std::unexpected(page.error());
  // The descent leaves `root_` as it was; the new root is installed further down, from the outcome
  // that comes back up.
  auto step = delete_helper(std::move(*page), old.checksum, key, 0);
  if (!step) {
    released_later_.clear();
    return std::unexpected(step.error());
  }
  // An absent key changes no page and queues nothing for release, so the root and the recorded
  // length stay as they are.
  if (!step->removed_value) return std::optional<AccessGuard>{};
  // Without this test the new length, `old.length - 1`, would wrap round to the largest 64-bit
  // number.
  if (old.length == 0) {
    released_later_.clear();
    return std::unexpected(corrupted(fmt::format(
        "Tree with root {} records no entries, but holds the removed one",
        page_number_text(old.root))));
  }
  auto installed = set_root_after_removal(std::move(step->outcome), old.length - 1);
  if (!installed) return std::unexpected(installed.error());
  return std::move(step->removed_value);
}

Result<std::vector<PageNumber>> BtreeMutator::take_released_later() {
  // Each page exactly once: a page named twice can only come from a damaged tree whose
  // pointers cross.
  std::vector<PageNumber> released = std::exchange(released_later_, {});
  // Sorting puts equal numbers side by side, so one pass over neighbours finds a repeat: 7, 3, 7
  // becomes 3, 7, 7 and is refused. The exchange above has already emptied the member, so even a
  // refused list does not carry over into a later removal.
  std::sort(released.begin(), released.end());
  if (std::adjacent_find(released.begin(), released.end()) != released.end()) {
    return std::unexpected(cycle_detected());
  }
  return released;
}

void BtreeMutator::release_all(const std::vector<PageNumber>& pages) {
  for (PageNumber page : pages) release(page);
}

Status BtreeMutator::set_root_after_removal(DeleteOutcome outcome, uint64_t new_length) {
  // Every page the descent stopped using is given back once the new root is in place.
  auto released = take_released_later();
  // The check for repeated pages comes before the root is replaced, so when it fails `root_` still
  // holds the old header.
  if (!released) return std::unexpected(released.error());
  auto installed = install_root(std::move(outcome), new_length);
  if (!installed) return installed;
  release_all(*released);
  return {};
}

Status BtreeMutator::install_root(DeleteOutcome outcome, uint64_t new_length) {
  using Kind = DeleteOutcome::Kind;
  // No parent is left to repair the outcome at this level, so each kind is turned into a root
  // directly.
  switch (outcome.kind) {
    case Kind::Balanced:
      root_ = BtreeHeader{outcome.page, DEFERRED_CHECKSUM, new_length};
      return {};
    case Kind::EmptiedLeaf:
      // The root itself was a leaf with a single entry. An emptied leaf further down is dropped by
      // `merge_branch`, which never passes that kind on.
      root_.reset();
      return {};
    case Kind::CollapsedBranch:
      // The remaining child keeps the checksum its parent recorded for it.
      root_ = BtreeHeader{outcome.page, outcome.checksum, new_length};
      return {};
    case Kind::UnderfullLeaf: {
      // A root leaf may be as small as it likes: the survivors become the new root leaf.
      auto view = leaf_view(outcome.leaf, format_.widths);
      if (!view) return std::unexpected(view.error());
      LeafPageBuilder builder(pages_, view->num_pairs(), format_.widths);
      auto pushed = builder.push_all_except(*view, outcome.removed, outcome.leaf.number());
      if (!pushed) return pushed;
      // The length recorded for the tree and the survivors of the leaf must agree: a tree of 5
      // entries arrives here with a new length of 4, and its root leaf of 5 pairs keeps 4 once the
      // removed one is skipped.
      if (builder.len() != new_length) {
        return std::unexpected(corrupted(fmt::format(
            "Tree records {} entries, but its root leaf {} keeps {}", new_length,
            page_number_text(outcome.leaf.number()), builder.len())));
      }
      if (builder.len() == 0) {
        root_.reset();
        return {};
      }
      auto built = std::move(builder).build();
      if (!built) return std::unexpected(built.error());
      root_ = BtreeHeader{built->number(), DEFERRED_CHECKSUM, new_length};
      return {};
    }
    case Kind::UnderfullBranch: {
      // A root branch may be underfull: it is written as it is.
      KELB_BTREE_CHECK(outcome.children.size() >= 2 &&
                           outcome.keys.size() + 1 == outcome.children.size(),
                       "underfull branch outcome without one key fewer than its children");
      BranchPageBuilder builder(pages_, outcome.children.size(), format_.widths.key);
      // The children and separators came up unwritten and in key order. Each child keeps the
      // checksum that came with it; only the new root page gets a deferred one.
      for (auto& [page, sum] : outcome.children) builder.push_child(page, sum);
      for (auto& key : outcome.keys) builder.push_key(key);
      auto built = std::move(builder).build();
      if (!built) return std::unexpected(built.error());
      root_ = BtreeHeader{built->number(), DEFERRED_CHECKSUM, new_length};
      return {};
    }
  }
  return {};
}

// ---- descent ----

Result<DeleteStep> BtreeMutator::delete_helper(ReadOnlyPage page, Checksum recorded, Bytes key, uint32_t depth) {
  // The key order is chosen once here, and the recursion in `delete_step` then runs down the whole
  // tree with the same comparator.
  return with_key_order(format_.order, [&](const auto& cmp) -> Result<DeleteStep> {
    return delete_step(std::move(page), recorded, key, depth, cmp);
  });
}

// Goes down to the leaf, then repairs the branches on the way back up: the outcome of each child
// is given to `merge_branch`, whose own outcome goes to the level above. The branch page stays
// referenced during the recursion because the repair reads it again.
template <class Cmp>
Result<DeleteStep> BtreeMutator::delete_step(ReadOnlyPage page, Checksum recorded, Bytes key, uint32_t depth,
                                             const Cmp& cmp) {
  Bytes bytes = page.bytes();
  if (bytes.empty()) return std::unexpected(unknown_page_type(page));
  if (bytes[0] == LEAF_PAGE) return delete_from_leaf(std::move(page), recorded, key, cmp);
  if (bytes[0] != BRANCH_PAGE) return std::unexpected(unknown_page_type(page));

  const PageNumber number = page.number();
  auto view = branch_view(page, format_.widths.key);
  if (!view) return std::unexpected(view.error());
  auto child = child_for_key(*view, key, cmp, number);
  if (!child) return std::unexpected(child.error());
  // This test stands before the child is fetched, so a damaged tree whose pointers form a loop
  // ends in an error after at most MAX_TREE_DEPTH levels instead of recursing without end.
  if (depth + 1 >= MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
  // The checksum a page is held to is stored in its parent, so it is read here and handed down
  // together with the child.
  auto child_sum = view->child_checksum(child->index);
  if (!child_sum) return std::unexpected(branch_child_missing(number, child->index));
  auto child_page = pages_.get_page(child->page, 0);
  if (!child_page) return std::unexpected(child_page.error());
  auto sub = delete_step(std::move(*child_page), *child_sum, key, depth + 1, cmp);
  if (!sub) return sub;
  // Nothing was removed below, so the branch is reported as it stands and no ancestor is changed
  // either.
  if (!sub->removed_value) return DeleteStep{DeleteOutcome::balanced(number), std::nullopt};
  auto merged = merge_branch(std::move(page), recorded, child->index, std::move(sub->outcome));
  if (!merged) return std::unexpected(merged.error());
  return DeleteStep{std::move(*merged), std::move(sub->removed_value)};
}

// Finds the entry, decides what shape the leaf has without it, and returns the outcome together
// with a guard over the removed value. Only a leaf that stays balanced is edited or rewritten
// here; the other two shapes are left to the caller.
template <class Cmp>
Result<DeleteStep> BtreeMutator::delete_from_leaf(ReadOnlyPage page, Checksum recorded, Bytes key,
                                                  const Cmp& cmp) {
  const PageNumber number = page.number();
  const TreeWidths widths = format_.widths;
  auto view = leaf_view(page, widths);
  if (!view) return std::unexpected(view.error());
  const uint32_t n = view->num_pairs();
  auto search = leaf_search(*view, key, cmp, number);
  if (!search) return std::unexpected(search.error());
  if (!search->found) return DeleteStep{DeleteOutcome::balanced(number), std::nullopt};
  const uint32_t p = search->index;

  // These are offsets into the page, taken before anything changes. They still fit when the leaf
  // turns out to be shared further down, since its bytes are then left alone.
  auto ranges = view->entry_ranges(p);
  if (!ranges) return std::unexpected(leaf_pair_missing(number, p));
  auto all_bytes = view->pairs_length(0, n);
  const uint64_t removed_bytes =
      (ranges->key_end - ranges->key_start) + (ranges->value_end - ranges->value_start);
  // Keeps the subtraction below from wrapping when a damaged leaf gives a total smaller than one
  // of its own entries.
  if (!all_bytes || *all_bytes < removed_bytes) return std::unexpected(leaf_pair_missing(number, n - 1));

  enum class Shape { Emptied, Underfull, Balanced } shape = Shape::Balanced;
  // The size is judged as if the entry were already gone. With a page size of 4096 the threshold
  // is 4096 / 3 = 1365 in integer division: 1364 bytes make the leaf underfull, 1365 leave it
  // balanced. A leaf with one pair counts as emptied whatever its size.
  if (n == 1) {
    shape = Shape::Emptied;
  } else if (leaf_content_size(widths, n - 1, *all_bytes - removed_bytes) <
             pages_.page_size() / 3) {
    shape = Shape::Underfull;
  }
  const bool uncommitted = pages_.uncommitted(number);
  // The survivors of a leaf of an earlier commit go into a new page (a rebuild, a merge or the
  // new root leaf); only an emptied leaf is dropped whole.
  if (shape != Shape::Emptied) KELB_TRY_VOID(check_page_before_copy(pages_, page, recorded, widths));

  if (shape == Shape::Balanced && uncommitted) {
    // A leaf of this transaction that stays at least a third full loses the entry in place. The
    // value is copied first: the bytes it occupied are overwritten by the removal.
    Bytes value = page.bytes().subspan(ranges->value_start, ranges->value_end - ranges->value_start);
    AccessGuard copy = AccessGuard::owned(std::vector<uint8_t>(value.begin(), value.end()));
    // This function's own reference is given up first, so that it does not count among the readers
    // that prevent exclusive access. From here `view` must not be used until it has been built
    // again over the shared page.
    page = ReadOnlyPage();
    auto writable = pages_.get_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    if (writable->exclusive()) {
      // The page was fetched anew for writing, so its size and type are tested again before the
      // editor touches the bytes.
      if (writable->size() < 4 || writable->bytes()[0] != LEAF_PAGE) {
        return std::unexpected(corrupted(fmt::format(
            "Leaf page {} changed its type while being written", page_number_text(number))));
      }
      LeafPageEditor(writable->bytes(), widths).remove(p);
      // The leaf keeps its page number, so nothing is queued for release, and the parent has
      // nothing to change if it already records this page with a deferred checksum.
      return DeleteStep{DeleteOutcome::balanced(number), std::move(copy)};
    }
    // A guard or view still reads this leaf: leave its bytes alone and write a new page.
    page = writable->share();
    writable->release();
    view = leaf_view(page, widths);
    if (!view) return std::unexpected(view.error());
  }

  DeleteOutcome outcome;
  switch (shape) {
    case Shape::Emptied:
      outcome = DeleteOutcome::emptied_leaf();
      break;
    case Shape::Underfull:
      // The survivors are not written yet. The parent gets the old leaf and the position to skip,
      // and copies them once, straight into the page where they end up.
      outcome = DeleteOutcome::underfull_leaf(page, {p});
      break;
    case Shape::Balanced: {
      LeafPageBuilder builder(pages_, n - 1, widths);
      const uint32_t skip[] = {p};
      auto pushed = builder.push_all_except(*view, skip, number);
      if (!pushed) return std::unexpected(pushed.error());
      auto built = std::move(builder).build();
      if (!built) return std::unexpected(built.error());
      outcome = DeleteOutcome::balanced(built->number());
      break;
    }
  }
  const uint64_t length = ranges->value_end - ranges->value_start;
  AccessGuard removed = uncommitted ? AccessGuard::over_memory(page, ranges->value_start, length)
                                    : AccessGuard::over_page(page, ranges->value_start, length);
  // The old leaf is only queued, because the tree still names it until the new root is in place.
  // This covers all three shapes, so the merge code must not queue the leaf a second time.
  release_later(number);
  return DeleteStep{std::move(outcome), std::move(removed)};
}

// ---- branch repair ----

Result<DeleteOutcome> BtreeMutator::merge_branch(ReadOnlyPage branch, Checksum recorded, uint32_t i,
                                                 DeleteOutcome child) {
  using Kind = DeleteOutcome::Kind;
  // Repairs the branch after a removal below child `i`. Underfull and collapsed children need a
  // sibling and go to the two functions below; a replaced or emptied child is settled here.
  if (child.kind == Kind::UnderfullLeaf) {
    return merge_underfull_leaf(std::move(branch), recorded, i, std::move(child));
  }
  if (child.kind == Kind::UnderfullBranch || child.kind == Kind::CollapsedBranch) {
    return merge_underfull_branch(std::move(branch), recorded, i, std::move(child));
  }

  const PageNumber number = branch.number();
  const auto key_width = format_.widths.key;
  auto view = branch_view(branch, key_width);
  if (!view) return std::unexpected(view.error());
  const uint32_t n = view->num_keys();
  // A branch with `n` keys has children 0 to `n`, so `i == n` names the last child and is still
  // valid.
  if (i > n) return std::unexpected(branch_child_missing(number, i));

  if (child.kind == Kind::Balanced) {
    auto child_page = view->child_page(i);
    auto child_sum = view->child_checksum(i);
    if (!child_page || !child_sum) return std::unexpected(branch_child_missing(number, i));
    // A page written earlier in this transaction and already recorded as such: nothing to do.
    if (*child_page == child.page && *child_sum == DEFERRED_CHECKSUM) {
      return DeleteOutcome::balanced(number);
    }
    KELB_TRY_VOID(check_page_before_copy(pages_, branch, recorded, format_.widths));
    if (pages_.uncommitted(number)) {
      // Given up for the same reason as in `delete_from_leaf`; `view` is stale until it is rebuilt
      // below.
      branch = ReadOnlyPage();
      auto writable = pages_.get_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      if (writable->exclusive()) {
        if (writable->size() < 4 || writable->bytes()[0] != BRANCH_PAGE) {
          return std::unexpected(corrupted(fmt::format(
              "Branch page {} changed its type while being written", page_number_text(number))));
        }
        // Only the pointer changes. The separators stay valid, since taking a key out of a child
        // cannot carry its remaining keys across them.
        BranchPageEditor(writable->bytes()).set_child(i, child.page, DEFERRED_CHECKSUM);
        return DeleteOutcome::balanced(number);
      }
      // Someone still reads this branch: write the change into a new page instead.
      branch = writable->share();
      writable->release();
      view = branch_view(branch, key_width);
      if (!view) return std::unexpected(view.error());
    }
    BranchPageBuilder builder(pages_, size_t(n) + 1, key_width);
    for (uint32_t j = 0; j <= n; ++j) {
      if (j == i) {
        builder.push_child(child.page, DEFERRED_CHECKSUM);
        continue;
      }
      if (auto s = push_child(builder, *view, number, j); !s) return std::unexpected(s.error());
    }
    for (uint32_t j = 0; j < n; ++j) {
      if (auto s = push_key(builder, *view, number, j); !s) return std::unexpected(s.error());
    }
    auto built = std::move(builder).build();
    if (!built) return std::unexpected(built.error());
    // The replacement has a new page number, so the level above sees a different page for this
    // child and updates its own pointer in turn.
    release_later(number);
    return DeleteOutcome::balanced(built->number());
  }

  // The child emptied: drop it and one separator (the last one when the last child emptied).
  KELB_TRY_VOID(check_page_before_copy(pages_, branch, recorded, format_.widths));
  BranchPageBuilder builder(pages_, size_t(n) + 1, key_width);
  for (uint32_t j = 0; j <= n; ++j) {
    if (j == i) continue;
    if (auto s = push_child(builder, *view, number, j); !s) return std::unexpected(s.error());
  }
  // Take keys k0 k1 k2 over children c0 to c3. If c1 emptied, k1 goes too, leaving c0 k0 c2 k2 c3:
  // everything in c2 lies above k1 and therefore above k0. If c3 emptied, `i == n` has no key
  // after it, so k2 goes instead and c0 k0 c1 k1 c2 remains.
  const uint32_t dropped = i == n ? n - 1 : i;
  for (uint32_t j = 0; j < n; ++j) {
    if (j == dropped) continue;
    if (auto s = push_key(builder, *view, number, j); !s) return std::unexpected(s.error());
  }
  // When the branch had one key and two children, a single child without a key is left here, which
  // is the case that collapses.
  auto rebuilt = std::move(builder).rebuild(pages_.page_size());
  if (!rebuilt) return std::unexpected(rebuilt.error());
  release_later(number);
  return outcome_of(std::move(*rebuilt));
}

Result<DeleteOutcome> BtreeMutator::merge_underfull_leaf(ReadOnlyPage branch, Checksum recorded, uint32_t i,
                                                         DeleteOutcome child) {
  const PageNumber number = branch.number();
  const TreeWidths widths = format_.widths;
  const uint32_t page_size = pages_.page_size();
  auto view = branch_view(branch, widths.key);
  if (!view) return std::unexpected(view.error());
  const uint32_t n = view->num_keys();
  if (i > n) return std::unexpected(branch_child_missing(number, i));

  // `child` is a parameter held by value, so this reference and the view over the leaf stay valid
  // until the function returns.
  const ReadOnlyPage& old_leaf = child.leaf;
  auto leaf = leaf_view(old_leaf, widths);
  if (!leaf) return std::unexpected(leaf.error());
  // The leaf still contains the entry being removed, so it must have at least two pairs; with one
  // it would have been reported as emptied.
  if (leaf->num_pairs() <= 1) {
    return std::unexpected(corrupted("assertion failed: partial_child_accessor.num_pairs() > 1"));
  }
  const uint32_t m = merge_partner(i);
  if (m > n) {
    return std::unexpected(corrupted("assertion failed: merge_with < accessor.count_children()"));
  }
  auto sibling_number = view->child_page(m);
  if (!sibling_number) return std::unexpected(branch_child_missing(number, m));
  // A sibling that is the branch itself or the shrinking leaf means that pointers cross. Merging
  // the leaf with itself would write its survivors twice.
  if (*sibling_number == number || *sibling_number == old_leaf.number()) {
    return std::unexpected(cycle_detected());
  }
  auto sibling_page = pages_.get_page(*sibling_number, 0);
  if (!sibling_page) return std::unexpected(sibling_page.error());
  const ReadOnlyPage sibling = std::move(*sibling_page);
  // A branch next to a leaf means that the subtrees differ in depth. It is tested before
  // `leaf_view`, which would only report an unknown page type.
  if (sibling.size() > 0 && sibling.bytes()[0] == BRANCH_PAGE) {
    return std::unexpected(uneven_siblings(number, m));
  }
  auto sib = leaf_view(sibling, widths);
  if (!sib) return std::unexpected(sib.error());
  const size_t survivors = leaf->num_pairs() - child.removed.size();
  KELB_TRY_VOID(check_page_before_copy(pages_, branch, recorded, widths));
  // The two children are neighbours and `hi` is the right one. Separator `hi` therefore follows
  // the pair, while the one between them disappears.
  const uint32_t hi = std::max(i, m);

  BranchPageBuilder builder(pages_, size_t(n) + 1, widths.key);
  auto sibling_total = sib->total_length();
  if (!sibling_total) return std::unexpected(leaf_pair_missing(sibling.number(), sib->num_pairs() - 1));
  // With a page size of 4096, a sibling whose single entry takes 5000 bytes goes this way. The
  // same condition is tested again at the end, where it decides whether the sibling is released.
  if (sib->num_pairs() == 1 && *sibling_total >= page_size) {
    // A sibling holding one entry of a page or more is never merged with: the survivors get a
    // leaf of their own and the sibling stays.
    LeafPageBuilder alone(pages_, survivors, widths);
    auto pushed = alone.push_all_except(*leaf, child.removed, old_leaf.number());
    if (!pushed) return std::unexpected(pushed.error());
    auto built = std::move(alone).build();
    if (!built) return std::unexpected(built.error());
    for (uint32_t j = 0; j <= n; ++j) {
      if (j == i) {
        builder.push_child(built->number(), DEFERRED_CHECKSUM);
        continue;
      }
      if (auto s = push_child(builder, *view, number, j); !s) return std::unexpected(s.error());
    }
    // The survivors take the old leaf's place and lie within its key bounds, so all separators are
    // carried over.
    for (uint32_t j = 0; j < n; ++j) {
      if (auto s = push_key(builder, *view, number, j); !s) return std::unexpected(s.error());
    }
  } else {
    // The sibling is checked only on this path, because only here are its entries copied.
    auto sibling_sum = view->child_checksum(m);
    if (!sibling_sum) return std::unexpected(branch_child_missing(number, m));
    KELB_TRY_VOID(check_page_before_copy(pages_, sibling, *sibling_sum, widths));
    // Children and separators are pushed in turn, and the pair is written when `j` reaches the
    // sibling. With n = 3, i = 2 and m = 1 this gives c0 k0, then the merged c1 and c2 followed by
    // k2, then c3; k1 is dropped, or replaced by a new separator if the merge splits. With i = 0
    // and m = 1 the first round is skipped and the merged page is followed by k1.
    for (uint32_t j = 0; j <= n; ++j) {
      if (j == i) continue;
      if (j != m) {
        if (auto s = push_child(builder, *view, number, j); !s) return std::unexpected(s.error());
        if (j < n) {
          if (auto s = push_key(builder, *view, number, j); !s) return std::unexpected(s.error());
        }
        continue;
      }
      LeafPageBuilder merged(pages_, survivors + sib->num_pairs(), widths);
      const std::vector<uint32_t> none;
      // Entries must go in by ascending key, so the child with the lower index is pushed first.
      Status first = i < m ? merged.push_all_except(*leaf, child.removed, old_leaf.number())
                           : merged.push_all_except(*sib, none, sibling.number());
      if (!first) return std::unexpected(first.error());
      Status second = i < m ? merged.push_all_except(*sib, none, sibling.number())
                            : merged.push_all_except(*leaf, child.removed, old_leaf.number());
      if (!second) return std::unexpected(second.error());
      // The two leaves together may need more than a page: then they are split again, which
      // moves entries between the siblings and gives a new separator.
      if (auto s = push_merged(builder, std::move(merged), page_size, format_.text_keys()); !s)
        return std::unexpected(s.error());
      // When the pair includes the last child, no separator follows it.
      if (hi < n) {
        if (auto s = push_key(builder, *view, number, hi); !s) return std::unexpected(s.error());
      }
    }
  }
  auto rebuilt = std::move(builder).rebuild(page_size);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (!(sib->num_pairs() == 1 && *sibling_total >= page_size)) release_later(sibling.number());
  // The shrinking leaf is not queued here because `delete_from_leaf` has already done so; naming
  // it twice would make `take_released_later` report a cycle.
  release_later(number);
  return outcome_of(std::move(*rebuilt));
}

Result<DeleteOutcome> BtreeMutator::merge_underfull_branch(ReadOnlyPage branch, Checksum recorded, uint32_t i,
                                                           DeleteOutcome child) {
  using Kind = DeleteOutcome::Kind;
  // Joins what is left of child `i` with a sibling branch. An underfull child arrives as loose
  // children and keys, a collapsed one as a single page, and both are written into the merged
  // branch together with the sibling's contents.
  const PageNumber number = branch.number();
  const auto key_width = format_.widths.key;
  const uint32_t page_size = pages_.page_size();
  auto view = branch_view(branch, key_width);
  if (!view) return std::unexpected(view.error());
  const uint32_t n = view->num_keys();
  if (i > n) return std::unexpected(branch_child_missing(number, i));
  const uint32_t m = merge_partner(i);
  if (m > n) {
    return std::unexpected(corrupted("assertion failed: merge_with < accessor.count_children()"));
  }
  auto sibling_number = view->child_page(m);
  if (!sibling_number) return std::unexpected(branch_child_missing(number, m));
  if (*sibling_number == number) return std::unexpected(cycle_detected());
  // The loose children are about to be placed under the merged branch. One that names the sibling
  // or this branch would bring a page back into the tree that is released at the end.
  for (auto& [page, sum] : child.children) {
    if (page == *sibling_number || page == number) return std::unexpected(cycle_detected());
  }
  if (child.kind == Kind::CollapsedBranch &&
      (child.page == *sibling_number || child.page == number)) {
    return std::unexpected(cycle_detected());
  }
  auto sibling_page = pages_.get_page(*sibling_number, 0);
  if (!sibling_page) return std::unexpected(sibling_page.error());
  const ReadOnlyPage sibling = std::move(*sibling_page);
  if (sibling.size() > 0 && sibling.bytes()[0] == LEAF_PAGE) {
    return std::unexpected(uneven_siblings(number, m));
  }
  auto sib = branch_view(sibling, key_width);
  if (!sib) return std::unexpected(sib.error());
  auto sibling_sum = view->child_checksum(m);
  if (!sibling_sum) return std::unexpected(branch_child_missing(number, m));
  KELB_TRY_VOID(check_page_before_copy(pages_, branch, recorded, format_.widths));
  KELB_TRY_VOID(check_page_before_copy(pages_, sibling, *sibling_sum, format_.widths));
  const uint32_t lo = std::min(i, m), hi = std::max(i, m);
  // Since the two are neighbours, the key between them has the index of the left one: i = 0 and m
  // = 1 use key 0, i = 3 and m = 2 use key 2.
  auto separator = view->key(lo);
  if (!separator) return std::unexpected(key_damaged(number, lo));

  BranchPageBuilder builder(pages_, size_t(n) + 1, key_width);
  // Same walk as for leaves: the pair is written when `j` reaches the sibling, and the round for
  // `i` is skipped.
  for (uint32_t j = 0; j <= n; ++j) {
    if (j == i) continue;
    if (j != m) {
      if (auto s = push_child(builder, *view, number, j); !s) return std::unexpected(s.error());
      if (j < n) {
        if (auto s = push_key(builder, *view, number, j); !s) return std::unexpected(s.error());
      }
      continue;
    }
    // The separator between the two moves down into the merged branch.
    const size_t capacity = child.kind == Kind::UnderfullBranch
                                ? child.children.size() + sib->count_children() + 1
                                : size_t(sib->count_children()) + 2;
    BranchPageBuilder merged(pages_, capacity, key_width);
    auto push_moved = [&] {
      if (child.kind == Kind::UnderfullBranch) {
        for (auto& [page, sum] : child.children) merged.push_child(page, sum);
        for (auto& key : child.keys) merged.push_key(key);
      } else {
        // A collapsed child brings one page and no key, and the separator makes up for that:
        // joined with a sibling of 3 children and 2 keys it gives 4 children and 3 keys. The page
        // was not rewritten, so its own checksum goes with it.
        merged.push_child(child.page, child.checksum);
      }
    };
    // The left part goes in first, then the separator, then the right part, which keeps children
    // and keys in ascending order.
    if (i < m) {
      push_moved();
      merged.push_key(*separator);
      if (auto s = merged.push_all(*sib, sibling.number()); !s) return std::unexpected(s.error());
    } else {
      if (auto s = merged.push_all(*sib, sibling.number()); !s) return std::unexpected(s.error());
      merged.push_key(*separator);
      push_moved();
    }
    // If the merged branch needs more than a page it is split again, and the new separator takes
    // the place of the one that moved down.
    if (auto s = push_merged(builder, std::move(merged), page_size); !s) return std::unexpected(s.error());
    if (hi < n) {
      if (auto s = push_key(builder, *view, number, hi); !s) return std::unexpected(s.error());
    }
  }
  auto rebuilt = std::move(builder).rebuild(page_size);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  // The child's old page is missing from these two calls on purpose: the rebuild that produced its
  // loose parts has already queued it.
  release_later(sibling.number());
  release_later(number);
  return outcome_of(std::move(*rebuilt));
}

// ---- MutableBtree::remove ----

Result<std::optional<AccessGuard>> MutableBtree::remove(Bytes key) {
  // Once a removal has failed, the transaction is poisoned and later removals are refused before
  // they read or change a page.
  if (transaction_->poisoned()) return std::unexpected(StorageError::previous_io());
  // The mutator works on this local copy, so the tree's own header changes only at the end, after
  // success.
  std::optional<BtreeHeader> root = root_;
  BtreeMutator mutator(root, *pages_, local_freed_, format_);
  auto out = mutator.remove_body(key);
  // Runs before the result is looked at, so it happens after a failed removal as well as after a
  // successful one.
  flush_freed_pages();
  if (!out) {
    // Lower levels may already have released pages the old root still names.
    transaction_->poison();
    return std::unexpected(out.error());
  }
  // For an absent key the copy is unchanged, so this assignment has no effect then; after the last
  // entry was removed it stores an empty root.
  root_ = root;
  return out;
}

}  // namespace kelb
