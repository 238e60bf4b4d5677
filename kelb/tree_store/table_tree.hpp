// The catalogue of a commit's tables: a tree from table name to the table's stored definition
// (kelb/tree_store/table_tree_base.hpp). A database has two of them with the same form: the data
// catalogue (the program's tables) and the system catalogue (the engine's own tables).
//
// `TableTree` is the read-only catalogue of one root. `MutableTableTree` belongs to one write
// transaction: it creates definitions as tables are first opened, stages the roots and lengths
// that closed tables reached, and writes those into the catalogue at commit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "kelb/tree_store/btree_visit.hpp"
#include "kelb/tree_store/multimap_btree.hpp"
#include "kelb/tree_store/page_source.hpp"
#include "kelb/tree_store/page_store/page_allocator.hpp"
#include "kelb/tree_store/table_tree_base.hpp"

namespace kelb {

class PageManager;

// The catalogue's tree: text keys, definition records as values.
inline TreeFormat catalogue_format() { return TreeFormat{}; }

// The widths of a table's tree as its definition records them.
TreeWidths table_widths(const StoredTableDefinition& definition);
MultimapWidths multimap_widths(const StoredTableDefinition& definition);

// Calls `visitor` for every page of one table (with its path from the table's root), depth
// first, the value trees of a multimap table included; nothing when the table has no root. The
// walk's depth and cycle checks are those of every whole-tree visit; a visitor's error ends it.
Status visit_table_pages(const StoredTableDefinition& definition, const std::shared_ptr<PageSource>& pages,
                         uint8_t hint, const PageVisitor& visitor);

// The names of the tables of one type, in catalogue order. After a failed step every further
// step answers PreviousIo.
class TableNameIter {
 public:
  TableNameIter(RangeIter iter, TableType type) : iter_(std::move(iter)), type_(type) {}
  // The next name, none at the end, or the error of the failed step.
  Result<std::optional<std::string>> next();
  // Every remaining name; the first error ends it.
  Result<std::vector<std::string>> collect();

 private:
  RangeIter iter_;
  TableType type_;
  bool failed_ = false;
};

class TableTree {
 public:
  // The read-only catalogue of one root. An unreadable root page is a storage error.
  static Result<TableTree> open(std::optional<BtreeHeader> root, std::shared_ptr<PageSource> pages, uint8_t hint,
                                std::shared_ptr<const void> transaction_guard = {});

  // The stored definition of a name after the checks of its table type and alignments: none
  // when the catalogue has no such name. Storage errors and damaged records are
  // TableError::Storage.
  static TableResult<std::optional<StoredTableDefinition>> get_table_definition(const Btree& catalogue,
                                                                                std::string_view name,
                                                                                TableType type);
  // `get_table_definition`, then the check of the key and value types the caller opens with.
  static TableResult<std::optional<StoredTableDefinition>> get_table(const Btree& catalogue, std::string_view name,
                                                                     TableType type,
                                                                     const ExpectedTableTypes& expected);
  // A program table: "&str" keys and "&[u8]" values.
  static TableResult<std::optional<StoredTableDefinition>> get_table(const Btree& catalogue, std::string_view name,
                                                                     TableType type) {
    return get_table(catalogue, name, type, program_table_types());
  }
  // The type check of a program table (after the checks of `get_table_definition`, which it
  // repeats first).
  static TableResult<void> check_program_table_types(const StoredTableDefinition& definition, TableType type,
                                                     std::string_view name);

  TableResult<std::optional<StoredTableDefinition>> get_table_definition(std::string_view name,
                                                                         TableType type) const {
    return get_table_definition(tree_, name, type);
  }
  TableResult<std::optional<StoredTableDefinition>> get_table(std::string_view name, TableType type,
                                                              const ExpectedTableTypes& expected) const {
    return get_table(tree_, name, type, expected);
  }
  TableResult<std::optional<StoredTableDefinition>> get_table(std::string_view name, TableType type) const {
    return get_table(tree_, name, type);
  }
  TableNameIter list_table_names(TableType type) const;

