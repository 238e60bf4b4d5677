// The engine's own bookkeeping tables in the system catalogue: the page-list tables (pages that
// cannot be reused yet, per transaction, in records of a fixed reserved size) and the saved
// allocator state, with the writers that record them inside a commit and the read-back at open.
// The final writes of both writers (the records' in-place fill and the catalogue's in-place
// definition update) allocate and free no page, so the allocator state they record is the
// state of the file when the commit is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/page_source.hpp"
#include "kelb/tree_store/page_store/allocator_state.hpp"
#include "kelb/tree_store/table_tree_base.hpp"
#include "kelb/types.hpp"

namespace kelb {

class PageManager;

// What the system-table writers and readers need of a write transaction's system catalogue.
// The commit holds the transaction's system-tables lock around every call.
class SystemCatalogue {
 public:
  virtual ~SystemCatalogue() = default;

  // True while table roots are staged and not yet written into the catalogue.
  virtual bool has_pending_table_updates() const = 0;
  // The decoded record of `name` with a staged root and length applied, or none when the
  // catalogue has no such table. Unchecked: the callers check it against what they expect.
  virtual Result<std::optional<StoredTableDefinition>> table_definition(std::string_view name) = 0;
  // Inserts or replaces the record of `name` with an ordinary tree insert (may allocate and
  // free pages).
  virtual Status insert_table_definition(std::string_view name, const StoredTableDefinition& definition) = 0;
  // Overwrites the record of `name` in place, allocating and freeing no page. The record was
  // written earlier in this transaction and the new one is no longer.
  virtual Status overwrite_table_definition(std::string_view name, const StoredTableDefinition& definition) = 0;
  // Stages a table's new root and length, to be written into the catalogue by the commit; a
  // later staging of the same name replaces an earlier one.
  virtual void stage_table_update(std::string_view name, std::optional<BtreeHeader> root, uint64_t length,
                                  bool uncommitted) = 0;

  // What the system tables' trees are built on: the transaction's pages, the system
  // namespace's freed-page list (with the transaction's poisoned flag), and the guard that
  // keeps the transaction registered.
  virtual std::shared_ptr<PageSource> page_source() const = 0;
  virtual std::shared_ptr<WriteTransactionState> freed_pages() const = 0;
  virtual std::shared_ptr<const void> transaction_guard() const { return {}; }
};

// The definition of a page-list table: "kelb::TransactionIdWithPagination" keys of width 16,
// "kelb::PageList" values without width, alignments 1.
StoredTableDefinition new_page_list_definition(TableType type, std::optional<BtreeHeader> root, uint64_t length);
// The definition `save_allocator_state` creates: Normal, no root, length 0,
// "kelb::AllocatorStateKey" keys of width 5, "&[u8]" values without width.
StoredTableDefinition new_allocator_state_definition();

// A catalogue lookup of a system table that did not fit what the engine wrote: a storage error
// passes unchanged, any other table error becomes Corrupted "Internal error. System table is
// corrupted: " and its text.
StorageError system_table_error(TableError error);

// The checked definition of a system table (`name` must be one), with a staged root applied;
// none when the catalogue has no such table. A definition that does not fit its row (wrong
// table type, types or widths) is reported as above.
Result<std::optional<StoredTableDefinition>> system_table_definition(SystemCatalogue& catalogue,
                                                                     std::string_view name);

// Where page numbers go that must not be recorded because no durable commit holds them yet.
struct UnpersistedCollector {
  std::function<bool(PageNumber)> is_unpersisted;
  std::vector<PageNumber>* pages = nullptr;
};

// The first pagination number free for `id` in a page-list tree: one more than the greatest
// stored under `id`, or 0.
Result<uint64_t> next_pagination(const MutableBtree& tree, TransactionId id);

// Writes `pages` (a list only the caller holds) into a page-list tree under `id`, from
// pagination `first_pagination` on, in records of `record_entries` page numbers reserved at
// full size. Each record is inserted first and then filled with the last entries of the list,
// in list order, until the list is empty. Pages the collector claims go to it instead of the
// record (whose count then stays lower). Sets `written` when a page number was written.
// Answers the next free pagination number.
Result<uint64_t> write_page_list_records(MutableBtree& tree, TransactionId id, uint64_t first_pagination,
                                         size_t record_entries, std::vector<PageNumber>& pages,
                                         const UnpersistedCollector* collector, bool& written);

// Records `list` (taken from its end, emptied) under `id` in the page-list table `table` of the
// catalogue, continuing after the greatest pagination already stored for `id`: in 1602-byte
// records of up to 200 pages for "system_pages_unreachable", in 3202-byte records of up to 400
// for the two data-page tables. The list is locked afresh for every look and cut, never across a
// tree operation: the table's own tree appends the pages it frees to the catalogue's
// freed-page list, which is usually `list` itself. The tree's root is finalised and its
// definition rewritten in place. Sets `written` when at least one page number was written.
Status store_page_list(SystemCatalogue& catalogue, std::string_view table, WriteTransactionState& list,
                       TransactionId id, const UnpersistedCollector* collector, bool& written);

// Writes the allocator state as of the commit of `id` into a fresh "allocator_state" table
// (the commit deleted the old one), recording the system catalogue's freed pages in
// "system_pages_unreachable" on the way. The stored state is the state after all these writes.
// `attempts`, when given, receives how often the records had to be written (more than once when
// the state outgrew them while they were written).
Status save_allocator_state(SystemCatalogue& catalogue, PageManager& manager, TransactionId id,
                            uint32_t* attempts = nullptr);

// Reads the allocator state saved in the latest commit (system catalogue `system_root`) back
// into the page manager. True when a valid saved state was loaded; false when there is none
// or it belongs to an earlier commit (the caller then repairs, or starts empty).
Result<bool> load_saved_allocator_state(PageManager& manager, std::shared_ptr<PageSource> pages,
                                        std::optional<BtreeHeader> system_root, uint8_t hint = 1);

// The allocator_state table as the page store reads it: over a committed tree...
class BtreeAllocatorStateTree : public AllocatorStateTree {
 public:
  explicit BtreeAllocatorStateTree(Btree tree) : tree_(std::move(tree)) {}
  Result<std::optional<std::vector<uint8_t>>> get(const AllocatorStateKey& key) override;
  Result<std::unique_ptr<AllocatorStateCursor>> scan() override;

