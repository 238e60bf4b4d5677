/*
 * Gives each of the engine's own trees its key order and widths, and implements two special writes
 * of `MutableBtree`. `insert_inplace` replaces the value of a stored key inside pages this
 * transaction already wrote, so page numbers and the entry count stay as they were.
 * `insert_reserved` runs a normal insert of zeros, then hands its caller the writable leaf bytes
 * to fill. Both refuse to start once the transaction is poisoned.
 */
#include "kelb/tree_store/system_trees.hpp"

#include <fmt/format.h>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/btree_mutator.hpp"
#include "kelb/types.hpp"

namespace kelb {

TreeFormat table_tree_format() { return TreeFormat{TreeWidths{}, KeyOrder::Bytes}; }

TreeFormat allocator_state_tree_format() {
  return TreeFormat{TreeWidths{ALLOCATOR_STATE_KEY_WIDTH, std::nullopt}, KeyOrder::AllocatorStateKey};
}

TreeFormat page_list_tree_format() {
  return TreeFormat{TreeWidths{PAGE_LIST_KEY_WIDTH, std::nullopt},
                    KeyOrder::TransactionIdWithPagination};
}

TreeFormat persistent_savepoints_tree_format() {
  return TreeFormat{TreeWidths{SAVEPOINT_ID_WIDTH, std::nullopt}, KeyOrder::U64};
}

// With all keys comparing equal, the tree holds at most one entry, and a second insert replaces
// the first.
TreeFormat next_savepoint_id_tree_format() {
  return TreeFormat{TreeWidths{0, SAVEPOINT_ID_WIDTH}, KeyOrder::AllEqual};
}

// The table catalogue is not found by name here; its format comes from `table_tree_format`
// directly, so a caller must handle the empty answer.
std::optional<TreeFormat> system_tree_format(std::string_view name) {
  if (name == ALLOCATOR_STATE_TABLE) return allocator_state_tree_format();
  // The three page lists share one format, so changing its key width or order changes how all of
  // them are read.
  if (name == DATA_PAGES_ALLOCATED_TABLE || name == DATA_PAGES_UNREACHABLE_TABLE ||
      name == SYSTEM_PAGES_UNREACHABLE_TABLE) {
    return page_list_tree_format();
  }
  if (name == PERSISTENT_SAVEPOINTS_TABLE) return persistent_savepoints_tree_format();
  if (name == NEXT_SAVEPOINT_ID_TABLE) return next_savepoint_id_tree_format();
  return std::nullopt;
}

namespace {

// One in-place overwrite: a descent over pages this transaction wrote, taken for writing one
// by one from the root; the leaf's value is replaced, and on the way back up each branch's slot
// for the path is marked deferred. It never allocates or frees: there is nothing to give back.
class InplaceOverwrite {
 public:
  InplaceOverwrite(PageSource& pages, const TreeFormat& format, Bytes key, Bytes value)
      : pages_(pages), format_(format), key_(key), value_(value) {}

  // Takes `number` for writing after checking that this transaction wrote it.
  Result<MutablePage> take(PageNumber number) {
    // Tested before the page is taken for writing: a page from an earlier commit may still be in
    // use by that commit's readers, so it must not be changed in place.
    KELB_BTREE_CHECK(pages_.uncommitted(number),
                     "assertion failed: self.page_allocator.uncommitted(page.get_page_number())");
    auto page = pages_.get_page_mut(number);
    if (!page) return std::unexpected(page.error());
    return page;
  }

