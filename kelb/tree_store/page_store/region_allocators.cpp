#include "kelb/tree_store/page_store/region_allocators.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace kelb {

namespace {

uint8_t max_order_for_capacity(uint32_t capacity) {
  uint32_t log2 = static_cast<uint32_t>(std::bit_width(capacity)) - 1;
  return static_cast<uint8_t>(std::min<uint32_t>(log2, MAX_BUDDY_ORDER));
}

}  // namespace

// ---- RegionOrderIndex ----

RegionOrderIndex::RegionOrderIndex(uint32_t regions, uint32_t orders) {
  trackers_.reserve(orders);
  for (uint32_t k = 0; k < orders; ++k) trackers_.emplace_back(regions, MAX_REGIONS);
}

void RegionOrderIndex::mark_full_from(uint32_t region, uint8_t order) {
  for (uint32_t k = order; k < orders(); ++k) trackers_[k].set(region);
}

void RegionOrderIndex::mark_available_up_to(uint32_t region, uint8_t highest) {
  for (uint32_t k = 0; k <= highest && k < orders(); ++k) trackers_[k].clear(region);
}

void RegionOrderIndex::mark_absent(uint32_t region) {
  for (HierarchicalBitmap& t : trackers_) t.set(region);
}

void RegionOrderIndex::grow_to(uint32_t regions) {
  for (HierarchicalBitmap& t : trackers_) {
    if (t.len() < regions) t.resize(regions);
  }
}

size_t RegionOrderIndex::stored_size() const {
  size_t n = 4 + 4 * trackers_.size();
  for (const HierarchicalBitmap& t : trackers_) n += t.stored_size();
  return n;
}

std::vector<uint8_t> RegionOrderIndex::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(stored_size());
  put_u32(out, orders());
  for (const HierarchicalBitmap& t : trackers_) put_u32(out, static_cast<uint32_t>(t.stored_size()));
  for (const HierarchicalBitmap& t : trackers_) t.append_to(out);
  return out;
}

DecodeResult<RegionOrderIndex> RegionOrderIndex::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return decode_error("region index record is shorter than 4 bytes");
  uint32_t n = load_u32(bytes, 0);
  if (n != REGION_INDEX_ORDERS) {
    return decode_error(fmt::format("region index has {} order trackers, expected {}", n, REGION_INDEX_ORDERS));
  }
  size_t at = 4 + 4 * size_t{n};
  if (bytes.size() < at) return decode_error("region index record is shorter than its length table");
  RegionOrderIndex index;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t length = load_u32(bytes, 4 + 4 * k);
    if (length > bytes.size() - at) {
      return decode_error(fmt::format("region index tracker {} runs past the end of the record", k));
    }
    DecodeResult<HierarchicalBitmap> t = HierarchicalBitmap::from_bytes(bytes.subspan(at, length));
    if (!t) return decode_error(fmt::format("region index tracker {}: {}", k, t.error()));
    if (t->max_len() < MAX_REGIONS) {
      return decode_error(fmt::format("region index tracker {} cannot grow to {} regions", k, MAX_REGIONS));
    }
    if (k > 0 && t->len() != index.trackers_[0].len()) {
      return decode_error(fmt::format("region index tracker {} has {} bits, tracker 0 has {}", k, t->len(),
                                      index.trackers_[0].len()));
    }
    index.trackers_.push_back(std::move(*t));
    at += length;
  }
  if (at != bytes.size()) return decode_error("region index record has trailing bytes");
  return index;
}

// ---- RegionAllocators ----

uint32_t region_data_pages(const DatabaseLayout& layout, uint32_t region) {
  return layout.region_layout(region).num_pages;
}

RegionAllocators RegionAllocators::for_layout(const DatabaseLayout& layout) {
  uint32_t n = layout.num_regions();
  RegionOrderIndex index(std::max(n, MIN_REGION_INDEX_WIDTH), REGION_INDEX_ORDERS);
  std::vector<BuddyAllocator> regions;
  regions.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    regions.emplace_back(region_data_pages(layout, i), layout.max_data_pages());
    index.mark_available_up_to(i, regions.back().max_order());
  }
  return RegionAllocators(std::move(index), std::move(regions));
}

