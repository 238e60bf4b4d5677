#include "kelb/tree_store/btree_finalize.hpp"

#include <algorithm>
#include <bit>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/page_damage.hpp"

namespace kelb {

namespace {

// A page this transaction wrote, `depth` levels below the root: a leaf or a branch.
Result<MutablePage> written_page(PageSource& pages, PageNumber number, uint32_t depth) {
  KELB_BTREE_CHECK(pages.uncommitted(number),
                   "assertion failed: self.page_allocator.uncommitted(page_number)");
  if (depth >= MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
  auto page = pages.get_page_mut_to_finish(number);
  if (!page) return std::unexpected(page.error());
  Bytes bytes = std::as_const(*page).bytes();
  KELB_BTREE_CHECK(!bytes.empty() && (bytes[0] == LEAF_PAGE || bytes[0] == BRANCH_PAGE),
                   "page written by this transaction is neither leaf nor branch");
  return page;
}

}  // namespace

// Which pages this transaction wrote, asked of every child of every branch a finalisation
// reads (about a hundred per branch, most of them committed). Once a finalisation has asked more
// questions than the source holds uncommitted pages, it lists them, when the source can, into a
// table of its own kept at most a quarter full, so that the rest, mostly misses, take about one
// probe each with no lock and no call through the source. Each failed listing doubles the count
// before the next, so listing costs at most about as much as the questions themselves. Valid
// for one finalisation: it allocates only copies of shared branches, which take their parent's
// slot directly and are never asked about.
class WrittenPages {
 public:
  explicit WrittenPages(const PageSource& pages) : pages_(pages) {}
  bool contains(PageNumber page) {
    if (slots_.empty()) return ask(page);
    const uint64_t key = page.to_packed() + 1;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (slots_[i] == key) return true;
      if (slots_[i] == 0) return false;
    }
  }

 private:
  static constexpr size_t FIRST_LISTING = 128;
  size_t home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  // Kept out of line, so that the probe above stays a few instructions.
  [[gnu::noinline]] bool ask(PageNumber page) {
    if (++asked_ == next_listing_) list();
    return pages_.uncommitted(page);
  }
  void list() {
    next_listing_ = 2 * asked_;
    std::vector<PageNumber> pages;
    if (!pages_.list_uncommitted(pages, asked_)) return;
    const size_t size = std::bit_ceil(std::max<size_t>(4 * pages.size(), 16));
    slots_.assign(size, 0);
    mask_ = size - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    // Packed page numbers plus one, so that 0 marks a free slot.
    for (PageNumber page : pages) {
      const uint64_t key = page.to_packed() + 1;
      size_t i = home(key);
      while (slots_[i] != 0 && slots_[i] != key) i = (i + 1) & mask_;
      slots_[i] = key;
    }
  }

