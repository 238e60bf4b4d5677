// The page store of one open database: the locked, cached database file, the in-memory header
// with its commit slots, the allocator state and the bookkeeping of non-durable commits. Shared
// by reference counting among the database handle, transactions and tree views. Opening locks
// the file for this process, creates or loads and reconciles the header; the clean close clears
// the recovery flag, so a file whose flag is set on disk was open or not closed cleanly.
//
// Lock order: the header lock before the state lock; the state lock is held only for short copies
// except by the recovery-flag writes and the close.
//
// The allocation layer extends this class (allocator state, page allocation, commits): it fills
// AllocatorState and NonDurablePages below and adds its methods here, with their code in its own
// source files (page_manager_commit.cpp and the allocator sources).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/poisonable_mutex.hpp"
#include "kelb/tree_store/page_store/cached_file.hpp"
#include "kelb/tree_store/page_store/file_backend.hpp"
#include "kelb/tree_store/page_store/header.hpp"
#include "kelb/tree_store/page_store/layout.hpp"
#include "kelb/tree_store/page_store/page_allocator.hpp"
#include "kelb/tree_store/page_store/region_allocators.hpp"
#include "kelb/tree_store/table_tree_base.hpp"
#include "kelb/types.hpp"

namespace kelb {

// Bytes of the stored form of an empty region order index for 1000 regions and 21 orders: the
// room a new file reserves for it.
inline constexpr uint64_t NEW_FILE_REGION_INDEX_BYTES = 4036;
// Default region size limit (bytes) when none is given.
inline constexpr uint64_t DEFAULT_REGION_SIZE_LIMIT = uint64_t{1} << 32;
// The largest page size a database can be opened with.
inline constexpr uint64_t MAX_PAGE_SIZE = uint64_t{1} << 31;

// A page read from the store: shared and read-only.
struct Page {
  PageBuffer buffer;
  PageNumber number;
  std::span<const uint8_t> memory() const { return {buffer->data(), buffer->size()}; }
};

// The in-memory free-space state of the open database. The allocation layer adds the loaded
// allocators (and the operations on them); this layer only creates it NotLoaded and resets it
// when the header is re-read.
struct AllocatorState {
  enum class Kind : uint8_t { NotLoaded, Loaded, Invalidated };
  Kind kind = Kind::NotLoaded;
  // Present exactly while Loaded.
  std::optional<RegionAllocators> allocators;
};

// Everything under the state lock.
struct PageManagerState {
  DatabaseHeader header;
  AllocatorState allocators;
  // True after a non-durable commit until the next durable one: the latest commit is then the
  // secondary slot.
  bool secondary_is_latest = false;
  // The most the next growth of a single-region file may add (see GROWTH_FIRST_STEP_BYTES).
  uint64_t growth_step_bytes = GROWTH_FIRST_STEP_BYTES;

  const CommitSlot& latest_slot() const {
    return secondary_is_latest ? header.secondary_slot() : header.primary_slot();
  }
};

// A held header mutex, plus (lock modes 1 and 2) the byte-range lock of the header bytes.
class HeaderLockGuard {
 public:
  HeaderLockGuard(HeaderLockGuard&&) noexcept = default;
  HeaderLockGuard& operator=(HeaderLockGuard&&) = delete;
  ~HeaderLockGuard();

 private:
  friend class PageManager;
  HeaderLockGuard(std::unique_lock<std::mutex> lock, std::shared_ptr<CachedFile> byte_lock_owner)
      : lock_(std::move(lock)), byte_lock_owner_(std::move(byte_lock_owner)) {}
  std::unique_lock<std::mutex> lock_;
  std::shared_ptr<CachedFile> byte_lock_owner_;  // set when the header bytes were locked
};

// The right to write. In lock mode 0 one guard made at open holds no byte of its own; in mode 2
// a guard holds the writer byte until its last holder releases it.
class WriterLockGuard {
 public:
  WriterLockGuard(std::optional<LockRange> range, std::shared_ptr<CachedFile> storage)
      : range_(range), storage_(std::move(storage)) {}
  WriterLockGuard(const WriterLockGuard&) = delete;
  WriterLockGuard& operator=(const WriterLockGuard&) = delete;
  ~WriterLockGuard();

