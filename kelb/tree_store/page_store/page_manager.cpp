#include "kelb/tree_store/page_store/page_manager.hpp"

#include <bit>
#include <cstring>
#include <exception>

#include <fmt/format.h>

namespace kelb {

// ---- SystemDefinitionCache ----

std::optional<std::optional<StoredTableDefinition>> SystemDefinitionCache::find(const BtreeHeader& root,
                                                                                 std::string_view name) const {
  std::lock_guard lock(mutex_);
  if (root_ != root) return std::nullopt;
  for (const auto& [stored_name, definition] : entries_) {
    if (stored_name == name) return definition;
  }
  return std::nullopt;
}

void SystemDefinitionCache::store(const BtreeHeader& root, std::string_view name,
                                  const std::optional<StoredTableDefinition>& definition) {
  std::lock_guard lock(mutex_);
  if (root_ != root) {
    entries_.clear();
    root_ = root;
  }
  for (auto& [stored_name, stored] : entries_) {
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

HeaderLockGuard::~HeaderLockGuard() {
  if (byte_lock_owner_ && !byte_lock_owner_->storage().closed()) {
    (void)byte_lock_owner_->storage().unlock(LockRange::half_open(0, HEADER_LOCK_END));
  }
}

WriterLockGuard::~WriterLockGuard() {
  if (range_ && storage_ && !storage_->storage().closed()) (void)storage_->storage().unlock(*range_);
}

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

// Takes the open-time locks of the lock mode. Gives the permanent writer guard's range (modes 0
// and 1; none for mode 0) through `writer_range`.
DatabaseResult<void> take_open_locks(CachedFile& storage, uint8_t lock_mode) {
  const CheckedBackend& b = storage.storage();
  if (lock_mode == 0) {
    const LockRange ranges[] = {
        LockRange::from(TRANSACTION_LOCK_BASE),
        LockRange{LockBound::excluded(OPEN_LOCK_BYTE), LockBound::excluded(RESERVED_LOCK_START)},
        LockRange{LockBound::unbounded(), LockBound::included(OPEN_LOCK_BYTE)},
    };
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
      if (!*t) return std::unexpected(DatabaseError::DatabaseAlreadyOpen{});
      ++taken;
    }
    if (!unsupported) return {};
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
  if (lock_mode == 1) {
    for (uint64_t byte : {OPEN_LOCK_BYTE, WRITER_LOCK_BYTE}) {
      auto t = b.try_lock_exclusive(LockRange::single(byte));
      if (!t) return std::unexpected(t.error());
      if (!*t) return std::unexpected(DatabaseError::DatabaseAlreadyOpen{});
    }
    return {};
  }
  auto shared = b.try_lock_shared(LockRange::single(OPEN_LOCK_BYTE));
  if (!shared) return std::unexpected(shared.error());
  if (!*shared) return std::unexpected(DatabaseError::DatabaseAlreadyOpen{});
  auto probed = b.probe_lock(LockRange::single(SHARED_OPEN_PROBE_BYTE));
  if (!probed) return std::unexpected(probed.error());
  if (*probed) return std::unexpected(DatabaseError::DatabaseAlreadyOpen{});
  if (auto w = b.lock_exclusive(LockRange::single(WRITER_LOCK_BYTE)); !w) return std::unexpected(w.error());
  return {};
}

// Writes a header image through a 320-byte writable page at offset 0 and flushes.
Status write_header_page(CachedFile& storage, const std::array<uint8_t, DB_HEADER_SIZE>& bytes) {
  {
    KELB_TRY(WritablePage page, storage.writable_page(0, DB_HEADER_SIZE, true));
    std::memcpy(page.mem().data(), bytes.data(), DB_HEADER_SIZE);
  }
  return storage.flush();
}

}  // namespace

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
  if (options.lock_mode > 2) {
    return std::unexpected(DatabaseError(StorageError::io(IoError::custom(
        IoErrorKind::InvalidInput, fmt::format("Lock mode {} is not one of 0, 1 and 2", options.lock_mode)))));
  }
  const uint64_t region_size =
      std::min(options.page_size << 20, options.region_size.value_or(DEFAULT_REGION_SIZE_LIMIT));
  KELB_ASSERT(std::has_single_bit(region_size) && region_size >= options.page_size);
  const auto page_size = static_cast<uint32_t>(options.page_size);
  const auto max_data_pages = static_cast<uint32_t>(region_size / options.page_size);

  auto storage = std::make_shared<CachedFile>(std::move(backend), options.page_size, options.cache_size);
  KELB_TRY_VOID(take_open_locks(*storage, options.lock_mode));

  std::optional<LockRange> writer_range;
  if (options.lock_mode == 1) writer_range = LockRange::single(WRITER_LOCK_BYTE);
  std::shared_ptr<WriterLockGuard> permanent_guard, open_guard;
  if (options.lock_mode == 2) {
    open_guard = std::make_shared<WriterLockGuard>(LockRange::single(WRITER_LOCK_BYTE), storage);
  } else {
    permanent_guard = std::make_shared<WriterLockGuard>(writer_range, storage);
  }

  std::mutex bootstrap_header_mutex;  // the page manager does not exist yet
  {
    std::unique_lock header_lock(bootstrap_header_mutex);
    const bool byte_locks = options.lock_mode != 0;
    if (byte_locks) {
      const LockRange header_range = LockRange::half_open(0, HEADER_LOCK_END);
      Status locked = options.create_if_empty ? storage->storage().lock_exclusive(header_range)
                                              : storage->storage().lock_shared(header_range);
      if (!locked) return std::unexpected(locked.error());
    }
    auto unlock_header_bytes = [&] {
      if (byte_locks && !storage->storage().closed()) {
        (void)storage->storage().unlock(LockRange::half_open(0, HEADER_LOCK_END));
      }
    };
    auto len = storage->storage().len();
    if (!len) {
      unlock_header_bytes();
      return std::unexpected(len.error());
    }
    if (*len == 0) {
      if (!options.create_if_empty) {
        unlock_header_bytes();
        return std::unexpected(
            invalid_data("Database file is empty and creating a new database was not requested"));
      }
      const uint64_t index_bytes = (NEW_FILE_REGION_INDEX_BYTES + page_size - 1) / page_size * page_size;
      const uint64_t desired = index_bytes + std::max<uint64_t>(1048576, uint64_t{10} * page_size);
      DatabaseLayout layout = DatabaseLayout::calculate(desired, max_data_pages, 0, page_size);
      if (auto cur = storage->storage().len(); !cur) {
        unlock_header_bytes();
        return std::unexpected(cur.error());
      } else if (*cur < layout.len()) {
        if (auto r = storage->resize(layout.len()); !r) {
          unlock_header_bytes();
          return std::unexpected(r.error());
        }
      }
      DatabaseHeader header = DatabaseHeader::new_for_layout(layout);
      // First without the magic, then with it: a crash in between leaves a file that every later
      // open refuses, never a half-made database.
      if (auto r = write_header_page(*storage, header.to_bytes(false)); !r) {
        unlock_header_bytes();
        return std::unexpected(r.error());
      }
      if (auto r = write_header_page(*storage, header.to_bytes(true)); !r) {
        unlock_header_bytes();
        return std::unexpected(r.error());
      }
    } else if (*len < MAGICNUMBER.size()) {
      unlock_header_bytes();
      return std::unexpected(invalid_data("Not a kelb database: magic number mismatch"));
    } else {
      auto magic = storage->read_direct(0, MAGICNUMBER.size());
      if (!magic) {
        unlock_header_bytes();
        return std::unexpected(magic.error());
      }
      if (std::memcmp(magic->data(), MAGICNUMBER.data(), MAGICNUMBER.size()) != 0) {
        unlock_header_bytes();
        return std::unexpected(invalid_data("Not a kelb database: magic number mismatch"));
      }
    }
    unlock_header_bytes();
  }

  // Load the header: parse, reconcile with the file length, write back what was corrected.
  auto raw = storage->read_direct(0, DB_HEADER_SIZE);
  if (!raw) return std::unexpected(raw.error());
  KELB_TRY(DatabaseHeader::Parsed parsed, DatabaseHeader::from_bytes(*raw, page_size));
  KELB_TRY(uint64_t file_len, storage->storage().len());
  const bool write_back = parsed.header.recovery_required() || parsed.header.layout_length() != file_len;
  KELB_TRY(ReconciledHeader reconciled, layout_from_file_length(std::move(parsed), file_len));
  if (write_back) {
    if (options.lock_mode == 0) {
      KELB_TRY_VOID(write_header_page(*storage, reconciled.header.to_bytes(true)));
    } else {
      auto bytes = reconciled.header.to_bytes(true);
      storage->invalidate_page(0, DB_HEADER_SIZE);
      KELB_TRY_VOID(storage->storage().write(0, bytes));
      KELB_TRY_VOID(storage->storage().sync_data());
    }
  }

  auto pm = std::shared_ptr<PageManager>(
      new PageManager(storage, std::move(reconciled.header), page_size, options.lock_mode, options.read_only));
  pm->writer_guard_ = std::move(permanent_guard);
  pm->open_writer_guard_ = std::move(open_guard);
  return pm;
}

PoisonableMutex::Guard PageManager::lock_state_checked() {
  auto guard = state_mutex_.lock();
  if (state_mutex_.is_poisoned()) invariant_failed("page manager state used after a failure while it was locked");
  return guard;
}

// ---- locks ----

Result<HeaderLockGuard> PageManager::lock_header(bool exclusive) {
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

Result<std::optional<TransactionId>> PageManager::find_locked_transaction_byte(TransactionId lo, TransactionId hi) {
  if (hi < lo) return std::nullopt;
  const CheckedBackend& b = storage_->storage();
  KELB_TRY(bool first, b.probe_lock(transaction_byte(lo)));
  if (first) return lo;
  if (lo == hi) return std::nullopt;
  auto ids = [](TransactionId a, TransactionId z) {
    return LockRange::half_open(TRANSACTION_LOCK_BASE + a, TRANSACTION_LOCK_BASE + z + 1);
  };
  KELB_TRY(bool any, b.probe_lock(ids(lo + 1, hi)));
  if (!any) return std::nullopt;
  TransactionId l = lo + 1, h = hi;
  while (l < h) {
    TransactionId m = l + (h - l) / 2;
    KELB_TRY(bool locked, b.probe_lock(ids(l, m)));
    if (locked) {
      h = m;
    } else {
      l = m + 1;
    }
  }
  return l;
}

Result<std::optional<TransactionId>> PageManager::transaction_lock_range(std::optional<TransactionId> oldest_local) {
  if (lock_mode_ == 0) return oldest_local;
  KELB_TRY(TransactionId latest, latest_transaction_id());
  if (latest >= TRANSACTION_ID_LOCK_LIMIT) {
    return std::unexpected(
        StorageError::corrupted(fmt::format("transaction id {} is outside the multi-process lock range", latest)));
  }
  std::lock_guard lock(transaction_lock_mutex_);
  if (oldest_local && *oldest_local == 0) {
    transaction_lock_lower_bound_ = 0;
    return oldest_local;
  }
  TransactionId hi = oldest_local ? *oldest_local - 1 : latest;
  KELB_TRY(std::optional<TransactionId> found, find_locked_transaction_byte(transaction_lock_lower_bound_, hi));
  if (found) {
    transaction_lock_lower_bound_ = *found;
    return found;
  }
  transaction_lock_lower_bound_ = oldest_local ? *oldest_local : latest;
  return oldest_local;
}

// ---- header state ----

DatabaseResult<DatabaseHeader::Parsed> PageManager::read_and_parse_header() {
  auto raw = storage_->read_direct(0, DB_HEADER_SIZE);
  if (!raw) return std::unexpected(raw.error());
  return DatabaseHeader::from_bytes(*raw, page_size_);
}

Status PageManager::write_header(const DatabaseHeader& header) {
  auto bytes = header.to_bytes(true);
  if (lock_mode_ == 0) {
    KELB_TRY(WritablePage page, storage_->writable_page(0, DB_HEADER_SIZE, true));
    std::memcpy(page.mem().data(), bytes.data(), DB_HEADER_SIZE);
    return {};
  }
  storage_->invalidate_page(0, DB_HEADER_SIZE);
  storage_->cancel_buffered_write(0);
  return storage_->storage().write(0, bytes);
}

Status PageManager::mark_recovery_required() {
  KELB_TRY(HeaderLockGuard header_lock, lock_header(true));
  auto state = lock_state_checked();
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

void PageManager::set_recovery_required_in_memory() {
  auto state = lock_state_checked();
  state_.header.set_recovery_required(true);
}

void PageManager::swap_primary_slot() {
  auto state = lock_state_checked();
  state_.header.swap_primary_slot();
}

Result<bool> PageManager::read_header_from_disk() {
  KELB_TRY(HeaderLockGuard header_lock, lock_header(false));
  auto parsed = read_and_parse_header();
  if (!parsed) return std::unexpected(storage_error_from_database_error(parsed.error()));
  return parsed->primary_corrupted;
}

Result<PageManager::VerifyResult> PageManager::verify_header_on_disk() {
  storage_->discard_write_buffer();
  storage_->invalidate_all();
  KELB_TRY_VOID(storage_->storage().sync_data());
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
    changed = state_.header.primary_slot().transaction_id != reconciled.header.primary_slot().transaction_id;
    state_.header = reconciled.header;
    state_.secondary_is_latest = false;
    state_.allocators = AllocatorState{};
  }
  {
    std::lock_guard lock(non_durable_mutex_);
    non_durable_pages_.clear();
  }
  return VerifyResult{reconciled.clean, changed};
}

Result<bool> PageManager::reload_header() {
  KELB_ASSERT(lock_mode_ == 2);
  auto parsed = read_and_parse_header();
  if (!parsed) return std::unexpected(storage_error_from_database_error(parsed.error()));
  KELB_TRY(uint64_t file_len, storage_->storage().len());
  KELB_TRY(ReconciledHeader reconciled, layout_from_file_length(std::move(*parsed), file_len));
  {
    auto state = lock_state_checked();
    if (state_.header.primary_slot().transaction_id == reconciled.header.primary_slot().transaction_id &&
        !rollback_incomplete()) {
      return false;
    }
  }
  KELB_ASSERT(!storage_->has_committed_pages_buffered());
  storage_->discard_write_buffer();
  storage_->invalidate_all();
  auto state = lock_state_checked();
  state_.header = std::move(reconciled.header);
  state_.secondary_is_latest = false;
  state_.allocators = AllocatorState{};
  return true;
}

// ---- committed roots ----

std::optional<BtreeHeader> PageManager::latest_data_root() {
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
  KELB_TRY(uint64_t len, storage_->storage().len());
  return len == current_layout().len();
}

// ---- pages ----

Result<Page> PageManager::get_page(PageNumber page, ReadHint hint) {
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

// ---- close ----

Status PageManager::close(std::shared_ptr<WriterLockGuard> writer_guard) {
  std::optional<StorageError> remembered;
  const bool attempt = writer_guard != nullptr && !storage_failed() && std::uncaught_exceptions() == 0;
  if (attempt) {
    auto header_lock = lock_header(true);
    if (!header_lock) {
      remembered = header_lock.error();
    } else {
      auto state = state_mutex_.lock();
      if (state_mutex_.is_poisoned()) {
        remembered = StorageError::lock_poisoned();
      } else if (state_.allocators.kind == AllocatorState::Kind::Loaded && !rollback_incomplete()) {
        // A failed first flush leaves the flag set on disk; the next open repairs.
        if (storage_->flush()) {
          state_.header.set_recovery_required(false);
          Status s = write_header(state_.header);
          if (s) s = storage_->flush();
          if (!s) remembered = s.error();
        }
      }
    }
  }
  writer_guard.reset();
  auto closed = storage_->storage().close();
  if (remembered) return std::unexpected(*remembered);
  if (!closed) return std::unexpected(StorageError::io(closed.error()));
  return {};
}

}  // namespace kelb
