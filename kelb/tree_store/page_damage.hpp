#pragma once

// The Corrupted errors a tree walk reports when a page it reads cannot be parsed. Every walk
// words them alike so that a damaged page reads the same whichever path came upon it.

#include <cstdint>

#include "kelb/error.hpp"
#include "kelb/tree_store/btree_base.hpp"

namespace kelb {

// The page is too short to hold the header of its kind.
StorageError page_shorter_than_header(PageNumber number);
// Child slot `index` of a branch page cannot be read.
StorageError branch_child_missing(PageNumber number, uint64_t index);
// The offsets of entry `index` of a leaf page cannot be read.
StorageError leaf_pair_missing(PageNumber number, uint64_t index);

}  // namespace kelb
