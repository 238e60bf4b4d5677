// Checksum finalisation and verification over trees whose key and value widths are run-time
// values. Finalisation hashes exactly the pages the current write transaction wrote, children
// before parents, and records each checksum in its parent (the root's in the header), so that
// no placeholder checksum stays reachable from a committed root. Verification checks every
// page of a stored tree against the checksum its parent records.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/btree_visit.hpp"

namespace kelb {

class WrittenPages;

struct FinalizedPage {
  PageNumber page;  // differs from the page given when a shared branch had to be copied
  Checksum checksum;
};

class RawMutableBtree {
 public:
  RawMutableBtree(std::optional<BtreeHeader> root, TreeWidths widths,
                  std::shared_ptr<PageSource> pages)
      : root_(root), widths_(widths), pages_(std::move(pages)) {}

  const std::optional<BtreeHeader>& root() const { return root_; }

  // Finalises the subtree of an uncommitted page and answers its page and checksum.
  Result<FinalizedPage> finalize_dirty_checksums(PageNumber page);
  // Finalises the whole tree and answers (and keeps) the new header.
  Result<std::optional<BtreeHeader>> finalize_root();

  using LeafVisitor = std::function<Status(MutablePage& leaf, TreeWidths widths)>;
  // Calls the visitor for every leaf this transaction wrote, in key order.
  Status visit_dirty_leaves(const LeafVisitor& visitor);

  // ---- relocation (defined in btree_visit.cpp) ----
  // Moves the subtree of `page` to the pages `map` names: each mapped page is copied to its new
  // page and its moved children's slots rewritten; the old page is freed at once when this
  // transaction wrote it, else queued in `transaction`'s freed-page list. None when `page` is
  // not mapped, and then nothing below it is examined. `recorded` is the checksum recorded for
  // `page`; a page is copied only when its bytes give the checksum recorded for it.
  Result<std::optional<MovedPage>> relocate(PageNumber page, Checksum recorded, const RelocationMap& map,
                                            WriteTransactionState& transaction);

 private:
  Result<FinalizedPage> finalize(PageNumber page, uint32_t depth, WrittenPages& written);
  Status visit(PageNumber page, uint32_t depth, const LeafVisitor& visitor);

  std::optional<BtreeHeader> root_;
  TreeWidths widths_;
  std::shared_ptr<PageSource> pages_;
};

class RawBtree {
 public:
  RawBtree(std::optional<BtreeHeader> root, TreeWidths widths, std::shared_ptr<PageSource> pages,
           uint8_t hint)
      : root_(root), widths_(widths), pages_(std::move(pages)), hint_(hint) {}

  // True when every page below `page` matches the checksum recorded for it. `path` holds the
  // pages from the root down to the parent; start with an empty one. Only fetch failures are
  // errors: damage of any kind answers false, a page reached twice included (a sound tree
  // reaches each page once, and a damaged one whose branches name the same subtrees would
  // otherwise be walked once per path).
  Result<bool> verify_checksum(PageNumber page, Checksum expected,
                                      std::vector<PageNumber>& path);
  Result<bool> verify();

  // ---- page walks (defined in btree_visit.cpp) ----
  // Every page of the tree, pre-order, children left to right, with its path from the root.
  // Corrupted "Btree exceeded maximum depth" for a path longer than 128 pages and "Cycle
  // detected in Btree pages" for a page that is its own ancestor.
  Status visit_all_pages(const PageVisitor& visitor) const;
  // Statistics of the subtree below `page`.
  Result<BtreeStats> stats(PageNumber page) const;

 private:
  Result<bool> verify_subtree(PageNumber page, Checksum expected, std::vector<PageNumber>& path,
                              VisitedPages& visited);

  std::optional<BtreeHeader> root_;
  TreeWidths widths_;
  std::shared_ptr<PageSource> pages_;
  uint8_t hint_;
};

}  // namespace kelb
