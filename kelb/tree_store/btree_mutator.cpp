#include "kelb/tree_store/btree_mutator.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/page_damage.hpp"
#include "kelb/tree_store/page_store/region_allocators.hpp"

namespace kelb {

Status check_program_table_sizes(uint64_t key_length, uint64_t value_length) {
  if (value_length > MAX_VALUE_LENGTH) {
    return std::unexpected(StorageError::value_too_large(value_length));
  }
  if (key_length > MAX_KEY_LENGTH) return std::unexpected(StorageError::value_too_large(key_length));
  if (key_length + value_length > MAX_PAIR_LENGTH) {
    return std::unexpected(StorageError::value_too_large(key_length + value_length));
  }
  return {};
}

namespace {

StorageError leaf_damaged(PageNumber number, uint64_t pair) {
  return corrupted(fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}",
                               page_number_text(number), pair));
}

StorageError short_header(PageNumber number) {
  return corrupted(fmt::format("Page {} is shorter than its header", page_number_text(number)));
}

InsertedValue locate(const MutablePage& page, TreeWidths widths, uint32_t index) {
  auto view = LeafPageView::make(page.bytes(), widths);
  KELB_BTREE_CHECK(view.has_value(), "new leaf shorter than its header");
  auto range = view->value_range(index);
  KELB_BTREE_CHECK(range.has_value(), "new leaf lacks the inserted entry");
  return {page.number(), range->first, range->second - range->first};
}

// A guard over a value of a page that is being given up: memory of a page this transaction
// frees once the insert is done, or the committed page, which stays allocated until the commit frees it.
AccessGuard guard_old_value(PageSource& pages, const ReadOnlyPage& page, uint64_t start,
                            uint64_t end) {
  if (pages.uncommitted(page.number())) return AccessGuard::over_memory(page, start, end - start);
  return AccessGuard::over_page(page, start, end - start);
}

}  // namespace

Bytes BtreeMutator::separator(Bytes smaller, Bytes larger) const {
  return format_.text_keys() ? choose_separator(smaller, larger) : smaller;
}

Result<bool> BtreeMutator::split_leaves_alone(const LeafPageView& view, PageNumber number, Bytes key,
                                              Bytes value, uint32_t at) {
  const uint32_t n = view.num_pairs();
  const TreeWidths widths = format_.widths;
  auto used = view.pairs_length(0, n);
  if (!used) return std::unexpected(leaf_damaged(number, n - 1));
  const uint64_t need = 4 + widths.per_entry() * (uint64_t(n) + 1) + *used + key.size() + value.size();
  if (need <= pages_.page_size() && uint64_t(n) + 1 < 0x10000) return false;
  // Two pairs always split one and one.
  if (n == 1) return true;
  LeafPageBuilder probe(pages_, size_t(n) + 1, widths);
  if (at == 0) probe.push(key, value);
  for (uint32_t k = 0; k < n; ++k) {
    auto entry = view.entry(k);
    if (!entry) return std::unexpected(leaf_damaged(number, k));
    probe.push(entry->first, entry->second);
  }
  if (at == n) probe.push(key, value);
  const size_t left = probe.split_point();
  return at == 0 ? left == 1 : left == n;
}

// A leaf whose value shrank in place keeps the run it had; a rebuild gives it the run its bytes
// need, so only a leaf whose run is already that size is worth keeping as it is.
bool BtreeMutator::run_fits_leaf(const LeafPageView& view, PageNumber number) const {
  auto used = view.total_length();
  return used && number.page_order == order_for_bytes(*used, pages_.page_size());
}

namespace {
std::atomic<bool> edge_placement{true};
}  // namespace

void set_edge_placement(bool on) { edge_placement.store(on, std::memory_order_relaxed); }
bool edge_placement_enabled() { return edge_placement.load(std::memory_order_relaxed); }

Result<std::pair<MutablePage, InsertedValue>> BtreeMutator::build_single(Bytes key,
                                                                                 Bytes value) {
  LeafPageBuilder builder(pages_, 1, format_.widths);
  builder.push(key, value);
  auto page = std::move(builder).build();
  if (!page) return std::unexpected(page.error());
  InsertedValue where = locate(*page, format_.widths, 0);
  return std::pair{std::move(*page), where};
}

