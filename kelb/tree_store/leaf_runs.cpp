#include "kelb/tree_store/leaf_runs.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kelb/tree_store/btree_builders.hpp"

namespace kelb {

namespace {

// What one level reports to the level above after its subtree changed.
struct LevelOutcome {
  enum class Kind : uint8_t {
    Balanced,         // the subtree is now `page` (recorded with the placeholder checksum)
    Emptied,          // the subtree is gone
    UnderfullLeaf,    // root only: the survivors of `old_leaf` (all but `removed`)
    UnderfullBranch,  // too small for a page of its own: `children` and `keys`
    Collapsed,        // a branch left with one child: `page` with its carried `checksum`
  };
  Kind kind = Kind::Balanced;
  PageNumber page{};
  Checksum checksum{};
  ReadOnlyPage old_leaf;
  std::vector<uint32_t> removed;
  std::vector<std::pair<PageNumber, Checksum>> children;
  std::vector<std::vector<uint8_t>> keys;

  static LevelOutcome balanced(PageNumber page) {
    LevelOutcome o;
    o.page = page;
    o.checksum = DEFERRED_CHECKSUM;
    return o;
  }
  static LevelOutcome emptied() {
    LevelOutcome o;
    o.kind = Kind::Emptied;
    return o;
  }
};

LevelOutcome from_rebuild(BranchRebuild rebuilt) {
  LevelOutcome o;
  switch (rebuilt.kind) {
    case BranchRebuild::Kind::Balanced:
      return LevelOutcome::balanced(rebuilt.page);
    case BranchRebuild::Kind::CollapsedBranch:
      o.kind = LevelOutcome::Kind::Collapsed;
      o.page = rebuilt.page;
      o.checksum = rebuilt.checksum;
      return o;
    case BranchRebuild::Kind::UnderfullBranch:
      o.kind = LevelOutcome::Kind::UnderfullBranch;
      o.children = std::move(rebuilt.children);
      o.keys = std::move(rebuilt.keys);
      return o;
  }
  return o;
}

StorageError damaged_branch(PageNumber number) {
  return corrupted(fmt::format("Branch page {} corrupted. Can't find child {}",
                               page_number_text(number), 0));
}

StorageError damaged_leaf(PageNumber number, uint64_t pair) {
  return corrupted(fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}",
                               page_number_text(number), pair));
}

// A readable branch view of a page the rewrite relies on; Corrupted for anything else.
Result<BranchPageView> branch_view(const ReadOnlyPage& page, const TreeFormat& format) {
  if (page.bytes().empty()) return std::unexpected(unknown_page_type(page));
  if (page.bytes()[0] != BRANCH_PAGE) return std::unexpected(unknown_page_type(page));
  auto view = BranchPageView::make(page.bytes(), format.widths.key);
  if (!view || !view->well_formed()) return std::unexpected(damaged_branch(page.number()));
  return *view;
}

Result<LeafPageView> leaf_view(const ReadOnlyPage& page, const TreeFormat& format) {
  if (page.bytes().empty() || page.bytes()[0] != LEAF_PAGE) {
    return std::unexpected(unknown_page_type(page));
  }
  auto view = LeafPageView::make(page.bytes(), format.widths);
  if (!view || view->num_pairs() == 0 || !view->well_formed()) {
    return std::unexpected(damaged_leaf(page.number(), 0));
  }
  return *view;
}

// A copy of `view` (page `number`) whose child `index` is `child` with the placeholder checksum.
Result<PageNumber> copy_branch_with_child(PageSource& pages, const BranchPageView& view,
                                          const TreeFormat& format, uint64_t index,
                                          PageNumber child) {
  const uint32_t n = view.num_keys();
  BranchPageBuilder builder(pages, n + 1, format.widths.key);
  for (uint32_t j = 0; j <= n; ++j) {
    if (j == index) {
      builder.push_child(child, DEFERRED_CHECKSUM);
    } else {
      builder.push_child(*view.child_page(j), *view.child_checksum(j));
    }
    if (j < n) builder.push_key(*view.key(j));
  }
  auto page = std::move(builder).build();
  if (!page) return std::unexpected(page.error());
  return page->number();
}

