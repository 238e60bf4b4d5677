/*
 * Translates places in the engine's file format into absolute file offsets. The commit slot
 * offsets follow from layout constants alone, while the table lookups read the latest data root
 * and the page geometry from an open database.
 */
#include "kelb/testing.hpp"

#include "kelb/database_internals.hpp"
#include "kelb/repair.hpp"
#include "kelb/tree_store/page_store/header.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb::testing {

std::array<uint64_t, 2> commit_slot_checksum_offsets() {
  return {header_layout::SLOT0 + header_layout::SLOT_CHECKSUM, header_layout::SLOT1 + header_layout::SLOT_CHECKSUM};
}

std::optional<std::pair<uint64_t, uint64_t>> table_root_page_range(const Database& database, std::string_view table) {
  const std::shared_ptr<PageManager>& page_manager = detail::DatabaseInternals::page_manager(database);
  auto definition = lookup_table_definition(committed_page_source(page_manager), page_manager->latest_data_root(), table);
  // A failed lookup, a missing table and a table without a root all give none, so a caller cannot
  // tell an error from an empty table.
  if (!definition || !*definition || !(*definition)->table_root) return std::nullopt;
  const PageNumber root = (*definition)->table_root->root;
  const FileRange range = root.address_range(page_manager->page_size(), page_manager->full_region_bytes(),
                                             page_manager->region_header_bytes());
  return std::pair{range.offset, range.length};
}

std::optional<uint64_t> table_root_page_offset(const Database& database, std::string_view table) {
  auto range = table_root_page_range(database, table);
  if (!range) return std::nullopt;
  return range->first;
}

}  // namespace kelb::testing