 private:
  std::optional<LockRange> range_;
  std::shared_ptr<CachedFile> storage_;
};

struct LatestCommit {
  TransactionId transaction_id = 0;
  std::optional<BtreeHeader> user_root;
  std::optional<BtreeHeader> system_root;
};

// The decoded records of the system catalogue at one committed root, kept across write
// transactions: a commit that leaves the engine's tables as they were looks each of them up
// again, and would otherwise search and decode the same records every time. Entries belong to
// the root they were read at (its page, checksum and length), and a look-up at any other root
// finds nothing; the callers ask only while their catalogue is that committed tree unchanged.
class SystemDefinitionCache {
 public:
  // The record of `name` (none: the catalogue has no such table) when it was stored for `root`.
  std::optional<std::optional<StoredTableDefinition>> find(const BtreeHeader& root, std::string_view name) const;
  // Stores what the catalogue at `root` holds for `name`; entries of any other root are dropped.
  void store(const BtreeHeader& root, std::string_view name, const std::optional<StoredTableDefinition>& definition);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<BtreeHeader> root_;
  // A handful of engine tables: a short list is searched faster than a map.
  std::vector<std::pair<std::string, std::optional<StoredTableDefinition>>> entries_;
};

class AllocatorStateTree;
class MutableAllocatorStateTree;

// How a durable commit gives free space at the end of the file back: Default shrinks by half of
// the free tail once it is at least half of the last region, Maximum as far as possible, Never not.
enum class ShrinkPolicy : uint8_t { Default = 0, Maximum = 1, Never = 2 };

// Lock modes 1 and 2, in which several processes would share the file, are not supported: they
// and every mode but 0 are refused with an InvalidInput I/O error before the file is touched.
Status check_lock_mode(uint8_t lock_mode);

class PageManager {
 public:
  struct OpenOptions {
    bool create_if_empty = false;
    uint64_t page_size = 4096;
    std::optional<uint64_t> region_size;
    uint64_t cache_size = uint64_t{1} << 30;
    bool read_only = false;
    uint8_t lock_mode = 0;
  };

  // Opens the page store on a backend. Errors: DatabaseAlreadyOpen, UpgradeRequired, or Storage
  // (Io, Corrupted, PreviousIo, DatabaseClosed). A failed open releases the storage and its locks.
  static DatabaseResult<std::shared_ptr<PageManager>> open(std::unique_ptr<StorageBackend> backend,
                                                           const OpenOptions& options);

  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;
  ~PageManager() = default;

  // Clean close (only with the writer guard of a database whose last transaction succeeded):
  // flush, clear the recovery flag, write the header, flush. In every case the storage is then
  // closed, and every later storage call gives DatabaseClosed.
  Status close(std::shared_ptr<WriterLockGuard> writer_guard);

  // ---- locks ----
  Result<HeaderLockGuard> lock_header(bool exclusive);
  Result<std::shared_ptr<WriterLockGuard>> acquire_writer_lock();
  Status lock_transaction_byte(TransactionId id);
  void release_transaction_byte(TransactionId id);

  // ---- header state ----
  Status write_header(const DatabaseHeader& header);
  Status mark_recovery_required();
  Status clear_recovery_required();
  void swap_primary_slot();
  // Whether the primary slot stored on disk fails its checksum.
  Result<bool> read_header_from_disk();
  struct VerifyResult {
    bool clean = false;
    bool primary_transaction_changed = false;
  };
  Result<VerifyResult> verify_header_on_disk();

  // Records of the system catalogue read at committed roots (see SystemDefinitionCache).
  SystemDefinitionCache& system_definitions() { return system_definitions_; }

  // ---- committed roots ----
  std::optional<BtreeHeader> latest_data_root();
  std::optional<BtreeHeader> latest_system_root();
  Result<TransactionId> latest_transaction_id();
  Result<TransactionId> primary_transaction_id();
  std::optional<BtreeHeader> primary_data_root();
  std::optional<BtreeHeader> primary_system_root();
  Result<LatestCommit> latest_commit_header();
  bool secondary_slot_is_latest();
  bool has_no_commits();
  bool two_phase_commit();
  DatabaseLayout current_layout();
  Result<bool> file_length_matches_layout();

  // ---- pages ----
  Result<Page> get_page(PageNumber page, ReadHint hint);
  // Of `pages`, in the order given, the ones a clean `get_page` would read from the file (it
  // would accept the page number, the file holds the run, no cache holds the offset), with
  // their byte ranges, up to `max_bytes` in all. What these ranges of the file hold is what
  // `get_page` would answer for them while the file is not written.
  std::vector<std::pair<PageNumber, FileRange>> file_reads_of(std::span<const PageNumber> pages, uint64_t max_bytes);

  // ---- allocation (page_allocator.cpp) ----
  // A new run for `bytes` bytes and its writable page; grows the file when no region has room.
  // The page is zero-filled, or with `clear` false left unset for a caller that sets every byte.
  // `new_run`: the first allocation of a transaction, which starts a new run of adjacent pages.
  // `branch`: the run is a branch page, placed apart from the leaves (RegionAllocators::allocate).
  Result<AllocatedPage> allocate_from_regions(uint64_t bytes, bool lowest_first, bool clear = true,
                                              bool new_run = false, bool branch = false);
  // Gives a run back to its region and drops any cached copy of it.
  void free(PageNumber page, PageTracker& tracker);
  // True when the run lies inside the allocators and is wholly allocated: a page number read
  // from the file is checked with it before it is freed.
  bool is_allocated(PageNumber page);
  bool is_unpersisted(PageNumber page);
  bool claim_unpersisted(PageNumber page, PageTracker& tracker);
  void claim_unpersisted_pages(PageAllocator& allocator, const PageSet& pages);
  void add_non_durable_allocations(const PageSet& pages);
  PageSet take_non_durable_allocations();
  void record_non_durable_allocations(TransactionId id, const std::vector<PageNumber>& pages);
  std::map<TransactionId, PageSet> reset_allocation_txn();
  void append_pending_frees(TransactionId id, const std::vector<PageNumber>& pages);
  std::map<TransactionId, std::vector<PageNumber>> take_pending_frees();
  std::vector<PageNumber> pending_frees_snapshot();
  void discard_pending_frees_through(TransactionId id);
  std::vector<TransactionId> claim_pending_frees_in_range(TransactionId start, TransactionId end);

