// The walk from a page of a tree down to one of its leaves that the read cursor and the removal
// cursor share: at each branch it takes the first or the last child, or the child whose range
// holds the target key, and in the leaf it stops at the gap the target names.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_cursor.hpp"
#include "kelb/tree_store/page_damage.hpp"

namespace kelb {

struct DescentLeaf {
  ReadOnlyPage page;
  LeafPageView view;
  uint64_t entry = 0;  // the gap: position p lies just before entry p
  uint64_t entry_count = 0;
};

// Descends from `page` to the leaf `target` points into, fetching pages with `hint`. Every branch
// passed is appended to `path` as {page, number of keys, child taken}; a path longer than
// MAX_TREE_DEPTH is damage. A damaged page answers Corrupted, a failed fetch its error.
template <class Path>
Result<DescentLeaf> descend_to_leaf(PageSource& pages, const TreeFormat& format, ReadOnlyPage page,
                                    const SeekTarget& target, uint8_t hint, Path& path) {
  using Kind = SeekTarget::Kind;
  for (;;) {
    Bytes bytes = page.bytes();
    if (bytes.empty()) return std::unexpected(unknown_page_type(page));
    if (bytes[0] == LEAF_PAGE) {
      auto view = LeafPageView::make(bytes, format.widths);
      if (!view) return std::unexpected(page_shorter_than_header(page.number()));
      if (target.kind == Kind::Before || target.kind == Kind::After) view->prefetch_search();
      const uint64_t n = view->num_pairs();
      uint64_t entry = 0;
      switch (target.kind) {
        case Kind::Start: entry = 0; break;
        case Kind::End: entry = n; break;
        case Kind::Before:
        case Kind::After: {
          auto found = with_key_order(format.order, [&](const auto& cmp) {
            return leaf_search(*view, target.key, cmp, page.number());
          });
          if (!found) return std::unexpected(found.error());
          entry = found->index + (found->found && target.kind == Kind::After ? 1 : 0);
          break;
        }
      }
      return DescentLeaf{std::move(page), *view, entry, n};
    }
    if (bytes[0] != BRANCH_PAGE) return std::unexpected(unknown_page_type(page));
    auto view = BranchPageView::make(bytes, format.widths.key);
    if (!view) return std::unexpected(page_shorter_than_header(page.number()));
    if (target.kind == Kind::Before || target.kind == Kind::After) view->prefetch_search();
    uint64_t child = 0;
    std::optional<PageNumber> child_page;
    switch (target.kind) {
      case Kind::Start: child = 0; break;
      case Kind::End: child = view->num_keys(); break;
      case Kind::Before:
      case Kind::After: {
        auto found = with_key_order(format.order, [&](const auto& cmp) {
          return child_for_key(*view, target.key, cmp, page.number());
        });
        if (!found) return std::unexpected(found.error());
        child = found->index;
        child_page = found->page;
        break;
      }
    }
    if (!child_page) child_page = view->child_page(uint32_t(child));
    if (!child_page) return std::unexpected(branch_child_missing(page.number(), child));
    if (path.size() >= MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
    const uint32_t num_keys = view->num_keys();
    path.push_back({std::move(page), num_keys, child});
    auto next = pages.get_page(*child_page, hint);
    if (!next) return std::unexpected(next.error());
    page = std::move(*next);
  }
}

}  // namespace kelb
