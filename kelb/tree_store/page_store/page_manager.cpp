/*
 * Opens a database file as a page store, keeps its header and commit slots in memory, and answers
 * reads of pages and committed roots until the close. `open` checks the settings, locks the file,
 * creates or loads the header and reconciles it with the file length; `get_page` then turns page
 * numbers into byte ranges read through the shared `CachedFile`. The header in `state_` is copied
 * or changed under the state lock, and code that also writes it to the file takes the header lock
 * first. The recovery flag frames the writing: it is set and flushed by `mark_recovery_required`,
 * and `close` clears it after a flush has succeeded.
 */
#include "kelb/tree_store/page_store/page_manager.hpp"

#include <bit>
#include <cstring>
#include <exception>

#include <fmt/format.h>

namespace kelb {

// ---- SystemDefinitionCache ----

std::optional<std::optional<StoredTableDefinition>> SystemDefinitionCache::find(const BtreeHeader& root,
                                                                                 std::string_view name) const {
  // The two levels of optional differ: an empty outer one means nothing is stored for this name at
  // this root and the caller must search, while an outer one holding an empty inner one is a
  // stored answer that the table does not exist.
  std::lock_guard lock(mutex_);
  // After `clear`, `root_` is empty and equals no root, so each look-up misses until the next
  // `store`.
  if (root_ != root) return std::nullopt;
  for (const auto& [stored_name, definition] : entries_) {
    if (stored_name == name) return definition;
  }
  return std::nullopt;
}

void SystemDefinitionCache::store(const BtreeHeader& root, std::string_view name,
                                  const std::optional<StoredTableDefinition>& definition) {
  std::lock_guard lock(mutex_);
  // The list belongs to a single root, so the first record stored for a new root empties it.
  // Without this, records of the old root would be found under the new one.
  if (root_ != root) {
    entries_.clear();
    root_ = root;
  }
  for (auto& [stored_name, stored] : entries_) {
    // A name appears at most once: a second `store` of it at the same root replaces the record
    // instead of adding another.
    if (stored_name == name) {
      stored = definition;
      return;
    }
  }
  entries_.emplace_back(std::string(name), definition);
}

void SystemDefinitionCache::clear() {
  std::lock_guard lock(mutex_);
  root_.reset();
  entries_.clear();
}

namespace {

StorageError invalid_data(std::string message) {
  return StorageError::io(IoError::custom(IoErrorKind::InvalidData, std::move(message)));
}

LockRange transaction_byte(TransactionId id) { return LockRange::single(TRANSACTION_LOCK_BASE + id); }

}  // namespace

// The byte range is unlocked in the body, before the members are destroyed and `lock_` frees the
// mutex, so the next thread to get the mutex finds the range already given back. A moved-from
// guard has a null owner and unlocks nothing.
HeaderLockGuard::~HeaderLockGuard() {
  if (byte_lock_owner_ && !byte_lock_owner_->storage().closed()) {
    (void)byte_lock_owner_->storage().unlock(LockRange::half_open(0, HEADER_LOCK_END));
  }
}

// A guard without a range, such as the one `open` makes, has nothing to unlock. On a closed
// storage the unlock is skipped.
WriterLockGuard::~WriterLockGuard() {
  if (range_ && storage_ && !storage_->storage().closed()) (void)storage_->storage().unlock(*range_);
}

// The sizes are taken from `header` in the initializer list, before the body moves it into
// `state_`. The products are widened to 64 bits first: 1048576 data pages of 4096 bytes are
// already 4 GiB, one more than 32 bits can hold.
PageManager::PageManager(std::shared_ptr<CachedFile> storage, DatabaseHeader header, uint32_t page_size,
                         uint8_t lock_mode, bool read_only)
    : storage_(std::move(storage)),
      page_size_(page_size),
      full_region_bytes_((static_cast<uint64_t>(header.region_header_pages()) + header.region_max_data_pages()) *
                         page_size),
      region_header_bytes_(static_cast<uint64_t>(header.region_header_pages()) * page_size),
      max_data_pages_(header.region_max_data_pages()),
      lock_mode_(lock_mode),
      read_only_(read_only) {
  state_.header = std::move(header);
}

namespace {

// Takes the open-time locks: every byte of the lock space but the reserved ones, exclusively,
// held until the close; on a storage without byte-range locks, the whole file instead.
DatabaseResult<void> take_open_locks(CachedFile& storage) {
  const CheckedBackend& b = storage.storage();
  const LockRange ranges[] = {
      LockRange::from(TRANSACTION_LOCK_BASE),
      LockRange{LockBound::excluded(OPEN_LOCK_BYTE), LockBound::excluded(RESERVED_LOCK_START)},
      LockRange{LockBound::unbounded(), LockBound::included(OPEN_LOCK_BYTE)},
  };
  // Counts the ranges actually locked, so that the fallback below gives back those and no others.
  size_t taken = 0;
  bool unsupported = false;
  for (const auto& r : ranges) {
    auto t = b.try_lock_exclusive(r);
    if (!t) {
      if (t.error().is<StorageError::Unsupported>()) {
        unsupported = true;
        break;
      }
      return std::unexpected(t.error());
    }
    // A refused range, unlike an unsupported one, means that another holder has the file open.
    // Ranges locked before it are not unlocked here; `open` then fails and drops its storage.
    if (!*t) return std::unexpected(DatabaseError::DatabaseAlreadyOpen{});
    ++taken;
  }
  if (!unsupported) return {};
  // The byte ranges are released before the whole file is asked for, so the two kinds of lock are
  // not held together.
  for (size_t i = 0; i < taken; ++i) {
    if (auto u = b.unlock(ranges[i]); !u) return std::unexpected(u.error());
  }
  auto whole = b.try_lock_exclusive(LockRange::whole_file());
  if (!whole) {
    if (whole.error().is<StorageError::Unsupported>()) return {};  // no locks on this storage
    return std::unexpected(whole.error());
  }
  if (!*whole) return std::unexpected(DatabaseError::DatabaseAlreadyOpen{});
  return {};
}

// Writes a header image through a 320-byte writable page at offset 0 and flushes.
Status write_header_page(CachedFile& storage, const std::array<uint8_t, DB_HEADER_SIZE>& bytes) {
  {
    // The inner block ends the writable page's life before the flush below, so the flush does not
    // run while the page is still being filled.
    KELB_TRY(WritablePage page, storage.writable_page(0, DB_HEADER_SIZE, true));
    std::memcpy(page.mem().data(), bytes.data(), DB_HEADER_SIZE);
  }
  return storage.flush();
}

}  // namespace

Status check_lock_mode(uint8_t lock_mode) {
  if (lock_mode == 0) return {};
  return std::unexpected(StorageError::io(IoError::custom(
      IoErrorKind::InvalidInput,
      fmt::format("Lock mode {} is not supported: only lock mode 0, in which one process owns the file, is",
                  lock_mode))));
}

// The steps depend on their order: settings, locks, length, creation if the file is empty, then
// one loading path for new and existing files alike. A new file's header is thus read back and
// parsed like any other before the manager is built from it.
DatabaseResult<std::shared_ptr<PageManager>> PageManager::open(std::unique_ptr<StorageBackend> backend,
                                                               const OpenOptions& options) {
  // The page size and lock mode come from the program's settings: a value the engine cannot
  // use is the caller's error, answered before the file is touched.
  if (!std::has_single_bit(options.page_size) || options.page_size < DB_HEADER_SIZE ||
      options.page_size > MAX_PAGE_SIZE) {
    return std::unexpected(DatabaseError(StorageError::io(IoError::custom(
        IoErrorKind::InvalidInput, fmt::format("Page size {} is not a power of two from {} to {} bytes",
                                               options.page_size, std::bit_ceil(DB_HEADER_SIZE), MAX_PAGE_SIZE)))));
  }
  KELB_TRY_VOID(check_lock_mode(options.lock_mode));
  // The shift caps a region at 1048576 data pages. With 4096-byte pages both terms are 4 GiB by
  // default, giving 1048576 pages; with 65536-byte pages the default limit of 4 GiB wins and gives
  // 65536 pages.
  const uint64_t region_size =
      std::min(options.page_size << 20, options.region_size.value_or(DEFAULT_REGION_SIZE_LIMIT));
  KELB_ASSERT(std::has_single_bit(region_size) && region_size >= options.page_size);
  const auto page_size = static_cast<uint32_t>(options.page_size);
  const auto max_data_pages = static_cast<uint32_t>(region_size / options.page_size);

  auto storage = std::make_shared<CachedFile>(std::move(backend), options.page_size, options.cache_size);
  // The locks come before the length is read: otherwise two processes could both find the file
  // empty and both create a database in it.
  KELB_TRY_VOID(take_open_locks(*storage));

  KELB_TRY(uint64_t len, storage->storage().len());
  const bool created = len == 0;
  if (created) {
    if (!options.create_if_empty) {
      return std::unexpected(invalid_data("Database file is empty and creating a new database was not requested"));
    }
    // Rounds the index's room up to whole pages: with 4096-byte pages, 4036 becomes 4096. The file
    // then asks for 1 MiB more, or ten pages if that is larger, here 4096 + 1048576 = 1052672
    // bytes; pages of 131072 bytes would ask for ten pages, 1310720 bytes.
    const uint64_t index_bytes = (NEW_FILE_REGION_INDEX_BYTES + page_size - 1) / page_size * page_size;
    const uint64_t desired = index_bytes + std::max<uint64_t>(1048576, uint64_t{10} * page_size);
    DatabaseLayout layout = DatabaseLayout::calculate(desired, max_data_pages, 0, page_size);
    KELB_TRY_VOID(storage->resize(layout.len()));
    DatabaseHeader header = DatabaseHeader::new_for_layout(layout);
    // First without the magic, then with it: a crash in between leaves a file that every later
    // open refuses, never a half-made database.
    KELB_TRY_VOID(write_header_page(*storage, header.to_bytes(false)));
    KELB_TRY_VOID(write_header_page(*storage, header.to_bytes(true)));
  } else if (len < MAGICNUMBER.size()) {
    return std::unexpected(invalid_data("Not a kelb database: magic number mismatch"));
  } else {
    KELB_TRY(auto magic, storage->read_direct(0, MAGICNUMBER.size()));
    if (std::memcmp(magic.data(), MAGICNUMBER.data(), MAGICNUMBER.size()) != 0) {
      return std::unexpected(invalid_data("Not a kelb database: magic number mismatch"));
    }
  }

  // Load the header: parse, reconcile with the file length, write back what was corrected.
  KELB_TRY(auto raw, storage->read_direct(0, DB_HEADER_SIZE));
  KELB_TRY(DatabaseHeader::Parsed parsed, DatabaseHeader::from_bytes(raw, page_size));
  // The length is asked for again because the creation above may have resized the file since `len`
  // was read.
  KELB_TRY(uint64_t file_len, storage->storage().len());
  // Must be worked out before `parsed` is moved into the reconciliation on the next line.
  const bool write_back = parsed.header.recovery_required() || parsed.header.layout_length() != file_len;
  KELB_TRY(ReconciledHeader reconciled, layout_from_file_length(std::move(parsed), file_len));
  // Only a file that needs recovery can be longer than its layout: the bytes past the largest
  // layout it holds (a torn page, which no acknowledged commit used) are cut off.
  if (reconciled.header.layout_length() < file_len) KELB_TRY_VOID(storage->resize(reconciled.header.layout_length()));
  if (write_back) KELB_TRY_VOID(write_header_page(*storage, reconciled.header.to_bytes(true)));

  // The constructor is private, which `std::make_shared` cannot reach, hence the plain `new`.
  auto pm = std::shared_ptr<PageManager>(
      new PageManager(storage, std::move(reconciled.header), page_size, options.lock_mode, options.read_only));
  // A new file holds nothing yet: it grows by the rule from the start. An existing one may be
  // full to its last page (compaction leaves it so), and its first growths start small.
  if (created) pm->state_.growth_step_bytes = UINT64_MAX;
  // The guard has no range, so destroying it unlocks nothing; `acquire_writer_lock` hands out this
  // same guard to every caller. It marks the right to write but does not by itself keep two
  // writers apart.
  pm->writer_guard_ = std::make_shared<WriterLockGuard>(std::nullopt, storage);
  return pm;
}

// For callers that have no way to report a poisoned lock: it ends in `invariant_failed`, where
// `with_state` returns an error instead. The returned guard keeps the state locked for as long as
// the caller holds it.
PoisonableMutex::Guard PageManager::lock_state_checked() {
  auto guard = state_mutex_.lock();
  if (state_mutex_.is_poisoned()) invariant_failed("page manager state used after a failure while it was locked");
  return guard;
}

// ---- locks ----

Result<HeaderLockGuard> PageManager::lock_header(bool exclusive) {
  // The mutex orders the threads of this process before the file's bytes are locked. If the byte
  // lock fails, the early return releases the mutex again.
  std::unique_lock lock(header_mutex_);
  if (lock_mode_ == 0) return HeaderLockGuard(std::move(lock), nullptr);
  const LockRange range = LockRange::half_open(0, HEADER_LOCK_END);
  Status s = exclusive ? storage_->storage().lock_exclusive(range) : storage_->storage().lock_shared(range);
  if (!s) return std::unexpected(s.error());
  return HeaderLockGuard(std::move(lock), storage_);
}

Result<std::shared_ptr<WriterLockGuard>> PageManager::acquire_writer_lock() {
  if (writer_guard_) return writer_guard_;
  const LockRange range = LockRange::single(WRITER_LOCK_BYTE);
  KELB_TRY_VOID(storage_->storage().lock_exclusive(range));
  return std::make_shared<WriterLockGuard>(range, storage_);
}

Status PageManager::lock_transaction_byte(TransactionId id) {
  if (lock_mode_ == 0) return {};
  // Each transaction has one byte, at the lock base plus its id: id 5 locks the byte 5 past the
  // base. An id at or over the limit would fall outside that range, and `release_transaction_byte`
  // ignores the same ids.
  if (id >= TRANSACTION_ID_LOCK_LIMIT) {
    return std::unexpected(
        StorageError::corrupted(fmt::format("transaction id {} is outside the multi-process lock range", id)));
  }
  KELB_TRY(bool taken, storage_->storage().try_lock_shared(transaction_byte(id)));
  if (!taken) {
    return std::unexpected(StorageError::corrupted("another process holds an active transaction byte exclusively"));
  }
  return {};
}

void PageManager::release_transaction_byte(TransactionId id) {
  if (lock_mode_ == 0 || id >= TRANSACTION_ID_LOCK_LIMIT || storage_->storage().closed()) return;
  (void)storage_->storage().unlock(transaction_byte(id));
}

// ---- header state ----

DatabaseResult<DatabaseHeader::Parsed> PageManager::read_and_parse_header() {
  auto raw = storage_->read_direct(0, DB_HEADER_SIZE);
  if (!raw) return std::unexpected(raw.error());
  return DatabaseHeader::from_bytes(*raw, page_size_);
}

// Takes no lock itself; the callers in this file hold the header lock exclusively. In lock mode 0
// the image goes into the write buffer, so the caller must flush to get it into the file.
Status PageManager::write_header(const DatabaseHeader& header) {
  auto bytes = header.to_bytes(true);
  if (lock_mode_ == 0) {
    KELB_TRY(WritablePage page, storage_->writable_page(0, DB_HEADER_SIZE, true));
    std::memcpy(page.mem().data(), bytes.data(), DB_HEADER_SIZE);
    return {};
  }
  // This path writes straight to the storage, so the cached copy and any buffered write of the
  // header go first: a buffered older image could otherwise be written over the new one later.
  storage_->invalidate_page(0, DB_HEADER_SIZE);
  storage_->cancel_buffered_write(0);
  return storage_->storage().write(0, bytes);
}

Status PageManager::mark_recovery_required() {
  KELB_TRY(HeaderLockGuard header_lock, lock_header(true));
  auto state = lock_state_checked();
  // The flag must be clear on entry, so two calls without a clear between them fail here. If the
  // write or flush below fails, the flag stays set in memory.
  KELB_ASSERT(!state_.header.recovery_required());
  state_.header.set_recovery_required(true);
  KELB_TRY_VOID(write_header(state_.header));
  return storage_->flush();
}

Status PageManager::clear_recovery_required() {
  KELB_TRY(HeaderLockGuard header_lock, lock_header(true));
  auto state = lock_state_checked();
  state_.header.set_recovery_required(false);
  KELB_TRY_VOID(write_header(state_.header));
  return storage_->flush();
}

// Changes the in-memory header alone; the file keeps the old choice of slot until the header is
// written.
void PageManager::swap_primary_slot() {
  auto state = lock_state_checked();
  state_.header.swap_primary_slot();
}

// Parses the header afresh from the file and leaves `state_` as it was.
Result<bool> PageManager::read_header_from_disk() {
  KELB_TRY(HeaderLockGuard header_lock, lock_header(false));
  auto parsed = read_and_parse_header();
  if (!parsed) return std::unexpected(storage_error_from_database_error(parsed.error()));
  return parsed->primary_corrupted;
}

Result<PageManager::VerifyResult> PageManager::verify_header_on_disk() {
  // Buffered writes are dropped, not flushed, and cached pages are forgotten: the check judges the
  // file as it stands, so a caller must flush first whatever it wants kept.
  storage_->discard_write_buffer();
  storage_->invalidate_all();
  KELB_TRY_VOID(storage_->storage().sync_data());
  // The lambda ends the shared header lock once the header is parsed. The repair below locks the
  // header again, and since the mutex is not recursive, doing so while still holding it would
  // block this thread.
  DatabaseResult<DatabaseHeader::Parsed> parsed = [&]() -> DatabaseResult<DatabaseHeader::Parsed> {
    KELB_TRY(HeaderLockGuard header_lock, lock_header(false));
    return read_and_parse_header();
  }();
  if (!parsed) return std::unexpected(storage_error_from_database_error(parsed.error()));
  KELB_TRY(uint64_t file_len, storage_->storage().len());
  KELB_TRY(ReconciledHeader reconciled, layout_from_file_length(std::move(*parsed), file_len));
  if (!reconciled.clean) {
    KELB_TRY(HeaderLockGuard header_lock, lock_header(true));
    KELB_TRY_VOID(write_header(reconciled.header));
    KELB_TRY_VOID(storage_->flush());
  }
  bool changed;
  {
    auto state = lock_state_checked();
    // Compared before the next line replaces the header; afterwards both sides would be the same.
    changed = state_.header.primary_slot().transaction_id != reconciled.header.primary_slot().transaction_id;
    state_.header = reconciled.header;
    state_.secondary_is_latest = false;
    // The allocators described the header just replaced, so they go back to NotLoaded and must be
    // loaded again before anything allocates.
    state_.allocators = AllocatorState{};
  }
  {
    std::lock_guard lock(non_durable_mutex_);
    non_durable_pages_.clear();
  }
  return VerifyResult{reconciled.clean, changed};
}

// ---- committed roots ----

std::optional<BtreeHeader> PageManager::latest_data_root() {
  // The `latest_` methods follow non-durable commits, the `primary_` ones do not: after durable
  // commit 7 and non-durable commit 8, the latest id is 8 and the primary id is still 7. Each call
  // locks the state separately, so two calls may fall on either side of a commit;
  // `latest_commit_header` copies the id and both roots under one lock.
  auto state = lock_state_checked();
  return state_.latest_slot().user_root;
}

std::optional<BtreeHeader> PageManager::latest_system_root() {
  auto state = lock_state_checked();
  return state_.latest_slot().system_root;
}

Result<TransactionId> PageManager::latest_transaction_id() {
  return with_state([](PageManagerState& s) { return s.latest_slot().transaction_id; });
}

Result<TransactionId> PageManager::primary_transaction_id() {
  return with_state([](PageManagerState& s) { return s.header.primary_slot().transaction_id; });
}

std::optional<BtreeHeader> PageManager::primary_data_root() {
  auto state = lock_state_checked();
  return state_.header.primary_slot().user_root;
}

std::optional<BtreeHeader> PageManager::primary_system_root() {
  auto state = lock_state_checked();
  return state_.header.primary_slot().system_root;
}

Result<LatestCommit> PageManager::latest_commit_header() {
  if (lock_mode_ == 0 || (lock_mode_ == 1 && !read_only_)) {
    return with_state([](PageManagerState& s) {
      const CommitSlot& slot = s.latest_slot();
      return LatestCommit{slot.transaction_id, slot.user_root, slot.system_root};
    });
  }
  // Here the in-memory slots are not taken as current, so the commit is read from the file, and
  // the cache is told its transaction id before the roots are handed out.
  auto parsed = read_and_parse_header();
  if (!parsed) return std::unexpected(storage_error_from_database_error(parsed.error()));
  if (parsed->primary_corrupted) return std::unexpected(StorageError::corrupted("Primary commit slot is corrupted"));
  const CommitSlot& slot = parsed->header.primary_slot();
  storage_->invalidate_if_changed(slot.transaction_id);
  return LatestCommit{slot.transaction_id, slot.user_root, slot.system_root};
}

bool PageManager::secondary_slot_is_latest() {
  auto state = lock_state_checked();
  return state_.secondary_is_latest;
}

bool PageManager::has_no_commits() {
  auto state = lock_state_checked();
  return state_.header.slot(0).is_empty() && state_.header.slot(1).is_empty();
}

bool PageManager::two_phase_commit() {
  auto state = lock_state_checked();
  return state_.header.two_phase_commit();
}

DatabaseLayout PageManager::current_layout() {
  auto state = lock_state_checked();
  return state_.header.layout();
}

Result<bool> PageManager::file_length_matches_layout() {
  // The length and the layout are read one after the other, not under a common lock, so the answer
  // means something only while nothing resizes the file.
  KELB_TRY(uint64_t len, storage_->storage().len());
  return len == current_layout().len();
}

// ---- pages ----

Result<Page> PageManager::get_page(PageNumber page, ReadHint hint) {
  // Checked first because the order is used as a shift count just below.
  if (page.page_order > MAX_MAX_PAGE_ORDER) {
    return std::unexpected(StorageError::corrupted(fmt::format("Page {} has order greater than the maximum of {}",
                                                               page.to_string(), MAX_MAX_PAGE_ORDER)));
  }
  // A page number read from a damaged page may point past its region; refuse it instead of
  // reading another region's bytes.
  if ((static_cast<uint64_t>(page.page_index) + 1) << page.page_order > max_data_pages_) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page {} lies outside a region of {} data pages", page.to_string(), max_data_pages_)));
  }
  FileRange range = page.address_range(page_size_, full_region_bytes_, region_header_bytes_);
  // Nor allocate and read a run that the file cannot hold: the known length is refreshed from
  // the storage only when a page seems to lie beyond it.
  if (range.offset + range.length > known_file_length_.load(std::memory_order_relaxed)) {
    KELB_TRY(uint64_t len, storage_->storage().len());
    known_file_length_.store(len, std::memory_order_relaxed);
    if (range.offset + range.length > len) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Page {} lies beyond the end of the database file", page.to_string())));
    }
  }
  KELB_TRY(PageBuffer buffer, storage_->read_page(range.offset, range.length, hint));
  return Page{std::move(buffer), page};
}