// Applies the outcome of child `parent.child` to the branch `parent`. Pages the tree stops
// using are added to `release`; they are given back only once the whole rewrite succeeded.
Result<LevelOutcome> repair_level(RunRemoval& r, RunPathElement parent, LevelOutcome child,
                                  std::vector<PageNumber>& release) {
  const PageNumber number = parent.page.number();
  auto view = branch_view(parent.page, r.format);
  if (!view) return std::unexpected(view.error());
  const uint32_t n = view->num_keys();
  const uint64_t i = parent.child;
  KELB_BTREE_CHECK(i <= n, "path child index beyond its branch");
  const uint32_t page_size = r.pages.page_size();

  switch (child.kind) {
    case LevelOutcome::Kind::Balanced: {
      if (*view->child_page(uint32_t(i)) == child.page &&
          *view->child_checksum(uint32_t(i)) == DEFERRED_CHECKSUM) {
        return LevelOutcome::balanced(number);
      }
      if (r.pages.uncommitted(number)) {
        // Edit in place when nobody else reads this branch; the path's reference is dropped
        // first so that it does not count as a reader.
        parent.page = {};
        auto writable = r.pages.get_page_mut(number);
        if (!writable) return std::unexpected(writable.error());
        KELB_BTREE_CHECK(!writable->bytes().empty() && writable->bytes()[0] == BRANCH_PAGE,
                         "branch taken for writing is not a branch");
        if (writable->exclusive()) {
          BranchPageEditor(writable->bytes()).set_child(uint32_t(i), child.page,
                                                        DEFERRED_CHECKSUM);
          return LevelOutcome::balanced(number);
        }
        auto shared_view = BranchPageView::make(std::as_const(*writable).bytes(), r.format.widths.key);
        KELB_BTREE_CHECK(shared_view && shared_view->well_formed(), "branch of this transaction is damaged");
        auto copy = copy_branch_with_child(r.pages, *shared_view, r.format, i, child.page);
        if (!copy) return std::unexpected(copy.error());
        release.push_back(number);
        return LevelOutcome::balanced(*copy);
      }
      auto copy = copy_branch_with_child(r.pages, *view, r.format, i, child.page);
      if (!copy) return std::unexpected(copy.error());
      release.push_back(number);
      return LevelOutcome::balanced(*copy);
    }

    case LevelOutcome::Kind::Emptied: {
      // Drop child i and the separator that bounded it (the last separator for the last child).
      const uint64_t dropped_key = i == n ? n - 1 : i;
      BranchPageBuilder builder(r.pages, n + 1, r.format.widths.key);
      for (uint32_t j = 0; j <= n; ++j) {
        if (j != i) builder.push_child(*view->child_page(j), *view->child_checksum(j));
        if (j < n && j != dropped_key) builder.push_key(*view->key(j));
      }
      auto rebuilt = std::move(builder).rebuild(page_size);
      if (!rebuilt) return std::unexpected(rebuilt.error());
      release.push_back(number);
      return from_rebuild(std::move(*rebuilt));
    }

    case LevelOutcome::Kind::UnderfullBranch:
    case LevelOutcome::Kind::Collapsed: {
      // Merge with the sibling before (the one after for the first child); split again when
      // the merged content needs two pages.
      const uint64_t m = i > 0 ? i - 1 : 1;
      if (m > n) return std::unexpected(damaged_branch(number));
      const uint64_t lo = std::min(i, m), hi = std::max(i, m);
      auto sibling = r.pages.get_page(*view->child_page(uint32_t(m)), 0);
      if (!sibling) return std::unexpected(sibling.error());
      auto sibling_view = branch_view(*sibling, r.format);
      if (!sibling_view) return std::unexpected(sibling_view.error());
      const Bytes between = *view->key(uint32_t(lo));

      const bool underfull = child.kind == LevelOutcome::Kind::UnderfullBranch;
      BranchPageBuilder merged(r.pages,
                               (underfull ? child.children.size() : 1) + sibling_view->num_keys() + 1,
                               r.format.widths.key);
      auto push_own = [&] {
        if (underfull) {
          for (auto& [page, sum] : child.children) merged.push_child(page, sum);
          for (auto& key : child.keys) merged.push_key(key);
        } else {
          merged.push_child(child.page, child.checksum);
        }
      };
      if (i < m) {
        push_own();
        merged.push_key(between);
        if (auto s = merged.push_all(*sibling_view, sibling->number()); !s) return std::unexpected(s.error());
      } else {
        if (auto s = merged.push_all(*sibling_view, sibling->number()); !s) return std::unexpected(s.error());
        merged.push_key(between);
        push_own();
      }

      BranchPageBuilder outer(r.pages, n + 2, r.format.widths.key);
      std::vector<uint8_t> split_separator;
      for (uint32_t j = 0; j <= n; ++j) {
        if (j == i) continue;
        if (j == m) {
          if (merged.should_split(page_size)) {
            auto split = std::move(merged).build_split();
            if (!split) return std::unexpected(split.error());
            split_separator = std::move(split->separator);
            outer.push_child(split->left.number(), DEFERRED_CHECKSUM);
            outer.push_key(split_separator);
            outer.push_child(split->right.number(), DEFERRED_CHECKSUM);
          } else {
            auto page = std::move(merged).build();
            if (!page) return std::unexpected(page.error());
            outer.push_child(page->number(), DEFERRED_CHECKSUM);
          }
          if (hi < n) outer.push_key(*view->key(uint32_t(hi)));
          continue;
        }
        outer.push_child(*view->child_page(j), *view->child_checksum(j));
        if (j < n) outer.push_key(*view->key(j));
      }
      auto rebuilt = std::move(outer).rebuild(page_size);
      if (!rebuilt) return std::unexpected(rebuilt.error());
      release.push_back(sibling->number());
      release.push_back(number);
      return from_rebuild(std::move(*rebuilt));
    }

    case LevelOutcome::Kind::UnderfullLeaf:
      break;
  }
  invariant_failed("a small leaf below a branch is rewritten as a run");
}