  // ---- allocator state (allocator_state.cpp) ----
  Status restore_layout(const DatabaseLayout& layout);
  uint64_t count_free_pages();
  uint64_t count_allocated_pages();
  Status mark_page_allocated(PageNumber page);
  void reset_allocator_state();
  void init_empty_allocator_state();
  Result<bool> is_valid_allocator_state(AllocatorStateTree& tree);
  Status load_allocator_state(AllocatorStateTree& tree);
  Result<uint32_t> save_allocator_state(MutableAllocatorStateTree& tree, TransactionId id);
  Result<bool> try_save_allocator_state_in_place(MutableAllocatorStateTree& tree, uint32_t region_records);
  void invalidate_allocator_state();
  bool allocator_state_invalidated();
  Fingerprint allocator_state_hash();

  // ---- commit (page_manager_commit.cpp) ----
  // With `sync_in_background` the last sync is only started: the commit is installed in memory
  // at once, and wait_for_durable (every later write does) ends when it is on disk.
  Status commit(std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root, TransactionId id,
                bool two_phase, ShrinkPolicy shrink, std::optional<HeaderLockGuard> caller_header_lock = std::nullopt,
                bool sync_in_background = false);
  // Waits until the latest commit is on disk (see CheckedBackend::wait_for_sync).
  Status wait_for_durable() { return storage_->storage().wait_for_sync(); }
  Status non_durable_commit(std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
                            TransactionId id, PageSet allocated);

  // ---- plain properties ----
  uint32_t page_size() const { return page_size_; }
  uint64_t full_region_bytes() const { return full_region_bytes_; }
  uint64_t region_header_bytes() const { return region_header_bytes_; }
  // Data pages of a full region: no page number may reach beyond them.
  uint32_t max_data_pages() const { return max_data_pages_; }
  uint8_t lock_mode() const { return lock_mode_; }
  bool read_only() const { return read_only_; }
  bool storage_failed() const { return storage_->storage().io_failed(); }
  bool storage_closed() const { return storage_->storage().closed(); }
  // PreviousIo / DatabaseClosed when the storage has failed or closed.
  Status check_storage() const { return storage_->storage().check(); }
  void set_rollback_incomplete(bool v) { rollback_incomplete_.store(v); }
  bool rollback_incomplete() const { return rollback_incomplete_.load(); }
  CachedFile& storage() { return *storage_; }
  const std::shared_ptr<CachedFile>& shared_storage() const { return storage_; }

  // Runs f(PageManagerState&) under the state lock; LockPoisoned when the lock is poisoned.
  template <class F>
  auto with_state(F&& f, Location where = Location::current()) -> Result<decltype(f(std::declval<PageManagerState&>()))> {
    auto guard = state_mutex_.lock();
    if (state_mutex_.is_poisoned()) return std::unexpected(StorageError::lock_poisoned(std::move(where)));
    if constexpr (std::is_void_v<decltype(f(std::declval<PageManagerState&>()))>) {
      f(state_);
      return {};
    } else {
      return f(state_);
    }
  }

 private:
  PageManager(std::shared_ptr<CachedFile> storage, DatabaseHeader header, uint32_t page_size, uint8_t lock_mode,
              bool read_only);

  // Reads bytes 0-319 directly (uncached) and parses them.
  DatabaseResult<DatabaseHeader::Parsed> read_and_parse_header();
  // The state lock; the caller must not be running on a poisoned state.
  PoisonableMutex::Guard lock_state_checked();
  // The loaded allocators; the state lock must be held. Not loaded is a program fault.
  RegionAllocators& loaded_allocators();

  std::shared_ptr<CachedFile> storage_;
  const uint32_t page_size_;
  const uint64_t full_region_bytes_;
  const uint64_t region_header_bytes_;
  const uint32_t max_data_pages_;
  const uint8_t lock_mode_;
  const bool read_only_;

  std::mutex header_mutex_;
  PoisonableMutex state_mutex_;
  PageManagerState state_;
  // Pages of non-durable commits (the allocation layer's bookkeeping), under their own mutex.
  std::mutex non_durable_mutex_;
  NonDurablePages non_durable_pages_;
  std::atomic<bool> rollback_incomplete_{false};
  std::atomic<uint64_t> known_file_length_{0};  // a recent storage length, for page bounds checks
  SystemDefinitionCache system_definitions_;

  std::shared_ptr<WriterLockGuard> writer_guard_;  // made at open, holds no byte of its own

  friend struct PageManagerOpener;
};

}  // namespace kelb
