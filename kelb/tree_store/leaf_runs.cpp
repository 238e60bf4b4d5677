/*
 * Removes entries from the leaves of a B-tree, either from one leaf or from a run of sibling
 * leaves that is repacked and rebuilt with its parent. Both ways end in finish, which carries a
 * DeleteOutcome up the path branch by branch, installs the new root record and then gives back the
 * replaced pages. Pages are checked against their recorded checksum before their contents are
 * copied, and views are validated slot by slot so that later reads can dereference directly. The
 * path must run from the root down to the branch above the leaves, because checksums are looked up
 * in the preceding element.
 */
#include "kelb/tree_store/leaf_runs.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/btree_mutator.hpp"
#include "kelb/tree_store/page_damage.hpp"

namespace kelb {

namespace {

// Translates the result of rebuilding a parent into the form that finish passes upwards. An
// underfull branch is handed on as loose children and keys rather than as a page, so both lists
// are moved out for the level above to place.
DeleteOutcome outcome_of(BranchRebuild rebuilt) {
  switch (rebuilt.kind) {
    case BranchRebuild::Kind::Balanced:
      return DeleteOutcome::balanced(rebuilt.page);
    case BranchRebuild::Kind::CollapsedBranch:
      return DeleteOutcome::collapsed_branch(rebuilt.page, rebuilt.checksum);
    case BranchRebuild::Kind::UnderfullBranch:
      break;
  }
  return DeleteOutcome::underfull_branch(std::move(rebuilt.children), std::move(rebuilt.keys));
}

// A branch view whose every key and child slot is readable; Corrupted naming the first
// unreadable one otherwise.
Result<BranchPageView> branch_view(const ReadOnlyPage& page, const TreeFormat& format) {
  const PageNumber number = page.number();
  if (page.bytes().empty() || page.bytes()[0] != BRANCH_PAGE) {
    return std::unexpected(unknown_page_type(page));
  }
  auto view = BranchPageView::make(page.bytes(), format.widths.key);
  if (!view) return std::unexpected(page_shorter_than_header(number));
  if (view->num_keys() == 0) {
    return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Number of keys is zero",
                                                 page_number_text(number))));
  }
  // remove_run dereferences keys, child pages and child checksums without testing them, so each
  // slot has to be proven readable here.
  for (uint32_t i = 0; i < view->num_keys(); ++i) {
    if (!view->key(i)) {
      return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Can't find offset for key {}",
                                                   page_number_text(number), i)));
    }
  }
  // A branch has one child more than it has keys, hence the inclusive bound: 3 keys mean children
  // 0 to 3.
  for (uint32_t j = 0; j <= view->num_keys(); ++j) {
    if (!view->child_page(j) || !view->child_checksum(j)) return std::unexpected(branch_child_missing(number, j));
  }
  return *view;
}

// A leaf view whose every entry is readable; Corrupted naming the first unreadable one
// otherwise.
Result<LeafPageView> leaf_view(const ReadOnlyPage& page, const TreeFormat& format) {
  const PageNumber number = page.number();
  if (page.bytes().empty() || page.bytes()[0] != LEAF_PAGE) {
    return std::unexpected(unknown_page_type(page));
  }
  auto view = LeafPageView::make(page.bytes(), format.widths);
  if (!view) return std::unexpected(page_shorter_than_header(number));
  if (view->num_pairs() == 0) {
    return std::unexpected(corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero",
                                                 page_number_text(number))));
  }
  // remove_leaf_entries dereferences pairs_length on the strength of this loop.
  for (uint32_t i = 0; i < view->num_pairs(); ++i) {
    if (!view->entry_ranges(i)) return std::unexpected(leaf_pair_missing(number, i));
  }
  return *view;
}