InsertOutcome BtreeMutator::edit_leaf(MutablePage& writable, bool found, uint32_t at, Bytes key, Bytes value,
                                      std::optional<AccessGuard> previous) {
  KELB_BTREE_CHECK(writable.size() > 0 && writable.bytes()[0] == LEAF_PAGE,
                   "writable leaf does not begin with the leaf type byte");
  LeafPageEditor editor(writable.bytes(), format_.widths);
  if (found) {
    editor.set_value(at, value);
  } else {
    editor.insert(at, key, value);
  }
  InsertOutcome out;
  out.root = writable.number();
  out.root_checksum = DEFERRED_CHECKSUM;
  out.inserted_value = locate(writable, format_.widths, at);
  out.previous_value = std::move(previous);
  return out;
}

void BtreeMutator::keep_leaf(PageNumber leaf) {
  if (kept_ == nullptr) return;
  kept_->leaf = leaf;
  kept_->has_low = low_.has_value();
  kept_->has_high = high_.has_value();
  if (low_) kept_->low.assign(low_->begin(), low_->end());
  if (high_) kept_->high.assign(high_->begin(), high_->end());
  kept_->valid = true;
}

std::optional<InsertOutcome> BtreeMutator::insert_in_place(PageNumber leaf, Bytes key, Bytes value) {
  // Each refusal below is a case where the leaf step does something other than change this
  // leaf in place (or reports damage): the full insert then does it, from the same state.
  MutablePage writable = pages_.lent_page_mut(leaf);
  if (!writable || !writable.exclusive() || !pages_.uncommitted(leaf)) return std::nullopt;
  const Bytes bytes = std::as_const(writable).bytes();
  if (bytes.empty() || bytes[0] != LEAF_PAGE) return std::nullopt;
  const TreeWidths widths = format_.widths;
  auto view = LeafPageView::make(bytes, widths);
  if (!view) return std::nullopt;
  const uint32_t n = view->num_pairs();
  if (n == 0) return std::nullopt;
  auto search = with_key_order(format_.order, [&](const auto& cmp) { return leaf_search(*view, key, cmp, leaf); });
  if (!search) return std::nullopt;
  const bool found = search->found;
  const uint32_t at = search->index;
  std::optional<EntryRanges> old;
  if (found) {
    old = view->entry_ranges(at);
    if (!old) return std::nullopt;
  } else if (n == 1) {
    auto total = view->total_length();
    if (!total || *total >= pages_.page_size()) return std::nullopt;
  }
  const bool fits = found ? LeafPageEditor::set_value_fits(bytes, at, widths, value.size())
                          : LeafPageEditor::insert_fits(bytes, leaf, at, widths, key.size(), value.size());
  if (!fits) return std::nullopt;
  std::optional<AccessGuard> previous;
  if (found) {
    Bytes old_value = bytes.subspan(old->value_start, old->value_end - old->value_start);
    previous = AccessGuard::owned(std::vector<uint8_t>(old_value.begin(), old_value.end()));
  }
  return edit_leaf(writable, found, at, key, value, std::move(previous));
}

Result<InsertOutcome> BtreeMutator::insert_body(Bytes key, Bytes value) {
  if (!root_) {
    auto single = build_single(key, value);
    if (!single) return std::unexpected(single.error());
    InsertOutcome out;
    out.root = single->first.number();
    out.root_checksum = DEFERRED_CHECKSUM;
    out.inserted_value = single->second;
    root_ = BtreeHeader{out.root, DEFERRED_CHECKSUM, 1};
    return out;
  }
  const BtreeHeader old = *root_;
  auto page = pages_.get_page(old.root, 0);
  if (!page) return std::unexpected(page.error());
  auto out = insert_helper(std::move(*page), old.checksum, key, value, true, 0);
  if (!out) {
    released_later_.clear();
    return out;
  }
  BtreeHeader header{out->root, out->root_checksum, old.length};
  if (out->sibling) {
    BranchPageBuilder builder(pages_, 2, format_.widths.key);
    builder.push_child(out->root, out->root_checksum);
    builder.push_key(out->sibling->separator);
    builder.push_child(out->sibling->page, out->sibling->checksum);
    auto branch = std::move(builder).build();
    if (!branch) {
      released_later_.clear();
      return std::unexpected(branch.error());
    }
    header.root = branch->number();
    header.checksum = DEFERRED_CHECKSUM;
    out->root = header.root;
    out->root_checksum = DEFERRED_CHECKSUM;
    out->sibling.reset();
  }
  if (!out->previous_value) header.length += 1;
  auto released = take_released_later();
  if (!released) return std::unexpected(released.error());
  root_ = header;
  release_all(*released);
  return out;
}