Result<RegionAllocators> RegionAllocators::from_stored(std::vector<BuddyAllocator> allocators,
                                                      RegionOrderIndex index, const DatabaseLayout& layout) {
  auto corrupt = [](std::string message) { return std::unexpected(StorageError::corrupted(std::move(message))); };
  uint32_t full_pages = layout.max_data_pages();
  uint8_t want_order = max_order_for_capacity(full_pages);
  if (allocators.empty()) return corrupt("allocator state holds no regions");
  if (allocators.size() > MAX_REGIONS) return corrupt("allocator state holds more regions than are addressable");
  uint32_t count = static_cast<uint32_t>(allocators.size());
  for (uint32_t r = 0; r < count; ++r) {
    const BuddyAllocator& a = allocators[r];
    if (a.max_order() != want_order) {
      return corrupt(fmt::format("allocator of region {} has order {}, expected {}", r, a.max_order(), want_order));
    }
    bool last = r + 1 == count;
    if (a.len() > full_pages || (!last && a.len() != full_pages)) {
      return corrupt(fmt::format("allocator of region {} manages {} pages of a {}-page region", r, a.len(),
                                 full_pages));
    }
    if (!a.can_grow_to(full_pages)) {
      return corrupt(fmt::format("allocator of region {} cannot grow to {} pages", r, full_pages));
    }
  }
  if (index.orders() != REGION_INDEX_ORDERS || index.width() < count) {
    return corrupt(fmt::format("region index covers {} regions, the allocator state holds {}", index.width(), count));
  }
  for (uint32_t k = 0; k < index.orders(); ++k) {
    const HierarchicalBitmap& t = index.tracker(k);
    if (t.len() > count && !t.all_set_in(count, t.len() - count)) {
      return corrupt(fmt::format("region index of order {} names a region that does not exist", k));
    }
  }
  RegionAllocators result(std::move(index), std::move(allocators));
  if (!result.can_shrink_to(layout)) {
    return corrupt("allocator state has pages in use beyond the end of the file");
  }
  result.resize(layout);
  return result;
}

std::optional<RegionRun> RegionAllocators::allocate(uint8_t order, bool lowest_first, bool branch) {
  if (lowest_first) return allocate_first_fit(order, true);
  if (order >= LARGE_RUN_ORDER) {
    // Large runs stay out of the series of small ones, which goes on where it was.
    std::optional<RegionRun> run = allocate_in_hole(order);
    if (!run) run = allocate_in_large_block(order, true);
    if (!run) run = allocate_first_fit(order, false);
    return run;
  }
  const bool many = series_small_runs_ >= BRANCHES_APART_AFTER;
  std::optional<RegionRun> run;
  // The branches of a transaction after one of BRANCHES_APART_AFTER small runs or more go apart
  // from its first one. Its other small runs keep to the rules of a series' first runs: a leaf
  // that starts a series in a large block lets the leaves after it follow it there, where lone
  // holes first put every leaf apart.
  if (branch && (many || previous_small_runs_ >= BRANCHES_APART_AFTER)) run = allocate_branch_apart(order);
  if (!run) run = allocate_small(order, many);
  // Counted once placed: a run the file must grow for is asked for twice.
  if (run) ++series_small_runs_;
  return run;
}

std::optional<RegionRun> RegionAllocators::allocate_branch_apart(uint8_t order) {
  std::optional<RegionRun> run = allocate_below_last_branch(order);
  if (!run) run = allocate_branch_stretch(order);
  if (!run) run = allocate_branch_block(order);
  if (!run) run = allocate_highest_hole(order);
  if (run) {
    ++series_branch_runs_;
    has_branch_start_ = true;
    branch_start_region_ = run->region;
    branch_start_page_ = uint64_t{run->index} << order;
  }
  return run;
}

uint64_t RegionAllocators::branch_ceiling() const {
  const BuddyAllocator& last = regions_.back();
  // A commit cuts the file only once half of the last region is free at its end (see
  // PageManager::commit); with less than half of it free at all, nothing placed there can
  // keep a cut from happening.
  if (last.count_free_pages() < last.len() / 2) return last.len();
  return std::min<uint64_t>(last.len() - last.trailing_free_pages(), last.len() / 2);
}

