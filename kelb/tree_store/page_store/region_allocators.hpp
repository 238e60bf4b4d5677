// The allocator state of an open database: one buddy allocator per region of the file and a
// region index that tells, per order, which regions may still hold a free run of that order. An
// index bit of 0 may be stale (the region filled up since), but a region with a free block of
// order k always has a 0 in the trackers of orders 0 to k, and regions that do not exist have 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/tree_store/page_store/buddy_allocator.hpp"
#include "kelb/tree_store/page_store/layout.hpp"

namespace kelb {

// Number of order trackers of the region index: orders 0 to 20.
inline constexpr uint32_t REGION_INDEX_ORDERS = MAX_BUDDY_ORDER + 1;
// The width the index of a small database is made with, so that it rarely has to grow.
inline constexpr uint32_t MIN_REGION_INDEX_WIDTH = 1000;

class RegionOrderIndex {
 public:
  // `orders` trackers of `regions` bits each, all 1, with room for 2^20 regions.
  RegionOrderIndex(uint32_t regions, uint32_t orders);

  uint32_t width() const { return trackers_.empty() ? 0 : trackers_[0].len(); }
  uint32_t orders() const { return static_cast<uint32_t>(trackers_.size()); }
  const HierarchicalBitmap& tracker(uint32_t order) const { return trackers_[order]; }

  // The lowest region that may have a free run of `order` or larger.
  std::optional<uint32_t> find_candidate(uint8_t order) const { return trackers_[order].find_first_unset(); }
  // Region r has no free run of `order`, hence none larger.
  void mark_full_from(uint32_t region, uint8_t order);
  // Region r may have free runs of orders 0 to `highest`.
  void mark_available_up_to(uint32_t region, uint8_t highest);
  // Region r does not exist (any more).
  void mark_absent(uint32_t region);
  // Grows every tracker to `regions` bits (new bits 1).
  void grow_to(uint32_t regions);

  std::vector<uint8_t> to_bytes() const;
  size_t stored_size() const;
  static DecodeResult<RegionOrderIndex> from_bytes(std::span<const uint8_t> bytes);

 private:
  RegionOrderIndex() = default;
  std::vector<HierarchicalBitmap> trackers_;
};

// A run found in the regions: the region and the run's index at the requested order.
struct RegionRun {
  uint32_t region = 0;
  uint32_t index = 0;
};

class RegionAllocators {
 public:
  // The empty allocators of a layout: every page of every region free.
  static RegionAllocators for_layout(const DatabaseLayout& layout);
  // Allocators read back from the file, checked against the layout they will be fitted to;
  // Corrupted when they cannot belong to a file of that geometry. The result is resized to the
  // layout (pages that the resize cuts off must be free).
  static Result<RegionAllocators> from_stored(std::vector<BuddyAllocator> allocators, RegionOrderIndex index,
                                              const DatabaseLayout& layout);

  uint32_t region_count() const { return static_cast<uint32_t>(regions_.size()); }
  const BuddyAllocator& region(uint32_t r) const { return regions_[r]; }
  const RegionOrderIndex& index() const { return index_; }