// Installs the outcome of the root level with `length` entries. The root record changes only
// when this succeeds.
Status install_root(RunRemoval& r, LevelOutcome outcome, uint64_t length) {
  switch (outcome.kind) {
    case LevelOutcome::Kind::Balanced:
      r.root = BtreeHeader{outcome.page, DEFERRED_CHECKSUM, length};
      return {};
    case LevelOutcome::Kind::Emptied:
      r.root.reset();
      return {};
    case LevelOutcome::Kind::Collapsed:
      r.root = BtreeHeader{outcome.page, outcome.checksum, length};
      return {};
    case LevelOutcome::Kind::UnderfullLeaf: {
      auto view = leaf_view(outcome.old_leaf, r.format);
      if (!view) return std::unexpected(view.error());
      const uint64_t survivors = view->num_pairs() - outcome.removed.size();
      if (survivors != length) {
        return std::unexpected(corrupted(fmt::format(
            "Tree length {} does not match the {} entries left in its root leaf", length,
            survivors)));
      }
      auto page = rebuild_leaf_without(r.pages, *view, outcome.old_leaf.number(), outcome.removed);
      if (!page) return std::unexpected(page.error());
      r.root = BtreeHeader{*page, DEFERRED_CHECKSUM, length};
      return {};
    }
    case LevelOutcome::Kind::UnderfullBranch: {
      BranchPageBuilder builder(r.pages, outcome.children.size(), r.format.widths.key);
      for (auto& [page, sum] : outcome.children) builder.push_child(page, sum);
      for (auto& key : outcome.keys) builder.push_key(key);
      auto page = std::move(builder).build();
      if (!page) return std::unexpected(page.error());
      r.root = BtreeHeader{page->number(), DEFERRED_CHECKSUM, length};
      return {};
    }
  }
  return {};
}

Result<uint64_t> length_after(const RunRemoval& r, uint64_t removed) {
  if (r.root->length < removed) {
    return std::unexpected(corrupted(fmt::format(
        "Tree length {} is smaller than the {} entries removed from it", r.root->length, removed)));
  }
  return r.root->length - removed;
}

// Walks the remaining path upwards, installs the root, and on success gives back the pages the
// tree stopped using.
Status finish(RunRemoval& r, RunPath& path, LevelOutcome outcome, uint64_t removed,
              std::vector<PageNumber>& release) {
  while (!path.empty()) {
    RunPathElement element = std::move(path.back());
    path.pop_back();
    auto up = repair_level(r, std::move(element), std::move(outcome), release);
    if (!up) return std::unexpected(up.error());
    outcome = std::move(*up);
  }
  auto length = length_after(r, removed);
  if (!length) return std::unexpected(length.error());
  if (auto s = install_root(r, std::move(outcome), *length); !s) return s;
  for (PageNumber page : release) r.pages.free_if_uncommitted(page, r.freed);
  return {};
}

Bytes slice(const std::vector<uint8_t>& bytes, uint64_t start, uint64_t end) {
  return Bytes(bytes).subspan(start, end - start);
}

}  // namespace

std::vector<LeafGroup> pack_leaf_groups(const std::deque<EntryRanges>& entries,
                                        const TreeWidths& widths, uint32_t page_size) {
  std::vector<LeafGroup> groups;
  size_t start = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntryRanges& e = entries[i];
    const uint64_t own = (e.key_end - e.key_start) + (e.value_end - e.value_start);
    const uint64_t m = i + 1 - start;
    if (m >= 2 && (m > MAX_PAGE_ENTRIES || packed_leaf_size(widths, m, bytes + own) > page_size)) {
      groups.push_back({start, i});
      start = i;
      bytes = 0;
    }
    bytes += own;
  }
  if (!entries.empty()) groups.push_back({start, entries.size()});
  return groups;
}

