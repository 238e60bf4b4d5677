// Write and read transactions over an open database: the only way to read or change its tables.
//
// A `WriteTransaction` is the only way to change the database; at most one exists at a time (the
// tracker's write slot). Tables are opened by name, changed through their handles, released (which
// stages their final roots), and the transaction then ends by `commit` (durable), `abort`, or by
// being released, which rolls it back. An abort gives every page the transaction allocated back
// and shrinks the file to the length it had when the transaction began.
//
// A `ReadTransaction` is an immutable view of the commit that was latest when it began. Its
// registration with the tracker lasts until the last table, range, guard or the transaction
// itself is released, and no page that commit can reach is reused before then.
//
// A transaction and the tables, ranges and guards made from it belong to one thread at a time;
// separate transactions may run on separate threads. `commit` returns once the changes are durable
// on disk. A failed commit answers a CommitError: after a storage failure the database refuses
// further work and reopening it recovers the last commit that reached the disk whole;
// TransactionPoisoned means the transaction failed half-way earlier and stored nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/table.hpp"
#include "kelb/tree_store/table_tree_base.hpp"
#include "kelb/types.hpp"

namespace kelb {

using CommitResult = std::expected<void, CommitError>;

// Statistics of the whole database as a write transaction sees it.
struct DatabaseStats {
  uint64_t allocated_page_count = 0;
  uint64_t leaf_page_count = 0;
  uint64_t branch_page_count = 0;
  uint64_t stored_bytes = 0;
  uint64_t overhead_bytes = 0;
  uint64_t slack_bytes = 0;
  uint64_t page_size = 0;
  uint32_t depth = 0;
  bool operator==(const DatabaseStats&) const = default;
};

namespace txn_detail {
struct WriteState;
}

class MutableTableTree;
class PageManager;
class TransactionGuard;
class TransactionTracker;
class WritePageSource;
// Where a commit cuts the free tail off the file (declared with the page store).
enum class ShrinkPolicy : uint8_t;

class WriteTransaction {
 public:
  // Settings of a commit; the program's transactions keep the defaults. Every commit through
  // this interface is durable: the only commits without durability are the engine's own page
  // releases that follow a program commit.
  struct Settings {
    bool two_phase = false;
    bool record_allocator_state = false;
    bool skip_post_commit_release = false;
    ShrinkPolicy shrink_policy{};  // zero: ShrinkPolicy::Default
    // The commit writes its pages and header and returns while its sync runs on a thread of its
    // own; the next transaction may start at once. Until the sync ends every write to the file
    // waits for it and a new reader waits before it reads, so the file and the readers see what
    // a commit synced in place gives; a failed sync fails the next write or sync, the next
    // commit's included. A commit that gives file space back syncs in place all the same. The
    // caller's last commit must keep the default, or it is not known to be durable when the
    // caller goes on. For a bulk load only.
    bool sync_in_background = false;
  };

  // Made by the database after it took the write slot. `guard` must be a tracked write guard.
  // `lowest_first` selects where new pages are placed (the engine's own empty commit sets it).
  WriteTransaction(std::shared_ptr<TransactionGuard> guard, std::shared_ptr<TransactionTracker> tracker,
                   std::shared_ptr<PageManager> mem, bool lowest_first);
  WriteTransaction(WriteTransaction&&) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // Rolls back a transaction that was neither committed nor aborted.
  ~WriteTransaction();

  TransactionId transaction_id() const;

  // Opens (creating when missing) a program table. TableAlreadyOpen, naming where the table was
  // first opened, while a handle of it is still live in this transaction.
  TableResult<Table> open_table(std::string_view name, Location caller = Location::current());

  // Makes the changes durable. The transaction is used up afterwards, whatever the outcome.
  CommitResult commit();
  // Discards the changes and restores the file length of the start; the transaction is used up.
  Status abort();

  // Pages and bytes of every tree (tables staged in this transaction counted at their new
  // roots), free pages and the page size. The transaction stays usable.
  Result<DatabaseStats> stats();

  // The ids of the persistent savepoints of the latest commit, in id order.
  Result<std::vector<SavepointId>> list_persistent_savepoints();
  // Whether freed pages still wait in "data_pages_unreachable" or "system_pages_unreachable".
  Result<bool> unreachable_tables_not_empty();

  Settings& settings();
  bool poisoned() const;
  // For the engine's own operations and tests: marks the transaction as failed half-way.
  void poison();

  // ---- engine maintenance: compaction relocates pages of every tree of both catalogues ----
  // Both catalogues with their page sources, locked for the call (program tables first).
  struct MaintenanceAccess {
    MutableTableTree& data;
    WritePageSource& data_pages;
    MutableTableTree& system;
    WritePageSource& system_pages;
  };
  Result<bool> with_catalogues(const std::function<Result<bool>(MaintenanceAccess&)>& work);

 private:
  std::shared_ptr<txn_detail::WriteState> state_;
  int uncaught_at_start_ = 0;
};

class ReadTransaction {
 public:
  // Loads the root page of the data catalogue of the registered commit; its error is answered
  // and nothing stays registered once the guard given here is released.
  static Result<ReadTransaction> create(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionGuard> guard,
                                        std::optional<BtreeHeader> data_root);

  // TableDoesNotExist when the commit has no such table; reading never creates one.
  TableResult<ReadOnlyTable> open_table(std::string_view name) const;

  TransactionId transaction_id() const;
  // "ReadTransaction"
  std::string debug_string() const { return "ReadTransaction"; }

 private:
  ReadTransaction(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionGuard> guard,
                  std::shared_ptr<PageSource> pages, Btree catalogue)
      : mem_(std::move(mem)), guard_(std::move(guard)), pages_(std::move(pages)), catalogue_(std::move(catalogue)) {}

  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<PageSource> pages_;
  Btree catalogue_;  // declared last: its pages go before the guard
};

}  // namespace kelb