  // Takes a run of 2^order pages; nothing when the file must grow first. Lowest-first takes the
  // lowest run of the lowest region that has one. Otherwise a run smaller than LARGE_RUN_ORDER goes
  // right after the small run handed out last when that place is free, so that a transaction's new
  // pages lie side by side and reach the file in few writes. When it is not (or a new series
  // starts), the series is expected to be small (stretch_pages) and less than half of the last
  // region is free, a single page starts the lowest stretch of free pages side by side that holds
  // what the series has left to place, else, for a series under way, the longest such stretch of
  // two pages or more that the search saw. Otherwise a free block of exactly the run's size is
  // taken first (for a single page, in a region where such blocks hold at least
  // 1/HOLE_SHARE_DIVISOR of the free pages): left alone, the holes that freed pages leave would
  // pile up while larger blocks go to small runs, until a larger run finds no room and grows the
  // file beside them. Otherwise the run starts the lowest free block of RUN_START_ORDER or larger
  // (room for the runs that follow it), else the smallest free block that holds it. A large run
  // takes the highest free block of exactly its size, else the top of the free block of
  // RUN_START_ORDER or larger that ends highest in the lowest region that has one, else the
  // smallest free block that holds it: small and large runs fill the free space from its two ends.
  // The file grows exactly when no region has a free run of the order.
  //
  // A small run of a branch (`branch`), once the transaction has placed BRANCHES_APART_AFTER
  // small runs or the transaction before it did, goes into a series of its own that fills free
  // space from the top down: right below the branch run handed out last when that place is free,
  // else, for a single page, at the top of the lowest stretch of free pages side by side (of any
  // alignment) that holds what the series is expected to place (branch_stretch_pages), else of
  // the longest one of two pages or more that the search saw, else at the top of the free
  // block of RUN_START_ORDER or larger that ends highest in the lowest region that has one, else
  // in the highest free block of exactly its size, else by the rules of the other small runs.
  // Commits of scattered changes keep about a quarter of the branches the commit before them
  // wrote: the stretches the others give back are seldom aligned blocks of sixteen, and a series
  // that looked for such blocks only went to the highest lone pages, each a write of its own. A
  // transaction after a large one is large too as a rule: its first branches, placed among its
  // leaves, landed one to a hole.
  // While half of the last region or more is free, the series stays below the middle of that
  // region and below the free pages at its end (branch_ceiling), so that a commit can still cut
  // them off. Once branches go apart, the transaction's other small runs that cannot follow the
  // last one take a free block of exactly their size first, whatever share of the free pages
  // such blocks hold: the large blocks are left to the branches. A commit of scattered changes
  // replaces most of the branches it touched at the next such commit, and few of its leaves:
  // mixed into one series, the freed branches left lone holes among leaves that stay, and every
  // later commit's pages landed one to a hole, each a write of its own for the disk's sync. Kept
  // together, a commit's branches are given back together, and the blocks they leave take later
  // commits' branches side by side; the leaves fill the holes that leaves leave. A small
  // transaction keeps its few pages in one series.
  std::optional<RegionRun> allocate(uint8_t order, bool lowest_first, bool branch = false);
  // The next run starts a new series of adjacent runs (a new transaction's first page).
  void forget_last_run() {
    has_last_end_ = false;
    has_branch_start_ = false;
    previous_small_runs_ = series_small_runs_;
    series_small_runs_ = 0;
    previous_branch_runs_ = series_branch_runs_;
    series_branch_runs_ = 0;
  }
  // Returns a run; freeing a run that is not allocated stops the process (it would corrupt the
  // free maps). Gives the order of the free block the run merged into. The run handed out last,
  // given back, is where the next run goes.
  uint8_t free(PageNumber page);
  // True when the run lies inside the allocators and is wholly allocated.
  bool is_allocated(PageNumber page) const;
  // Records a page reachable from the committed trees as allocated; Corrupted when it cannot be.
  Status mark_page_allocated(PageNumber page);
  // Follows a change of the region layout: regions are added or dropped and the last region
  // grows or shrinks. Pages that a shrink cuts off must be free.
  void resize(const DatabaseLayout& layout);
  // True when shrinking to `layout` cuts off no page in use.
  bool can_shrink_to(const DatabaseLayout& layout) const;

  uint64_t count_free_pages() const;
  uint64_t count_allocated_pages() const;
  // XOR of the fingerprints of every free map of every region; the index is not included.
  Fingerprint hash() const;

 private:
  RegionAllocators(RegionOrderIndex index, std::vector<BuddyAllocator> regions)
      : index_(std::move(index)), regions_(std::move(regions)) {}

