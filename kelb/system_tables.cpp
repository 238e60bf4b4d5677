/*
 * Keeps the engine's page lists and its saved allocator state as trees named in the system
 * catalogue. A writer first inserts a table's definition, then builds the tree, finalizes its
 * root, and last overwrites the definition in place with that root. save_allocator_state runs the
 * page-list writer inside its own loop, because storing the state frees pages that must be listed
 * and listing them changes the state again. PageListTable takes another path: it only stages its
 * root, and both direct writers assert that nothing staged is still pending. Loading starts from a
 * committed catalogue root and hands the tree to the page manager through an adapter.
 */
#include "kelb/system_tables.hpp"

#include <fmt/format.h>

#include "kelb/tree_store/btree_iters.hpp"
#include "kelb/tree_store/btree_mutator.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tree_store/system_trees.hpp"

namespace kelb {

namespace {

constexpr std::string_view SYSTEM_TABLE_CORRUPTED = "Internal error. System table is corrupted";
constexpr std::string_view UNEXPECTED_TABLE_ERROR = "Unexpected TableError";

// Types and widths come from the schema row, the same source that system_table_definition checks
// against, so a definition built here passes that check for its own row.
StoredTableDefinition definition_for(const SystemTableSchema& schema, TableType type,
                                     std::optional<BtreeHeader> root, uint64_t length) {
  ExpectedTableTypes types = system_table_types(schema);
  StoredTableDefinition d;
  d.table_type = type;
  d.table_length = length;
  d.table_root = root;
  d.fixed_key_width = types.fixed_key_width;
  d.fixed_value_width = types.fixed_value_width;
  d.key_alignment = 1;
  d.value_alignment = 1;
  d.key_type = types.key_type;
  d.value_type = types.value_type;
  return d;
}

const SystemTableSchema& schema_of(std::string_view name) {
  for (const auto& row : system_table_schemas()) {
    if (row.name == name) return row;
  }
  // An unknown name is a mistake in the calling code and not damage in the file, so it fails as an
  // invariant instead of coming back as an error.
  invariant_failed(fmt::format("{} is not a system table", name));
}

// The types every system table must have, built once: each check against them would otherwise
// build their type names afresh.
const ExpectedTableTypes& expected_types_of(const SystemTableSchema& schema) {
  // Entries follow the order of system_table_schemas(), so a row's index there also finds its
  // types here.
  static const std::vector<ExpectedTableTypes> all = [] {
    std::vector<ExpectedTableTypes> types;
    for (const auto& row : system_table_schemas()) types.push_back(system_table_types(row));
    return types;
  }();
  // The pointer difference is the row's index. `schema` must therefore refer to an element of
  // system_table_schemas() itself, as schema_of returns it; a copy of a row would give a
  // meaningless index.
  return all[static_cast<size_t>(&schema - system_table_schemas().data())];
}

bool is_page_list_table(std::string_view name) {
  return name == DATA_PAGES_ALLOCATED_TABLE || name == DATA_PAGES_UNREACHABLE_TABLE ||
         name == SYSTEM_PAGES_UNREACHABLE_TABLE;
}

// System pages are recorded 200 to a record, data pages 400.
size_t record_entries_of(std::string_view table) {
  return table == SYSTEM_PAGES_UNREACHABLE_TABLE ? PageList::SYSTEM_RECORD_ENTRIES : PageList::DATA_RECORD_ENTRIES;
}

// Copies the bytes so that they outlive the guard they were viewed through.
std::vector<uint8_t> owned(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// Removes every record of the allocator_state tree, always the last one first.
Status remove_all_records(MutableBtree& tree) {
  while (true) {
    // Declared outside the inner block because the guard on the last entry is dropped at the
    // block's end, before the tree is changed, while the key is still needed for the removal.
    std::vector<uint8_t> key;
    {
      KELB_TRY(std::optional<PairGuard> last, tree.last());
      if (!last) return {};
      // Decoded only to check it: a key that does not read as an allocator state key ends the
      // removal with an error.
      KELB_TRY(AllocatorStateKey decoded, AllocatorStateKey::from_guard(last->key));
      (void)decoded;
      key = owned(last->key.value());
    }
    auto removed = tree.remove(key);
    // Comes before the error check, so the flush also happens when the removal failed.
    tree.flush_freed_pages();
    if (!removed) return std::unexpected(removed.error());
    KELB_ASSERT(removed->has_value());
  }
}

// A page list to write, cut from its end.
class PageListSource {
 public:
  virtual ~PageListSource() = default;
  virtual bool empty() = 0;
  virtual std::vector<PageNumber> take_last(size_t n) = 0;
};

// The freed-page list a transaction's trees append to: locked afresh for every look and cut.
class SharedPageList : public PageListSource {
 public:
  explicit SharedPageList(WriteTransactionState& list) : list_(list) {}
  bool empty() override { return list_.freed_empty(); }
  std::vector<PageNumber> take_last(size_t n) override { return list_.take_last_freed(n); }

 private:
  WriteTransactionState& list_;
};

// A list only the caller holds.
class OwnedPageList : public PageListSource {
 public:
  explicit OwnedPageList(std::vector<PageNumber>& pages) : pages_(pages) {}
  bool empty() override { return pages_.empty(); }
  std::vector<PageNumber> take_last(size_t n) override {
    // With 450 pages and n = 200, keep is 250 and the entries 250 to 449 are cut in their order.
    // With 50 pages keep is 0 and the whole list is taken.
    size_t keep = pages_.size() > n ? pages_.size() - n : 0;
    std::vector<PageNumber> cut(pages_.begin() + static_cast<ptrdiff_t>(keep), pages_.end());
    pages_.resize(keep);
    return cut;
  }

 private:
  // The caller's own vector, which shrinks with every cut and is empty after a successful write.
  std::vector<PageNumber>& pages_;
};

// Each round writes one record under the next pagination number. 450 pages in records of 200,
// starting at 0, give records 0 and 1 with 200 entries each and record 2 with 50, and the answer
// is 3. A shared list can grow during the loop, so the number of records is not known beforehand.
Result<uint64_t> write_records(MutableBtree& tree, TransactionId id, uint64_t pagination, size_t record_entries,
                               PageListSource& list, const UnpersistedCollector* collector, bool& written) {
  KELB_ASSERT(record_entries >= 1 && record_entries <= PageList::MAX_ENTRIES);
  const uint64_t record_size = PageList::record_size(record_entries);
  while (!list.empty()) {
    auto key = TransactionIdWithPagination{id, pagination}.to_bytes();
    // Inserting may free pages into the very list being written. The cut comes afterwards so that
    // it sees them, and the loop condition looks at the list again for those that did not fit.
    KELB_TRY(ReservedValue value, tree.insert_reserved(key, record_size));
    std::vector<PageNumber> cut = list.take_last(record_entries);
    std::span<uint8_t> record = value.bytes();
    for (PageNumber page : cut) {
      // A collector that is passed must have both its predicate and its `pages` vector set, since
      // neither is checked here.
      if (collector && collector->is_unpersisted(page)) {
        collector->pages->push_back(page);
        continue;
      }
      // Cannot run out of room: the cut holds at most record_entries numbers, and the record was
      // reserved for that many.
      KELB_ASSERT(PageList::append(record, page));
      written = true;
    }
    value.release();
    // Checked after the record is written, so using the number UINT64_MAX is already an error even
    // if the list is now empty: there is no next number to answer, and the increment would wrap to
    // 0.
    if (pagination == UINT64_MAX) return std::unexpected(corrupted("Page list pagination numbers are used up"));
    ++pagination;
  }
  return pagination;
}

}  // namespace

StoredTableDefinition new_page_list_definition(TableType type, std::optional<BtreeHeader> root, uint64_t length) {
  // One row serves all page-list tables. Each table is later checked against its own row, so the
  // rows of the three must agree in types and widths.
  return definition_for(schema_of(SYSTEM_PAGES_UNREACHABLE_TABLE), type, root, length);
}

StoredTableDefinition new_allocator_state_definition() {
  return definition_for(schema_of(ALLOCATOR_STATE_TABLE), TableType::Normal, std::nullopt, 0);
}

StorageError system_table_error(TableError error) {
  return storage_error_from_table_error(std::move(error), SYSTEM_TABLE_CORRUPTED);
}

Result<std::optional<StoredTableDefinition>> system_table_definition(SystemCatalogue& catalogue,
                                                                     std::string_view name) {
  const SystemTableSchema& schema = schema_of(name);
  KELB_TRY(std::optional<StoredTableDefinition> definition, catalogue.table_definition(name));
  if (!definition) return std::optional<StoredTableDefinition>();
  auto checked = check_table_for_open(*definition, TableType::Normal, expected_types_of(schema), name);
  if (!checked) return std::unexpected(system_table_error(checked.error()));
  return definition;
}

Result<uint64_t> next_pagination(const MutableBtree& tree, TransactionId id) {
  if (!tree.root()) return uint64_t{0};
  auto start = TransactionIdWithPagination{id, 0}.to_bytes();
  OwnedBound end = OwnedBound::unbounded();
  // The range ends just before the first possible key of the next transaction. For the greatest
  // id, id + 1 would wrap to 0 and make the end lie before the start, so the range stays open
  // there.
  if (id != UINT64_MAX) end = OwnedBound::excluded(TransactionIdWithPagination{id + 1, 0}.to_bytes());
  RangeIter iter = RangeIter::between(tree.root()->root, tree.format(), tree.page_source(), 0,
                                      OwnedBound::included(start), std::move(end));
  // The last key in the range has the greatest pagination. If id 7 has records 0 to 2, the range
  // from (7, 0) up to but excluding (8, 0) ends with (7, 2), and the answer is 3.
  KELB_TRY(std::optional<PairGuard> last, iter.next_back());
  if (!last) return uint64_t{0};
  KELB_TRY(TransactionIdWithPagination key, TransactionIdWithPagination::from_bytes(last->key.value()));
  if (key.pagination == UINT64_MAX) return std::unexpected(corrupted("Page list pagination numbers are used up"));
  return key.pagination + 1;
}

Result<uint64_t> write_page_list_records(MutableBtree& tree, TransactionId id, uint64_t first_pagination,
                                         size_t record_entries, std::vector<PageNumber>& pages,
                                         const UnpersistedCollector* collector, bool& written) {
  OwnedPageList list(pages);
  return write_records(tree, id, first_pagination, record_entries, list, collector, written);
}

Status store_page_list(SystemCatalogue& catalogue, std::string_view table, WriteTransactionState& list,
                       TransactionId id, const UnpersistedCollector* collector, bool& written) {
  KELB_ASSERT(is_page_list_table(table));
  // A root of this table that was staged earlier and written later would replace the one recorded
  // below.
  KELB_ASSERT(!catalogue.has_pending_table_updates());
  KELB_TRY(std::optional<StoredTableDefinition> stored, system_table_definition(catalogue, table));
  StoredTableDefinition definition = stored ? *stored : new_page_list_definition(TableType::Normal, std::nullopt, 0);
  // Inserted even when the definition is already stored. This insert may allocate and free pages,
  // so it must come before the list is drained, and it puts the record into this transaction,
  // which the overwrite at the end depends on.
  KELB_TRY_VOID(catalogue.insert_table_definition(table, definition));

  MutableBtree tree(definition.table_root, page_list_tree_format(), catalogue.page_source(), catalogue.freed_pages(),
                    catalogue.transaction_guard());
  // The same id can come here several times in one commit, as save_allocator_state loops; starting
  // at 0 again would reuse the keys of records already written.
  KELB_TRY(uint64_t first, next_pagination(tree, id));
  SharedPageList source(list);
  KELB_TRY_VOID(write_records(tree, id, first, record_entries_of(table), source, collector, written));

  KELB_TRY(std::optional<BtreeHeader> root, tree.finalize_root());
  definition.table_root = root;
  definition.table_length = root ? root->length : 0;
  // In place, because an ordinary insert could free pages after the list was emptied, and those
  // would go unrecorded.
  return catalogue.overwrite_table_definition(table, definition);
}

Status save_allocator_state(SystemCatalogue& catalogue, PageManager& manager, TransactionId id, uint32_t* attempts) {
  KELB_ASSERT(!catalogue.has_pending_table_updates());
  KELB_TRY(std::optional<StoredTableDefinition> existing, catalogue.table_definition(ALLOCATOR_STATE_TABLE));
  KELB_ASSERT(!existing.has_value());
  StoredTableDefinition definition = new_allocator_state_definition();
  // Reserves the catalogue record before the state is saved; an insert after the loop could change
  // the allocator state just stored.
  KELB_TRY_VOID(catalogue.insert_table_definition(ALLOCATOR_STATE_TABLE, definition));

  std::shared_ptr<WriteTransactionState> freed = catalogue.freed_pages();
  // Shares the catalogue's freed list, so pages freed while writing or removing state records show
  // up in the check inside the loop.
  MutableBtree tree(std::nullopt, allocator_state_tree_format(), catalogue.page_source(), freed,
                    catalogue.transaction_guard());
  MutableBtreeAllocatorStateTree records(tree);
  while (true) {
    // Counts up from the caller's value, which is not reset here.
    if (attempts) ++*attempts;
    // Records of the sizes the state has now; writing them changes the state.
    KELB_TRY(uint32_t regions, manager.save_allocator_state(records, id));
    // Must precede the in-place save, since listing the pages allocates and may free pages itself.
    // No collector is given, so every freed page is recorded, and `written` is not needed
    // afterwards.
    if (!freed->freed_empty()) {
      bool written = false;
      KELB_TRY_VOID(store_page_list(catalogue, SYSTEM_PAGES_UNREACHABLE_TABLE, *freed, id, nullptr, written));
    }
    // The final state into the reserved records, without allocating; when it no longer fits
    // them, start again from empty records of the new sizes.
    KELB_TRY(bool fitted, manager.try_save_allocator_state_in_place(records, regions));
    if (fitted) break;
    // The pages this frees land in the shared list and are recorded in the next round.
    KELB_TRY_VOID(remove_all_records(tree));
  }

  KELB_TRY(std::optional<BtreeHeader> root, tree.finalize_root());
  definition.table_root = root;
  definition.table_length = root ? root->length : 0;
  return catalogue.overwrite_table_definition(ALLOCATOR_STATE_TABLE, definition);
}

Result<bool> load_saved_allocator_state(PageManager& manager, std::shared_ptr<PageSource> pages,
                                        std::optional<BtreeHeader> system_root, uint8_t hint) {
  KELB_TRY(Btree catalogue, Btree::open(system_root, TreeFormat::program_table(), hint, pages));
  KELB_TRY(std::optional<AccessGuard> record, catalogue.get(as_bytes(ALLOCATOR_STATE_TABLE)));
  if (!record) return false;
  KELB_TRY(StoredTableDefinition definition, StoredTableDefinition::from_bytes(record->value()));
  record.reset();
  auto checked = check_table_for_open(definition, TableType::Normal,
                                      system_table_types(schema_of(ALLOCATOR_STATE_TABLE)), ALLOCATOR_STATE_TABLE);
  // Failures at load carry this text, while lookups through a SystemCatalogue go through
  // system_table_error and its own text.
  if (!checked) return std::unexpected(storage_error_from_table_error(checked.error(), UNEXPECTED_TABLE_ERROR));
  KELB_TRY(Btree tree, Btree::open(definition.table_root, allocator_state_tree_format(), hint, pages));
  BtreeAllocatorStateTree records(std::move(tree));
  // Validity is decided before anything is loaded, so answering false means load_allocator_state
  // was not called.
  KELB_TRY(bool valid, manager.is_valid_allocator_state(records));
  if (!valid) return false;
  KELB_TRY_VOID(manager.load_allocator_state(records));
  return true;
}

// ---- the allocator_state table as the page store sees it ----

namespace {

class RangeCursorOverTree : public AllocatorStateCursor {
 public:
  explicit RangeCursorOverTree(RangeIter iter) : iter_(std::move(iter)) {}
  Result<std::optional<AllocatorStateEntry>> next() override {
    KELB_TRY(std::optional<PairGuard> pair, iter_.next());
    if (!pair) return std::optional<AllocatorStateEntry>();
    // Key and value are both copied, so an entry stays usable after the cursor has moved on or is
    // gone.
    return std::optional<AllocatorStateEntry>(AllocatorStateEntry{owned(pair->key.value()), owned(pair->value.value())});
  }