uint32_t RegionAllocators::branch_stretch_pages() const {
  const uint64_t expected = previous_branch_runs_ > 0 ? previous_branch_runs_ : BRANCH_STRETCH_DEFAULT_PAGES;
  const uint64_t left = expected > series_branch_runs_ ? expected - series_branch_runs_ : 0;
  return static_cast<uint32_t>(std::clamp<uint64_t>(left, 2, BRANCH_STRETCH_MAX_PAGES));
}

std::optional<RegionRun> RegionAllocators::allocate_branch_stretch(uint8_t order) {
  if (order != 0) return std::nullopt;
  const uint32_t pages = branch_stretch_pages();
  // While half of the last region or more is free, the series keeps below its middle and its
  // free end by the rules of the blocks and holes there (branch_ceiling).
  const bool skip_last = last_region_half_free();
  // A search for many pages looks only at the stretches around blocks of half that size or more
  // (see BuddyAllocator::find_free_stretch); the second one sees the shorter stretches too.
  std::optional<Stretch> found = find_stretch(pages, 2, BRANCH_STRETCH_SEARCH_BLOCKS, skip_last);
  if (!found && pages > 4) found = find_stretch(4, 2, BRANCH_STRETCH_SEARCH_BLOCKS, skip_last);
  if (!found) return std::nullopt;
  // The series goes on downwards from the top of the stretch (the search tells only that it holds
  // what was asked for).
  BuddyAllocator& a = regions_[found->region];
  const uint32_t top = a.end_of_free_stretch(found->start) - 1;
  KELB_ALLOC_CHECK(a.alloc_at(top, 0), "the top of a free stretch is not free");
  return RegionRun{found->region, top};
}

std::optional<RegionRun> RegionAllocators::allocate_branch_block(uint8_t order) {
  return allocate_in_large_block(order, true, true);
}

std::optional<RegionRun> RegionAllocators::allocate_small(uint8_t order, bool any_hole) {
  std::optional<RegionRun> run = allocate_after_last(order);
  if (!run && !any_hole) run = allocate_in_stretch(order);
  if (!run) run = allocate_in_hole(order, any_hole);
  if (!run) run = allocate_in_large_block(order, false);
  if (!run) run = allocate_first_fit(order, false);
  if (run) remember_end_of(*run, order);
  return run;
}

uint32_t RegionAllocators::stretch_pages() const {
  // After a large series, or with none before (nothing to go by), the runs keep to the rules
  // of a large series' first runs.
  if (previous_small_runs_ == 0 || previous_small_runs_ >= BRANCHES_APART_AFTER) return 0;
  return static_cast<uint32_t>(
      std::clamp<uint64_t>(previous_small_runs_, SMALL_STRETCH_MIN_PAGES, SMALL_STRETCH_MAX_PAGES));
}

bool RegionAllocators::last_region_half_free() const {
  const BuddyAllocator& last = regions_.back();
  return last.count_free_pages() >= last.len() / 2;
}

std::optional<RegionRun> RegionAllocators::allocate_in_stretch(uint8_t order) {
  // Runs of two pages start at even pages, which a stretch need not: they keep to the rules
  // below.
  if (order != 0) return std::nullopt;
  // The pages the series has still to place, as many as the series before it placed in all.
  const uint64_t wanted = stretch_pages();
  if (series_small_runs_ + 2 > wanted) return std::nullopt;
  const uint32_t pages = static_cast<uint32_t>(wanted - series_small_runs_);
  // A series under way that finds no stretch of what it has left takes the longest one it saw of
  // two pages or more; a new series leaves those to the runs that cannot follow the ones before
  // them: a commit of one key whose leaf finds no room beside its branches puts the leaf alone and
  // its branches and the catalogue's leaf in the stretch that the same pages of the commit before
  // the last one gave back.
  const uint32_t at_least = series_small_runs_ == 0 ? pages : 2;
  // While half of the last region or more is free, the next commit may cut the file: series kept
  // to the lowest stretches then let it be cut below what the next larger commit needs, which
  // grew it again, where the lowest large block keeps it at the length such commits work in.
  if (last_region_half_free()) return std::nullopt;
  std::optional<Stretch> found = find_stretch(pages, at_least, SMALL_STRETCH_SEARCH_BLOCKS, false);
  if (!found) return std::nullopt;
  KELB_ALLOC_CHECK(regions_[found->region].alloc_at(found->start, 0), "the start of a free stretch is not free");
  return RegionRun{found->region, found->start};
}