std::vector<std::pair<PageNumber, FileRange>> PageManager::file_reads_of(std::span<const PageNumber> pages,
                                                                         uint64_t max_bytes) {
  std::vector<std::pair<PageNumber, FileRange>> reads;
  // Read once and never refreshed here, so this method makes no length query; while the value is
  // still 0, every run is skipped.
  const uint64_t file_length = known_file_length_.load(std::memory_order_relaxed);
  uint64_t bytes = 0;
  for (PageNumber page : pages) {
    // The bounds `get_page` checks; a run it would first ask the storage's length about is
    // left to it as well.
    if (page.page_order > MAX_MAX_PAGE_ORDER) continue;
    if ((static_cast<uint64_t>(page.page_index) + 1) << page.page_order > max_data_pages_) continue;
    FileRange range = page.address_range(page_size_, full_region_bytes_, region_header_bytes_);
    if (range.offset + range.length > file_length) continue;
    // Stops instead of skipping, so a smaller run further on is not taken out of turn. With a
    // limit of 16384, runs of 8192, 4096 and 8192 bytes yield the first two, as the third would
    // make 20480. Skipped pages do not count towards the limit.
    if (bytes + range.length > max_bytes) break;
    if (storage_->holds_clean(range.offset)) continue;
    reads.emplace_back(page, range);
    bytes += range.length;
  }
  return reads;
}

