#pragma once

// The Corrupted errors a tree walk reports when a page it reads cannot be parsed. Every walk
// words them alike so that a damaged page reads the same whichever path came upon it. Also the
// check a write makes before it carries the bytes of a committed page into a page of its own.

#include <cstdint>

#include "kelb/error.hpp"
#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/page_source.hpp"

namespace kelb {

// The page is too short to hold the header of its kind.
StorageError page_shorter_than_header(PageNumber number);
// Child slot `index` of a branch page cannot be read.
StorageError branch_child_missing(PageNumber number, uint64_t index);
// The offsets of entry `index` of a leaf page cannot be read.
StorageError leaf_pair_missing(PageNumber number, uint64_t index);

// Reads do not check checksums, so a damaged page of an earlier commit reads as it is; a write
// that copies, rebuilds or merges such a page would give the damage a valid checksum and hide it
// from the integrity check for good. Before it does, the page's bytes must give the checksum that
// its parent (or the tree's root record) holds for it: Corrupted otherwise. A page of the
// current transaction passes unchecked (its checksum is computed at the commit).
Status check_page_before_copy(PageSource& pages, const ReadOnlyPage& page, Checksum recorded,
                              TreeWidths widths);

}  // namespace kelb