Result<InsertOutcome> BtreeMutator::insert_helper(ReadOnlyPage page, Checksum recorded,
                                                         Bytes key, Bytes value,
                                                         bool on_right_edge, uint32_t depth) {
  return with_key_order(format_.order, [&](const auto& cmp) -> Result<InsertOutcome> {
    Bytes bytes = page.bytes();
    if (bytes.empty()) return std::unexpected(unknown_page_type(page));
    if (bytes[0] == LEAF_PAGE) {
      return leaf_step(std::move(page), recorded, key, value, on_right_edge, cmp);
    }
    if (bytes[0] == BRANCH_PAGE) {
      return branch_step(std::move(page), recorded, key, value, on_right_edge, depth, cmp);
    }
    return std::unexpected(unknown_page_type(page));
  });
}

template <class Cmp>
Result<InsertOutcome> BtreeMutator::leaf_step(ReadOnlyPage page, Checksum recorded,
                                                     Bytes key, Bytes value, bool on_right_edge,
                                                     const Cmp& cmp) {
  const PageNumber number = page.number();
  const TreeWidths widths = format_.widths;
  const uint32_t page_size = pages_.page_size();
  auto view = LeafPageView::make(page.bytes(), widths);
  if (!view) return std::unexpected(short_header(number));
  const uint32_t n = view->num_pairs();
  if (n == 0) {
    return std::unexpected(corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero",
                                                 page_number_text(number))));
  }
  view->prefetch_search();
  auto search = leaf_search(*view, key, cmp, number);
  if (!search) return std::unexpected(search.error());
  const bool found = search->found;
  const uint32_t at = search->index;  // the entry, or the insertion position

  std::optional<EntryRanges> old;
  if (found) {
    old = view->entry_ranges(at);
    if (!old) return std::unexpected(leaf_damaged(number, at));
  }

  // A lone entry of a page or more stays where it is; the new pair gets a leaf of its own.
  if (!found && n == 1) {
    auto total = view->total_length();
    if (!total) return std::unexpected(leaf_damaged(number, 0));
    if (*total >= page_size) {
      auto existing = view->key(0);
      if (!existing) return std::unexpected(leaf_damaged(number, 0));
      auto single = build_single(key, value);
      if (!single) return std::unexpected(single.error());
      InsertOutcome out;
      out.inserted_value = single->second;
      if (at == 0) {
        Bytes sep = separator(key, *existing);
        out.root = single->first.number();
        out.root_checksum = DEFERRED_CHECKSUM;
        out.sibling = Sibling{{sep.begin(), sep.end()}, number, recorded};
      } else {
        Bytes sep = separator(*existing, key);
        out.root = number;
        out.root_checksum = recorded;
        out.sibling = Sibling{{sep.begin(), sep.end()}, single->first.number(), DEFERRED_CHECKSUM};
      }
      return out;
    }
  }

  // In place, on a leaf of this transaction that nobody else holds.
  if (pages_.uncommitted(number)) {
    const bool fits =
        found ? LeafPageEditor::set_value_fits(page.bytes(), at, widths, value.size())
              : LeafPageEditor::insert_fits(page.bytes(), number, at, widths, key.size(),
                                            value.size());
    if (fits) {
      std::optional<AccessGuard> previous;
      if (found) {
        Bytes old_value = page.bytes().subspan(old->value_start, old->value_end - old->value_start);
        previous = AccessGuard::owned(std::vector<uint8_t>(old_value.begin(), old_value.end()));
      }
      page = ReadOnlyPage();
      auto writable = pages_.get_uncommitted_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      if (writable->exclusive()) {
        keep_leaf(number);
        return edit_leaf(*writable, found, at, key, value, std::move(previous));
      }
      // A guard or view still reads this leaf: leave its bytes alone and write a new page.
      page = writable->share();
      writable->release();
      view = LeafPageView::make(page.bytes(), widths);
    }
  }

  // Every way on from here but the right-edge append carries this leaf's entries into a new page
  // or, at an edge, one of its keys into the parent's separator: a damaged leaf gives neither.
  KELB_TRY_VOID(check_page_before_copy(pages_, page, recorded, widths));

  // A new pair at an edge of a leaf that cannot take it, where the split would leave the pair on
  // a side of its own: the pair gets that leaf and the leaf stays as it is, so that its entries,
  // a large value most often, are not copied; only the parent changes. The right-edge append
  // below does the same for the last place.
  if (!found && (at == 0 || at == n) && !(on_right_edge && at == n) && edge_placement_enabled() &&
      run_fits_leaf(*view, number)) {
    auto alone = split_leaves_alone(*view, number, key, value, at);
    if (!alone) return std::unexpected(alone.error());
    if (*alone) {
      auto neighbour = view->key(at == 0 ? 0 : n - 1);
      if (!neighbour) return std::unexpected(leaf_damaged(number, at == 0 ? 0 : n - 1));
      auto single = build_single(key, value);
      if (!single) return std::unexpected(single.error());
      InsertOutcome out;
      out.inserted_value = single->second;
      if (at == 0) {
        Bytes sep = separator(key, *neighbour);
        out.root = single->first.number();
        out.root_checksum = DEFERRED_CHECKSUM;
        out.sibling = Sibling{{sep.begin(), sep.end()}, number, recorded};
      } else {
        Bytes sep = separator(*neighbour, key);
        out.root = number;
        out.root_checksum = recorded;
        out.sibling = Sibling{{sep.begin(), sep.end()}, single->first.number(), DEFERRED_CHECKSUM};
      }
      return out;
    }
  }

  // Same-length replacement: copy the page byte for byte and overwrite the value.
  if (found && value.size() == old->value_end - old->value_start) {
    // The copy becomes a page of this transaction, which in-place edits trust: check it whole.
    if (!view->well_formed()) return std::unexpected(leaf_damaged(number, n - 1));
    auto copy = pages_.allocate_unset(page.size());
    if (!copy) return std::unexpected(copy.error());
    KELB_BTREE_CHECK(copy->size() == page.size(), "copy of a leaf differs in size from the leaf");
    std::memcpy(copy->bytes().data(), page.bytes().data(), page.size());
    if (!value.empty()) std::memcpy(copy->bytes().data() + old->value_start, value.data(), value.size());
    InsertOutcome out;
    out.root = copy->number();
    out.root_checksum = DEFERRED_CHECKSUM;
    out.inserted_value = {copy->number(), old->value_start, value.size()};
    out.previous_value = guard_old_value(pages_, page, old->value_start, old->value_end);
    release_later(number);
    return out;
  }

  // A new pair that fits a one-page leaf of an earlier commit: the leaf is copied and the pair
  // inserted in place, the bytes a rebuild would write, without taking every entry apart.
  if (!found && number.page_order == 0 && page.size() == page_size) {
    // The copy becomes a page of this transaction, which in-place edits trust: check it whole.
    if (!view->well_formed()) return std::unexpected(leaf_damaged(number, n - 1));
    if (LeafPageEditor::insert_fits(page.bytes(), number, at, widths, key.size(), value.size())) {
      auto used = view->total_length();
      KELB_BTREE_CHECK(used.has_value() && *used <= page.size(), "well-formed leaf without a used length");
      auto copy = pages_.allocate_unset(page.size());
      if (!copy) return std::unexpected(copy.error());
      KELB_BTREE_CHECK(copy->size() == page.size(), "copy of a leaf differs in size from the leaf");
      // Only the used bytes are taken: whatever a file holds after them, a new page has zeros.
      std::memcpy(copy->bytes().data(), page.bytes().data(), *used);
      std::memset(copy->bytes().data() + *used, 0, copy->size() - *used);
      copy->bytes()[1] = 0;  // the header's spare byte, as a builder leaves it
      LeafPageEditor(copy->bytes(), widths).insert(at, key, value);
      InsertOutcome out;
      out.root = copy->number();
      out.root_checksum = DEFERRED_CHECKSUM;
      out.inserted_value = locate(*copy, widths, at);
      release_later(number);
      return out;
    }
  }

  // Appending beyond a full leaf on the right edge starts a new leaf and moves nothing.
  if (!found && on_right_edge && at == n) {
    auto used = view->pairs_length(0, n);
    if (!used) return std::unexpected(leaf_damaged(number, n - 1));
    uint64_t need = 4 + widths.per_entry() * (uint64_t(n) + 1) + *used + key.size() + value.size();
    if (n == MAX_PAGE_ENTRIES || need > page_size) {
      auto last = view->key(n - 1);
      if (!last) return std::unexpected(leaf_damaged(number, n - 1));
      auto single = build_single(key, value);
      if (!single) return std::unexpected(single.error());
      Bytes sep = separator(*last, key);
      InsertOutcome out;
      out.root = number;
      out.root_checksum = recorded;
      out.sibling = Sibling{{sep.begin(), sep.end()}, single->first.number(), DEFERRED_CHECKSUM};
      out.inserted_value = single->second;
      return out;
    }
  }

  // Rebuild the leaf's content with the new pair, split over two pages when needed.
  LeafPageBuilder builder(pages_, size_t(n) + 1, widths);
  for (uint32_t k = 0; k < n; ++k) {
    if (k == at) {
      builder.push(key, value);
      if (found) continue;
    }
    auto entry = view->entry(k);
    if (!entry) return std::unexpected(leaf_damaged(number, k));
    builder.push(entry->first, entry->second);
  }
  if (!found && at == n) builder.push(key, value);

  InsertOutcome out;
  if (builder.should_split(page_size)) {
    auto split = std::move(builder).build_split(format_.text_keys());
    if (!split) return std::unexpected(split.error());
    out.root = split->left.number();
    out.root_checksum = DEFERRED_CHECKSUM;
    out.sibling = Sibling{std::move(split->separator), split->right.number(), DEFERRED_CHECKSUM};
    out.inserted_value = at < split->left_count
                             ? locate(split->left, widths, at)
                             : locate(split->right, widths, at - split->left_count);
  } else {
    auto built = std::move(builder).build();
    if (!built) return std::unexpected(built.error());
    out.root = built->number();
    out.root_checksum = DEFERRED_CHECKSUM;
    out.inserted_value = locate(*built, widths, at);
  }
  if (found) out.previous_value = guard_old_value(pages_, page, old->value_start, old->value_end);
  release_later(number);
  return out;
}

