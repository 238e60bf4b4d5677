#include "kelb/tree_store/btree.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelb/tree_store/btree_finalize.hpp"

namespace kelb {

StorageError branch_key_unreadable(PageNumber number, size_t index) {
  return corrupted("Branch page " + page_number_text(number) + " corrupted. Can't find offset for key " +
                   std::to_string(index));
}

StorageError branch_child_unreadable(PageNumber number, size_t index) {
  return corrupted("Branch page " + page_number_text(number) + " corrupted. Can't find child " +
                   std::to_string(index));
}

StorageError leaf_key_unreadable(PageNumber number, size_t index) {
  return corrupted("Leaf page " + page_number_text(number) + " corrupted. Couldn't find offset for pair " +
                   std::to_string(index));
}

namespace {
// Variant rank of an allocator-state key. Keys a valid tree never holds (empty, tag above 5)
// rank last so that a damaged page still gives a total order instead of a crash.
int allocator_rank(Bytes k) {
  if (k.empty()) return 5;
  if (k[0] <= 2) return 0;
  if (k[0] <= 5) return k[0] - 2;
  return 4;
}
}  // namespace

std::strong_ordering AllocatorStateKeyOrder::operator()(Bytes a, Bytes b) const {
  int ra = allocator_rank(a), rb = allocator_rank(b);
  if (ra != rb) return ra <=> rb;
  if (ra == 1 && a.size() == 5 && b.size() == 5) return load_u32(a.data() + 1) <=> load_u32(b.data() + 1);
  if (ra == 0 || ra == 2 || ra == 3) return std::strong_ordering::equal;
  return BytesOrder{}(a, b);
}

std::strong_ordering TransactionIdOrder::operator()(Bytes a, Bytes b) const {
  if (a.size() != 16 || b.size() != 16) return BytesOrder{}(a, b);
  if (auto c = load_u64(a.data()) <=> load_u64(b.data()); c != 0) return c;
  return load_u64(a.data() + 8) <=> load_u64(b.data() + 8);
}

std::strong_ordering U64Order::operator()(Bytes a, Bytes b) const {
  if (a.size() != 8 || b.size() != 8) return BytesOrder{}(a, b);
  return load_u64(a.data()) <=> load_u64(b.data());
}

StorageError unknown_page_type(const ReadOnlyPage& page) {
  if (page.size() == 0) {
    return corrupted(fmt::format("Page {} is empty", page_number_text(page.number())));
  }
  return corrupted(fmt::format("Page {} has unknown type {}", page_number_text(page.number()),
                               page.bytes()[0]));
}

namespace {
StorageError short_page(const ReadOnlyPage& page) {
  return corrupted(fmt::format("Page {} is shorter than its header", page_number_text(page.number())));
}
}  // namespace

// ---- Btree ----

Result<Btree> Btree::open(std::optional<BtreeHeader> root, TreeFormat format, uint8_t hint,
                                 std::shared_ptr<PageSource> pages,
                                 std::shared_ptr<const void> transaction_guard) {
  Btree tree;
  tree.transaction_guard_ = std::move(transaction_guard);
  tree.pages_ = std::move(pages);
  tree.root_ = root;
  tree.format_ = format;
  tree.hint_ = hint;
  if (root) {
    auto page = tree.pages_->get_page(root->root, hint);
    if (!page) return std::unexpected(page.error());
    tree.root_page_ = std::move(*page);
  }
  return tree;
}

Result<std::optional<AccessGuard>> Btree::get(Bytes key) const {
  if (!root_page_) return std::optional<AccessGuard>{};
  return with_key_order(format_.order, [&](const auto& cmp)
                                           -> Result<std::optional<AccessGuard>> {
    // The root is read through the handle's own hold, and a branch its source keeps through the
    // source's; only other fetched pages take a hold of their own. A hold is an atomic change of
    // a count on a line of its own, which stops the loads behind it until it is done: the walk
    // takes one only where the page could otherwise go while it reads.
    const ReadOnlyPage* current = &root_page_;
    ReadOnlyPage fetched;
    uint32_t depth = 0;
    for (;;) {
      const ReadOnlyPage& page = *current;
      Bytes bytes = page.bytes();
      if (bytes.empty()) return std::unexpected(unknown_page_type(page));
      if (bytes[0] == LEAF_PAGE) {
        auto view = LeafPageView::make(bytes, format_.widths);
        if (!view) return std::unexpected(short_page(page));
        view->prefetch_search();
        auto found = leaf_search(*view, key, cmp, page.number());
        if (!found) return std::unexpected(found.error());
        if (!found->found) return std::optional<AccessGuard>{};
        auto range = view->value_range(found->index);
        if (!range) {
          return std::unexpected(corrupted(fmt::format(
              "Leaf page {} corrupted. Couldn't find offset for pair {}",
              page_number_text(page.number()), found->index)));
        }
        // A fetched leaf hands its hold to the guard; a leaf that is the root shares the tree's hold
        // (kept pages are branches, so no other leaf is reached without a fetch).
        if (current == &fetched) {
          return std::optional<AccessGuard>(
              AccessGuard::over_page(std::move(fetched), range->first, range->second - range->first));
        }
        return std::optional<AccessGuard>(
            AccessGuard::over_page(page, range->first, range->second - range->first));
      }
      if (bytes[0] != BRANCH_PAGE) return std::unexpected(unknown_page_type(page));
      auto view = BranchPageView::make(bytes, format_.widths.key);
      if (!view) return std::unexpected(short_page(page));
      view->prefetch_search();
      auto child = child_for_key(*view, key, cmp, page.number());
      if (!child) return std::unexpected(child.error());
      auto next = pages_->visit_page(child->page, hint_, fetched);
      if (!next) return std::unexpected(next.error());
      current = *next;
      if (++depth >= MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
    }
  });
}

Result<std::optional<PairGuard>> Btree::last() const {
  if (!root_page_) return std::optional<PairGuard>{};
  ReadOnlyPage page = root_page_;
  // Pages at depths 0 to 128 are accepted on this walk.
  for (uint32_t depth = 0;; ++depth) {
    if (depth > MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
    Bytes bytes = page.bytes();
    if (bytes.empty()) return std::unexpected(unknown_page_type(page));
    if (bytes[0] == LEAF_PAGE) {
      auto view = LeafPageView::make(bytes, format_.widths);
      if (!view) return std::unexpected(short_page(page));
      auto r = view->num_pairs() == 0 ? std::nullopt : view->entry_ranges(view->num_pairs() - 1);
      if (!r) {
        return std::unexpected(corrupted(fmt::format(
            "Leaf page {} corrupted. Couldn't find offset for pair {}",
            page_number_text(page.number()), int64_t(view->num_pairs()) - 1)));
      }
      return std::optional<PairGuard>(PairGuard{
          AccessGuard::over_page(page, r->key_start, r->key_end - r->key_start),
          AccessGuard::over_page(page, r->value_start, r->value_end - r->value_start)});
    }
    if (bytes[0] != BRANCH_PAGE) return std::unexpected(unknown_page_type(page));
    auto view = BranchPageView::make(bytes, format_.widths.key);
    if (!view) return std::unexpected(short_page(page));
    auto child = view->child_page(view->num_keys());
    if (!child) {
      return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Can't find child {}",
                                                   page_number_text(page.number()),
                                                   view->num_keys())));
    }
    auto next = pages_->get_page(*child, hint_);
    if (!next) return std::unexpected(next.error());
    page = std::move(*next);
  }
}

