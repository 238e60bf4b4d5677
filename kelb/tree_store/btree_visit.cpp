/*
 * Walks a tree's pages from its root to visit them, list their numbers, add up statistics or move
 * them to other pages, and turns damage into an error that ends the walk. The recursive walks keep
 * the path down to the current page and the set of pages already entered, and check both before
 * going deeper. Visitors are callbacks given that path, and they run before the page itself is
 * read. Relocation works top-down on copies: a page is copied, its children are moved, the copy's
 * child slots are patched, and the root record is replaced last.
 */
#include "kelb/tree_store/btree_visit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/page_damage.hpp"

namespace kelb {

namespace {

StorageError cycle_detected() { return corrupted("Cycle detected in Btree pages"); }

StorageError short_page(PageNumber number) {
  return corrupted(fmt::format("Page {} is shorter than its header", page_number_text(number)));
}

StorageError missing_child(PageNumber number, uint32_t i) {
  return corrupted(fmt::format("Branch page {} corrupted. Can't find child {}",
                               page_number_text(number), i));
}

StorageError reached_twice(PageNumber page) {
  return corrupted(fmt::format("Page {} is reachable from two places in one tree",
                               page_number_text(page)));
}

StorageError leaf_damaged(PageNumber number, uint64_t pair) {
  return corrupted(fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}",
                               page_number_text(number), pair));
}

// Pre-order recursive walk. `path_` holds the caller's prefix followed by this tree's own path, so
// visitors see the whole path while the depth and cycle checks look only at the part after the
// prefix.
class PageVisit {
 public:
  PageVisit(PageSource& pages, uint8_t hint, TreeWidths widths, std::span<const PageNumber> prefix,
            PageNumber root, const PageVisitor& visitor, const VisitedLeafHook* on_leaf,
            VisitedPages& visited)
      : pages_(pages), hint_(hint), widths_(widths), prefix_(prefix.size()), visitor_(visitor),
        on_leaf_(on_leaf), visited_(visited) {
    path_.reserve(prefix.size() + 8);
    path_.assign(prefix.begin(), prefix.end());
    path_.push_back(root);
  }

  // `path_` ends with the page to visit.
  Status visit() {
    // With a prefix of 2 pages, `path_` has 3 entries at the root and `own` has 1. A path of
    // exactly MAX_TREE_DEPTH pages still passes.
    std::span<const PageNumber> own(path_.begin() + ptrdiff_t(prefix_), path_.end());
    if (own.size() > MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
    if (auto r = visitor_(path_); !r) return r;
    const PageNumber number = path_.back();
    // A valid tree reaches each page once. Entering a page again would walk its subtree once
    // per path, which on a damaged tree whose branches name the same subtrees grows
    // exponentially with the depth. The visitor has seen the page first, so marking reports
    // its own overlap for it.
    if (!visited_.insert(number).second) return std::unexpected(reached_twice(number));
    // The handle stays in scope through the recursion below because `bytes` and `view` point into
    // the page, so one page is held for each level of the path.
    auto page = pages_.get_page(number, hint_);
    if (!page) return std::unexpected(page.error());
    Bytes bytes = page->bytes();
    if (bytes.empty()) return std::unexpected(unknown_page_type(*page));
    if (bytes[0] == LEAF_PAGE) {
      if (on_leaf_ != nullptr) return (*on_leaf_)(*page, path_);
      return {};
    }
    if (bytes[0] != BRANCH_PAGE) return std::unexpected(unknown_page_type(*page));
    auto view = BranchPageView::make(bytes, widths_.key);
    if (!view) return std::unexpected(short_page(number));
    // A branch with n keys has n + 1 children, hence `<=`: 2 keys give children 0, 1 and 2.
    for (uint32_t i = 0; i <= view->num_keys(); ++i) {
      auto child = view->child_page(i);
      if (!child) return std::unexpected(missing_child(number, i));
      // Taken anew for each child, since the pushes of the previous round may have moved the
      // storage of `path_`. The check includes this page itself and comes before the recursion, so
      // a cycle is reported as such and the visitor does not see the repeated page.
      std::span<const PageNumber> ancestors(path_.begin() + ptrdiff_t(prefix_), path_.end());
      if (std::find(ancestors.begin(), ancestors.end(), *child) != ancestors.end()) {
        return std::unexpected(cycle_detected());
      }
      path_.push_back(*child);
      auto r = visit();
      // Popped before the result is looked at, so `path_` ends with this page again on failure
      // too.
      path_.pop_back();
      if (!r) return r;
    }
    return {};
  }

 private:
  PageSource& pages_;
  uint8_t hint_;
  TreeWidths widths_;
  // Number of leading entries of `path_` that came from the caller.
  size_t prefix_;
  const PageVisitor& visitor_;
  const VisitedLeafHook* on_leaf_;
  // May belong to the caller and already hold pages from earlier walks, in which case meeting one
  // of those again is an error here.
  VisitedPages& visited_;
  PagePath path_;
};

}  // namespace

