#include "kelb/transactions.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "kelb/savepoint.hpp"
#include "kelb/transaction_tracker.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/system_tables.hpp"
#include "kelb/tree_store/btree_visit.hpp"
#include "kelb/tree_store/extract_if.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "kelb/tree_store/table_tree.hpp"

namespace kelb {

namespace txn_detail {

// One namespace of a write transaction (the program's tables, or the engine's system tables):
// its catalogue being written (with the roots of tables released in this transaction), the
// pages its trees stopped using, and its allocation tracker.
struct Namespace {
  Namespace(std::shared_ptr<PageManager> mem, const PageAllocator& allocator, std::shared_ptr<PageTracker> page_tracker,
            std::shared_ptr<LentPages> lent, std::optional<BtreeHeader> root, std::shared_ptr<const void> guard)
      : tracker(std::move(page_tracker)),
        freed(std::make_shared<WriteTransactionState>()),
        pages(std::make_shared<WritePageSource>(std::move(mem), allocator, tracker, std::move(lent))),
        catalogue(root, pages, freed, tracker, std::move(guard)) {}

  std::shared_ptr<PageTracker> tracker;
  std::shared_ptr<WriteTransactionState> freed;
  std::shared_ptr<WritePageSource> pages;
  MutableTableTree catalogue;
  bool tracker_closed = false;
};

// The system namespace as the system-table writers see it. Used with the system-tables lock held.
class SystemCatalogueView final : public SystemCatalogue {
 public:
  SystemCatalogueView(Namespace& ns, std::shared_ptr<const void> guard, SystemDefinitionCache& definitions)
      : ns_(ns), guard_(std::move(guard)), definitions_(definitions) {}

  bool has_pending_table_updates() const override { return !ns_.catalogue.pending_table_updates().empty(); }
  Result<std::optional<StoredTableDefinition>> table_definition(std::string_view name) override {
    std::optional<StoredTableDefinition> definition;
    if (const BtreeHeader* root = unchanged_committed_root()) {
      if (auto cached = definitions_.find(*root, name)) {
        definition = std::move(*cached);
      } else {
        KELB_TRY(definition, read_definition(name));
        definitions_.store(*root, name, definition);
      }
    } else {
      KELB_TRY(definition, read_definition(name));
    }
    if (!definition) return definition;
    const auto& pending = ns_.catalogue.pending_table_updates();
    if (auto staged = pending.find(name); staged != pending.end()) {
      definition->table_root = staged->second.root;
      definition->table_length = staged->second.length;
    }
    return definition;
  }
  Status insert_table_definition(std::string_view name, const StoredTableDefinition& definition) override {
    auto inserted = ns_.catalogue.tree().insert(as_bytes(name), definition.to_bytes());
    ns_.catalogue.tree().flush_freed_pages();
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  }
  Status overwrite_table_definition(std::string_view name, const StoredTableDefinition& definition) override {
    return ns_.catalogue.tree().insert_inplace(as_bytes(name), definition.to_bytes());
  }
  void stage_table_update(std::string_view name, std::optional<BtreeHeader> root, uint64_t length, bool) override {
    ns_.catalogue.stage_table_update(name, root, length);
  }
  std::shared_ptr<PageSource> page_source() const override { return ns_.pages; }
  std::shared_ptr<WriteTransactionState> freed_pages() const override { return ns_.freed; }
  std::shared_ptr<const void> transaction_guard() const override { return guard_; }

  // The committed system root the catalogue starts from (at the transaction's start, and again
  // once its commit is durable); `reading_committed` false while the catalogue may differ from
  // that root's tree in a way its root page does not show.
  void set_committed_root(std::optional<BtreeHeader> root, bool reading_committed) {
    committed_root_ = root;
    reading_committed_ = reading_committed;
  }
  // Pages of earlier non-durable commits were made writable in place by this transaction.
  void stop_reading_committed() { reading_committed_ = false; }