// The counts are unsigned, so a bare subtraction would wrap. A recorded length of 3 with 5 entries
// removed is reported as corruption instead of turning into a huge length.
Result<uint64_t> length_after(const RunRemoval& r, uint64_t removed) {
  if (r.root->length < removed) {
    return std::unexpected(corrupted(fmt::format(
        "Tree length {} is smaller than the {} entries removed from it", r.root->length, removed)));
  }
  return r.root->length - removed;
}

// Walks the remaining path upwards with the delete's branch repair, installs the root, and on
// success gives back the pages the rewrite itself stopped using (the repair releases its own).
Status finish(RunRemoval& r, RunPath& path, DeleteOutcome outcome, uint64_t removed,
              std::vector<PageNumber>& release) {
  BtreeMutator mutator(r.root, r.pages, r.freed, r.format);
  while (!path.empty()) {
    // Depth path.size() - 1 is the branch about to be repaired. Its checksum is held by the
    // element before it, or by the root record when it is the last one left.
    KELB_TRY(Checksum recorded, recorded_checksum(r, path, path.size() - 1));
    RunPathElement element = std::move(path.back());
    path.pop_back();
    // Each repair consumes the outcome of the level below and yields the one for the level above;
    // the child index tells it which slot of this branch the outcome concerns.
    auto up = mutator.merge_branch(std::move(element.page), recorded, uint32_t(element.child), std::move(outcome));
    if (!up) return std::unexpected(up.error());
    outcome = std::move(*up);
  }
  // Computed before the root is touched, so an impossible length still leaves the root record
  // unchanged.
  auto length = length_after(r, removed);
  if (!length) return std::unexpected(length.error());
  if (auto s = mutator.set_root_after_removal(std::move(outcome), *length); !s) return s;
  // The replaced pages go last. On an earlier return the unchanged root can still reach them, so
  // they must not have been given back by then.
  for (PageNumber page : release) r.pages.free_if_uncommitted(page, r.freed);
  return {};
}

// subspan takes a length, not an end, so the end offset is converted. The result points into the
// vector and is valid only while that vector is neither resized nor destroyed.
Bytes slice(const std::vector<uint8_t>& bytes, uint64_t start, uint64_t end) {
  return Bytes(bytes).subspan(start, end - start);
}

}  // namespace

Result<Checksum> recorded_checksum(const RunRemoval& removal, const RunPath& path, size_t depth) {
  KELB_BTREE_CHECK(removal.root.has_value() && depth <= path.size(), "recorded checksum beyond the path");
  if (depth == 0) return removal.root->checksum;
  // With two branches on the path, depth 2 means the leaf, and its checksum is read from the slot
  // that path[1] followed.
  const RunPathElement& parent = path[depth - 1];
  auto view = BranchPageView::make(parent.page.bytes(), removal.format.widths.key);
  auto sum = view ? view->child_checksum(uint32_t(parent.child)) : std::nullopt;
  if (!sum) return std::unexpected(branch_child_missing(parent.page.number(), parent.child));
  return *sum;
}

std::vector<LeafGroup> pack_leaf_groups(const std::deque<EntryRanges>& entries,
                                        const TreeWidths& widths, uint32_t page_size) {
  std::vector<LeafGroup> groups;
  size_t start = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntryRanges& e = entries[i];
    const uint64_t own = (e.key_end - e.key_start) + (e.value_end - e.value_start);
    // The size the open group would have with entry i included.
    const uint64_t m = i + 1 - start;
    // Requiring two entries keeps a group from being closed while empty, which is how an oversized
    // entry gets a group to itself. If entries 0 to 2 fit and entry 3 does not, {0, 3} is closed
    // and entry 3 opens the next group with its bytes counted afresh.
    if (m >= 2 && (m > MAX_PAGE_ENTRIES || leaf_content_size(widths, m, bytes + own) > page_size)) {
      groups.push_back({start, i});
      start = i;
      bytes = 0;
    }
    bytes += own;
  }
  // The loop closes a group only when a further entry overflows it, so the last group is still
  // open here.
  if (!entries.empty()) groups.push_back({start, entries.size()});
  return groups;
}

