/*
 * Handles trees whose leaf values are collections, each stored either inline as a small leaf image
 * or as a reference to a separate value tree. Statistics, page visits, checksum verification,
 * checksum finalisation and relocation all walk the outer tree and go into the value trees named
 * by its leaves. The tag byte read by collection_tree decides between the two forms. A value
 * tree's root and checksum are stored inside an outer leaf, so changes to value trees have to be
 * written there before that leaf's own checksum is computed.
 */
#include "kelb/tree_store/multimap_btree.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/page_damage.hpp"

namespace kelb {

namespace {

StorageError short_page(PageNumber number) {
  return corrupted(fmt::format("Page {} is shorter than its header", page_number_text(number)));
}

StorageError leaf_damaged(PageNumber number, uint64_t pair) {
  return corrupted(fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}",
                               page_number_text(number), pair));
}

StorageError missing_child(PageNumber number, uint32_t i) {
  return corrupted(fmt::format("Branch page {} corrupted. Can't find child {}",
                               page_number_text(number), i));
}

// An empty page is reported separately, since it has no type byte to quote.
StorageError page_type(Bytes page, PageNumber number) {
  if (page.empty()) return corrupted(fmt::format("Page {} is empty", page_number_text(number)));
  return corrupted(fmt::format("Page {} has unknown type {}", page_number_text(number), page[0]));
}

// The value tree an entry's collection names; none for an inline collection.
Result<std::optional<BtreeHeader>> collection_tree(Bytes value, PageNumber number, uint32_t entry) {
  if (value.empty()) {
    return std::unexpected(corrupted(fmt::format("Multimap value {} of page {} is empty", entry,
                                                 page_number_text(number))));
  }
  // The first byte tells the kind. An empty optional means inline and is not an error, so callers
  // have to test the result and then the optional inside it.
  if (value[0] == MULTIMAP_INLINE) return std::optional<BtreeHeader>{};
  if (value[0] != MULTIMAP_SUBTREE) {
    return std::unexpected(corrupted(fmt::format("Multimap value {} of page {} has unknown kind {}",
                                                 entry, page_number_text(number), value[0])));
  }
  auto header = multimap_subtree(value);
  if (!header) {
    return std::unexpected(corrupted(fmt::format(
        "Multimap value {} of page {} is too short for a value tree", entry, page_number_text(number))));
  }
  return header;
}

// Declared ahead because the page function below recurses through it, so that each child is
// entered in the walk before it is read.
Result<BtreeStats> multimap_stats(const std::shared_ptr<PageSource>& pages, uint8_t hint,
                                  MultimapWidths widths, PageNumber number, WalkedPages& walked);