Result<bool> Btree::verify_checksums() const {
  if (!root_) return true;
  RawBtree raw(root_, format_.widths, pages_, hint_);
  std::vector<PageNumber> path;
  return raw.verify_checksum(root_->root, root_->checksum, path);
}

// ---- MutableBtree ----

MutableBtree::MutableBtree(std::optional<BtreeHeader> root, TreeFormat format,
                           std::shared_ptr<PageSource> pages,
                           std::shared_ptr<WriteTransactionState> transaction,
                           std::shared_ptr<const void> transaction_guard)
    : transaction_guard_(std::move(transaction_guard)),
      transaction_(std::move(transaction)),
      pages_(std::move(pages)),
      root_(root),
      format_(format) {}

Result<Btree> MutableBtree::view() const {
  // A failed operation may have left pages of this transaction half-written: once the
  // transaction is poisoned its trees are not read (every read goes through here).
  if (transaction_->poisoned()) return std::unexpected(StorageError::previous_io());
  return Btree::open(root_, format_, 0, pages_, transaction_guard_);
}

Result<std::optional<AccessGuard>> MutableBtree::get(Bytes key) const {
  auto tree = view();
  if (!tree) return std::unexpected(tree.error());
  return tree->get(key);
}

Result<std::optional<PairGuard>> MutableBtree::last() const {
  auto tree = view();
  if (!tree) return std::unexpected(tree.error());
  return tree->last();
}

void MutableBtree::flush_freed_pages() { transaction_->append_freed(local_freed_); }

Result<std::optional<BtreeHeader>> MutableBtree::finalize_root() {
  RawMutableBtree raw(root_, format_.widths, pages_);
  auto header = raw.finalize_root();
  if (!header) {
    transaction_->poison();
    return header;
  }
  root_ = *header;
  return header;
}

}  // namespace kelb
