#include "kelb/compaction.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/repair.hpp"
#include "kelb/transactions.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_visit.hpp"
#include "kelb/tree_store/multimap_btree.hpp"
#include "kelb/tree_store/page_store/page_allocator.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "kelb/tree_store/table_tree.hpp"
#include "kelb/tree_store/table_tree_base.hpp"
#include "kelb/types.hpp"

namespace kelb {

namespace {

StorageError from_transaction_error(TransactionError error) {
  return storage_error_from_transaction_error(std::move(error));
}
StorageError from_commit_error(CommitError error) { return storage_error_from_commit_error(std::move(error)); }

// Whether the latest commit's system table `name` holds any entry. A write transaction that has
// changed nothing sees exactly these tables.
Result<bool> system_table_has_entries(const std::shared_ptr<PageManager>& page_manager, std::string_view name) {
  auto pages = committed_page_source(page_manager);
  KELB_TRY(auto definition, lookup_table_definition(pages, page_manager->latest_system_root(), name));
  return definition && definition->table_root && definition->table_length != 0;
}

StorageError from_table_error(TableError error) {
  return storage_error_from_table_error(std::move(error), "Unexpected TableError");
}

// Reads go to the transaction's own pages first, then to the committed ones.
constexpr uint8_t WRITE_HINT = 0;

// Where a page starts in the file's page order.
bool placed_before(const PageNumber& a, const PageNumber& b) { return PageStartLess{}(a, b); }

// A candidate page with the path to it and the namespace whose allocation tracker takes its new
// place.
struct Candidate {
  PagePath path;
  bool system = false;
};
using Candidates = std::map<PageNumber, Candidate, PageStartLess>;

// Every table of the catalogue with its definition as this transaction sees it (staged roots
// applied).
Result<std::vector<std::pair<std::string, StoredTableDefinition>>> catalogue_tables(const MutableTableTree& catalogue) {
  std::vector<std::pair<std::string, StoredTableDefinition>> out;
  for (TableType type : {TableType::Normal, TableType::Multimap}) {
    KELB_TRY(std::vector<std::string> names, catalogue.list_table_names(type).collect());
    for (auto& name : names) {
      auto definition = catalogue.get_table_definition(name, type);
      if (!definition) return std::unexpected(from_table_error(std::move(definition).error()));
      if (!*definition) invariant_failed("a listed table has no definition in its catalogue");
      out.emplace_back(std::move(name), std::move(**definition));
    }
  }
  return out;
}

// The pages of every table of the catalogue and of the catalogue tree itself, each with its path,
// keeping the `cap` highest-placed.
Status collect_table_pages(const MutableTableTree& catalogue, size_t cap, HighestPages& highest) {
  KELB_TRY(auto tables, catalogue_tables(catalogue));
  const auto& pages = catalogue.tree().page_source();
  const PageVisitor keep = keep_highest_pages_visitor(highest, cap);
  for (const auto& [name, definition] : tables) {
    KELB_TRY_VOID(visit_table_pages(definition, pages, WRITE_HINT, keep));
  }
  return collect_pages(catalogue.tree(), highest, cap);
}

// Rewrites every table of the catalogue and the catalogue tree through the map, staging the
// tables' new roots for the commit.
Status relocate_tables(MutableTableTree& catalogue, const RelocationMap& map) {
  KELB_TRY(auto tables, catalogue_tables(catalogue));
  MutableBtree& tree = catalogue.tree();
  for (const auto& [name, definition] : tables) {
    KELB_TRY(auto moved, relocate_table(definition, tree.page_source(), tree.transaction(), map));
    if (moved) catalogue.stage_table_update(name, moved->table_root, moved->table_length);
  }
  KELB_TRY_VOID(relocate_root(tree, map));
  return {};
}

// Moves `old` to the lowest free place of its order and records the move. With `only_downward`,
// a place that is not before `old` is given back and false answered.
Result<bool> move_page(PageManager& manager, WritePageSource& pages, PageNumber old, bool only_downward,
                       RelocationMap& map) {
  KELB_TRY(Page current, manager.get_page(old, ReadHint::Clean));
  const uint64_t bytes = uint64_t{manager.page_size()} << old.page_order;
  PageNumber number;
  bool keep;
  {
    KELB_TRY(AllocatedPage fresh, pages.allocator().allocate_lowest(bytes, pages.tracker()));
    number = fresh.number;
    keep = !only_downward || placed_before(number, old);
    // The page-type byte goes first, so the new page reads as what it will become.
    if (keep) fresh.page.mem()[0] = current.memory()[0];
  }
  if (!keep) {
    pages.allocator().free(number, pages.tracker());
    return false;
  }
  map.emplace(old, number);
  return true;
}

Result<bool> relocate_pass(WriteTransaction::MaintenanceAccess& access) {
  Candidates candidates;
  {
    HighestPages data_pages;
    HighestPages system_pages;
    KELB_TRY_VOID(collect_table_pages(access.data, COMPACTION_CANDIDATE_CAP, data_pages));
    KELB_TRY_VOID(collect_table_pages(access.system, COMPACTION_CANDIDATE_CAP, system_pages));
    for (auto& [page, path] : data_pages) candidates.emplace(page, Candidate{std::move(path), false});
    for (auto& [page, path] : system_pages) candidates.emplace(page, Candidate{std::move(path), true});
    while (candidates.size() > COMPACTION_CANDIDATE_CAP) candidates.erase(candidates.begin());
  }

  PageManager& manager = access.data_pages.manager();
  RelocationMap map;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const PageNumber old = it->first;
    if (map.contains(old)) continue;
    WritePageSource& pages = it->second.system ? access.system_pages : access.data_pages;
    KELB_TRY(bool moved, move_page(manager, pages, old, true, map));
    if (!moved) break;
    // A moved page needs a rewritten parent: every page above it moves too, wherever it lands.
    const PagePath& path = it->second.path;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      if (map.contains(path[i])) continue;
      KELB_TRY(bool ancestor_moved, move_page(manager, pages, path[i], false, map));
      KELB_ASSERT(ancestor_moved);
    }
  }
  candidates.clear();
  if (map.empty()) return false;