// Gathers the counts of one page and of everything below it. A leaf adds the value trees it refers
// to, a branch adds its children; both take their depth from the deepest part beneath them.
Result<BtreeStats> multimap_page_stats(const std::shared_ptr<PageSource>& pages, uint8_t hint,
                                       MultimapWidths widths, PageNumber number, WalkedPages& walked) {
  auto page = pages->get_page(number, hint);
  if (!page) return std::unexpected(page.error());
  Bytes bytes = page->bytes();
  if (bytes.empty() || (bytes[0] != LEAF_PAGE && bytes[0] != BRANCH_PAGE)) {
    return std::unexpected(page_type(bytes, number));
  }
  BtreeStats out;
  if (bytes[0] == LEAF_PAGE) {
    auto view = LeafPageView::make(bytes, widths.outer());
    if (!view) return std::unexpected(short_page(number));
    const uint32_t n = view->num_pairs();
    if (n == 0) {
      return std::unexpected(corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero",
                                                   page_number_text(number))));
    }
    // Counts only the pairs inside inline collections. Outer keys, offsets and value-tree
    // references end up in the metadata figure.
    uint64_t stored = 0;
    // Set aside until this page's own figures are done. If there are any, the leaf is counted as a
    // branch page, because further pages hang below it.
    std::vector<BtreeHeader> trees;
    for (uint32_t i = 0; i < n; ++i) {
      auto entry = view->entry(i);
      if (!entry) return std::unexpected(leaf_damaged(number, i));
      auto tree = collection_tree(entry->second, number, i);
      if (!tree) return std::unexpected(tree.error());
      if (*tree) {
        trees.push_back(**tree);
        continue;
      }
      // An inline collection is a leaf image whose keys are the values.
      auto image = LeafPageView::make(entry->second, widths.value_tree());
      auto pairs = image ? image->pairs_length(0, image->num_pairs()) : std::nullopt;
      if (!pairs) {
        return std::unexpected(corrupted(fmt::format("Multimap value {} of page {} holds a damaged inline collection",
                                                     i, page_number_text(number))));
      }
      stored += *pairs;
    }
    auto used = view->total_length();
    // Rules out a wrapped subtraction below, should the inline collections claim more bytes than
    // the leaf uses.
    if (!used || *used < stored) return std::unexpected(leaf_damaged(number, n - 1));
    out.stored_bytes = stored;
    // In a 4096-byte page that uses 900 bytes, 600 of them inline pairs, stored is 600, metadata
    // 300 and fragmented 3196.
    out.metadata_bytes = *used - stored;
    out.fragmented_bytes = bytes.size() - *used;
    (trees.empty() ? out.leaf_pages : out.branch_pages) = 1;
    uint32_t deepest = 0;
    for (const BtreeHeader& tree : trees) {
      auto sub = RawBtree(tree, widths.value_tree(), pages, hint).stats(tree.root);
      if (!sub) return sub;
      out.add_counts(*sub);
      deepest = std::max(deepest, sub->depth);
    }
    // A leaf with only inline collections has depth 1; one whose deepest value tree has depth 2
    // has depth 3.
    out.depth = 1 + deepest;
    return out;
  }
  auto view = BranchPageView::make(bytes, widths.key);
  if (!view) return std::unexpected(short_page(number));
  auto used = view->total_length();
  if (!used) {
    // The signed cast makes a branch with no keys report key -1 rather than a wrapped, huge
    // number.
    return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Can't find offset for key {}",
                                                 page_number_text(number), int64_t(view->num_keys()) - 1)));
  }
  out.branch_pages = 1;
  out.metadata_bytes = *used;
  out.fragmented_bytes = bytes.size() - *used;
  uint32_t deepest = 0;
  // The bound is inclusive because there is one child more than there are keys.
  for (uint32_t i = 0; i <= view->num_keys(); ++i) {
    auto child = view->child_page(i);
    if (!child) return std::unexpected(missing_child(number, i));
    auto sub = multimap_stats(pages, hint, widths, *child, walked);
    if (!sub) return sub;
    out.add_counts(*sub);
    deepest = std::max(deepest, sub->depth);
  }
  out.depth = 1 + deepest;
  return out;
}

// Brackets the page's work with enter and leave. The result is held in a variable so that leave
// also runs when the page failed; a page refused by enter is not read and needs no leave.
Result<BtreeStats> multimap_stats(const std::shared_ptr<PageSource>& pages, uint8_t hint,
                                  MultimapWidths widths, PageNumber number, WalkedPages& walked) {
  if (auto r = walked.enter(number); !r) return std::unexpected(r.error());
  auto out = multimap_page_stats(pages, hint, widths, number, walked);
  walked.leave();
  return out;
}

Result<RelocatedPage> relocate_multimap(PageNumber number, Checksum checksum, MultimapWidths widths,
                                        const std::shared_ptr<PageSource>& pages,
                                        WriteTransactionState& transaction, const RelocationMap& map,
                                        WalkedPages& walked);