// Must succeed before the matching leave(): a refused page is not put on `path_`. The limit equals
// the one in PageVisit, though it reads `>=`, because the page is not on the path yet. The path is
// searched before `seen_` because a page on the path is in both, and it should be reported as a
// cycle.
Status WalkedPages::enter(PageNumber page) {
  if (path_.size() >= MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
  if (std::find(path_.begin(), path_.end(), page) != path_.end()) return std::unexpected(cycle_detected());
  if (!seen_.insert(page).second) return std::unexpected(reached_twice(page));
  path_.push_back(page);
  return {};
}

// Without `visited`, repeats are detected within this call only. Passing one set to several calls
// extends the check across their trees.
Status visit_tree_pages(PageSource& pages, uint8_t hint, TreeWidths widths, PageNumber root,
                        std::span<const PageNumber> prefix, const PageVisitor& visitor,
                        const VisitedLeafHook* on_leaf, VisitedPages* visited) {
  VisitedPages own;
  PageVisit visit(pages, hint, widths, prefix, root, visitor, on_leaf,
                  visited != nullptr ? *visited : own);
  return visit.visit();
}

// ---- visitors ----

PageVisitor mark_allocated_visitor(std::function<Status(PageNumber)> mark_page_allocated) {
  return [mark = std::move(mark_page_allocated)](std::span<const PageNumber> path) {
    return mark(path.back());
  };
}

// The visitor keeps a reference, so `pages` must outlive it. Parents are listed before their
// children, and a walk that fails leaves the numbers gathered so far.
PageVisitor list_pages_visitor(std::vector<PageNumber>& pages) {
  return [&pages](std::span<const PageNumber> path) -> Status {
    pages.push_back(path.back());
    return {};
  };
}

PageVisitor keep_highest_pages_visitor(HighestPages& highest, size_t limit) {
  return [&highest, limit](std::span<const PageNumber> path) -> Status {
    // The path is copied because the span points into the walk's own path, which keeps changing.
    // The new entry goes in before trimming, so it may itself be the one erased: with a limit of
    // 2, a third page pushes out whichever of the three is first in map order.
    highest.insert_or_assign(path.back(), PagePath(path.begin(), path.end()));
    while (highest.size() > limit) highest.erase(highest.begin());
    return {};
  };
}

// An empty tree succeeds without calling the visitor.
Status RawBtree::visit_all_pages(const PageVisitor& visitor) const {
  if (!root_) return {};
  return visit_tree_pages(*pages_, hint_, widths_, root_->root, {}, visitor);
}

Status mark_pages_allocated(const Btree& table_tree,
                            const std::function<Status(PageNumber)>& mark_page_allocated) {
  // Default widths are enough, since this walk takes only child numbers from branches and reads no
  // pairs from leaves.
  RawBtree raw(table_tree.root(), TreeWidths{}, table_tree.page_source(), table_tree.hint());
  return raw.visit_all_pages(mark_allocated_visitor(mark_page_allocated));
}

// Entries already in `highest` compete with this tree's pages for the `limit` places, so several
// trees can be collected into one map.
Status collect_pages(const MutableBtree& table_tree, HighestPages& highest, size_t limit) {
  auto view = table_tree.view();
  if (!view) return std::unexpected(view.error());
  RawBtree raw(view->root(), TreeWidths{}, view->page_source(), view->hint());
  return raw.visit_all_pages(keep_highest_pages_visitor(highest, limit));
}

// ---- page-number walk ----

Result<std::optional<PageNumber>> PageNumberWalk::next() {
  // An explicit stack replaces recursion: each call pops one page, pushes its children and answers
  // its number. None means the walk is done.
  if (stack_.empty()) return std::optional<PageNumber>{};
  const PageNumber number = stack_.back();
  // The number leaves the stack before its page is read, so a call after a failure goes on with
  // the next pending page.
  stack_.pop_back();
  auto page = pages_->get_page(number, hint_);
  if (!page) return std::unexpected(page.error());
  Bytes bytes = page->bytes();
  if (bytes.empty()) return std::unexpected(unknown_page_type(*page));
  if (bytes[0] == BRANCH_PAGE) {
    // Separators are not read here, so the key width does not matter for the child slots.
    auto view = BranchPageView::make(bytes, std::nullopt);
    if (!view) return std::unexpected(short_page(number));
    const size_t depth = stack_.size();
    // Children are pushed last to first so that the leftmost is popped next: with 2 keys the
    // pushes are 2, 1, 0. Testing before decrementing lets the unsigned index reach 0 without
    // wrapping.
    for (uint32_t i = view->num_keys() + 1; i-- > 0;) {
      auto child = view->child_page(i);
      if (!child) {
        // Takes back the children already pushed, so a damaged branch contributes none of its
        // subtrees to later calls.
        stack_.resize(depth);
        return std::unexpected(missing_child(number, i));
      }
      stack_.push_back(*child);
    }
  } else if (bytes[0] != LEAF_PAGE) {
    return std::unexpected(unknown_page_type(*page));
  }
  return std::optional<PageNumber>(number);
}

// ---- statistics ----

namespace {

// Declared ahead because the two functions call each other: this one guards entry to a page,
// page_stats counts it and comes back here for its children.
Result<BtreeStats> tree_stats(PageSource& pages, uint8_t hint, TreeWidths widths, PageNumber number,
                              WalkedPages& walked);

Result<BtreeStats> page_stats(PageSource& pages, uint8_t hint, TreeWidths widths, PageNumber number,
                              WalkedPages& walked) {
  auto page = pages.get_page(number, hint);
  if (!page) return std::unexpected(page.error());
  Bytes bytes = page->bytes();
  if (bytes.empty()) return std::unexpected(unknown_page_type(*page));
  const uint64_t length = bytes.size();
  BtreeStats out;
  if (bytes[0] == LEAF_PAGE) {
    auto view = LeafPageView::make(bytes, widths);
    if (!view) return std::unexpected(short_page(number));
    const uint32_t n = view->num_pairs();
    // Refused before anything is computed, which also keeps `n - 1` below from wrapping.
    if (n == 0) {
      return std::unexpected(corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero",
                                                   page_number_text(number))));
    }
    // A leaf's bytes are split three ways. With a page of 4096 bytes, 1000 in use and 900 of them
    // pairs, stored is 900, metadata 100 and fragmented 3096. Pairs longer than the used part are
    // refused because the unsigned difference would wrap.
    auto stored = view->pairs_length(0, n);
    auto used = view->total_length();
    if (!stored || !used || *stored > *used) return std::unexpected(leaf_damaged(number, n - 1));
    out.depth = 1;
    out.leaf_pages = 1;
    out.stored_bytes = *stored;
    out.metadata_bytes = *used - *stored;
    out.fragmented_bytes = length - *used;
    return out;
  }
  if (bytes[0] != BRANCH_PAGE) return std::unexpected(unknown_page_type(*page));
  auto view = BranchPageView::make(bytes, widths.key);
  if (!view) return std::unexpected(short_page(number));
  auto used = view->total_length();
  if (!used) {
    // Widened to signed first, so a branch without keys is reported with key -1 rather than a huge
    // number.
    return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Can't find offset for key {}",
                                                 page_number_text(number),
                                                 int64_t(view->num_keys()) - 1)));
  }
  out.branch_pages = 1;
  // All used bytes of a branch, separators included, count as metadata; only leaves add stored
  // bytes.
  out.metadata_bytes = *used;
  out.fragmented_bytes = length - *used;
  uint32_t deepest = 0;
  for (uint32_t i = 0; i <= view->num_keys(); ++i) {
    auto child = view->child_page(i);
    if (!child) return std::unexpected(missing_child(number, i));
    auto sub = tree_stats(pages, hint, widths, *child, walked);
    if (!sub) return sub;
    out.add_counts(*sub);
    deepest = std::max(deepest, sub->depth);
  }
  // A leaf has depth 1, so a branch whose children have depths 1 and 2 gets 3.
  out.depth = 1 + deepest;
  return out;
}