std::optional<RegionAllocators::Stretch> RegionAllocators::find_stretch(uint32_t pages, uint32_t at_least,
                                                                       uint32_t budget, bool skip_last_region) const {
  // Every stretch of that length holds a free block of this order or larger (see
  // BuddyAllocator::find_free_stretch): only regions that may have one are searched.
  const uint32_t block_order = static_cast<uint32_t>(std::bit_width(pages + 1)) - 2;
  if (block_order >= index_.orders()) return std::nullopt;
  const HierarchicalBitmap& candidates = index_.tracker(static_cast<uint8_t>(block_order));
  const uint32_t regions = skip_last_region ? region_count() - 1 : region_count();
  // The budget counts the free blocks looked at, not the regions: a region the index still names
  // but whose free blocks of that order or larger are gone costs one check of each order's count
  // and none of the budget. The loop is bounded by the number of regions.
  std::optional<Stretch> longest;
  std::optional<uint32_t> r = candidates.find_first_unset();
  while (r && *r < regions && budget > 0) {
    const BuddyAllocator& a = regions_[*r];
    uint32_t length = 0;
    if (std::optional<uint32_t> start = a.find_free_stretch(pages, at_least, budget, length)) {
      if (length >= pages) return Stretch{*r, *start, length};
      if (!longest || length > longest->length) longest = Stretch{*r, *start, length};
    }
    if (*r + 1 >= candidates.len()) break;
    r = candidates.find_first_unset_from(*r + 1);
  }
  return longest;
}

std::optional<RegionRun> RegionAllocators::allocate_first_fit(uint8_t order, bool lowest_first) {
  while (std::optional<uint32_t> r = index_.find_candidate(order)) {
    KELB_ALLOC_CHECK(*r < region_count(), "region index names a region that does not exist");
    BuddyAllocator& a = regions_[*r];
    std::optional<uint32_t> found = lowest_first ? a.alloc_lowest(order) : a.alloc(order);
    if (found) return RegionRun{*r, *found};
    index_.mark_full_from(*r, order);
  }
  return std::nullopt;
}

std::optional<RegionRun> RegionAllocators::allocate_in_hole(uint8_t order, bool any_share) {
  for (uint32_t r = 0; r < region_count(); ++r) {
    BuddyAllocator& a = regions_[r];
    const uint64_t hole_pages = uint64_t{a.free_blocks(order)} << order;
    if (hole_pages == 0 || (order == 0 && !any_share && hole_pages * HOLE_SHARE_DIVISOR < a.count_free_pages())) {
      continue;
    }
    // A block of exactly the order is taken whole: nothing is split. A large run takes the
    // highest such block, away from where the series of small runs goes on.
    if (order >= LARGE_RUN_ORDER) {
      std::optional<uint32_t> h = a.free_map(order).find_last_unset();
      if (h && a.alloc_at(*h, order)) return RegionRun{r, *h};
      continue;
    }
    if (std::optional<uint32_t> found = a.alloc(order)) return RegionRun{r, *found};
  }
  return std::nullopt;
}

std::optional<RegionRun> RegionAllocators::allocate_after_last(uint8_t order) {
  if (!has_last_end_ || last_end_region_ >= region_count()) return std::nullopt;
  // The first place after the last run where a run of this order may start.
  const uint64_t index = (last_end_page_ + (uint64_t{1} << order) - 1) >> order;
  if (index > UINT32_MAX) return std::nullopt;
  if (!regions_[last_end_region_].alloc_at(static_cast<uint32_t>(index), order)) return std::nullopt;
  return RegionRun{last_end_region_, static_cast<uint32_t>(index)};
}

std::optional<RegionRun> RegionAllocators::allocate_highest_hole(uint8_t order) {
  for (uint32_t r = region_count(); r-- > 0;) {
    BuddyAllocator& a = regions_[r];
    if (a.free_blocks(order) == 0) continue;
    std::optional<uint32_t> h;
    if (r + 1 == region_count()) {
      const uint32_t below = static_cast<uint32_t>(branch_ceiling() >> order);
      h = a.free_map(order).find_last_unset_below(below);
    } else {
      h = a.free_map(order).find_last_unset();
    }
    if (h && a.alloc_at(*h, order)) return RegionRun{r, *h};
  }
  return std::nullopt;
}