template <class Cmp>
Result<InsertOutcome> BtreeMutator::branch_step(ReadOnlyPage page, Checksum recorded,
                                                       Bytes key, Bytes value,
                                                       bool on_right_edge, uint32_t depth,
                                                       const Cmp& cmp) {
  const PageNumber number = page.number();
  const auto key_width = format_.widths.key;
  auto view = BranchPageView::make(page.bytes(), key_width);
  if (!view) return std::unexpected(short_header(number));
  const uint32_t n = view->num_keys();
  if (n == 0) {
    return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Number of keys is zero",
                                                 page_number_text(number))));
  }
  view->prefetch_search();
  auto child = child_for_key(*view, key, cmp, number);
  if (!child) return std::unexpected(child.error());
  // The look-up of the child's slot in the write buffer misses at the lower levels of a large
  // write: it starts now, while the child's checksum and bounds are read.
  pages_.prefetch(child->page, PrefetchReach::Slot);
  auto child_sum = view->child_checksum(child->index);
  if (!child_sum) {
    return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Can't find child {}",
                                                 page_number_text(number), child->index)));
  }
  if (depth + 1 >= MAX_TREE_DEPTH) return std::unexpected(depth_exceeded());
  if (kept_ != nullptr) {
    // The child's keys lie above the separator before it and at most the one at it. A
    // separator that cannot be read is left to the search that needs it: this insert keeps no
    // leaf then.
    bool readable = true;
    if (child->index > 0) {
      if (auto below = view->key(child->index - 1)) {
        low_ = *below;
      } else {
        readable = false;
      }
    }
    if (child->index < n) {
      if (auto at = view->key(child->index)) {
        high_ = *at;
      } else {
        readable = false;
      }
    }
    if (!readable) kept_ = nullptr;
  }
  auto child_page = pages_.get_page(child->page, 0);
  if (!child_page) return std::unexpected(child_page.error());
  auto sub = insert_helper(std::move(*child_page), *child_sum, key, value,
                           on_right_edge && child->index == n, depth + 1);
  if (!sub) return sub;
  // A child changed in place keeps its number and checksum: the outcome goes up as it came, with
  // no copy of it at each level of the descent.
  if (!sub->sibling && sub->root == child->page && sub->root_checksum == *child_sum) {
    sub->root = number;
    sub->root_checksum = recorded;
    return sub;
  }
  InsertOutcome out = std::move(*sub);
  // This branch is edited in place when it is this transaction's, else copied or rebuilt.
  KELB_TRY_VOID(check_page_before_copy(pages_, page, recorded, format_.widths));

  if (!out.sibling) {
    if (pages_.uncommitted(number)) {
      page = ReadOnlyPage();
      auto writable = pages_.get_uncommitted_page_mut(number);
      if (!writable) return std::unexpected(writable.error());
      if (writable->exclusive()) {
        KELB_BTREE_CHECK(writable->size() > 0 && writable->bytes()[0] == BRANCH_PAGE,
                         "writable branch does not begin with the branch type byte");
        BranchPageEditor(writable->bytes()).set_child(child->index, out.root, out.root_checksum);
        out.root = number;
        out.root_checksum = DEFERRED_CHECKSUM;
        return out;
      }
      page = writable->share();
      writable->release();
    }
    if (!view->well_formed()) {
      return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Can't find offset for key {}",
                                                   page_number_text(number), n - 1)));
    }
    auto copy = pages_.allocate_branch(page.size(), false);
    if (!copy) return std::unexpected(copy.error());
    KELB_BTREE_CHECK(copy->size() == page.size(), "copy of a branch differs in size from the branch");
    std::memcpy(copy->bytes().data(), page.bytes().data(), page.size());
    BranchPageEditor(copy->bytes()).set_child(child->index, out.root, out.root_checksum);
    release_later(number);
    out.root = copy->number();
    out.root_checksum = DEFERRED_CHECKSUM;
    return out;
  }

  // The child split: this branch takes one more key and child.
  Sibling sibling = std::move(*out.sibling);
  out.sibling.reset();
  // Every child and key of `branch` with the split child's two halves and separator in place of
  // the child.
  auto collect = [&](const BranchPageView& branch, BranchPageBuilder& builder) -> Status {
    for (uint32_t c = 0; c <= n; ++c) {
      if (c == child->index) {
        builder.push_child(out.root, out.root_checksum);
        builder.push_child(sibling.page, sibling.checksum);
        continue;
      }
      auto pn = branch.child_page(c);
      auto sum = branch.child_checksum(c);
      if (!pn || !sum) {
        return std::unexpected(corrupted(fmt::format("Branch page {} corrupted. Can't find child {}",
                                                     page_number_text(number), c)));
      }
      builder.push_child(*pn, *sum);
    }
    for (uint32_t k = 0; k <= n; ++k) {
      if (k == child->index) builder.push_key(sibling.separator);
      if (k == n) break;
      auto sep = branch.key(k);
      if (!sep) {
        return std::unexpected(corrupted(fmt::format(
            "Branch page {} corrupted. Can't find offset for key {}", page_number_text(number), k)));
      }
      builder.push_key(*sep);
    }
    return {};
  };

  // A branch of this transaction that nobody else holds takes the new child in place when the
  // grown content still fits its page: the bytes a rebuild would write, without a new page.
  if (pages_.uncommitted(number)) {
    page = ReadOnlyPage();
    auto writable = pages_.get_uncommitted_page_mut(number);
    if (!writable) return std::unexpected(writable.error());
    if (writable->exclusive()) {
      KELB_BTREE_CHECK(writable->size() > 0 && writable->bytes()[0] == BRANCH_PAGE,
                       "writable branch does not begin with the branch type byte");
      if (BranchPageEditor(writable->bytes())
              .insert_split_child(child->index, out.root, out.root_checksum, sibling.separator, sibling.page,
                                  sibling.checksum, key_width, pages_.page_size())) {
        out.root = number;
        out.root_checksum = DEFERRED_CHECKSUM;
        return out;
      }
    }
    page = writable->share();
    writable->release();
  }

  view = BranchPageView::make(page.bytes(), key_width);
  if (!view) return std::unexpected(short_header(number));
  BranchPageBuilder builder(pages_, size_t(n) + 2, key_width);
  KELB_TRY_VOID(collect(*view, builder));
  if (builder.should_split(pages_.page_size())) {
    auto split = std::move(builder).build_split();
    if (!split) return std::unexpected(split.error());
    out.root = split->left.number();
    out.root_checksum = DEFERRED_CHECKSUM;
    out.sibling = Sibling{std::move(split->separator), split->right.number(), DEFERRED_CHECKSUM};
  } else {
    auto built = std::move(builder).build();
    if (!built) return std::unexpected(built.error());
    out.root = built->number();
    out.root_checksum = DEFERRED_CHECKSUM;
  }
  release_later(number);
  return out;
}