// Copies a page to its destination, then updates the references in the copy as its children or
// value trees move. The old page is read throughout and given back only once the copy is complete,
// so an error on the way leaves it in place.
Result<RelocatedPage> move_multimap_page(PageNumber number, Checksum recorded, PageNumber destination,
                                         MultimapWidths widths,
                                         const std::shared_ptr<PageSource>& pages,
                                         WriteTransactionState& transaction, const RelocationMap& map,
                                         WalkedPages& walked) {
  // Tested before the destination is used to fetch a page.
  if (destination.page_order > MAX_PAGE_ORDER) {
    return std::unexpected(corrupted(fmt::format("Page {} has order greater than the maximum of {}",
                                                 page_number_text(destination), MAX_PAGE_ORDER)));
  }
  KELB_BTREE_CHECK(pages->uncommitted(destination), "relocation target was not allocated by this transaction");
  auto old_page = pages->get_page(number, 0);
  if (!old_page) return std::unexpected(old_page.error());
  Bytes bytes = old_page->bytes();
  if (bytes.empty() || (bytes[0] != LEAF_PAGE && bytes[0] != BRANCH_PAGE)) {
    return std::unexpected(page_type(bytes, number));
  }
  // Must come before the copy: the moved page is returned with a deferred checksum, so the
  // recorded one is no longer there to expose damage afterwards.
  KELB_TRY_VOID(check_page_before_copy(*pages, *old_page, recorded, widths.outer()));
  auto fresh = pages->get_page_mut(destination);
  if (!fresh) return std::unexpected(fresh.error());
  // The copy is byte for byte, so both pages must have the same length or the memcpy would overrun
  // or leave a stale tail.
  KELB_BTREE_CHECK(fresh->size() == bytes.size(), "relocation target differs in length from the page it replaces");
  KELB_BTREE_CHECK(fresh->exclusive(), "relocation target is shared");
  std::memcpy(fresh->bytes().data(), bytes.data(), bytes.size());
  if (bytes[0] == LEAF_PAGE) {
    auto view = LeafPageView::make(bytes, widths.outer());
    if (!view) return std::unexpected(short_page(number));
    // The copy is edited in place below, which trusts its offsets: check them whole first.
    if (!view->well_formed()) return std::unexpected(leaf_damaged(number, view->num_pairs()));
    // The view reads the old page while the editor writes to the new one, so the edits cannot
    // disturb this loop.
    for (uint32_t i = 0; i < view->num_pairs(); ++i) {
      auto entry = view->entry(i);
      // The entry is dereferenced untested on the strength of the well_formed check above.
      auto tree = collection_tree(entry->second, number, i);
      if (!tree) return std::unexpected(tree.error());
      if (!*tree) continue;
      RawMutableBtree sub(**tree, widths.value_tree(), pages);
      auto moved = sub.relocate((*tree)->root, (*tree)->checksum, map, transaction);
      if (!moved) return std::unexpected(moved.error());
      // An empty result means the value tree stayed where it was, and the copied reference is
      // still right.
      if (!*moved) continue;
      // Moving pages does not change how many values there are, so the length is carried over.
      const BtreeHeader header{(*moved)->page, (*moved)->checksum, (*tree)->length};
      LeafPageEditor(fresh->bytes(), widths.outer()).set_value(i, subtree_value(header));
    }
  } else {
    auto view = BranchPageView::make(bytes, widths.key);
    if (!view) return std::unexpected(short_page(number));
    for (uint32_t j = 0; j <= view->num_keys(); ++j) {
      auto child = view->child_page(j);
      auto sum = view->child_checksum(j);
      if (!child || !sum) return std::unexpected(missing_child(number, j));
      auto moved = relocate_multimap(*child, *sum, widths, pages, transaction, map, walked);
      if (!moved) return moved;
      // Written for unmoved children too; those come back with their own number and checksum,
      // which makes the write harmless.
      BranchPageEditor(fresh->bytes()).set_child(j, moved->page, moved->checksum);
    }
  }
  // The copy is finished, so the writable handle is let go, and then the handle on the old page;
  // bytes and the views must not be used after that.
  fresh->release();
  *old_page = ReadOnlyPage();
  std::vector<PageNumber> queued;
  // A page of this transaction is freed at once, while a committed one is collected in queued and
  // passed to the transaction's freed list.
  pages->free_if_uncommitted(number, queued);
  transaction.append_freed(queued);
  // References inside the copy may have changed, so the old checksum is not passed on.
  return RelocatedPage{destination, DEFERRED_CHECKSUM};
}

// A page that is not in the map is returned as it is and its subtree is not looked at. A page
// deeper down is therefore reached only if every page above it in the tree is in the map as well.
Result<RelocatedPage> relocate_multimap(PageNumber number, Checksum checksum, MultimapWidths widths,
                                        const std::shared_ptr<PageSource>& pages,
                                        WriteTransactionState& transaction, const RelocationMap& map,
                                        WalkedPages& walked) {
  auto target = map.find(number);
  if (target == map.end()) return RelocatedPage{number, checksum};
  if (auto r = walked.enter(number); !r) return std::unexpected(r.error());
  auto out = move_multimap_page(number, checksum, target->second, widths, pages, transaction, map, walked);
  walked.leave();
  return out;
}

// Narrows a width from the stored definition to the 32 bits used by the tree code. No width stays
// no width, and a larger value trips the check instead of being truncated.
std::optional<uint32_t> stored_width(std::optional<uint64_t> width) {
  if (!width) return std::nullopt;
  KELB_BTREE_CHECK(*width <= std::numeric_limits<uint32_t>::max(), "table definition width beyond 32 bits");
  return uint32_t(*width);
}

}  // namespace