  const PageSource& pages_;
  size_t asked_ = 0;
  size_t next_listing_ = FIRST_LISTING;
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

Result<FinalizedPage> RawMutableBtree::finalize_dirty_checksums(PageNumber page) {
  WrittenPages written(*pages_);
  return finalize(page, 0, written);
}

Result<FinalizedPage> RawMutableBtree::finalize(PageNumber number, uint32_t depth, WrittenPages& written) {
  // Read first, and taken writable only when a child's slot changes: a page a large write has
  // already written out to the file is then not changed, and written, once more. The read is
  // released before the children are finalised, so that nothing of the path stays held.
  KELB_BTREE_CHECK(written.contains(number), "assertion failed: self.page_allocator.uncommitted(page_number)");
  if (depth >= MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
  struct Slot {
    uint32_t index;
    FinalizedPage child;
  };
  std::vector<Slot> dirty;  // the slots of children this transaction wrote, as recorded
  // The branch's checksum as it stands, taken only when no child slot holds the placeholder a
  // change leaves: a branch whose child changed is edited and hashed once, after the edit.
  std::optional<Checksum> unchanged_sum;
  {
    auto read = pages_->get_page(number, 0);
    if (!read) return std::unexpected(read.error());
    Bytes bytes = read->bytes();
    KELB_BTREE_CHECK(!bytes.empty() && (bytes[0] == LEAF_PAGE || bytes[0] == BRANCH_PAGE),
                     "page written by this transaction is neither leaf nor branch");
    if (bytes[0] == LEAF_PAGE) {
      auto sum = leaf_checksum(bytes, number, widths_);
      if (!sum) return std::unexpected(sum.error());
      return FinalizedPage{number, *sum};
    }
    auto view = BranchPageView::make(bytes, widths_.key);
    KELB_BTREE_CHECK(view.has_value(), "branch of this transaction shorter than its header");
    bool placeholder = false;
    for (uint32_t i = 0; i <= view->num_keys(); ++i) {
      auto child = view->child_page(i);
      if (!child) return std::unexpected(branch_child_missing(number, i));
      if (!written.contains(*child)) continue;
      auto recorded = view->child_checksum(i);
      if (!recorded) return std::unexpected(branch_child_missing(number, i));
      placeholder = placeholder || *recorded == DEFERRED_CHECKSUM;
      dirty.push_back({i, {*child, *recorded}});
    }
    if (!placeholder) {
      auto sum = branch_checksum(bytes, number, widths_.key);
      if (!sum) return std::unexpected(sum.error());
      unchanged_sum = *sum;
    }
  }
  std::vector<Slot> changed;
  for (const Slot& slot : dirty) {
    auto sub = finalize(slot.child.page, depth + 1, written);
    if (!sub) return std::unexpected(sub.error());
    if (sub->page != slot.child.page || sub->checksum != slot.child.checksum) changed.push_back({slot.index, *sub});
  }
  if (changed.empty()) {
    if (unchanged_sum) return FinalizedPage{number, *unchanged_sum};
    // A child's checksum came out equal to the placeholder: the branch is as it stands.
    auto read = pages_->get_page(number, 0);
    if (!read) return std::unexpected(read.error());
    auto sum = branch_checksum(read->bytes(), number, widths_.key);
    if (!sum) return std::unexpected(sum.error());
    return FinalizedPage{number, *sum};
  }

  auto page = written_page(*pages_, number, depth);
  if (!page) return std::unexpected(page.error());
  Bytes bytes = std::as_const(*page).bytes();
  KELB_BTREE_CHECK(bytes[0] == BRANCH_PAGE, "branch of this transaction changed its type");
  if (!page->exclusive()) {
    // Someone still reads this branch: write the checksums into a copy instead.
    auto copy = pages_->allocate_branch(page->size(), false);
    if (!copy) return std::unexpected(copy.error());
    KELB_BTREE_CHECK(copy->size() == bytes.size(), "copy of a branch differs in size from the branch");
    std::memcpy(copy->bytes().data(), bytes.data(), bytes.size());
    pages_->free(number);
    *page = std::move(*copy);
    number = page->number();
  }
  BranchPageEditor editor(page->bytes());
  for (const Slot& slot : changed) editor.set_child(slot.index, slot.child.page, slot.child.checksum);
  auto sum = branch_checksum(std::as_const(*page).bytes(), number, widths_.key);
  if (!sum) return std::unexpected(sum.error());
  return FinalizedPage{number, *sum};
}

Result<std::optional<BtreeHeader>> RawMutableBtree::finalize_root() {
  if (!root_) return std::optional<BtreeHeader>{};
  if (!pages_->uncommitted(root_->root)) return root_;
  WrittenPages written(*pages_);
  auto done = finalize(root_->root, 0, written);
  if (!done) return std::unexpected(done.error());
  root_->root = done->page;
  root_->checksum = done->checksum;
  return root_;
}

Status RawMutableBtree::visit_dirty_leaves(const LeafVisitor& visitor) {
  if (!root_ || !pages_->uncommitted(root_->root)) return {};
  return visit(root_->root, 0, visitor);
}

Status RawMutableBtree::visit(PageNumber number, uint32_t depth,
                                     const LeafVisitor& visitor) {
  auto page = written_page(*pages_, number, depth);
  if (!page) return std::unexpected(page.error());
  Bytes bytes = std::as_const(*page).bytes();
  if (bytes[0] == LEAF_PAGE) return visitor(*page, widths_);
  auto view = BranchPageView::make(bytes, widths_.key);
  KELB_BTREE_CHECK(view.has_value(), "branch of this transaction shorter than its header");
  for (uint32_t i = 0; i <= view->num_keys(); ++i) {
    auto child = view->child_page(i);
    if (!child) {
      return std::unexpected(branch_child_missing(number, i));
    }
    if (!pages_->uncommitted(*child)) continue;
    auto r = visit(*child, depth + 1, visitor);
    if (!r) return r;
  }
  return {};
}

Result<bool> RawBtree::verify_checksum(PageNumber number, Checksum expected,
                                              std::vector<PageNumber>& path) {
  VisitedPages visited;
  return verify_subtree(number, expected, path, visited);
}

Result<bool> RawBtree::verify_subtree(PageNumber number, Checksum expected, std::vector<PageNumber>& path,
                                      VisitedPages& visited) {
  if (path.size() >= MAX_TREE_DEPTH) return false;
  if (std::find(path.begin(), path.end(), number) != path.end()) return false;
  if (!visited.insert(number).second) return false;
  path.push_back(number);
  auto page = pages_->get_page(number, hint_);
  if (!page) return std::unexpected(page.error());
  Bytes bytes = page->bytes();
  if (bytes.empty()) return false;
  if (bytes[0] == LEAF_PAGE) {
    auto sum = leaf_checksum(bytes, number, widths_);
    if (!sum || *sum != expected) return false;
  } else if (bytes[0] == BRANCH_PAGE) {
    auto sum = branch_checksum(bytes, number, widths_.key);
    if (!sum || *sum != expected) return false;
    auto view = BranchPageView::make(bytes, widths_.key);
    if (!view) return false;
    read_ahead_children(*pages_, *view);
    for (uint32_t i = 0; i <= view->num_keys(); ++i) {
      auto child = view->child_page(i);
      auto child_sum = view->child_checksum(i);
      if (!child || !child_sum) return false;
      auto ok = verify_subtree(*child, *child_sum, path, visited);
      if (!ok || !*ok) return ok;
    }
  } else {
    return false;
  }
  path.pop_back();
  return true;
}

Result<bool> RawBtree::verify() {
  if (!root_) return true;
  std::vector<PageNumber> path;
  return verify_checksum(root_->root, root_->checksum, path);
}

}  // namespace kelb
