// Batched leaf removal: a sorted set of entries leaves one leaf in a single rewrite, and a run of
// consecutive leaf children of one parent branch is repacked from its surviving entries and
// rebuilt together with that parent. Both work on the path a cursor already holds (no new
// descent), repair the levels above with the delete's branch repair, and change the tree's root
// record only at the end: a failed rewrite leaves the root record as it was (pages built before
// the failure stay allocated to the transaction, which must then be rolled back).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_cursor.hpp"
#include "kelb/tree_store/btree_delete.hpp"

namespace kelb {

// One branch above a leaf: the page, its key count, and the child followed.
struct RunPathElement {
  ReadOnlyPage page;
  uint32_t num_keys = 0;
  uint64_t child = 0;
};
using RunPath = std::vector<RunPathElement>;

// The surviving entries of the leaves [start_child, end_child) of one parent branch, waiting to
// be written together. `entries` are offsets into `bytes`, in key order.
struct LeafRunRewrite {
  std::deque<EntryRanges> entries;
  std::vector<uint8_t> bytes;
  uint64_t start_child = 0;
  uint64_t end_child = 0;
  uint64_t removed_count = 0;
  PageNumber parent{};
  Direction direction = Direction::Forward;
};

// What the rewrites run with: the tree's root record (replaced only on success), its pages and
// format, and the list that collects committed pages the rewrite stopped using.
struct RunRemoval {
  std::optional<BtreeHeader>& root;
  PageSource& pages;
  std::vector<PageNumber>& freed;
  const TreeFormat& format;
};

// The checksum recorded for the page at `depth` of `path`: the root's for 0, else the one in the
// child slot its parent followed (`path.size()` names the page below the path's last branch).
Result<Checksum> recorded_checksum(const RunRemoval& removal, const RunPath& path, size_t depth);

// A consecutive group [begin, end) of a run's entries that becomes one leaf.
struct LeafGroup {
  size_t begin = 0;
  size_t end = 0;
};

// Greedy packing of a run's entries into groups that each fit a page (a single entry larger
// than a page forms a group of its own; no group holds more than 65535 entries). Empty when
// there are no entries.
std::vector<LeafGroup> pack_leaf_groups(const std::deque<EntryRanges>& entries,
                                        const TreeWidths& widths, uint32_t page_size);

// Removes the listed entries (ascending, at least one, all below the leaf's count) from `leaf`,
// whose ancestors are `path` (root first). The leaf is never edited in place: entries handed out
// from it keep reading its memory.
Status remove_leaf_entries(RunRemoval& removal, RunPath path, ReadOnlyPage leaf,
                           std::span<const uint32_t> indexes);

// A new leaf of every entry of `view` but the listed ones.
Result<PageNumber> rebuild_leaf_without(PageSource& pages, const LeafPageView& view,
                                        PageNumber number, std::span<const uint32_t> indexes);

// Replaces the run's leaves by leaves packed from its entries (absorbing a neighbour leaf when
// the run would make one small leaf), rebuilds the parent (the path's last element) once, and
// rebalances the levels above.
Status remove_run(RunRemoval& removal, RunPath path, LeafRunRewrite run);

}  // namespace kelb