 private:
  Btree tree_;
};

// ...and over the tree a committing transaction writes.
class MutableBtreeAllocatorStateTree : public MutableAllocatorStateTree {
 public:
  explicit MutableBtreeAllocatorStateTree(MutableBtree& tree) : tree_(tree) {}
  Result<std::optional<std::vector<uint8_t>>> get(const AllocatorStateKey& key) override;
  Result<std::unique_ptr<AllocatorStateCursor>> scan() override;
  Status insert(const AllocatorStateKey& key, std::span<const uint8_t> value) override;
  Status insert_inplace(const AllocatorStateKey& key, std::span<const uint8_t> value) override;

 private:
  MutableBtree& tree_;
};

// A page-list table opened for writing in a write transaction. Releasing it (or `close`)
// stages its new root and length in the system catalogue; the commit writes them.
class PageListTable {
 public:
  PageListTable(SystemCatalogue& catalogue, std::string name, MutableBtree tree)
      : catalogue_(&catalogue), name_(std::move(name)), tree_(std::move(tree)) {}
  PageListTable(PageListTable&& other) noexcept
      : catalogue_(std::exchange(other.catalogue_, nullptr)), name_(std::move(other.name_)),
        tree_(std::move(other.tree_)) {}
  PageListTable& operator=(PageListTable&&) = delete;
  PageListTable(const PageListTable&) = delete;
  ~PageListTable() { close(); }

  const std::string& name() const { return name_; }
  MutableBtree& tree() { return *tree_; }
  // Stages the root once; later calls do nothing.
  void close();

 private:
  SystemCatalogue* catalogue_;
  std::string name_;
  std::optional<MutableBtree> tree_;
};

// Opens the page-list table `name` for writing, creating its definition (Normal, no root,
// length 0) when the catalogue has none. Errors of the lookup are reported as
// `system_table_error` does.
Result<PageListTable> open_page_list_table(SystemCatalogue& catalogue, std::string_view name);

// The root of the page-list table `name` (a staged root replaces the stored one); none when the
// table does not exist or holds no tree.
Result<std::optional<BtreeHeader>> page_list_table_root(SystemCatalogue& catalogue, std::string_view name);

}  // namespace kelb