Result<PageNumber> rebuild_leaf_without(PageSource& pages, const LeafPageView& view,
                                        PageNumber number, std::span<const uint32_t> indexes) {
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
  KELB_BTREE_CHECK(indexes.back() < n, "removed index beyond its leaf");

  uint64_t all = *view->pairs_length(0, uint32_t(n));
  uint64_t gone = 0;
  for (uint32_t i : indexes) gone += *view->pairs_length(i, i + 1);
  const uint64_t remaining = packed_leaf_size(r.format.widths, n - k, all - gone);
  const uint64_t third = r.pages.page_size() / 3;

  std::vector<PageNumber> release;
  LevelOutcome outcome;
  if (n - k > 0 && remaining >= third) {
    auto page = rebuild_leaf_without(r.pages, *view, leaf.number(), indexes);
    if (!page) return std::unexpected(page.error());
    outcome = LevelOutcome::balanced(*page);
  } else if (!path.empty()) {
    // Emptied or small below a branch: its survivors are repacked as a run of this one child,
    // which merges them with a neighbour or drops the child.
    LeafRunRewrite run;
    if (!view->copy_entries_except(indexes, true, run.entries, run.bytes)) {
      return std::unexpected(damaged_leaf(leaf.number(), 0));
    }
    run.start_child = path.back().child;
    run.end_child = run.start_child + 1;
    run.removed_count = k;
    run.parent = path.back().page.number();
    return remove_run(r, std::move(path), std::move(run));
  } else if (n - k == 0) {
    outcome = LevelOutcome::emptied();
  } else {
    outcome.kind = LevelOutcome::Kind::UnderfullLeaf;
    outcome.old_leaf = leaf;
    outcome.removed.assign(indexes.begin(), indexes.end());
  }
  release.push_back(leaf.number());
  return finish(r, path, std::move(outcome), k, release);
}

Status remove_run(RunRemoval& r, RunPath path, LeafRunRewrite run) {
  KELB_BTREE_CHECK(run.start_child < run.end_child, "assertion failed: !replaced_children.is_empty()");
  KELB_BTREE_CHECK(r.root.has_value(), "replace requires a root");
  KELB_BTREE_CHECK(!path.empty(), "leaf child replacement requires a parent branch");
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
      packed_leaf_size(widths, run.entries.size(), run.bytes.size()) < third) {
    const bool left = run.start_child > 0;
    const uint64_t index = left ? run.start_child - 1 : run.end_child;
    if (index <= parent_view->num_keys()) {
      auto fetched = r.pages.get_page(*parent_view->child_page(uint32_t(index)), 0);
      if (!fetched) return std::unexpected(fetched.error());
      auto view = leaf_view(*fetched, r.format);
      if (!view) return std::unexpected(view.error());
      const bool oversized = view->num_pairs() == 1 && *view->total_length() >= page_size;
      if (!oversized) {
        if (!view->copy_entries_except({}, !left, run.entries, run.bytes)) {
          return std::unexpected(damaged_leaf(fetched->number(), 0));
        }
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
    return packed_leaf_size(widths, g.end - g.begin, bytes);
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
  const size_t single_groups = join_tail ? groups.size() - 2 : groups.size();
  for (size_t g = 0; g < single_groups; ++g) {
    LeafPageBuilder builder(r.pages, groups[g].end - groups[g].begin, widths);
    for (size_t i = groups[g].begin; i < groups[g].end; ++i) builder.push(key_of(i), value_of(i));
    auto page = std::move(builder).build();
    if (!page) return std::unexpected(page.error());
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
  std::vector<Child> children;
  children.reserve(old_children - (run.end_child - run.start_child) + leaves.size());
  for (uint32_t j = 0; j < run.start_child; ++j) {
    children.push_back({*parent_view->child_page(j), *parent_view->child_checksum(j),
                        *parent_view->key(j)});
  }
  for (auto& leaf : leaves) children.push_back({leaf.page, DEFERRED_CHECKSUM, leaf.separator});
  for (uint32_t j = uint32_t(run.end_child); j < old_children; ++j) {
    children.push_back({*parent_view->child_page(j), *parent_view->child_checksum(j),
                        j < parent_view->num_keys() ? *parent_view->key(j) : Bytes{}});
  }

  LevelOutcome outcome = LevelOutcome::emptied();
  if (!children.empty()) {
    BranchPageBuilder builder(r.pages, children.size(), r.format.widths.key);
    for (size_t j = 0; j < children.size(); ++j) {
      builder.push_child(children[j].page, children[j].checksum);
      if (j + 1 < children.size()) builder.push_key(children[j].key);
    }
    auto rebuilt = std::move(builder).rebuild(page_size);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    outcome = from_rebuild(std::move(*rebuilt));
  }

  auto replaced = parent_view->child_pages(uint32_t(run.start_child), uint32_t(run.end_child));
  if (!replaced) return std::unexpected(damaged_branch(parent.page.number()));
  std::vector<PageNumber> release;
  release.push_back(parent.page.number());
  release.insert(release.end(), replaced->begin(), replaced->end());
  parent = {};
  neighbour = {};
  return finish(r, path, std::move(outcome), run.removed_count, release);
}

}  // namespace kelb