 private:
  Result<std::optional<StoredTableDefinition>> read_definition(std::string_view name) {
    KELB_TRY(std::optional<AccessGuard> found, ns_.catalogue.tree().get(as_bytes(name)));
    if (!found) return std::optional<StoredTableDefinition>();
    KELB_TRY(StoredTableDefinition definition, StoredTableDefinition::from_bytes(found->value()));
    return std::optional<StoredTableDefinition>(std::move(definition));
  }

  // The committed root when the catalogue tree is still exactly that commit's tree: its root is
  // the committed one and not writable in place. A tree that was changed anywhere has a new root
  // page (pages of a commit are copied before they change, up to the root) or, for pages this
  // transaction may change in place, has the root among them too -- except after pages of
  // non-durable commits were claimed, when the cache is not used at all.
  const BtreeHeader* unchanged_committed_root() const {
    if (!reading_committed_ || !committed_root_) return nullptr;
    const std::optional<BtreeHeader>& root = ns_.catalogue.tree().root();
    if (root != committed_root_ || ns_.pages->uncommitted(root->root)) return nullptr;
    return &*committed_root_;
  }

  Namespace& ns_;
  std::shared_ptr<const void> guard_;
  SystemDefinitionCache& definitions_;
  std::optional<BtreeHeader> committed_root_;
  bool reading_committed_ = false;
};

struct WriteState : TableCloser, std::enable_shared_from_this<WriteState> {
  WriteState(std::shared_ptr<TransactionGuard> guard_, std::shared_ptr<TransactionTracker> tracker_,
             std::shared_ptr<PageManager> mem_, bool lowest_first)
      : tracker(std::move(tracker_)),
        mem(std::move(mem_)),
        guard(std::move(guard_)),
        transaction_id(guard->id()),
        layout_at_start(mem->current_layout()),
        allocator(mem, lowest_first),
        lent(std::make_shared<LentPages>()),
        data(mem, allocator, PageTracker::tracking(), lent, mem->latest_data_root(), guard),
        system(mem, allocator, PageTracker::not_tracking(), lent, mem->latest_system_root(), guard) {
    KELB_ASSERT(guard->kind() == TransactionGuard::Kind::Write);
    system_view.set_committed_root(system.catalogue.tree().root(), true);
  }

  void close_table(std::string_view name, const std::optional<BtreeHeader>& root, uint64_t length) override {
    std::lock_guard lock(tables_mutex);
    auto it = open_tables.find(name);
    if (it == open_tables.end()) invariant_failed("a table handle was released that its transaction never opened");
    open_tables.erase(it);
    if (poisoned()) return;
    data.catalogue.stage_table_update(name, root, length);
  }

  bool poisoned() const { return poisoned_flag || data.freed->poisoned() || system.freed->poisoned(); }
  bool storage_usable() const { return !mem->storage_failed() && !mem->storage_closed(); }

  std::shared_ptr<TransactionTracker> tracker;
  std::shared_ptr<PageManager> mem;
  std::shared_ptr<TransactionGuard> guard;
  TransactionId transaction_id;
  DatabaseLayout layout_at_start;
  PageAllocator allocator;
  std::shared_ptr<LentPages> lent;

  std::mutex tables_mutex;
  std::map<std::string, Location, std::less<>> open_tables;
  Namespace data;

  std::mutex system_tables_mutex;
  Namespace system;
  SystemCatalogueView system_view{system, guard, mem->system_definitions()};

  SavepointChanges savepoint_changes;