Result<BtreeStats> tree_stats(PageSource& pages, uint8_t hint, TreeWidths widths, PageNumber number,
                              WalkedPages& walked) {
  if (auto r = walked.enter(number); !r) return std::unexpected(r.error());
  auto out = page_stats(pages, hint, widths, number, walked);
  // Runs whether or not the count succeeded, to match the enter above.
  walked.leave();
  return out;
}

}  // namespace

Result<BtreeStats> RawBtree::stats(PageNumber page) const {
  WalkedPages walked;
  return tree_stats(*pages_, hint_, widths_, page, walked);
}

// ---- relocation ----

namespace {

Result<std::optional<MovedPage>> relocate_page(PageSource& pages, TreeWidths widths, PageNumber number,
                                               Checksum recorded, const RelocationMap& map,
                                               WriteTransactionState& transaction, WalkedPages& walked);

// Copies the page to `destination`, moves its children and answers what the parent has to record.
// The caller has already entered `number` in `walked`.
Result<std::optional<MovedPage>> move_page(PageSource& pages, TreeWidths widths, PageNumber number,
                                           Checksum recorded, PageNumber destination, const RelocationMap& map,
                                           WriteTransactionState& transaction, WalkedPages& walked) {
  auto old_page = pages.get_page(number, 0);
  if (!old_page) return std::unexpected(old_page.error());
  // Comes before the destination is touched, so that damaged contents are not carried into a new
  // page.
  KELB_TRY_VOID(check_page_before_copy(pages, *old_page, recorded, widths));
  KELB_BTREE_CHECK(pages.uncommitted(destination), "relocation target was not allocated by this transaction");
  auto fresh = pages.get_page_mut(destination);
  if (!fresh) return std::unexpected(fresh.error());
  // The copy below takes the old page's full length, so both pages must have the same size.
  KELB_BTREE_CHECK(fresh->size() == old_page->size(),
                   "relocation target differs in length from the page it replaces");
  KELB_BTREE_CHECK(fresh->exclusive(), "relocation target is shared");
  Bytes bytes = old_page->bytes();
  std::memcpy(fresh->bytes().data(), bytes.data(), bytes.size());
  if (bytes.empty()) return std::unexpected(unknown_page_type(*old_page));
  if (bytes[0] == BRANCH_PAGE) {
    // Reads the old page while the edits go to the copy, so the loop sees the original children
    // and checksums throughout.
    auto view = BranchPageView::make(bytes, widths.key);
    if (!view) return std::unexpected(short_page(number));
    for (uint32_t i = 0; i <= view->num_keys(); ++i) {
      auto child = view->child_page(i);
      auto child_sum = view->child_checksum(i);
      if (!child || !child_sum) return std::unexpected(missing_child(number, i));
      auto moved = relocate_page(pages, widths, *child, *child_sum, map, transaction, walked);
      if (!moved) return std::unexpected(moved.error());
      // A child that did not move keeps the page number and checksum that were copied with the
      // page.
      if (*moved) BranchPageEditor(fresh->bytes()).set_child(i, (*moved)->page, (*moved)->checksum);
    }
  } else if (bytes[0] != LEAF_PAGE) {
    return std::unexpected(unknown_page_type(*old_page));
  }
  fresh->release();
  // Drops the hold on the old page before it is given up; `bytes` must not be used from here on.
  old_page = ReadOnlyPage();
  std::vector<PageNumber> queued;
  // A page written by this transaction is freed at once. Otherwise its number lands in `queued`
  // and is passed to the transaction.
  pages.free_if_uncommitted(number, queued);
  transaction.append_freed(queued);
  // No checksum is computed here: patched child slots may have made the copy differ from what was
  // recorded, so the parent gets DEFERRED_CHECKSUM.
  return std::optional<MovedPage>(MovedPage{destination, DEFERRED_CHECKSUM});
}

Result<std::optional<MovedPage>> relocate_page(PageSource& pages, TreeWidths widths, PageNumber number,
                                               Checksum recorded, const RelocationMap& map,
                                               WriteTransactionState& transaction, WalkedPages& walked) {
  auto target = map.find(number);
  // A page absent from the map ends the descent, so its subtree is not searched. To move a page,
  // the map must also name each of its ancestors up to the root: if it names leaf 9 but not its
  // parent 4, leaf 9 stays.
  if (target == map.end()) return std::optional<MovedPage>{};
  if (auto r = walked.enter(number); !r) return std::unexpected(r.error());
  auto out = move_page(pages, widths, number, recorded, target->second, map, transaction, walked);
  walked.leave();
  return out;
}

}  // namespace

Result<std::optional<MovedPage>> RawMutableBtree::relocate(PageNumber page, Checksum recorded,
                                                           const RelocationMap& map,
                                                           WriteTransactionState& transaction) {
  WalkedPages walked;
  return relocate_page(*pages_, widths_, page, recorded, map, transaction, walked);
}

// Answers false when the tree is empty or its root is not in the map; nothing has been moved then.
Result<bool> relocate_root(MutableBtree& table_tree, const RelocationMap& map) {
  auto root = table_tree.root();
  if (!root) return false;
  RawMutableBtree raw(root, TreeWidths{}, table_tree.page_source());
  auto moved = raw.relocate(root->root, root->checksum, map, table_tree.transaction());
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return false;
  // Reached only after the whole relocation succeeded. The entry count carries over because moving
  // pages adds and removes no entries.
  table_tree.set_root(BtreeHeader{(*moved)->page, (*moved)->checksum, root->length});
  return true;
}

}  // namespace kelb