 private:
  RangeIter iter_;
};

// Keeps three outcomes apart: an error passes through, a missing key gives none, and a found value
// is copied before its guard is released on return.
Result<std::optional<std::vector<uint8_t>>> copy_value(Result<std::optional<AccessGuard>> found) {
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(owned((*found)->value()));
}

}  // namespace

Result<std::optional<std::vector<uint8_t>>> BtreeAllocatorStateTree::get(const AllocatorStateKey& key) {
  auto bytes = key.to_bytes();
  return copy_value(tree_.get(bytes));
}

Result<std::unique_ptr<AllocatorStateCursor>> BtreeAllocatorStateTree::scan() {
  std::optional<PageNumber> root;
  if (tree_.root()) root = tree_.root()->root;
  return std::unique_ptr<AllocatorStateCursor>(std::make_unique<RangeCursorOverTree>(
      RangeIter::new_full(root, tree_.format(), tree_.page_source(), tree_.hint())));
}

Result<std::optional<std::vector<uint8_t>>> MutableBtreeAllocatorStateTree::get(const AllocatorStateKey& key) {
  auto bytes = key.to_bytes();
  return copy_value(tree_.get(bytes));
}

Result<std::unique_ptr<AllocatorStateCursor>> MutableBtreeAllocatorStateTree::scan() {
  KELB_TRY(RangeIter all, iter(tree_));
  return std::unique_ptr<AllocatorStateCursor>(std::make_unique<RangeCursorOverTree>(std::move(all)));
}

Status MutableBtreeAllocatorStateTree::insert(const AllocatorStateKey& key, std::span<const uint8_t> value) {
  auto bytes = key.to_bytes();
  // On success the insert answers with the previous value, which no caller here needs; only the
  // error is passed on.
  auto previous = tree_.insert(bytes, value);
  if (!previous) return std::unexpected(previous.error());
  return {};
}

Status MutableBtreeAllocatorStateTree::insert_inplace(const AllocatorStateKey& key, std::span<const uint8_t> value) {
  auto bytes = key.to_bytes();
  return tree_.insert_inplace(bytes, value);
}

// ---- page-list tables of a write transaction ----

void PageListTable::close() {
  // A null catalogue marks a table that was closed or moved from, so the destructor of a
  // moved-from table stages nothing.
  if (!catalogue_ || !tree_) return;
  tree_->flush_freed_pages();
  std::optional<BtreeHeader> root = tree_->root();
  // Tells the catalogue whether the root page belongs to the running transaction. A tree without a
  // root stages none, length 0 and false.
  bool uncommitted = root && tree_->pages().uncommitted(root->root);
  catalogue_->stage_table_update(name_, root, root ? root->length : 0, uncommitted);
  catalogue_ = nullptr;
}

Result<PageListTable> open_page_list_table(SystemCatalogue& catalogue, std::string_view name) {
  KELB_ASSERT(is_page_list_table(name));
  KELB_TRY(std::optional<StoredTableDefinition> definition, system_table_definition(catalogue, name));
  if (!definition) {
    definition = new_page_list_definition(TableType::Normal, std::nullopt, 0);
    // The table exists in the catalogue from here on, even if nothing is ever written to it,
    // because closing only stages a root and length.
    KELB_TRY_VOID(catalogue.insert_table_definition(name, *definition));
  }
  // The returned table stages its root when released, even if unchanged. Those updates must be
  // written into the catalogue before store_page_list or save_allocator_state runs, as both
  // assert.
  return PageListTable(catalogue, std::string(name),
                       MutableBtree(definition->table_root, page_list_tree_format(), catalogue.page_source(),
                                    catalogue.freed_pages(), catalogue.transaction_guard()));
}

Result<std::optional<BtreeHeader>> page_list_table_root(SystemCatalogue& catalogue, std::string_view name) {
  KELB_ASSERT(is_page_list_table(name));
  KELB_TRY(std::optional<StoredTableDefinition> definition, system_table_definition(catalogue, name));
  // Unlike open_page_list_table, a missing table is not created here.
  if (!definition) return std::optional<BtreeHeader>();
  return definition->table_root;
}

}  // namespace kelb