  // `page` is already held for writing, and `depth` is 0 at the root. Every error return comes
  // before the leaf's value is set, and branch slots are marked only after the level below
  // succeeded, so a returned error means that no value or slot was written.
  template <class Cmp>
  Status helper(MutablePage& page, uint32_t depth, const Cmp& cmp) {
    const PageNumber number = page.number();
    Bytes bytes = std::as_const(page).bytes();
    // The first byte tells leaf from branch, so emptiness is tested before it is read.
    KELB_BTREE_CHECK(!bytes.empty() && (bytes[0] == LEAF_PAGE || bytes[0] == BRANCH_PAGE),
                     "page written by this transaction is neither leaf nor branch");
    if (bytes[0] == LEAF_PAGE) {
      auto view = LeafPageView::make(bytes, format_.widths);
      if (!view) {
        return std::unexpected(corrupted(
            fmt::format("Page {} is shorter than its header", page_number_text(number))));
      }
      auto search = leaf_search(*view, key_, cmp, number);
      if (!search) return std::unexpected(search.error());
      // The key must already be stored, as this path has no way to add an entry.
      KELB_BTREE_CHECK(search->found, "assertion failed: found");
      auto range = view->value_range(search->index);
      if (!range) {
        return std::unexpected(corrupted(fmt::format(
            "Leaf page {} corrupted. Couldn't find offset for pair {}", page_number_text(number),
            search->index)));
      }
      // The new value has to fit in the old one's place: a range of 100 to 140 gives `old_len` 40,
      // so 40 or 24 bytes pass and 41 fail the check.
      const uint64_t old_len = range->second - range->first;
      KELB_BTREE_CHECK(value_.size() <= old_len, "assertion failed: value.len() <= old_len");
      KELB_BTREE_CHECK(page.exclusive(), "in-place overwrite of a leaf that another holder still reads");
      LeafPageEditor(page.bytes(), format_.widths).set_value(search->index, value_);
      return {};
    }
    auto view = BranchPageView::make(bytes, format_.widths.key);
    if (!view) {
      return std::unexpected(
          corrupted(fmt::format("Page {} is shorter than its header", page_number_text(number))));
    }
    auto child = child_for_key(*view, key_, cmp, number);
    if (!child) return std::unexpected(child.error());
    // Bounds the recursion, so child links that form a loop in a damaged tree end in an error
    // instead of exhausting the stack.
    if (depth + 1 >= MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
    auto child_page = take(child->page);
    if (!child_page) return std::unexpected(child_page.error());
    auto done = helper(*child_page, depth + 1, cmp);
    if (!done) return done;
    child_page->release();
    KELB_BTREE_CHECK(page.exclusive(), "in-place overwrite of a branch that another holder still reads");
    // The child keeps its page number, but its bytes changed, so the checksum stored in this slot
    // no longer matches and is marked as still to be computed.
    BranchPageEditor(page.bytes()).set_child(child->index, child->page, DEFERRED_CHECKSUM);
    return {};
  }

 private:
  PageSource& pages_;
  const TreeFormat& format_;
  Bytes key_;
  Bytes value_;
};

// Does nothing for trees with variable-width keys.
void check_key_width(const TreeFormat& format, Bytes key) {
  if (format.widths.key) {
    KELB_BTREE_CHECK(key.size() == *format.widths.key, "key length differs from the tree's fixed width");
  }
}

}  // namespace

// Needs a stored `key`, a `value` no longer than the old one, and a whole path written by this
// transaction.
Status MutableBtree::insert_inplace(Bytes key, Bytes value) {
  if (!root_) invariant_failed("Key not found (tree is empty)");
  check_key_width(format_, key);
  if (format_.widths.value) {
    KELB_BTREE_CHECK(value.size() == *format_.widths.value, "value length differs from the tree's fixed width");
  }
  if (transaction_->poisoned()) return std::unexpected(StorageError::previous_io());
  InplaceOverwrite overwrite(*pages_, format_, key, value);
  auto root_page = overwrite.take(root_->root);
  if (!root_page) return std::unexpected(root_page.error());
  // The key order is resolved once, and the same comparison serves every level of the descent.
  auto done = with_key_order(format_.order, [&](const auto& cmp) {
    return overwrite.helper(*root_page, 0, cmp);
  });
  if (!done) return done;
  // No branch slot names the root, so its deferred mark goes in the header; page number and length
  // stay valid.
  root_->checksum = DEFERRED_CHECKSUM;
  return {};
}

// Until the caller writes through the returned handle, the stored value is `length` zero bytes.
Result<ReservedValue> MutableBtree::insert_reserved(Bytes key, uint64_t length) {
  if (length < 8) invariant_failed("assertion failed: data.len() >= 8");
  check_key_width(format_, key);
  if (format_.widths.value) {
    KELB_BTREE_CHECK(length == *format_.widths.value, "value length differs from the tree's fixed width");
  }
  if (transaction_->poisoned()) return std::unexpected(StorageError::previous_io());
  const std::vector<uint8_t> zeros(length, 0);
  // The mutator works on a copy, so `root_` still names the old tree if the insert fails.
  std::optional<BtreeHeader> root = root_;
  BtreeMutator mutator(root, *pages_, local_freed_, format_);
  auto out = mutator.insert_body(key, zeros);
  // Placed before the error test, so it also runs after a failed insert.
  flush_freed_pages();
  if (!out) {
    // Lower levels may already have freed pages the old root still names.
    transaction_->poison();
    return std::unexpected(out.error());
  }
  root_ = root;
  // The old value is dropped; the entry count was raised only for a new key.
  out->previous_value.reset();
  // The previous value is let go first, because another holder of this leaf would fail the
  // exclusive check below.
  const InsertedValue where = out->inserted_value;
  auto leaf = pages_->get_page_mut(where.page);
  if (!leaf) {
    // `root_` already names the new tree, whose value is still all zeros, so the transaction is
    // poisoned here too.
    transaction_->poison();
    return std::unexpected(leaf.error());
  }
  KELB_BTREE_CHECK(leaf->exclusive(), "reserved value's leaf is shared right after the insert");
  // The end may touch the leaf's end: offset 4000 with length 96 fits a 4096-byte leaf, length 97
  // does not.
  KELB_BTREE_CHECK(where.length == length && where.offset + length <= leaf->size(),
                   "reserved value lies outside its leaf");
  return ReservedValue(std::move(*leaf), where.offset, where.length);
}

}  // namespace kelb