Result<std::vector<BtreeHeader>> multimap_value_pages(Bytes page, PageNumber number,
                                                      std::optional<uint32_t> fixed_key_width) {
  std::vector<BtreeHeader> out;
  if (page.empty() || (page[0] != LEAF_PAGE && page[0] != BRANCH_PAGE)) {
    return std::unexpected(page_type(page, number));
  }
  // Only leaves hold collections, so a branch is valid input with an empty result.
  if (page[0] == BRANCH_PAGE) return out;
  // Collections differ in length, so the value width is left open whatever the table's own value
  // width is.
  auto view = LeafPageView::make(page, TreeWidths{fixed_key_width, std::nullopt});
  if (!view) return std::unexpected(short_page(number));
  for (uint32_t i = 0; i < view->num_pairs(); ++i) {
    auto entry = view->entry(i);
    if (!entry) return std::unexpected(leaf_damaged(number, i));
    auto tree = collection_tree(entry->second, number, i);
    if (!tree) return std::unexpected(tree.error());
    if (*tree) out.push_back(**tree);
  }
  return out;
}

Status MultimapBtree::visit_all_pages(const PageVisitor& visitor) const {
  if (!root_) return {};
  // One set for the outer tree and every value tree: no page belongs to two of them.
  VisitedPages visited;
  // Called for the outer tree's leaves. It visits each value tree with the path it was given, so
  // the visitor sees those pages beneath the outer ones, and passes no hook on, since value trees
  // hold no further trees.
  const VisitedLeafHook value_trees = [&](const ReadOnlyPage& leaf,
                                          std::span<const PageNumber> path) -> Status {
    auto roots = multimap_value_pages(leaf.bytes(), leaf.number(), widths_.key);
    if (!roots) return std::unexpected(roots.error());
    for (const BtreeHeader& tree : *roots) {
      auto r = visit_tree_pages(*pages_, hint_, widths_.value_tree(), tree.root, path, visitor,
                                nullptr, &visited);
      if (!r) return r;
    }
    return {};
  };
  return visit_tree_pages(*pages_, hint_, widths_.outer(), root_->root, {}, visitor, &value_trees,
                          &visited);
}

Result<bool> MultimapBtree::verify_checksums() const {
  if (!root_) return true;
  auto own = RawBtree(root_, widths_.outer(), pages_, hint_).verify();
  // Returns both an error and a plain false. Going on would mean following value-tree references
  // from leaves that failed verification.
  if (!own || !*own) return own;
  // The tree verified, so it has no cycle and no path beyond the depth limit.
  PageNumberWalk walk(root_->root, pages_, hint_);
  for (;;) {
    auto next = walk.next();
    if (!next) return std::unexpected(next.error());
    // The walk has run out of pages without a mismatch, so the outer tree and its value trees are
    // all sound.
    if (!*next) return true;
    auto page = pages_->get_page(**next, hint_);
    if (!page) return std::unexpected(page.error());
    auto roots = multimap_value_pages(page->bytes(), page->number(), widths_.key);
    // An unreadable collection counts as failed verification and gives false, whereas a page that
    // cannot be fetched is passed on as an error.
    if (!roots) return false;
    for (const BtreeHeader& tree : *roots) {
      auto ok = RawBtree(tree, widths_.value_tree(), pages_, hint_).verify();
      if (!ok || !*ok) return ok;
    }
  }
}

Result<BtreeStats> MultimapBtree::stats(PageNumber page) const {
  // The walk starts empty on each call, so nothing carries over from earlier calls.
  WalkedPages walked;
  return multimap_stats(pages_, hint_, widths_, page, walked);
}

