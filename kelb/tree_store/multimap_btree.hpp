// Multimap tables in the whole-tree walks. A multimap table's own tree holds, per key, a
// collection of values: inline in the entry (tag 1, a leaf image whose keys are the values), or
// in a value tree of its own whose header the entry holds (tag 3 and 32 header bytes). The
// walks here reach every value tree as well: page visits, checksum verification, relocation,
// checksum finalisation before commit and statistics. A value that is neither form, or a
// subtree reference shorter than 33 bytes, is reported as Corrupted (only a damaged file holds one).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/btree_visit.hpp"
#include "kelb/tree_store/table_tree_base.hpp"

namespace kelb {

// The fixed widths of a multimap table. Its own tree has the table's key width and variable
// values; each value tree has the table's value width as key width and empty values.
struct MultimapWidths {
  std::optional<uint32_t> key;
  std::optional<uint32_t> value;

  TreeWidths outer() const { return TreeWidths{key, std::nullopt}; }
  TreeWidths value_tree() const { return TreeWidths{value, 0u}; }
};

// The value-tree roots one page of a multimap table's tree names, in entry order: none for a
// branch; for a leaf, the header of every subtree reference (inline collections are skipped).
Result<std::vector<BtreeHeader>> multimap_value_pages(Bytes page, PageNumber number,
                                                      std::optional<uint32_t> fixed_key_width);

// A page with the checksum its parent should record for it: unchanged, or moved with the
// deferred checksum.
struct RelocatedPage {
  PageNumber page;
  Checksum checksum;
};

class MultimapBtree {
 public:
  MultimapBtree(std::optional<BtreeHeader> root, MultimapWidths widths,
                std::shared_ptr<PageSource> pages, uint8_t hint)
      : root_(root), widths_(widths), pages_(std::move(pages)), hint_(hint) {}

  // Every page of the table's tree and, after each leaf, every page of the value trees the leaf
  // names; a value tree's pages reach the visitor with the leaf's path in front of their own.
  // Depth limit and cycle test apply to each tree's own part of the path; a page met twice
  // anywhere in the walk, in the table's tree or in any value tree, ends it as Corrupted.
  Status visit_all_pages(const PageVisitor& visitor) const;

  // True when every page of the table's tree and of every value tree matches the checksum
  // recorded for it; stops at the first mismatch. Only fetch failures are errors.
  Result<bool> verify_checksums() const;

  // Statistics of the part of the table below `page`. A leaf that names a value tree counts as a
  // branch page; inline collections count their values as stored bytes.
  Result<BtreeStats> stats(PageNumber page) const;

  // The leaf visitor of the commit's finalisation: finalises every value tree of the leaf that
  // this transaction wrote and records its new header in the entry (33 bytes again).
  static RawMutableBtree::LeafVisitor finalize_leaf_subtrees(std::shared_ptr<PageSource> pages,
                                                             std::optional<uint32_t> value_width);

  // Finalises the value trees of the dirty leaves, then the table's own tree; answers the new
  // root header (unchanged when this transaction did not write the root).
  static Result<std::optional<BtreeHeader>> finalize_dirty_checksums(std::optional<BtreeHeader> root,
                                                                     MultimapWidths widths,
                                                                     std::shared_ptr<PageSource> pages);

  // Moves the page and everything mapped below it, value trees included, to the pages `map`
  // names; a page not in the map is answered unchanged and nothing below it is examined. Old
  // pages are freed at once when this transaction wrote them, else queued in `transaction`.
  static Result<RelocatedPage> relocate_page(PageNumber page, Checksum checksum, MultimapWidths widths,
                                             const std::shared_ptr<PageSource>& pages,
                                             WriteTransactionState& transaction, const RelocationMap& map);

 private:
  std::optional<BtreeHeader> root_;
  MultimapWidths widths_;
  std::shared_ptr<PageSource> pages_;
  uint8_t hint_;
};

// Relocation of one table of the catalogue by the map, value trees of a multimap table
// included; none when its root header did not change, else the definition with the new root.
Result<std::optional<StoredTableDefinition>> relocate_table(const StoredTableDefinition& definition,
                                                            std::shared_ptr<PageSource> pages,
                                                            WriteTransactionState& transaction,
                                                            const RelocationMap& map);

}  // namespace kelb