  bool completed = false;
  bool poisoned_flag = false;
  bool durable = false;  // the commit reached the disk
  std::optional<BtreeHeader> durable_data_root;
  std::optional<BtreeHeader> durable_system_root;
  // Data pages the commit stopped using that are not written to "data_pages_unreachable": the
  // release right after the commit frees them, or lists them when a reader still needs them.
  std::vector<PageNumber> freed_by_commit;
  WriteTransaction::Settings settings;
};

namespace {

// Drops the staged roots and closes the allocation tracker (once).
void clear_and_close(Namespace& ns) {
  if (ns.tracker_closed) return;
  ns.tracker_closed = true;
  ns.catalogue.clear_root_updates_and_close();
}

// Takes back from the tracker the persistent savepoints this transaction created and drops its
// other savepoint changes.
void forget_savepoint_changes(WriteState& s) {
  std::lock_guard lock(s.savepoint_changes.mutex);
  for (const auto& [id, record] : s.savepoint_changes.created) {
    s.tracker->remove_persistent_savepoint(id, record.transaction_id);
  }
  s.savepoint_changes.created.clear();
  s.savepoint_changes.deleted.clear();
  s.savepoint_changes.invalidated.clear();
}

// Undoes the transaction's allocations and the file growth. The allocator state is marked as
// needing repair until this has fully succeeded.
Status roll_back(WriteState& s) {
  const bool needed_repair = s.mem->rollback_incomplete();
  s.mem->set_rollback_incomplete(true);
  {
    std::lock_guard lock(s.tables_mutex);
    clear_and_close(s.data);
  }
  forget_savepoint_changes(s);
  KELB_TRY_VOID(s.mem->check_storage());
  s.lent->return_all();
  s.allocator.rollback_uncommitted();
  // A rollback neither flushes nor discards the write buffer: without this the next transaction
  // would start with the limit this one raised.
  s.mem->storage().forget_spilled_pages();
  KELB_TRY_VOID(s.mem->restore_layout(s.layout_at_start));
  if (!needed_repair) s.mem->set_rollback_incomplete(false);
  return {};
}

// The first key a page-list table would hold for transaction `id`.
std::array<uint8_t, TransactionIdWithPagination::SERIALIZED_SIZE> first_key_of(TransactionId id) {
  return TransactionIdWithPagination{id, 0}.to_bytes();
}

// Removes every record of the page-list table `table` of transactions below `bound` and frees
// the pages the records list. Answers whether a record was removed; the distinct transaction ids of
// the removed records are added to `ids`, in key order.
Result<bool> release_page_lists_below(WriteState& s, std::string_view table, TransactionId bound,
                                      std::vector<TransactionId>& ids) {
  KELB_TRY(std::optional<BtreeHeader> root, page_list_table_root(s.system_view, table));
  if (!root) return false;
  KELB_TRY(PageListTable list, open_page_list_table(s.system_view, table));
  bool freed_any = false;
  {
    const auto end = first_key_of(bound);
    ExtractIf removal(list.tree(), end);
    while (true) {
      KELB_TRY(std::optional<PairGuard> entry, removal.next());
      if (!entry) break;
      KELB_TRY(TransactionIdWithPagination key, TransactionIdWithPagination::from_bytes(entry->key.value()));
      KELB_TRY(std::vector<PageNumber> pages, PageList::from_bytes(entry->value.value()));
      // The list comes from the file: a damaged record must not free a page twice, a page
      // outside the file, or a page this transaction has just written.
      for (size_t i = 0; i < pages.size(); ++i) {
        const PageNumber page = pages[i];
        s.system.pages->prefetch_release(pages, i);
        if (!s.mem->is_allocated(page) || s.allocator.uncommitted_set().contains(page)) {
          return std::unexpected(StorageError::corrupted(
              fmt::format("Page {} listed in \"{}\" is not an allocated page", page.to_string(), table)));
        }
        s.system.pages->free(page);
      }
      freed_any = true;
      if (ids.empty() || ids.back() != key.transaction_id) ids.push_back(key.transaction_id);
    }
  }
  // A removal that could not be applied leaves the table as it was and poisons the transaction.
  if (s.poisoned()) return std::unexpected(StorageError::previous_io());
  return freed_any;
}

// Whether opening the page-list table `table` and releasing it again would change nothing: the
// table exists, nothing is staged, and its root (if any) is not writable in place, so the root
// staged would be the stored one, which the catalogue's flush skips. Sets `empty` when the
// table holds no tree.
Result<bool> page_list_settled(WriteState& s, std::string_view table, bool& empty) {
  if (s.system_view.has_pending_table_updates()) return false;
  KELB_TRY(std::optional<StoredTableDefinition> definition, system_table_definition(s.system_view, table));
  if (!definition) return false;
  empty = !definition->table_root.has_value();
  return empty || !s.system.pages->uncommitted(definition->table_root->root);
}

// Removes every record of a page-list table (created empty when missing).
Status clear_page_list(WriteState& s, std::string_view table) {
  bool empty = false;
  KELB_TRY(bool settled, page_list_settled(s, table, empty));
  if (settled && empty) return {};
  KELB_TRY(PageListTable list, open_page_list_table(s.system_view, table));
  if (!list.tree().root()) return {};
  constexpr std::array<uint8_t, 16> past_every_key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  {
    ExtractIf removal(list.tree(), past_every_key);
    while (true) {
      KELB_TRY(std::optional<PairGuard> entry, removal.next());
      if (!entry) break;
    }
  }
  if (s.poisoned()) return std::unexpected(StorageError::previous_io());
  return {};
}

// Removes a system table from the system catalogue; its pages are freed with the system
// namespace's other pages once the commit is durable (or at once when this transaction wrote
// them).
Status delete_system_table(WriteState& s, std::string_view name) {
  KELB_TRY(std::optional<StoredTableDefinition> definition, s.system_view.table_definition(name));
  if (!definition) return {};
  if (definition->table_root) {
    std::vector<PageNumber> pages;
    KELB_TRY_VOID(RawBtree(definition->table_root, table_widths(*definition), s.system.pages, 0)
                      .visit_all_pages(list_pages_visitor(pages)));
    std::vector<PageNumber> committed;
    for (PageNumber page : pages) s.system.pages->free_if_uncommitted(page, committed);
    s.system.freed->append_freed(committed);
  }
  MutableBtree& catalogue = s.system.catalogue.tree();
  auto removed = catalogue.remove(as_bytes(name));
  catalogue.flush_freed_pages();
  if (!removed) return std::unexpected(removed.error());
  return {};
}

// The steps of a commit; any error ends it (the caller then discards the allocator state).
Status commit_body(WriteState& s) {
  const TransactionId t = s.transaction_id;
  bool two_phase = s.settings.two_phase;
  if (s.settings.record_allocator_state || s.mem->lock_mode() != 0) two_phase = true;

  FinishedCatalogue data;
  {
    std::lock_guard lock(s.tables_mutex);
    s.data.tracker_closed = true;
    KELB_TRY(data, s.data.catalogue.finish());
  }
  s.durable_data_root = data.root;
  // Pages of earlier non-durable commits become persisted by this one.
  PageSet claimed = s.mem->take_non_durable_allocations();
  s.mem->claim_unpersisted_pages(s.allocator, claimed);

  std::lock_guard system_lock(s.system_tables_mutex);
  if (!claimed.empty()) s.system_view.stop_reading_committed();
  // The data pages this transaction stopped using stay readable until no reader can see the
  // commits before this one. When the release right after this commit will run and nothing
  // else can need them later (no savepoint, no allocator state recorded with this commit), they
  // are kept in memory instead of being listed in "data_pages_unreachable" here: a one-key commit
  // then leaves the system tables as they were and writes only the pages of its own tree. A
  // crash before they are freed loses nothing, since the reopen rebuilds the allocator state
  // from the committed trees.
  const bool release_in_memory = !data.freed_pages.empty() && s.mem->lock_mode() == 0 &&
                                 !s.settings.skip_post_commit_release && !s.settings.record_allocator_state &&
                                 !s.tracker->any_savepoint();
  if (release_in_memory) s.freed_by_commit = std::exchange(data.freed_pages, {});
  if (!data.freed_pages.empty()) {
    WriteTransactionState freed;
    freed.append_freed(data.freed_pages);
    bool written = false;
    KELB_TRY_VOID(store_page_list(s.system_view, DATA_PAGES_UNREACHABLE_TABLE, freed, t, nullptr, written));
  } else {
    // The table is created when missing; an existing one is left as it is.
    bool empty = false;
    KELB_TRY(bool settled, page_list_settled(s, DATA_PAGES_UNREACHABLE_TABLE, empty));
    if (!settled) {
      KELB_TRY(PageListTable created, open_page_list_table(s.system_view, DATA_PAGES_UNREACHABLE_TABLE));
      created.close();
      KELB_TRY_VOID(s.system.catalogue.flush_table_root_updates());
    }
  }

  // Pages freed by commits that no live reader can see any more go back to the allocator.
  // A reader registers under the header lock; the bound is read under it too, so that a reader
  // that has seen the latest commit is counted.
  std::optional<TransactionId> oldest_read;
  {
    KELB_TRY(HeaderLockGuard guard, s.mem->lock_header(true));
    oldest_read = s.tracker->oldest_live_read();
  }
  const TransactionId bound = oldest_read ? *oldest_read + 1 : t;
  std::vector<TransactionId> released;
  KELB_TRY(bool data_released, release_page_lists_below(s, DATA_PAGES_UNREACHABLE_TABLE, bound, released));
  KELB_TRY(bool system_released, release_page_lists_below(s, SYSTEM_PAGES_UNREACHABLE_TABLE, bound, released));
  (void)data_released;
  (void)system_released;
  std::sort(released.begin(), released.end());
  released.erase(std::unique(released.begin(), released.end()), released.end());
  s.tracker->clear_pending_free_commits(released);

  // Pages allocated by transactions are recorded only while a savepoint could restore to them;
  // this program keeps none, so the table holds nothing after a commit.
  (void)s.mem->reset_allocation_txn();
  KELB_TRY_VOID(clear_page_list(s, DATA_PAGES_ALLOCATED_TABLE));

  KELB_TRY_VOID(s.system.catalogue.flush_table_root_updates());
  KELB_TRY_VOID(delete_system_table(s, ALLOCATOR_STATE_TABLE));
  if (s.settings.record_allocator_state && !s.mem->rollback_incomplete()) {
    KELB_TRY_VOID(save_allocator_state(s.system_view, *s.mem, t));
  }
  KELB_TRY(std::optional<BtreeHeader> system_root, s.system.catalogue.tree().finalize_root());

  s.lent->return_all();
  auto committed =
      s.mem->commit(data.root, system_root, t, two_phase, s.settings.shrink_policy, std::nullopt,
                    s.settings.sync_in_background);
  // The page store installs a commit in memory only once it is durable, or, synced in the
  // background, once its sync is under way (a failed one fails what follows, and no reader sees
  // the commit before it ends); a failure after that point (giving file space back) does not
  // undo it.
  auto latest = s.mem->latest_transaction_id();
  s.durable = latest && *latest == t;
  if (s.durable) s.durable_system_root = system_root;
  if (!committed) return std::unexpected(committed.error());
  return {};
}

// After a durable commit: frees the data pages that the commit itself stopped using when no
// reader sees an older commit (or lists them until one no longer does), and releases the listed
// pages of commits no reader can see any more, through a commit of its own that is not synced
// (the next durable commit makes it durable).
Status post_commit_release(WriteState& s) {
  const TransactionId t = s.transaction_id;
  std::optional<TransactionId> oldest_read;
  {
    // Readers register under the header lock: one that took the commit before this one is
    // counted here, before the pages it may still read are freed.
    KELB_TRY(HeaderLockGuard guard, s.mem->lock_header(true));
    oldest_read = s.tracker->oldest_live_read();
  }
  const TransactionId bound = oldest_read ? *oldest_read + 1 : t + 1;

  // The pages this commit stopped using and kept in memory: freed at once when no reader sees
  // an older commit, otherwise listed under this commit's id like any others.
  std::vector<PageNumber> held = std::move(s.freed_by_commit);
  if (!held.empty() && bound > t) {
    std::lock_guard system_lock(s.system_tables_mutex);
    s.system.pages->free_all(held);
    held.clear();
  }

  std::vector<TransactionId> released;
  std::optional<BtreeHeader> system_root;
  bool stored_system_pages = false;
  {
    std::lock_guard system_lock(s.system_tables_mutex);
    const bool list_held = !held.empty();
    if (list_held) {
      WriteTransactionState listed;
      listed.append_freed(held);
      bool written = false;
      KELB_TRY_VOID(store_page_list(s.system_view, DATA_PAGES_UNREACHABLE_TABLE, listed, t, nullptr, written));
    }
    KELB_TRY(bool freed_any, release_page_lists_below(s, DATA_PAGES_UNREACHABLE_TABLE, bound, released));
    if (!freed_any && !list_held) return {};
    KELB_TRY_VOID(s.system.catalogue.flush_table_root_updates());
    if (!s.system.freed->freed_pages().empty()) {
      KELB_TRY_VOID(store_page_list(s.system_view, SYSTEM_PAGES_UNREACHABLE_TABLE, *s.system.freed, t + 1, nullptr,
                                    stored_system_pages));
    }
    KELB_TRY(system_root, s.system.catalogue.tree().finalize_root());
  }
  s.lent->return_all();
  PageSet allocated = s.allocator.uncommitted_set().take_all();
  s.mem->add_non_durable_allocations(allocated);
  KELB_TRY_VOID(s.mem->non_durable_commit(s.durable_data_root, system_root, t + 1, std::move(allocated)));

  auto tracked = page_manager_for_tracker(s.mem);
  s.tracker->advance_transaction_id(t + 1, t);
  KELB_TRY_VOID(s.tracker->register_non_durable_commit(*tracked, t + 1, t, stored_system_pages));
  std::sort(released.begin(), released.end());
  released.erase(std::unique(released.begin(), released.end()), released.end());
  s.tracker->clear_pending_free_commits(released);
  return {};
}

// What follows the durable write of a commit. Runs also when the page store reported a failure
// after the commit had become durable.
void after_durable_commit(WriteState& s) {
  s.allocator.uncommitted_set().clear();
  {
    // Every page of the catalogue is now a page of the durable commit, changed only by copying.
    std::lock_guard system_lock(s.system_tables_mutex);
    s.system_view.set_committed_root(s.durable_system_root, true);
  }
  auto tracked = page_manager_for_tracker(s.mem);
  s.tracker->release_non_durable_commits(*tracked);
  // The system trees are read only by writers, which all start from this commit.
  {
    std::lock_guard system_lock(s.system_tables_mutex);
    // A damaged system tree can name a page twice; the second free is skipped and the allocator
    // state is given up, so that the next writer is refused and the next open repairs it.
    bool unsound = false;
    const std::vector<PageNumber> freed = s.system.freed->take_freed_pages();
    for (size_t i = 0; i < freed.size(); ++i) {
      const PageNumber page = freed[i];
      s.system.pages->prefetch_release(freed, i);
      if (!s.mem->is_allocated(page)) {
        unsound = true;
        continue;
      }
      s.system.pages->free(page);
    }
    if (unsound) s.mem->invalidate_allocator_state();
  }
  savepoint_changes_after_commit(s.savepoint_changes, *s.tracker);  // takes the changes' own lock
}

// A commit must not lose the changes of a table whose handle is still live: they are not staged.
std::optional<std::string> open_table_at_commit(WriteState& s) {
  std::lock_guard lock(s.tables_mutex);
  if (s.open_tables.empty()) return std::nullopt;
  const auto& [name, location] = *s.open_tables.begin();
  return "Table '" + name + "' opened at " + location.to_string() +
         " is still open; release every table before committing";
}

// Statistics of a catalogue and of every table it holds (at its staged root when there is
// one). The depth is the catalogue's own plus the deepest table's.
Result<BtreeStats> catalogue_stats(Namespace& ns) {
  BtreeStats total;
  const std::optional<BtreeHeader>& root = ns.catalogue.tree().root();
  if (!root) return total;
  KELB_TRY(total, RawBtree(root, TreeFormat{}.widths, ns.pages, 0).stats(root->root));
  const uint32_t catalogue_depth = total.depth;
  uint32_t deepest_table = 0;
  KELB_TRY(RangeIter entries, iter(ns.catalogue.tree()));
  while (true) {
    KELB_TRY(std::optional<PairGuard> entry, entries.next());
    if (!entry) break;
    KELB_TRY(StoredTableDefinition definition, StoredTableDefinition::from_bytes(entry->value.value()));
    KELB_TRY(std::string_view name, entry->key.value_str());
    const auto& pending = ns.catalogue.pending_table_updates();
    if (auto staged = pending.find(name); staged != pending.end()) {
      definition.table_root = staged->second.root;
    }
    if (!definition.table_root) continue;
    // The program's tables and the engine's are all ordinary ones.
    if (definition.table_type != TableType::Normal) return std::unexpected(StorageError::unsupported());
    KELB_TRY(BtreeStats table,
             RawBtree(definition.table_root, table_widths(definition), ns.pages, 0).stats(definition.table_root->root));
    total.add_counts(table);
    deepest_table = std::max(deepest_table, table.depth);
  }
  total.depth = catalogue_depth + deepest_table;
  return total;
}

}  // namespace

}  // namespace txn_detail

using txn_detail::WriteState;

WriteTransaction::WriteTransaction(std::shared_ptr<TransactionGuard> guard, std::shared_ptr<TransactionTracker> tracker,
                                   std::shared_ptr<PageManager> mem, bool lowest_first)
    : state_(std::make_shared<WriteState>(std::move(guard), std::move(tracker), std::move(mem), lowest_first)),
      uncaught_at_start_(std::uncaught_exceptions()) {}

WriteTransaction::~WriteTransaction() {
  if (!state_) return;
  WriteState& s = *state_;
  if (!s.completed) {
    s.completed = true;
    if (std::uncaught_exceptions() > uncaught_at_start_ && s.storage_usable()) {
      // Unwinding from a failure: leave the pages alone and let the next open rebuild the
      // allocator state from the committed trees.
      s.mem->set_rollback_incomplete(true);
    } else if (s.storage_usable()) {
      (void)txn_detail::roll_back(s);
    } else {
      std::lock_guard lock(s.tables_mutex);
      txn_detail::clear_and_close(s.data);
    }
    txn_detail::forget_savepoint_changes(s);
  }
  state_.reset();
}

TransactionId WriteTransaction::transaction_id() const { return state_->transaction_id; }

WriteTransaction::Settings& WriteTransaction::settings() { return state_->settings; }

bool WriteTransaction::poisoned() const { return state_->poisoned(); }

void WriteTransaction::poison() { state_->poisoned_flag = true; }

TableResult<Table> WriteTransaction::open_table(std::string_view name, Location caller) {
  KELB_ASSERT(state_ && !state_->completed);
  WriteState& s = *state_;
  StoredTableDefinition definition;
  {
    std::lock_guard lock(s.tables_mutex);
    if (auto open = s.open_tables.find(name); open != s.open_tables.end()) {
      return std::unexpected(TableError(TableError::TableAlreadyOpen{std::string(name), open->second}));
    }
    KELB_TRY(definition, s.data.catalogue.get_or_create_table(name, TableType::Normal));
    s.open_tables.emplace(std::string(name), std::move(caller));
    // Pages allocated from here on are needed only by savepoints; without one, stop recording.
    if (!s.tracker->any_savepoint()) s.data.tracker->reset();
  }
  return Table(std::string(name), definition.table_root, s.data.pages, s.data.freed, s.guard, state_);
}

Status WriteTransaction::abort() {
  KELB_ASSERT(state_ && !state_->completed);
  std::shared_ptr<WriteState> s = std::move(state_);
  s->completed = true;
  return txn_detail::roll_back(*s);
}

CommitResult WriteTransaction::commit() {
  KELB_ASSERT(state_ && !state_->completed);
  std::shared_ptr<WriteState> s = std::move(state_);
  s->completed = true;
  if (s->poisoned()) {
    auto rolled_back = txn_detail::roll_back(*s);
    if (!rolled_back) return std::unexpected(CommitError(rolled_back.error()));
    return std::unexpected(CommitError(CommitError::TransactionPoisoned{}));
  }
  if (auto still_open = txn_detail::open_table_at_commit(*s)) {
    auto rolled_back = txn_detail::roll_back(*s);
    if (!rolled_back) return std::unexpected(CommitError(rolled_back.error()));
    return std::unexpected(CommitError(StorageError::io(IoError::custom(IoErrorKind::InvalidInput, *still_open))));
  }
  auto body = txn_detail::commit_body(*s);
  if (!body) {
    if (!s->durable) {
      // The in-memory allocator state no longer matches any commit; the next open repairs it.
      s->mem->invalidate_allocator_state();
      return std::unexpected(CommitError(body.error()));
    }
    // The new commit is on disk: the caller is told so, whatever failed afterwards.
    txn_detail::after_durable_commit(*s);
    s->mem->invalidate_allocator_state();
    return {};
  }
  txn_detail::after_durable_commit(*s);
  if (!s->settings.skip_post_commit_release && s->mem->lock_mode() == 0) {
    if (!txn_detail::post_commit_release(*s)) {
      // The commit itself is durable; only the in-memory state of the release is lost.
      s->mem->invalidate_allocator_state();
    }
  }
  return {};
}

Result<DatabaseStats> WriteTransaction::stats() {
  KELB_ASSERT(state_ && !state_->completed);
  WriteState& s = *state_;
  std::lock_guard tables_lock(s.tables_mutex);
  KELB_TRY(BtreeStats data, txn_detail::catalogue_stats(s.data));
  std::lock_guard system_lock(s.system_tables_mutex);
  KELB_TRY(BtreeStats system, txn_detail::catalogue_stats(s.system));
  const uint64_t page_size = s.mem->page_size();
  DatabaseStats stats;
  stats.allocated_page_count = s.mem->count_allocated_pages();
  stats.leaf_page_count = data.leaf_pages;
  stats.branch_page_count = data.branch_pages;
  stats.stored_bytes = data.stored_bytes;
  stats.overhead_bytes = data.metadata_bytes + system.stored_bytes + system.metadata_bytes;
  stats.slack_bytes = data.fragmented_bytes + system.fragmented_bytes + s.mem->count_free_pages() * page_size;
  stats.page_size = page_size;
  stats.depth = data.depth;
  return stats;
}

Result<std::vector<SavepointId>> WriteTransaction::list_persistent_savepoints() {
  KELB_ASSERT(state_ && !state_->completed);
  std::lock_guard lock(state_->system_tables_mutex);
  KELB_TRY(auto stored, read_persistent_savepoints(state_->system_view));
  std::vector<SavepointId> ids;
  for (const auto& entry : stored) ids.push_back(entry.first);
  return ids;
}

Result<bool> WriteTransaction::unreachable_tables_not_empty() {
  KELB_ASSERT(state_ && !state_->completed);
  std::lock_guard lock(state_->system_tables_mutex);
  for (std::string_view table : {DATA_PAGES_UNREACHABLE_TABLE, SYSTEM_PAGES_UNREACHABLE_TABLE}) {
    KELB_TRY(std::optional<BtreeHeader> root, page_list_table_root(state_->system_view, table));
    if (root) return true;
  }
  return false;
}

// ---- ReadTransaction ----

Result<ReadTransaction> ReadTransaction::create(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionGuard> guard,
                                                std::optional<BtreeHeader> data_root) {
  auto pages = std::make_shared<ReadPageSource>(mem);
  KELB_TRY(Btree catalogue, Btree::open(data_root, TreeFormat{}, READ_TRANSACTION_HINT, pages, guard));
  return ReadTransaction(std::move(mem), std::move(guard), std::move(pages), std::move(catalogue));
}

TransactionId ReadTransaction::transaction_id() const { return guard_->id(); }

TableResult<ReadOnlyTable> ReadTransaction::open_table(std::string_view name) const {
  KELB_TRY(std::optional<StoredTableDefinition> definition, TableTree::get_table(catalogue_, name, TableType::Normal));
  if (!definition) return std::unexpected(TableError(TableError::TableDoesNotExist{std::string(name)}));
  auto table = ReadOnlyTable::open(std::string(name), definition->table_root, pages_, guard_);
  if (!table) return std::unexpected(TableError(table.error()));
  return std::move(*table);
}

// ---- engine maintenance ----

Result<bool> WriteTransaction::with_catalogues(const std::function<Result<bool>(MaintenanceAccess&)>& work) {
  auto& s = *state_;
  std::lock_guard data_lock(s.tables_mutex);
  std::lock_guard system_lock(s.system_tables_mutex);
  MaintenanceAccess access{s.data.catalogue, *s.data.pages, s.system.catalogue, *s.system.pages};
  return work(access);
}

}  // namespace kelb