// ---- close ----

Status PageManager::close(std::shared_ptr<WriterLockGuard> writer_guard) {
  std::optional<StorageError> remembered;
  // The clean part is left out when the caller has no writer guard, the storage has failed, or the
  // close runs while an exception unwinds the stack. The file is then closed with its flag as it
  // is on disk.
  const bool attempt = writer_guard != nullptr && !storage_failed() && std::uncaught_exceptions() == 0;
  if (attempt) {
    auto header_lock = lock_header(true);
    if (!header_lock) {
      remembered = header_lock.error();
    } else {
      // Locked directly and not through `lock_state_checked`, so that a poisoned state becomes an
      // error to return and the storage still gets closed.
      auto state = state_mutex_.lock();
      if (state_mutex_.is_poisoned()) {
        // The flag may be cleared only with the allocators loaded and no rollback left incomplete;
        // otherwise it stays as it is on disk, and the close goes on without an error for that.
        remembered = StorageError::lock_poisoned();
      } else if (state_.allocators.kind == AllocatorState::Kind::Loaded && !rollback_incomplete()) {
        // A failed first flush leaves the flag set on disk; the next open repairs.
        if (storage_->flush()) {
          // Cleared after the flush above has succeeded, so the file cannot claim a clean close
          // while earlier page writes are still outstanding. The second flush carries the header
          // itself.
          state_.header.set_recovery_required(false);
          Status s = write_header(state_.header);
          if (s) s = storage_->flush();
          if (!s) remembered = s.error();
        }
      }
    }
  }
  // Released while the storage is still open, since the guard's destructor does not unlock its
  // range once the storage is closed.
  writer_guard.reset();
  auto closed = storage_->storage().close();
  // An error from the clean part takes precedence over one from the close itself, and is returned
  // only now so that it cannot prevent the close.
  if (remembered) return std::unexpected(*remembered);
  if (!closed) return std::unexpected(StorageError::io(closed.error()));
  return {};
}

}  // namespace kelb