  // Marks every page of the catalogue and of each of its tables allocated in the page manager's
  // region allocators (rebuilding the allocator state).
  Status mark_all_pages_allocated(PageManager& manager) const;

  const Btree& tree() const { return tree_; }
  const std::optional<BtreeHeader>& root() const { return tree_.root(); }

 private:
  explicit TableTree(Btree tree) : tree_(std::move(tree)) {}
  Btree tree_;
};

// A table's root and length staged when the table was closed in the write transaction.
struct PendingTableUpdate {
  std::optional<BtreeHeader> root;
  uint64_t length = 0;
  // The root page was allocated by this transaction.
  bool uncommitted = false;
};

// What the data catalogue hands to the commit.
struct FinishedCatalogue {
  std::optional<BtreeHeader> root;
  PageSet allocated_pages;
  std::vector<PageNumber> freed_pages;
};

class MutableTableTree {
 public:
  // `freed` is the freed-page list of the catalogue's namespace (shared with its open tables);
  // `allocated_pages` the tracker this catalogue closes at commit or abort.
  MutableTableTree(std::optional<BtreeHeader> root, std::shared_ptr<PageSource> pages,
                   std::shared_ptr<WriteTransactionState> freed, std::shared_ptr<PageTracker> allocated_pages,
                   std::shared_ptr<const void> transaction_guard = {});

  // Lookups over the current root; a staged update of the name replaces the definition's root
  // and length in the answer.
  TableResult<std::optional<StoredTableDefinition>> get_table_definition(std::string_view name, TableType type) const;
  TableResult<std::optional<StoredTableDefinition>> get_table(std::string_view name, TableType type,
                                                              const ExpectedTableTypes& expected) const;
  TableResult<std::optional<StoredTableDefinition>> get_table(std::string_view name, TableType type) const {
    return get_table(name, type, program_table_types());
  }
  // `get_table`; when absent, the new table's definition (no root, length 0) is inserted at once
  // and returned.
  TableResult<StoredTableDefinition> get_or_create_table(std::string_view name, TableType type,
                                                         const ExpectedTableTypes& expected);
  TableResult<StoredTableDefinition> get_or_create_table(std::string_view name, TableType type) {
    return get_or_create_table(name, type, program_table_types());
  }
  // Writes `fresh` under the name when absent, else re-writes the stored definition in its
  // re-encoded form; answers the bytes now stored.
  Result<std::vector<uint8_t>> get_or_insert_definition(std::string_view name, const StoredTableDefinition& fresh);

  // Deletes a table: false when the catalogue has no such name. Its pages that this transaction
  // allocated go back to the store at once, the others join the freed-page list of the commit.
  // A definition of another table type is that type's TableError, and nothing changes.
  TableResult<bool> delete_table(std::string_view name, TableType type);

  // Stages the root and length a table reached (a later staging of the name replaces it). The
  // name must have a definition in the catalogue.
  void stage_table_update(std::string_view name, std::optional<BtreeHeader> root, uint64_t length);
  const std::map<std::string, PendingTableUpdate, std::less<>>& pending_table_updates() const { return pending_; }

  // Writes every staged update into the catalogue (finalising the table's checksums when its
  // root is of this transaction). A table whose root did not change is not rewritten.
  Status flush_table_root_updates();
  // At commit: flush, finalise the catalogue, close the tracker and take the freed pages.
  Result<FinishedCatalogue> finish();
  // At abort or drop: drop the staged updates and close the tracker.
  void clear_root_updates_and_close();

  TableNameIter list_table_names(TableType type) const;

  MutableBtree& tree() { return tree_; }
  const MutableBtree& tree() const { return tree_; }
  PageSource& pages() const { return tree_.pages(); }

 private:
  std::optional<StoredTableDefinition> apply_pending(std::optional<StoredTableDefinition> definition,
                                                     std::string_view name) const;

  MutableBtree tree_;
  std::shared_ptr<WriteTransactionState> freed_;
  std::shared_ptr<PageTracker> allocated_pages_;
  std::map<std::string, PendingTableUpdate, std::less<>> pending_;
};

}  // namespace kelb