Result<PageNumber> rebuild_leaf_without(PageSource& pages, const LeafPageView& view,
                                        PageNumber number, std::span<const uint32_t> indexes) {
  // The builder is told the number of survivors, so the indexes must be distinct and within the
  // leaf, or the count would not match what is pushed.
  LeafPageBuilder builder(pages, view.num_pairs() - indexes.size(), view.widths());
  if (auto s = builder.push_all_except(view, indexes, number); !s) return std::unexpected(s.error());
  auto page = std::move(builder).build();
  if (!page) return std::unexpected(page.error());
  return page->number();
}

Status remove_leaf_entries(RunRemoval& r, RunPath path, ReadOnlyPage leaf,
                           std::span<const uint32_t> indexes) {
  if (indexes.empty()) return {};
  KELB_BTREE_CHECK(r.root.has_value(), "delete requires a root");
  auto view = leaf_view(leaf, r.format);
  if (!view) return std::unexpected(view.error());
  const uint64_t n = view->num_pairs();
  const uint64_t k = indexes.size();
  // The indexes are ascending, so testing the last one bounds them all.
  KELB_BTREE_CHECK(indexes.back() < n, "removed index beyond its leaf");

  uint64_t all = *view->pairs_length(0, uint32_t(n));
  uint64_t gone = 0;
  for (uint32_t i : indexes) gone += *view->pairs_length(i, i + 1);
  // The size the leaf would have with the removed pairs gone, worked out without building a page.
  const uint64_t remaining = leaf_content_size(r.format.widths, n - k, all - gone);
  // Below a third of a page a leaf counts as underfull. With 4096-byte pages the limit is 1365:
  // survivors needing 1364 bytes are left for a merge, while 1365 bytes still get a leaf of their
  // own.
  const uint64_t third = r.pages.page_size() / 3;

  DeleteOutcome outcome;
  // A leaf that loses all its entries has nothing copied out of it, so it skips the checksum test.
  if (n - k != 0) {
    // The survivors go into a new page: a rebuild, or a merge with a sibling.
    KELB_TRY(Checksum recorded, recorded_checksum(r, path, path.size()));
    KELB_TRY_VOID(check_page_before_copy(r.pages, leaf, recorded, r.format.widths));
  }
  if (n - k == 0) {
    outcome = DeleteOutcome::emptied_leaf();
  } else if (remaining < third) {
    // No page is built at this point. The outcome holds the old leaf and the removed indexes, so
    // the branch repair can combine the survivors with a sibling in one write.
    outcome = DeleteOutcome::underfull_leaf(leaf, std::vector<uint32_t>(indexes.begin(), indexes.end()));
  } else {
    // Never edited in place: entries handed out from the leaf still read its memory.
    auto page = rebuild_leaf_without(r.pages, *view, leaf.number(), indexes);
    if (!page) return std::unexpected(page.error());
    outcome = DeleteOutcome::balanced(*page);
  }
  // The number is noted before the handle is dropped, as finish needs it to give the page back.
  std::vector<PageNumber> release{leaf.number()};
  leaf = {};
  return finish(r, path, std::move(outcome), k, release);
}