// Returns a visitor that finalises the value trees of one leaf and writes their new headers into
// it. The visitor holds its own share of the page source, so it can outlive this call.
RawMutableBtree::LeafVisitor MultimapBtree::finalize_leaf_subtrees(std::shared_ptr<PageSource> pages,
                                                                   std::optional<uint32_t> value_width) {
  return [pages = std::move(pages), value_width](MutablePage& leaf, TreeWidths widths) -> Status {
    // as_const selects the read-only bytes, so no write access is asked for until something has to
    // change.
    auto view = LeafPageView::make(std::as_const(leaf).bytes(), widths);
    KELB_BTREE_CHECK(view.has_value(), "leaf of this transaction shorter than its header");
    // Results are collected first and written after the loop, so the view does not read the leaf
    // while it is being edited.
    std::vector<std::pair<uint32_t, BtreeHeader>> finalized;
    for (uint32_t i = 0; i < view->num_pairs(); ++i) {
      auto entry = view->entry(i);
      KELB_BTREE_CHECK(entry.has_value(), "leaf of this transaction with an unreadable entry");
      Bytes value = entry->second;
      KELB_BTREE_CHECK(!value.empty() && (value[0] == MULTIMAP_INLINE || value[0] == MULTIMAP_SUBTREE),
                       "multimap value of this transaction is neither inline nor a value tree");
      if (value[0] == MULTIMAP_INLINE) continue;
      auto header = multimap_subtree(value);
      KELB_BTREE_CHECK(header.has_value(), "value-tree reference of this transaction is too short");
      // A value tree whose root is already committed was not changed by this transaction, so its
      // stored reference is kept.
      if (!pages->uncommitted(header->root)) continue;
      // In a value tree the values are the keys and the entries' own values have width 0.
      RawMutableBtree tree(header, TreeWidths{value_width, 0u}, pages);
      auto done = tree.finalize_root();
      if (!done) return std::unexpected(done.error());
      finalized.emplace_back(i, **done);
    }
    // A leaf without changed value trees is left unwritten and need not be exclusive.
    if (finalized.empty()) return {};
    KELB_BTREE_CHECK(leaf.exclusive(), "multimap leaf is shared while its value trees are finalised");
    LeafPageEditor editor(leaf.bytes(), widths);
    for (const auto& [i, header] : finalized) editor.set_value(i, subtree_value(header));
    return {};
  };
}

// The order matters: value trees are finalised first because their checksums are stored in the
// outer leaves. Finalising the outer root first would give those leaves checksums that the later
// header writes make wrong.
Result<std::optional<BtreeHeader>> MultimapBtree::finalize_dirty_checksums(std::optional<BtreeHeader> root,
                                                                           MultimapWidths widths,
                                                                           std::shared_ptr<PageSource> pages) {
  RawMutableBtree tree(root, widths.outer(), pages);
  if (auto r = tree.visit_dirty_leaves(finalize_leaf_subtrees(pages, widths.value)); !r) {
    return std::unexpected(r.error());
  }
  return tree.finalize_root();
}

Result<RelocatedPage> MultimapBtree::relocate_page(PageNumber page, Checksum checksum, MultimapWidths widths,
                                                   const std::shared_ptr<PageSource>& pages,
                                                   WriteTransactionState& transaction,
                                                   const RelocationMap& map) {
  WalkedPages walked;
  return relocate_multimap(page, checksum, widths, pages, transaction, map, walked);
}

// Moves a table's pages as the map directs and returns the definition to store. The result is
// empty if the table has no root or its root record did not change, so the caller has nothing to
// rewrite.
Result<std::optional<StoredTableDefinition>> relocate_table(const StoredTableDefinition& definition,
                                                            std::shared_ptr<PageSource> pages,
                                                            WriteTransactionState& transaction,
                                                            const RelocationMap& map) {
  if (!definition.table_root) return std::optional<StoredTableDefinition>{};
  const BtreeHeader stored = *definition.table_root;
  const MultimapWidths widths{stored_width(definition.fixed_key_width), stored_width(definition.fixed_value_width)};
  const bool multimap = definition.table_type == TableType::Multimap;
  BtreeHeader now = stored;
  if (multimap) {
    // This pass also follows the value trees named in the outer leaves and updates the references
    // to them.
    auto moved = MultimapBtree::relocate_page(now.root, now.checksum, widths, pages, transaction, map);
    if (!moved) return std::unexpected(moved.error());
    now.root = moved->page;
    now.checksum = moved->checksum;
  }
  // A multimap's outer tree stores collections, so the table's value width describes its value
  // trees and not the outer leaves; a plain table uses both widths directly.
  const TreeWidths own = multimap ? widths.outer() : TreeWidths{widths.key, widths.value};
  RawMutableBtree tree(now, own, pages);
  // Starts from the root and checksum left by the step above, which for a plain table are still
  // the stored ones.
  auto moved = tree.relocate(now.root, now.checksum, map, transaction);
  if (!moved) return std::unexpected(moved.error());
  if (*moved) {
    now.root = (*moved)->page;
    now.checksum = (*moved)->checksum;
  }
  // Compares the whole header, so a new checksum under the same page number would also count as a
  // change.
  if (now == stored) return std::optional<StoredTableDefinition>{};
  StoredTableDefinition changed = definition;
  changed.table_root = now;
  return std::optional<StoredTableDefinition>(std::move(changed));
}

}  // namespace kelb