std::optional<RegionRun> RegionAllocators::allocate_below_last_branch(uint8_t order) {
  if (!has_branch_start_ || branch_start_region_ >= region_count()) return std::nullopt;
  // The last place below the last branch run where a run of this order may end.
  const uint64_t index = branch_start_page_ >> order;
  if (index == 0 || index - 1 > UINT32_MAX) return std::nullopt;
  if (!regions_[branch_start_region_].alloc_at(static_cast<uint32_t>(index - 1), order)) return std::nullopt;
  return RegionRun{branch_start_region_, static_cast<uint32_t>(index - 1)};
}

std::optional<RegionRun> RegionAllocators::allocate_in_large_block(uint8_t order, bool at_top,
                                                                   bool below_branch_ceiling) {
  // Room for the runs that follow: a block of RUN_START_ORDER or larger, and larger than the
  // run. Below that, first fit splits the smallest block that holds the run, so that a block
  // a larger run needs is not cut up by small ones.
  const uint32_t block_order = std::max<uint32_t>(order + 1, RUN_START_ORDER);
  if (block_order >= index_.orders()) return std::nullopt;
  const uint8_t k = static_cast<uint8_t>(block_order);
  while (std::optional<uint32_t> r = index_.find_candidate(k)) {
    KELB_ALLOC_CHECK(*r < region_count(), "region index names a region that does not exist");
    BuddyAllocator& a = regions_[*r];
    if (below_branch_ceiling && *r + 1 == region_count()) {
      // The blocks above the ceiling may be free still: the index is left as it is.
      std::optional<uint32_t> found = a.alloc_highest_below(order, k, branch_ceiling());
      if (found) return RegionRun{*r, *found};
      return std::nullopt;
    }
    std::optional<uint32_t> found = at_top ? a.alloc_highest_in_block_of(order, k) : a.alloc_lowest_in_block_of(order, k);
    if (found) return RegionRun{*r, *found};
    index_.mark_full_from(*r, k);
  }
  return std::nullopt;
}

void RegionAllocators::remember_end_of(RegionRun run, uint8_t order) {
  has_last_end_ = true;
  last_end_region_ = run.region;
  last_end_page_ = (uint64_t{run.index} + 1) << order;
}

uint8_t RegionAllocators::free(PageNumber page) {
  KELB_ALLOC_CHECK(page.region < region_count(), "freeing a page outside the regions");
  uint8_t merged = regions_[page.region].free(page.page_index, page.page_order);
  index_.mark_available_up_to(page.region, merged);
  // The last run given straight back: the next run takes its place.
  if (has_last_end_ && page.region == last_end_region_ &&
      (uint64_t{page.page_index} + 1) << page.page_order == last_end_page_) {
    last_end_page_ = uint64_t{page.page_index} << page.page_order;
  }
  if (has_branch_start_ && page.region == branch_start_region_ &&
      uint64_t{page.page_index} << page.page_order == branch_start_page_) {
    branch_start_page_ = (uint64_t{page.page_index} + 1) << page.page_order;
  }
  return merged;
}

bool RegionAllocators::is_allocated(PageNumber page) const {
  return page.region < region_count() && regions_[page.region].is_allocated(page.page_index, page.page_order);
}

Status RegionAllocators::mark_page_allocated(PageNumber page) {
  if (page.page_order > MAX_MAX_PAGE_ORDER) {
    return std::unexpected(StorageError::corrupted(fmt::format(
        "Page {} has order greater than the maximum of {}", page.to_string(), MAX_MAX_PAGE_ORDER)));
  }
  if (page.region >= region_count()) {
    return std::unexpected(StorageError::corrupted(fmt::format("Page {} is in region {}, but the database has {} region(s)",
                                                               page.to_string(), page.region, region_count())));
  }
  BuddyAllocator& a = regions_[page.region];
  if ((uint64_t{page.page_index} + 1) << page.page_order > a.len()) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page {} extends past the end of its region, which has {} pages", page.to_string(), a.len())));
  }
  if (!a.record_alloc_inner(page.page_index, page.page_order)) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page {} overlaps a page that is already allocated", page.to_string())));
  }
  return {};
}

