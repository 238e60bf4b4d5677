// Repair after an unclean close: chooses the commit slot whose trees all verify against their
// checksums (falling back to the older commit when the latest one is damaged and was not written
// in two phases), rebuilds the allocator state by marking every page the chosen commit still
// needs, and records the choice in the header. The caller commits the returned roots.
// Nothing is written before the header update of the last step, so an aborted or failed repair
// leaves the file as it was.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kelb/error.hpp"
#include "kelb/recovery.hpp"
#include "kelb/tree_store/page_source.hpp"
#include "kelb/tree_store/table_tree_base.hpp"
#include "kelb/types.hpp"

namespace kelb {

class PageManager;

// Builds a fresh session for `progress`, hands it to the callback and answers whether it asked
// to stop.
bool repair_report(const RepairCallback& callback, double progress);

// The roots of the chosen commit, each with its length replaced by the number of table
// definitions counted in its tree.
struct RepairResult {
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  bool operator==(const RepairResult&) const = default;
};

// Committed pages of a page manager, read-only (writes are a program fault). The reads go
// through the read cache with the clean hint.
std::shared_ptr<PageSource> committed_page_source(std::shared_ptr<PageManager> page_manager);

// True when both catalogue trees and every table in them match their recorded checksums. A page
// that cannot be read is an error, except a page number that lies outside the file, which only
// damage produces: that answers false.
Result<bool> verify_commit_trees(const std::shared_ptr<PageManager>& page_manager,
                                 std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root);
// The same for the latest commit.
Result<bool> verify_latest_commit_trees(const std::shared_ptr<PageManager>& page_manager);

// The definition stored under `name` in a catalogue tree, or none.
Result<std::optional<StoredTableDefinition>> lookup_table_definition(const std::shared_ptr<PageSource>& pages,
                                                                     std::optional<BtreeHeader> catalogue_root,
                                                                     std::string_view name);

// Resets the allocator state and marks every page the latest commit needs: both catalogues, every
// table, the pages listed as unreachable and the pages held back as pending release.
DatabaseResult<RepairResult> repair_mark_reachable_pages(const std::shared_ptr<PageManager>& page_manager,
                                                         const RepairCallback& callback);

// The whole repair (progress 0.3 only on a slot fall-back, then 0.6 and 0.9). On success the
// header on disk names the chosen slot as primary with the recovery flag clear, the allocator
// state holds exactly the marked pages and the read cache is empty.
DatabaseResult<RepairResult> repair_database(const std::shared_ptr<PageManager>& page_manager,
                                             const RepairCallback& callback);

}  // namespace kelb