  std::optional<RegionRun> allocate_small(uint8_t order, bool any_hole);
  // A single page at the start of a stretch of free pages side by side for what the series has
  // left to place (see allocate); nothing for a larger run, when the series is not expected to be
  // small or has placed all but one of its expected pages, or when half of the last region or
  // more is free.
  std::optional<RegionRun> allocate_in_stretch(uint8_t order);
  // How many pages a new series looks for side by side: as many small runs as the series before
  // it placed, within SMALL_STRETCH_MIN_PAGES and SMALL_STRETCH_MAX_PAGES, or none when that
  // series placed none or BRANCHES_APART_AFTER or more.
  uint32_t stretch_pages() const;
  // Whether half of the last region or more is free, so that the next commit may cut the file.
  bool last_region_half_free() const;
  std::optional<RegionRun> allocate_after_last(uint8_t order);
  std::optional<RegionRun> allocate_branch_apart(uint8_t order);
  std::optional<RegionRun> allocate_below_last_branch(uint8_t order);
  // A single page at the top of a free stretch for the branch series (see allocate); nothing for
  // a larger run, or without a stretch of two pages or more among those around the first
  // BRANCH_STRETCH_SEARCH_BLOCKS free blocks of each search. While half of the last region or
  // more is free, that region is left out.
  std::optional<RegionRun> allocate_branch_stretch(uint8_t order);
  // How many pages the branch series looks for side by side: what it has left of as many as the
  // series before it placed apart (BRANCH_STRETCH_DEFAULT_PAGES when it placed none), within 2
  // and BRANCH_STRETCH_MAX_PAGES.
  uint32_t branch_stretch_pages() const;
  std::optional<RegionRun> allocate_branch_block(uint8_t order);
  struct Stretch {
    uint32_t region = 0;
    uint32_t start = 0;
    uint32_t length = 0;
  };
  // The lowest stretch of `pages` free pages side by side, or else the longest one of `at_least`
  // pages or more, among the stretches around the first `budget` free blocks looked at, over the
  // regions lowest first (without the last one when `skip_last_region`).
  std::optional<Stretch> find_stretch(uint32_t pages, uint32_t at_least, uint32_t budget, bool skip_last_region) const;
  std::optional<RegionRun> allocate_highest_hole(uint8_t order);
  // Where the branch series may reach in the last region: its end while less than half of it
  // is free, else the lower of its middle and the start of the free pages at its end. A series
  // from the top of the free space at the file's end put a branch on its last page at every
  // commit, which kept the file from shrinking after a large delete or growth.
  uint64_t branch_ceiling() const;
  std::optional<RegionRun> allocate_in_hole(uint8_t order, bool any_share = false);
  // A run in a free block of RUN_START_ORDER or more and larger than the run; with
  // `below_branch_ceiling`, in the last region only below branch_ceiling().
  std::optional<RegionRun> allocate_in_large_block(uint8_t order, bool at_top, bool below_branch_ceiling = false);
  std::optional<RegionRun> allocate_first_fit(uint8_t order, bool lowest_first);
  void remember_end_of(RegionRun run, uint8_t order);