// ---- MutableBtree::insert ----

Result<std::optional<AccessGuard>> MutableBtree::insert(Bytes key, Bytes value) {
  if (format_.widths.key) {
    KELB_BTREE_CHECK(key.size() == *format_.widths.key, "key length differs from the tree's fixed width");
  }
  if (format_.widths.value) {
    KELB_BTREE_CHECK(value.size() == *format_.widths.value, "value length differs from the tree's fixed width");
  }
  if (transaction_->poisoned()) return std::unexpected(StorageError::previous_io());
  if (auto previous = insert_into_kept_leaf(key, value)) return std::move(*previous);
  kept_.valid = false;
  std::optional<BtreeHeader> root = root_;
  BtreeMutator mutator(root, *pages_, local_freed_, format_);
  const std::optional<uint64_t> changes = kept_leaf_inserts() ? pages_->page_changes() : std::nullopt;
  if (changes) mutator.keep_leaf_in(&kept_);
  auto out = mutator.insert_body(key, value);
  flush_freed_pages();
  if (!out) {
    // Lower levels may already have freed pages the old root still names.
    transaction_->poison();
    kept_.valid = false;
    return std::unexpected(out.error());
  }
  root_ = root;
  // An in-place leaf step changed neither the separators above the leaf nor which leaf holds
  // its range; the branches above now record the leaf with the deferred checksum.
  if (kept_.valid) {
    kept_.root = root_->root;
    kept_.root_checksum = root_->checksum;
    kept_.page_changes = *pages_->page_changes();
  }
  return std::move(out->previous_value);
}