  KELB_TRY_VOID(relocate_tables(access.data, map));
  KELB_TRY_VOID(relocate_tables(access.system, map));
  return true;
}

}  // namespace

Result<bool> compact_relocate_pass(WriteTransaction& transaction) {
  return transaction.with_catalogues(relocate_pass);
}

uint64_t compaction_pass_limit(uint64_t allocated_pages) {
  const uint64_t slices = (allocated_pages + COMPACTION_CANDIDATE_CAP - 1) / COMPACTION_CANDIDATE_CAP;
  return 32 + 4 * slices;
}

Result<bool> unreachable_tables_not_empty(Database& database) {
  const auto& page_manager = database.page_manager();
  KELB_TRY(bool data, system_table_has_entries(page_manager, DATA_PAGES_UNREACHABLE_TABLE));
  if (data) return true;
  return system_table_has_entries(page_manager, SYSTEM_PAGES_UNREACHABLE_TABLE);
}

Status flush_unreachable_pages(Database& database) {
  for (bool first = true;; first = false) {
    auto transaction = database.begin_write(nullptr, true);
    if (!transaction) return std::unexpected(from_transaction_error(std::move(transaction).error()));
    // A transaction that has changed nothing sees the latest commit's system tables.
    if (!first) {
      KELB_TRY(bool pending, unreachable_tables_not_empty(database));
      if (!pending) return transaction->abort();
    }
    auto& settings = transaction->settings();
    settings.two_phase = true;
    settings.record_allocator_state = false;
    settings.shrink_policy = ShrinkPolicy::Maximum;
    auto committed = transaction->commit();
    if (!committed) return std::unexpected(from_commit_error(std::move(committed).error()));
  }
}

CompactionResult<bool> compact(Database& database) {
  const auto& tracker = database.tracker();
  const auto& page_manager = database.page_manager();
  if (!tracker || !page_manager) return std::unexpected(CompactionError(StorageError::database_closed()));
  if (tracker->any_persistent_savepoint()) return std::unexpected(CompactionError::PersistentSavepointExists{});
  if (tracker->any_savepoint()) return std::unexpected(CompactionError::EphemeralSavepointExists{});
  if (tracker->has_live_reads() || tracker->is_write_active()) {
    return std::unexpected(CompactionError::TransactionInProgress{});
  }

  {
    auto transaction = database.begin_write();
    if (!transaction) return std::unexpected(CompactionError(from_transaction_error(std::move(transaction).error())));
    auto stored = system_table_has_entries(page_manager, PERSISTENT_SAVEPOINTS_TABLE);
    if (!stored) return std::unexpected(CompactionError(std::move(stored).error()));
    if (*stored) return std::unexpected(CompactionError::PersistentSavepointExists{});
    if (tracker->any_savepoint()) return std::unexpected(CompactionError::EphemeralSavepointExists{});
    if (tracker->has_live_reads()) return std::unexpected(CompactionError::TransactionInProgress{});
    if (auto aborted = transaction->abort(); !aborted) return std::unexpected(CompactionError(aborted.error()));
  }

  if (auto flushed = flush_unreachable_pages(database); !flushed) {
    return std::unexpected(CompactionError(flushed.error()));
  }

  // Every pass commits before the next begins, so stopping at the limit leaves a consistent,
  // partly compacted database; the limit only guards against a run that never settles.
  const uint64_t limit = compaction_pass_limit(page_manager->count_allocated_pages());
  bool moved_any = false;
  for (uint64_t pass = 0;; ++pass) {
    if (pass == limit) {
      return std::unexpected(CompactionError(StorageError::corrupted(
          fmt::format("Compaction stopped after {} passes without settling; the database is intact", limit))));
    }
    // New pages of the pass (the catalogue and system tables it rewrites too) go to the lowest
    // free places.
    auto transaction = database.begin_write(nullptr, true);
    if (!transaction) return std::unexpected(CompactionError(from_transaction_error(std::move(transaction).error())));
    transaction->settings().record_allocator_state = false;
    auto moved = compact_relocate_pass(*transaction);
    if (!moved) return std::unexpected(CompactionError(std::move(moved).error()));
    if (*moved) {
      auto committed = transaction->commit();
      if (!committed) return std::unexpected(CompactionError(from_commit_error(std::move(committed).error())));
    } else if (auto aborted = transaction->abort(); !aborted) {
      return std::unexpected(CompactionError(aborted.error()));
    }
    if (auto flushed = flush_unreachable_pages(database); !flushed) {
      return std::unexpected(CompactionError(flushed.error()));
    }
    if (*moved) {
      moved_any = true;
      continue;
    }
    if (page_manager->lock_mode() == 2) {
      if (auto recorded = database.record_allocator_state(nullptr); !recorded) {
        return std::unexpected(CompactionError(recorded.error()));
      }
    }
    return moved_any;
  }
}

std::expected<bool, CompactionError> Database::compact() { return kelb::compact(*this); }

}  // namespace kelb
