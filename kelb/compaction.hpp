// Compaction: moves the live pages of every tree, the highest-placed first, into the lowest free
// places of the file, one durably committed pass at a time, releases the places the moves freed
// and lets the page store cut the free tail off the file. A failure leaves the database at its
// last committed pass. The number of passes is bounded, so a run always ends; a file whose
// pages are spread out settles after two or three passes that move pages (see
// compact_relocate_pass).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kelb/error.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {

class Database;
class WriteTransaction;

template <class T>
using CompactionResult = std::expected<T, CompactionError>;

// At most this many pages are considered for moving in one pass; the highest-placed are kept.
inline constexpr size_t COMPACTION_CANDIDATE_CAP = 1000000;

// The most relocation passes one run may take for a database of `allocated_pages` pages: each
// pass considers up to COMPACTION_CANDIDATE_CAP pages, so a database of that many pages or fewer
// settles in a few passes.
uint64_t compaction_pass_limit(uint64_t allocated_pages);

// Commits empty two-phase transactions until neither page list of pages waiting for release
// holds an entry; the first is always committed. Each cuts the free tail off the file with
// `shrink` (Maximum: as far as it can; Never: the file keeps its length).
Status flush_unreachable_pages(Database& database, ShrinkPolicy shrink = ShrinkPolicy::Maximum);

// True when the latest commit lists pages waiting for release in either page list.
Result<bool> unreachable_tables_not_empty(Database& database);

// One relocation pass inside `transaction` (a fresh write transaction whose new pages go to the
// lowest free places): moves the highest-placed pages of every tree of both catalogues, and of the
// catalogues themselves, to lower free places, with every page on the way down to them, and
// stages the new roots; answers whether any page moved. Only the `cap` highest pages are
// candidates; a page without a lower place of its order is passed over, and the pages below it
// still move. The pages on the way down that did not move lower themselves are placed after the
// others, so that the next pass can bring them all down. Nothing is committed here.
Result<bool> compact_relocate_pass(WriteTransaction& transaction, size_t cap = COMPACTION_CANDIDATE_CAP);

// Needs the handle to itself: refuses with a savepoint error or TransactionInProgress instead of
// waiting. Answers whether any pass moved pages.
CompactionResult<bool> compact(Database& database);

}  // namespace kelb