namespace {
std::atomic<bool> kept_leaf_inserts_on{true};
std::atomic<uint64_t> kept_leaf_insert_total{0};
}  // namespace

std::optional<std::optional<AccessGuard>> MutableBtree::insert_into_kept_leaf(Bytes key, Bytes value) {
  if (!kept_.valid || !root_ || root_->root != kept_.root || root_->checksum != kept_.root_checksum) {
    return std::nullopt;
  }
  if (!kept_leaf_inserts() || pages_->page_changes() != kept_.page_changes) return std::nullopt;
  const bool in_range = with_key_order(format_.order, [&](const auto& cmp) {
    return (!kept_.has_low || cmp(key, Bytes(kept_.low)) > 0) && (!kept_.has_high || cmp(key, Bytes(kept_.high)) <= 0);
  });
  if (!in_range) return std::nullopt;
  std::optional<BtreeHeader> root = root_;
  BtreeMutator mutator(root, *pages_, local_freed_, format_);
  auto out = mutator.insert_in_place(kept_.leaf, key, value);
  if (!out) return std::nullopt;
  if (!out->previous_value) root_->length += 1;
  kept_.page_changes = *pages_->page_changes();
  kept_leaf_insert_total.fetch_add(1, std::memory_order_relaxed);
  return std::move(out->previous_value);
}

void set_kept_leaf_inserts(bool on) { kept_leaf_inserts_on.store(on, std::memory_order_relaxed); }
bool kept_leaf_inserts() { return kept_leaf_inserts_on.load(std::memory_order_relaxed); }
uint64_t kept_leaf_insert_count() { return kept_leaf_insert_total.load(std::memory_order_relaxed); }

}  // namespace kelb