bool RegionAllocators::can_shrink_to(const DatabaseLayout& layout) const {
  uint32_t n_new = layout.num_regions();
  for (uint32_t r = n_new; r < region_count(); ++r) {
    if (regions_[r].count_allocated_pages() != 0) return false;
  }
  if (n_new == 0 || n_new > region_count()) return true;
  const BuddyAllocator& last = regions_[n_new - 1];
  uint32_t keep = region_data_pages(layout, n_new - 1);
  return keep >= last.len() || last.trailing_free_pages() >= last.len() - keep;
}

void RegionAllocators::resize(const DatabaseLayout& layout) {
  uint32_t n_old = region_count();
  uint32_t n_new = layout.num_regions();
  KELB_ALLOC_CHECK(n_new >= 1, "a layout without regions");
  uint32_t last_pages = region_data_pages(layout, n_new - 1);
  if (n_new == n_old && last_pages == regions_.back().len()) return;
  if (n_new < n_old || (n_new == n_old && last_pages < regions_.back().len())) {
    for (uint32_t r = n_new; r < n_old; ++r) index_.mark_absent(r);
    regions_.erase(regions_.begin() + n_new, regions_.end());
    if (last_pages < regions_.back().len()) regions_.back().resize(last_pages);
    return;
  }
  for (uint32_t i = 0; i < n_new; ++i) {
    uint32_t pages = region_data_pages(layout, i);
    if (i < n_old) {
      BuddyAllocator& a = regions_[i];
      KELB_ALLOC_CHECK(pages >= a.len(), "growing layout shrinks a region");
      if (pages == a.len()) continue;
      a.resize(pages);
    } else {
      regions_.emplace_back(pages, layout.max_data_pages());
      if (i >= index_.width()) index_.grow_to(i + 1);
    }
    index_.mark_available_up_to(i, regions_[i].highest_free_order());
  }
}

uint64_t RegionAllocators::count_free_pages() const {
  uint64_t n = 0;
  for (const BuddyAllocator& a : regions_) n += a.count_free_pages();
  return n;
}

uint64_t RegionAllocators::count_allocated_pages() const {
  uint64_t n = 0;
  for (const BuddyAllocator& a : regions_) n += a.count_allocated_pages();
  return n;
}

Fingerprint RegionAllocators::hash() const {
  Fingerprint f = 0;
  for (const BuddyAllocator& a : regions_) f ^= a.fingerprint();
  return f;
}

// ---- sizing ----

uint8_t order_for_bytes(uint64_t bytes, uint32_t page_size) {
  uint64_t pages = (bytes + page_size - 1) / page_size;
  if (pages <= 1) return 0;
  return static_cast<uint8_t>(std::bit_width(pages - 1));
}

DatabaseLayout grown_layout(const DatabaseLayout& current, uint8_t order, uint64_t step_limit_bytes) {
  uint64_t j = current.max_data_pages();
  uint64_t p = current.page_size();
  uint64_t g = current.full_region_count();
  uint64_t t = current.trailing_data_pages();
  uint64_t m = (uint64_t{1} << order) * p;
  uint64_t desired;
  if (g > 0 && t > 0) {
    desired = 2 * m < p * (j - t) ? j * p * (g + 1) : j * p * (g + 2);
  } else if (g > 0) {
    desired = j * p * (g + 1);
  } else {
    // Doubling a large file leaves up to half of it unused for a long time (the file length
    // after a load would depend on where the last doubling fell); an eighth more keeps the
    // unused tail small while growth, with its sync, stays rare.
    const uint64_t step = p * t < GROWTH_DOUBLING_BYTES ? p * t : p * t / GROWTH_STEP_DIVISOR;
    desired = p * t + std::max(std::min(step, step_limit_bytes), 2 * m);
  }
  DatabaseLayout next = DatabaseLayout::calculate(desired, current.max_data_pages(), current.header_pages(),
                                                  current.page_size());
  KELB_ALLOC_CHECK(next.len() >= current.len(), "growing the file would shorten it");
  return next;
}

}  // namespace kelb