Status remove_run(RunRemoval& r, RunPath path, LeafRunRewrite run) {
  KELB_BTREE_CHECK(run.start_child < run.end_child, "assertion failed: !replaced_children.is_empty()");
  KELB_BTREE_CHECK(r.root.has_value(), "replace requires a root");
  KELB_BTREE_CHECK(!path.empty(), "leaf child replacement requires a parent branch");
  // The parent is rebuilt whole; the run's own leaves were checked as their entries were taken.
  KELB_TRY(Checksum parent_sum, recorded_checksum(r, path, path.size() - 1));
  // Kept children and separators are copied from the parent into a new page, so damage must be
  // found before it is written out again under a new checksum.
  KELB_TRY_VOID(check_page_before_copy(r.pages, path.back().page, parent_sum, r.format.widths));
  RunPathElement parent = std::move(path.back());
  path.pop_back();
  auto parent_view = branch_view(parent.page, r.format);
  if (!parent_view) return std::unexpected(parent_view.error());
  const uint64_t old_children = uint64_t(parent_view->num_keys()) + 1;
  KELB_BTREE_CHECK(run.end_child <= old_children, "assertion failed: replaced_children.end <= old_children");
  const uint32_t page_size = r.pages.page_size();
  const uint64_t third = page_size / 3;
  const TreeWidths widths = r.format.widths;

  // A run that would make one small leaf takes in the neighbour before it (after it for the
  // first child), unless that neighbour is a single entry of a page or more.
  ReadOnlyPage neighbour;
  if (!run.entries.empty() &&
      leaf_content_size(widths, run.entries.size(), run.bytes.size()) < third) {
    const bool left = run.start_child > 0;
    // The neighbour is the child just before the run, or the one just after it when the run starts
    // at child 0.
    const uint64_t index = left ? run.start_child - 1 : run.end_child;
    // A run covering every child has no neighbour. With 3 keys and the run [0, 4), the index is 4,
    // past the last child 3.
    if (index <= parent_view->num_keys()) {
      auto fetched = r.pages.get_page(*parent_view->child_page(uint32_t(index)), 0);
      if (!fetched) return std::unexpected(fetched.error());
      if (!fetched->bytes().empty() && fetched->bytes()[0] == BRANCH_PAGE) {
        return std::unexpected(corrupted(fmt::format(
            "Branch page {} corrupted. Child {} is not of the same kind as its sibling",
            page_number_text(parent.page.number()), index)));
      }
      auto view = leaf_view(*fetched, r.format);
      if (!view) return std::unexpected(view.error());
      const bool oversized = view->num_pairs() == 1 && *view->total_length() >= page_size;
      if (!oversized) {
        auto neighbour_sum = parent_view->child_checksum(uint32_t(index));
        if (!neighbour_sum) return std::unexpected(branch_child_missing(parent.page.number(), index));
        KELB_TRY_VOID(check_page_before_copy(r.pages, *fetched, *neighbour_sum, widths));
        // A left neighbour's keys sort before the run's and a right one's after, so the side is
        // passed along to keep run.entries in key order.
        if (!view->copy_entries_except({}, !left, run.entries, run.bytes)) {
          return std::unexpected(leaf_pair_missing(fetched->number(), 0));
        }
        // Widening the run makes the parent drop the neighbour's slot and puts its page among
        // those released below. Its entries are not added to removed_count, since they survive.
        if (left) {
          run.start_child -= 1;
        } else {
          run.end_child += 1;
        }
        neighbour = std::move(*fetched);
      }
    }
  }

  std::vector<LeafGroup> groups = pack_leaf_groups(run.entries, widths, page_size);
  auto group_size = [&](const LeafGroup& g) {
    uint64_t bytes = 0;
    for (size_t i = g.begin; i < g.end; ++i) {
      const EntryRanges& e = run.entries[i];
      bytes += (e.key_end - e.key_start) + (e.value_end - e.value_start);
    }
    return leaf_content_size(widths, g.end - g.begin, bytes);
  };
  // A small last group is joined with the one before and the two are split at half the bytes.
  const bool join_tail = groups.size() >= 2 && group_size(groups.back()) < third;

  auto key_of = [&](size_t i) {
    const EntryRanges& e = run.entries[i];
    return slice(run.bytes, e.key_start, e.key_end);
  };
  auto value_of = [&](size_t i) {
    const EntryRanges& e = run.entries[i];
    return slice(run.bytes, e.value_start, e.value_end);
  };
  auto copy_key = [&](size_t i) {
    Bytes key = key_of(i);
    return std::vector<uint8_t>(key.begin(), key.end());
  };

  struct NewLeaf {
    PageNumber page;
    std::vector<uint8_t> separator;
  };
  std::vector<NewLeaf> leaves;
  // With five groups and a small last one, groups 0 to 2 are built singly and the entries of
  // groups 3 and 4 go through one split.
  const size_t single_groups = join_tail ? groups.size() - 2 : groups.size();
  for (size_t g = 0; g < single_groups; ++g) {
    LeafPageBuilder builder(r.pages, groups[g].end - groups[g].begin, widths);
    for (size_t i = groups[g].begin; i < groups[g].end; ++i) builder.push(key_of(i), value_of(i));
    auto page = std::move(builder).build();
    if (!page) return std::unexpected(page.error());
    // A leaf's separator is its greatest key, which for sorted entries is the last one in the
    // group.
    leaves.push_back({page->number(), copy_key(groups[g].end - 1)});
  }
  if (join_tail) {
    const size_t begin = groups[groups.size() - 2].begin, end = groups.back().end;
    LeafPageBuilder builder(r.pages, end - begin, widths);
    for (size_t i = begin; i < end; ++i) builder.push(key_of(i), value_of(i));
    auto split = std::move(builder).build_split(r.format.text_keys());
    if (!split) return std::unexpected(split.error());
    leaves.push_back({split->left.number(), std::move(split->separator)});
    leaves.push_back({split->right.number(), copy_key(end - 1)});
  }

  // The parent once more: its children before the run, the new leaves, its children after the
  // run; every child but the last brings the separator that bounds it.
  struct Child {
    PageNumber page;
    Checksum checksum;
    Bytes key;
  };
  // The keys here are views into the old parent page or into the separators held by leaves, so
  // both must stay alive and unmoved until the builder has finished.
  std::vector<Child> children;
  children.reserve(old_children - (run.end_child - run.start_child) + leaves.size());
  for (uint32_t j = 0; j < run.start_child; ++j) {
    children.push_back({*parent_view->child_page(j), *parent_view->child_checksum(j),
                        *parent_view->key(j)});
  }
  // The new leaves enter with a deferred checksum, while the kept children bring the one already
  // recorded for them.
  for (auto& leaf : leaves) children.push_back({leaf.page, DEFERRED_CHECKSUM, leaf.separator});
  for (uint32_t j = uint32_t(run.end_child); j < old_children; ++j) {
    // The old last child has no key in the parent, so it gets an empty one, which the loop below
    // does not push.
    children.push_back({*parent_view->child_page(j), *parent_view->child_checksum(j),
                        j < parent_view->num_keys() ? *parent_view->key(j) : Bytes{}});
  }

  // Stands if neither old nor new children remain: the parent vanishes as well, and the level
  // above treats it like an emptied child.
  DeleteOutcome outcome = DeleteOutcome::emptied_leaf();
  if (!children.empty()) {
    BranchPageBuilder builder(r.pages, children.size(), r.format.widths.key);
    for (size_t j = 0; j < children.size(); ++j) {
      builder.push_child(children[j].page, children[j].checksum);
      // If the run reached the parent's end, the new last child still carries a key. It is dropped
      // here, because the last child has no upper bound in its branch.
      if (j + 1 < children.size()) builder.push_key(children[j].key);
    }
    auto rebuilt = std::move(builder).rebuild(page_size);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    outcome = outcome_of(std::move(*rebuilt));
  }

  // Read after any widening, so an absorbed neighbour is included, and before the parent's handle
  // is dropped, because the view reads that page.
  auto replaced = parent_view->child_pages(uint32_t(run.start_child), uint32_t(run.end_child));
  if (!replaced) return std::unexpected(branch_child_missing(parent.page.number(), run.start_child));
  std::vector<PageNumber> release;
  release.push_back(parent.page.number());
  release.insert(release.end(), replaced->begin(), replaced->end());
  parent = {};
  neighbour = {};
  return finish(r, path, std::move(outcome), run.removed_count, release);
}

}  // namespace kelb
