// Whole-tree walks that treat a tree as a set of pages: a depth-first visit that hands each
// page's path from the root to a visitor (at most 128 pages deep, no page its own ancestor,
// and no page reached twice), a stack walk that yields page numbers one at a time, relocation of pages to new
// page numbers for compaction, and tree statistics. The walks never modify a committed page.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelb/tree_store/btree_base.hpp"

namespace kelb {

class Btree;
class MutableBtree;

// Pages from a tree's root down to the page being visited, which is the last.
using PagePath = std::vector<PageNumber>;
// Called once per visited page with its path; an error ends the walk and is returned.
using PageVisitor = std::function<Status(std::span<const PageNumber> path)>;

// Page order of files: by region, then by where the run starts in its region (index << order);
// runs of different orders starting at the same page order by their order.
struct PageStartLess {
  bool operator()(const PageNumber& a, const PageNumber& b) const {
    if (a.region != b.region) return a.region < b.region;
    const uint64_t sa = uint64_t(a.page_index) << a.page_order;
    const uint64_t sb = uint64_t(b.page_index) << b.page_order;
    if (sa != sb) return sa < sb;
    return a.page_order < b.page_order;
  }
};

// The highest pages of the file met so far, each with a path that leads to it.
using HighestPages = std::map<PageNumber, PagePath, PageStartLess>;
// Old page to new page, both of one order. Every page on the path from a root to a mapped page
// is mapped too, and new pages were allocated by the current transaction.
using RelocationMap = std::unordered_map<PageNumber, PageNumber, PageNumberHash>;

// Marks the visited page allocated in the allocator state being rebuilt (repair).
PageVisitor mark_allocated_visitor(std::function<Status(PageNumber)> mark_page_allocated);
// Appends every visited page to `pages` (deleting a table).
PageVisitor list_pages_visitor(std::vector<PageNumber>& pages);
// Keeps the `limit` highest visited pages of `highest` with their paths (compaction); a page
// met again gets its latest path.
PageVisitor keep_highest_pages_visitor(HighestPages& highest, size_t limit);

// Statistics of one tree or subtree.
struct BtreeStats {
  uint32_t depth = 0;           // 1 for a leaf, 1 + the deepest child for a branch
  uint64_t leaf_pages = 0;
  uint64_t branch_pages = 0;
  uint64_t stored_bytes = 0;    // keys and values of all leaf entries
  uint64_t metadata_bytes = 0;  // every other used byte: headers, offsets, child slots, separators
  uint64_t fragmented_bytes = 0;  // page memory beyond the used part of each page

  // Adds the five counters (not the depth).
  void add_counts(const BtreeStats& other) {
    leaf_pages += other.leaf_pages;
    branch_pages += other.branch_pages;
    stored_bytes += other.stored_bytes;
    metadata_bytes += other.metadata_bytes;
    fragmented_bytes += other.fragmented_bytes;
  }
  friend bool operator==(const BtreeStats&, const BtreeStats&) = default;
};

// A page moved by relocation: its new number and the deferred checksum.
struct MovedPage {
  PageNumber page;
  Checksum checksum;
};

// The pages of a tree one at a time, in the pre-order of the visit, without recursion (no
// depth limit, no repetition test). A fetch error is answered once; the page that failed is
// gone from the stack, the other pending pages remain.
class PageNumberWalk {
 public:
  PageNumberWalk(PageNumber root, std::shared_ptr<PageSource> pages, uint8_t hint)
      : stack_{root}, pages_(std::move(pages)), hint_(hint) {}

  // The next page, none at the end of the walk.
  Result<std::optional<PageNumber>> next();

 private:
  std::vector<PageNumber> stack_;
  std::shared_ptr<PageSource> pages_;
  uint8_t hint_;
};

// The pages a recursive walk has entered: a walk that must meet every page once (statistics,
// relocation) refuses a page that is its own ancestor ("Cycle detected in Btree pages") or that
// it met before elsewhere, instead of counting or moving it again; and the 128-level bound.
class WalkedPages {
 public:
  Status enter(PageNumber page);
  void leave() { path_.pop_back(); }

 private:
  std::vector<PageNumber> path_;
  std::unordered_set<PageNumber, PageNumberHash> seen_;
};

// Pages one visit has entered, shared by the visits of the trees that make up one walk.
using VisitedPages = std::unordered_set<PageNumber, PageNumberHash>;

// The visit behind `RawBtree::visit_all_pages`: the visitor receives `prefix` followed by the
// path inside this tree, while the depth limit and the cycle test ("Cycle detected in Btree
// pages") look at the path inside this tree alone. A page entered before in the same walk (in
// `visited`, else in this visit) is reported after the visitor has seen it, as Corrupted "Page
// {} is reachable from two places in one tree", and its subtree is not walked again.
// `on_leaf`, when given, is called after each leaf was fetched.
using VisitedLeafHook = std::function<Status(const ReadOnlyPage& leaf, std::span<const PageNumber> path)>;
Status visit_tree_pages(PageSource& pages, uint8_t hint, TreeWidths widths, PageNumber root,
                        std::span<const PageNumber> prefix, const PageVisitor& visitor,
                        const VisitedLeafHook* on_leaf = nullptr, VisitedPages* visited = nullptr);

// The table tree's pages marked allocated (repair): a visit of the view with both widths variable.
Status mark_pages_allocated(const Btree& table_tree,
                            const std::function<Status(PageNumber)>& mark_page_allocated);
// The table tree's pages into the highest-pages map (compaction).
Status collect_pages(const MutableBtree& table_tree, HighestPages& highest, size_t limit);
// Relocates the table tree by the map; true when its root moved (the new root is stored in the
// handle with the deferred checksum and the same length).
Result<bool> relocate_root(MutableBtree& table_tree, const RelocationMap& map);

}  // namespace kelb