  RegionOrderIndex index_;
  std::vector<BuddyAllocator> regions_;
  // Where the run handed out last ends (in memory only; never stored).
  bool has_last_end_ = false;
  uint32_t last_end_region_ = 0;
  uint64_t last_end_page_ = 0;
  // Where the branch run handed out last starts (in memory only; never stored).
  bool has_branch_start_ = false;
  uint32_t branch_start_region_ = 0;
  uint64_t branch_start_page_ = 0;
  // The small runs placed since the series began, and by the series before it.
  uint64_t series_small_runs_ = 0;
  uint64_t previous_small_runs_ = 0;
  // The branch runs placed apart since the series began, and by the series before it.
  uint64_t series_branch_runs_ = 0;
  uint64_t previous_branch_runs_ = 0;
};

// A new series of runs starts in a free block of at least this order (16 pages) when there is
// one: lone holes are left for when no larger room is left, or for when they are many.
inline constexpr uint8_t RUN_START_ORDER = 4;
// Runs of at least this order (4 pages) are placed apart from the smaller ones. Single pages
// (branches and leaves of small pairs) are replaced by nearly every commit, while the leaves of
// one large pair mostly stay; where the two share a block of four, the churn of single pages
// leaves free pairs whose buddies are still in use, which no run of four can take, and the file
// grows with a good part of it free in such holes. Kept apart, the holes that single pages
// leave merge with each other and are used again by single pages.
inline constexpr uint8_t LARGE_RUN_ORDER = 2;
// Lone free pages are taken before larger blocks are split once they hold this fraction
// (1/divisor) of a region's free pages. A few stay empty, so that a small transaction's pages
// lie side by side; many (the pages that commits of scattered changes give back) are used
// before they make the file grow. Free blocks of two pages or more are always taken first by
// runs of their size.
inline constexpr uint64_t HOLE_SHARE_DIVISOR = 4;
// A transaction's branches go into a series of their own once it has placed this many small
// runs: below that, as in a commit of one key, its path lies in one series and reaches the file
// in one write.
inline constexpr uint64_t BRANCHES_APART_AFTER = 16;

// A new series starts in the lowest stretch of free pages side by side that holds as many pages as
// the series before it placed (within these bounds), looking at the stretches around at most
// SMALL_STRETCH_SEARCH_BLOCKS free blocks. A commit of one key writes a leaf, the table's branches
// above it and the catalogue's leaf: placed one to a hole, each was a run of its own for the disk's
// sync, which costs about as much for a run as for a page on a virtual disk. In one stretch they
// are one run; the next commit replaces the branches and the catalogue's leaf, which are then given
// back side by side, and the commit after it takes that stretch again, so that a file full but for
// lone holes keeps one stretch for the pages replaced at every commit and one hole for the leaf.
inline constexpr uint32_t SMALL_STRETCH_MIN_PAGES = 2;
inline constexpr uint32_t SMALL_STRETCH_MAX_PAGES = 8;
inline constexpr uint32_t SMALL_STRETCH_SEARCH_BLOCKS = 32;

// The branch series looks for a stretch that holds what it has left, within these bounds, among
// the stretches around at most BRANCH_STRETCH_SEARCH_BLOCKS free blocks; when it finds none of
// that length, for one of four pages or more among as many blocks again. A commit of a hundred
// scattered keys into a table of 200,000 writes about 80 branches: with this search (and the
// branches apart from the first) it writes them in four or five runs, where the search for
// blocks of sixteen wrote them in 28.
inline constexpr uint32_t BRANCH_STRETCH_DEFAULT_PAGES = 16;
inline constexpr uint32_t BRANCH_STRETCH_MAX_PAGES = 256;
inline constexpr uint32_t BRANCH_STRETCH_SEARCH_BLOCKS = 64;

// The data pages of region r of a layout.
uint32_t region_data_pages(const DatabaseLayout& layout, uint32_t region);

// The smallest order whose run holds `bytes` at this page size (0 for zero or one page).
uint8_t order_for_bytes(uint64_t bytes, uint32_t page_size);

// A file that is a single trailing region doubles while it is smaller than this; from here on it
// grows by an eighth (or twice the run, when that is more).
inline constexpr uint64_t GROWTH_DOUBLING_BYTES = uint64_t{16} << 20;
inline constexpr uint64_t GROWTH_STEP_DIVISOR = 8;

// The first growth of an existing single-region file after it was opened, or after a commit
// cut it as far as it goes, adds at most this much, and each growth after it at most twice what
// the one before was allowed, until the rule above is the smaller. A file that compaction left
// without a free page so grows by about what the next commits need instead of by an eighth (or
// double), which would be reclaimable again at once.
inline constexpr uint64_t GROWTH_FIRST_STEP_BYTES = uint64_t{256} << 10;

// The layout the file grows to when no region has a free run of `order`: one full region more
// (or enough to fill the trailing region, or two when the run would take half or more of what
// it lacks), or, while the file is a single trailing region, double it (an eighth more once it
// holds GROWTH_DOUBLING_BYTES), at most `step_limit_bytes` more, or add twice the run, whichever
// is more.
DatabaseLayout grown_layout(const DatabaseLayout& current, uint8_t order, uint64_t step_limit_bytes = UINT64_MAX);

}  // namespace kelb
