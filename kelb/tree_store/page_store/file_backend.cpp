// The engine's own operating-system layer: the engine is a library of its own and does not use
// the program's platform code, so the system calls of the database file live here.
#include "kelb/tree_store/page_store/file_backend.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelb {

namespace {

constexpr uint64_t MAX_U64 = ~uint64_t{0};
constexpr uint64_t MAX_OFF = static_cast<uint64_t>(INT64_MAX);

IoError unrepresentable() {
  return IoError::custom(IoErrorKind::InvalidInput, "empty or unrepresentable lock range");
}
IoError reserved_overlap() {
  return IoError::custom(IoErrorKind::InvalidInput, "lock range overlaps backend-reserved bytes");
}
IoError last_os_error() { return IoError::from_os(errno); }

std::string bound_debug(const LockBound& b) {
  switch (b.kind) {
    case LockBound::Kind::Unbounded: return "Unbounded";
    case LockBound::Kind::Included: return fmt::format("Included({})", b.offset);
    case LockBound::Kind::Excluded: return fmt::format("Excluded({})", b.offset);
  }
  return "Unbounded";
}

}  // namespace

IoResult<std::pair<uint64_t, uint64_t>> LockRange::to_offset_length() const {
  uint64_t first = 0;
  switch (start.kind) {
    case LockBound::Kind::Unbounded: first = 0; break;
    case LockBound::Kind::Included: first = start.offset; break;
    case LockBound::Kind::Excluded:
      if (start.offset == MAX_U64) return std::unexpected(unrepresentable());
      first = start.offset + 1;
      break;
  }
  uint64_t stop = 0;
  switch (end.kind) {
    case LockBound::Kind::Unbounded: stop = MAX_U64; break;
    case LockBound::Kind::Excluded: stop = end.offset; break;
    case LockBound::Kind::Included:
      if (end.offset == MAX_U64) return std::unexpected(unrepresentable());
      stop = end.offset + 1;
      break;
  }
  if (first >= stop) return std::unexpected(unrepresentable());
  return std::pair{first, stop - first};
}

bool LockRange::overlaps_reserved() const {
  uint64_t first = 0;
  if (start.kind == LockBound::Kind::Included) first = start.offset;
  if (start.kind == LockBound::Kind::Excluded) {
    if (start.offset == MAX_U64) return false;
    first = start.offset + 1;
  }
  uint64_t last = MAX_U64;
  if (end.kind == LockBound::Kind::Included) last = end.offset;
  if (end.kind == LockBound::Kind::Excluded) {
    if (end.offset == 0) return false;
    last = end.offset - 1;
  }
  return first <= RESERVED_LOCK_END - 1 && last >= RESERVED_LOCK_START;
}

std::string LockRange::debug_string() const { return fmt::format("{}..{}", bound_debug(start), bound_debug(end)); }

size_t LockRangeHash::operator()(const LockRange& r) const noexcept {
  auto part = [](const LockBound& b) -> uint64_t {
    uint64_t k = static_cast<uint64_t>(b.kind);
    return b.kind == LockBound::Kind::Unbounded ? k : (k ^ (b.offset * 0x9E3779B97F4A7C15ull));
  };
  return static_cast<size_t>(part(r.start) * 31 + std::rotl(part(r.end), 17));
}

// ---- default lock operations: no lock space ----

namespace {
BackendLockError unsupported_lock() {
  return BackendLockError{BackendLockError::Kind::Unsupported,
                          IoError::custom(IoErrorKind::Unsupported, "byte-range locks are not supported")};
}
}  // namespace

LockResult<bool> StorageBackend::try_lock_exclusive(const LockRange&) const { return std::unexpected(unsupported_lock()); }
LockResult<bool> StorageBackend::try_lock_shared(const LockRange&) const { return std::unexpected(unsupported_lock()); }
LockResult<void> StorageBackend::lock_exclusive(const LockRange&) const { return std::unexpected(unsupported_lock()); }
LockResult<void> StorageBackend::lock_shared(const LockRange&) const { return std::unexpected(unsupported_lock()); }
LockResult<void> StorageBackend::unlock(const LockRange&) const { return std::unexpected(unsupported_lock()); }
LockResult<bool> StorageBackend::probe_lock(const LockRange&) const { return std::unexpected(unsupported_lock()); }

IoStatus StorageBackend::write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const {
  for (std::span<const uint8_t> piece : pieces) {
    if (auto r = write(offset, piece); !r) return r;
    offset += piece.size();
  }
  return {};
}

// ---- FileBackend ----

IoResult<std::unique_ptr<FileBackend>> FileBackend::open(const std::filesystem::path& path, Options options) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) return std::make_unique<FileBackend>(fd);
    if (errno != ENOENT || !options.create) return std::unexpected(last_os_error());
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // created by someone else meanwhile: open it
      return std::unexpected(last_os_error());
    }
    auto backend = std::make_unique<FileBackend>(fd);
    // Make the new directory entry durable: without this a crash can lose the whole file even
    // after its contents were synced.
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(last_os_error());
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0) return std::unexpected(IoError::from_os(err));
    return backend;
  }
  return std::unexpected(IoError::from_os(EEXIST));
}

struct FileBackend::Writeback {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, length
  bool stop = false;
  std::atomic<uint64_t> issued{0};
  std::thread thread;
};

FileBackend::FileBackend(int fd) : fd_(fd) {}

// The writer thread: hands each queued range to the kernel until the backend stops it.
void FileBackend::run_writeback(Writeback* w, int fd) {
  std::vector<std::pair<uint64_t, uint64_t>> batch;
  for (;;) {
    {
      std::unique_lock lock(w->mutex);
      w->wake.wait(lock, [&] { return w->stop || !w->ranges.empty(); });
      if (w->stop) return;
      batch.swap(w->ranges);
    }
    for (auto [off, len] : batch) {
      // Without a wait flag the call neither waits for the device nor takes a write error that
      // the next sync must report.
      while (::sync_file_range(fd, static_cast<off_t>(off), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE) != 0 &&
             errno == EINTR) {
      }
      w->issued.fetch_add(1, std::memory_order_relaxed);
    }
    batch.clear();
  }
}

FileBackend::~FileBackend() {
  // The writer thread uses the descriptor: it stops before the descriptor can be closed (and
  // its number handed to another file). Hints not yet issued are dropped; they were only hints.
  if (writeback_) {
    {
      std::lock_guard lock(writeback_->mutex);
      writeback_->stop = true;
    }
    writeback_->wake.notify_one();
    writeback_->thread.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void FileBackend::start_writeback(uint64_t offset, uint64_t length) const {
  if (length == 0 || offset > MAX_OFF || length > MAX_OFF - offset) return;
  Writeback* w;
  {
    std::lock_guard lock(writeback_mutex_);
    if (!writeback_) {
      auto started = std::make_unique<Writeback>();
      try {
        started->thread = std::thread(run_writeback, started.get(), fd_);
      } catch (const std::system_error&) {
        return;  // no thread to be had: the hint is dropped, the sync still writes everything
      }
      writeback_ = std::move(started);
    }
    w = writeback_.get();
  }
  {
    std::lock_guard lock(w->mutex);
    w->ranges.emplace_back(offset, length);
  }
  w->wake.notify_one();
}

uint64_t FileBackend::writeback_hints_issued() const {
  std::lock_guard lock(writeback_mutex_);
  return writeback_ ? writeback_->issued.load(std::memory_order_relaxed) : 0;
}

std::string FileBackend::debug_string() const {
  std::string ranges;
  {
    std::lock_guard lock(table_mutex_);
    for (const auto& r : locked_ranges_) {
      if (!ranges.empty()) ranges += ", ";
      ranges += r.debug_string();
    }
  }
  return fmt::format("FileBackend {{ whole_file_locked: {}, locked_ranges: {{{}}}, file: File {{ fd: {} }} }}",
                     whole_file_locked_.load(), ranges, fd_);
}

IoResult<uint64_t> FileBackend::len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_os_error());
  return static_cast<uint64_t>(st.st_size);
}

IoStatus FileBackend::read(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    if (offset + done > MAX_OFF) return std::unexpected(IoError::from_os(EINVAL));
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Growing a file that already holds data writes real zeros into the first part of the new
// space (up to GROWTH_ZERO_FILL_BYTES) instead of leaving a hole. The pages the allocators hand
// out next lie there, and a commit that writes into a hole or an unwritten extent makes the
// file system allocate blocks, so its sync must also write the file's block map, a second
// round trip to the device; the zeros pay for that once, with the sync that follows the growth.
// A new, empty file is only extended: its first layout is mostly given back by the first
// commits.
IoStatus FileBackend::set_len(uint64_t length) const {
  if (length > MAX_OFF) return std::unexpected(IoError::from_os(EFBIG));
  KELB_TRY(uint64_t current, len());
  if (current > 0 && length > current) {
    static const std::vector<uint8_t> zeros(GROWTH_ZERO_CHUNK_BYTES, 0);
    const uint64_t fill = std::min(length - current, GROWTH_ZERO_FILL_BYTES);
    std::vector<std::span<const uint8_t>> pieces;
    // The first piece ends at a chunk boundary, so that every later piece covers exactly one.
    for (uint64_t at = current; at < current + fill;) {
      const uint64_t end = std::min(current + fill, (at / zeros.size() + 1) * zeros.size());
      pieces.emplace_back(zeros.data(), static_cast<size_t>(end - at));
      at = end;
    }
    if (auto written = write_vectored(current, pieces); !written) return written;
    if (current + fill == length) return {};
  }
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return {};
}

// The data written so far made durable: fdatasync also persists a changed file length (it is
// needed to read the data back), and skips only metadata such as times, which a commit never needs.
IoStatus FileBackend::sync_data() const {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return {};
}

IoStatus FileBackend::write(uint64_t offset, std::span<const uint8_t> data) const {
  size_t done = 0;
  while (done < data.size()) {
    if (offset + done > MAX_OFF) return std::unexpected(IoError::from_os(EFBIG));
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<bool> FileBackend::set_lock(const LockRange& range, short type, bool wait) const {
  auto ol = range.to_offset_length();
  if (!ol) return std::unexpected(ol.error());
  auto [offset, length] = *ol;
  if (offset > MAX_OFF) return std::unexpected(unrepresentable());
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  // The platform's offsets stop at 2^63 - 1; a range reaching beyond is locked to the end of the
  // offset space (length 0), which covers the same bytes that any request can name.
  fl.l_len = (length > MAX_OFF - offset) ? 0 : static_cast<off_t>(length);
  fl.l_pid = 0;
  for (;;) {
    if (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
    return std::unexpected(last_os_error());
  }
}

IoResult<bool> FileBackend::whole_file_flock(bool exclusive, bool wait) const {
  int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd_, op) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return false;
    return std::unexpected(last_os_error());
  }
}

IoStatus FileBackend::whole_file_unlock() const {
  if (::flock(fd_, LOCK_UN) != 0) return std::unexpected(last_os_error());
  return {};
}

void FileBackend::record(const LockRange& range) const {
  std::lock_guard lock(table_mutex_);
  locked_ranges_.insert(range);
}

LockResult<void> FileBackend::lock_blocking(const LockRange& range, bool exclusive) const {
  auto taken = set_lock(range, exclusive ? F_WRLCK : F_RDLCK, true);
  if (taken) {
    record(range);
    return {};
  }
  if (taken.error().kind() == IoErrorKind::Unsupported && range.is_whole_file()) {
    auto whole = whole_file_flock(exclusive, true);
    if (!whole) return std::unexpected(BackendLockError::from_io(whole.error()));
    whole_file_locked_.store(true);
    return {};
  }
  return std::unexpected(BackendLockError::from_io(taken.error()));
}

LockResult<void> FileBackend::lock_exclusive(const LockRange& range) const {
  if (!range.is_whole_file() && range.overlaps_reserved()) {
    return std::unexpected(BackendLockError::from_io(reserved_overlap()));
  }
  return lock_blocking(range, true);
}

LockResult<void> FileBackend::lock_shared(const LockRange& range) const {
  if (!range.is_whole_file() && range.overlaps_reserved()) {
    return std::unexpected(BackendLockError::from_io(reserved_overlap()));
  }
  return lock_blocking(range, false);
}

LockResult<bool> FileBackend::try_lock(const LockRange& range, bool exclusive) const {
  const bool whole = range.is_whole_file();
  if (!whole && range.overlaps_reserved()) return std::unexpected(BackendLockError::from_io(reserved_overlap()));
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  auto first = set_lock(range, type, false);
  if (!first) {
    if (first.error().kind() == IoErrorKind::Unsupported && whole) {
      auto w = whole_file_flock(exclusive, false);
      if (!w) return std::unexpected(BackendLockError::from_io(w.error()));
      if (*w) whole_file_locked_.store(true);
      return *w;
    }
    return std::unexpected(BackendLockError::from_io(first.error()));
  }
  if (*first) {
    record(range);
    return true;
  }
  if (whole) return false;
  // Held elsewhere: retry once under the probe guard, which serialises try-lock retries among
  // every handle of the file.
  const LockRange guard = LockRange::single(PROBE_GUARD_BYTE);
  if (auto g = lock_blocking(guard, true); !g) return std::unexpected(g.error());
  auto second = set_lock(range, type, false);
  if (second && *second) record(range);
  auto released = unlock(guard);
  if (!released) {
    if (second && *second) {
      if (auto undo = unlock(range); !undo) return std::unexpected(undo.error());
    }
    return std::unexpected(released.error());
  }
  if (!second) return std::unexpected(BackendLockError::from_io(second.error()));
  return *second;
}

LockResult<bool> FileBackend::try_lock_exclusive(const LockRange& range) const { return try_lock(range, true); }
LockResult<bool> FileBackend::try_lock_shared(const LockRange& range) const { return try_lock(range, false); }

LockResult<void> FileBackend::unlock(const LockRange& range) const {
  if (range.is_whole_file() && whole_file_locked_.load()) {
    std::unique_lock lock(table_mutex_);
    if (!locked_ranges_.contains(range)) {
      lock.unlock();
      auto r = whole_file_unlock();
      if (!r) return std::unexpected(BackendLockError::from_io(r.error()));
      whole_file_locked_.store(false);
      return {};
    }
  }
  std::lock_guard lock(table_mutex_);
  auto r = set_lock(range, F_UNLCK, false);
  if (!r) return std::unexpected(BackendLockError::from_io(r.error()));
  locked_ranges_.erase(range);
  return {};
}

LockResult<bool> FileBackend::probe_lock(const LockRange& range) const {
  if (range.overlaps_reserved()) return std::unexpected(BackendLockError::from_io(reserved_overlap()));
  auto ol = range.to_offset_length();
  if (!ol) return std::unexpected(BackendLockError::from_io(ol.error()));
  auto [offset, length] = *ol;
  if (offset > MAX_OFF) return std::unexpected(BackendLockError::from_io(unrepresentable()));
  // Locks of this handle never conflict with its own requests on this platform, so a probe by
  // trial locking would not see them (and would merge with them); look them up instead.
  if (whole_file_locked_.load()) return true;
  {
    std::lock_guard lock(table_mutex_);
    for (const auto& held : locked_ranges_) {
      auto h = held.to_offset_length();
      if (!h) continue;
      uint64_t a0 = offset, a1 = offset + (length - 1);
      uint64_t b0 = h->first, b1 = h->first + (h->second - 1);
      if (a0 <= b1 && b0 <= a1) return true;
    }
  }
  // Other handles, of this process or any other: ask the platform without taking anything.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = (length > MAX_OFF - offset) ? 0 : static_cast<off_t>(length);
  fl.l_pid = 0;
  if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0) return std::unexpected(BackendLockError::from_io(last_os_error()));
  return fl.l_type != F_UNLCK;
}

IoStatus FileBackend::close() const {
  std::vector<LockRange> ranges;
  {
    std::lock_guard lock(table_mutex_);
    ranges.assign(locked_ranges_.begin(), locked_ranges_.end());
    locked_ranges_.clear();
  }
  std::optional<IoError> first;
  for (const auto& r : ranges) {
    auto u = set_lock(r, F_UNLCK, false);
    if (!u && !first) first = u.error();
  }
  if (whole_file_locked_.load()) {
    auto u = whole_file_unlock();
    if (u) {
      whole_file_locked_.store(false);
    } else if (!first) {
      first = u.error();
    }
  }
  if (first) return std::unexpected(*first);
  return {};
}

// ---- CheckedBackend ----

StorageError storage_error_from_lock_error(BackendLockError e) {
  if (e.kind == BackendLockError::Kind::Unsupported) return StorageError::unsupported();
  return StorageError::io(std::move(e.error));
}

CheckedBackend::~CheckedBackend() {
  // The sync thread uses the backend: it ends before the backend can close.
  (void)wait_for_sync();
  stop_sync_thread();
  if (!closed()) (void)backend_->close();
}

Status CheckedBackend::check() const {
  if (io_failed()) {
    if (closed()) return std::unexpected(StorageError::database_closed());
    return std::unexpected(StorageError::previous_io());
  }
  return {};
}

StorageError CheckedBackend::fail(IoError e) const {
  set_io_failed();
  return StorageError::io(std::move(e));
}

Result<uint64_t> CheckedBackend::len() const {
  KELB_TRY_VOID(check());
  auto r = backend_->len();
  if (!r) return std::unexpected(fail(r.error()));
  return *r;
}

Status CheckedBackend::read(uint64_t offset, std::span<uint8_t> out) const {
  KELB_TRY_VOID(check());
  auto r = backend_->read(offset, out);
  if (!r) return std::unexpected(fail(r.error()));
  return {};
}

Status CheckedBackend::set_len(uint64_t length) const {
  KELB_TRY_VOID(wait_for_sync());
  KELB_TRY_VOID(check());
  auto r = backend_->set_len(length);
  if (!r) return std::unexpected(fail(r.error()));
  return {};
}

Status CheckedBackend::sync_data() const {
  KELB_TRY_VOID(wait_for_sync());
  KELB_TRY_VOID(check());
  auto r = backend_->sync_data();
  if (!r) return std::unexpected(fail(r.error()));
  return {};
}

Status CheckedBackend::start_sync() const {
  KELB_TRY_VOID(wait_for_sync());
  KELB_TRY_VOID(check());
  std::unique_lock lock(sync_mutex_);
  if (!sync_thread_.joinable()) {
    try {
      // One thread serves every sync of the backend: a bulk load syncs hundreds of times, and a
      // thread made for each cost its creation and a wake-up of a thread new to the scheduler.
      // It uses the backend through a plain `this`: it cannot outlive it, since the destructor
      // and close stop it before the backend goes.
      sync_thread_ = std::thread([this] { run_syncs(); });
    } catch (const std::system_error&) {
      lock.unlock();
      auto r = backend_->sync_data();
      if (!r) return std::unexpected(fail(r.error()));
      return {};
    }
  }
  sync_running_ = true;
  sync_in_flight_.store(true, std::memory_order_release);
  sync_started_.store(true, std::memory_order_release);
  sync_wake_.notify_one();
  return {};
}

// The sync thread: runs each sync start_sync asks for, until the backend stops it.
void CheckedBackend::run_syncs() const {
  ::pthread_setname_np(::pthread_self(), "kelb-sync");
  std::unique_lock lock(sync_mutex_);
  while (true) {
    sync_wake_.wait(lock, [&] { return sync_stopping_ || sync_running_; });
    if (!sync_running_) return;
    lock.unlock();
    auto r = backend_->sync_data();
    lock.lock();
    if (!r) {
      // Failed before anyone waits: a call that does not wait (a read) is refused from now on.
      set_io_failed();
      sync_error_ = r.error();
      sync_failed_.store(true, std::memory_order_release);
    }
    sync_running_ = false;
    sync_in_flight_.store(false, std::memory_order_release);
    sync_done_.notify_all();
  }
}

void CheckedBackend::stop_sync_thread() const {
  std::thread ended;
  {
    std::lock_guard lock(sync_mutex_);
    sync_stopping_ = true;
    sync_wake_.notify_one();
    ended = std::move(sync_thread_);
  }
  if (ended.joinable()) ended.join();
}

Status CheckedBackend::wait_for_sync() const {
  if (!sync_started_.load(std::memory_order_acquire) && !sync_failed_.load(std::memory_order_acquire)) return {};
  std::optional<IoError> error;
  {
    std::unique_lock lock(sync_mutex_);
    sync_done_.wait(lock, [&] { return !sync_running_; });
    // Every waiter gets the sync's own error, not only the first, which may be a reader or a
    // tolerant write that drops it.
    error = sync_error_;
    sync_started_.store(false, std::memory_order_release);
  }
  if (error) return std::unexpected(StorageError::io(std::move(*error)));
  return {};
}

Status CheckedBackend::write(uint64_t offset, std::span<const uint8_t> data) const {
  KELB_TRY_VOID(wait_for_sync());
  KELB_TRY_VOID(check());
  auto r = backend_->write(offset, data);
  if (!r) return std::unexpected(fail(r.error()));
  return {};
}

Status CheckedBackend::write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const {
  KELB_TRY_VOID(wait_for_sync());
  KELB_TRY_VOID(check());
  auto r = backend_->write_vectored(offset, pieces);
  if (!r) return std::unexpected(fail(r.error()));
  return {};
}

void CheckedBackend::start_writeback(uint64_t offset, uint64_t length) const {
  if (check()) backend_->start_writeback(offset, length);
}

Status CheckedBackend::write_tolerant(uint64_t offset, std::span<const uint8_t> data) const {
  KELB_TRY_VOID(wait_for_sync());
  KELB_TRY_VOID(check());
  auto r = backend_->write(offset, data);
  if (!r) return std::unexpected(StorageError::io(r.error()));
  return {};
}

#define KELB_LOCK_CALL(call)                                                      \
  KELB_TRY_VOID(check());                                                          \
  auto r = backend_->call;                                                         \
  if (!r) return std::unexpected(storage_error_from_lock_error(std::move(r).error())); \
  return *r

Result<bool> CheckedBackend::try_lock_exclusive(const LockRange& range) const { KELB_LOCK_CALL(try_lock_exclusive(range)); }
Result<bool> CheckedBackend::try_lock_shared(const LockRange& range) const { KELB_LOCK_CALL(try_lock_shared(range)); }
Result<bool> CheckedBackend::probe_lock(const LockRange& range) const { KELB_LOCK_CALL(probe_lock(range)); }
#undef KELB_LOCK_CALL

Status CheckedBackend::lock_exclusive(const LockRange& range) const {
  KELB_TRY_VOID(check());
  auto r = backend_->lock_exclusive(range);
  if (!r) return std::unexpected(storage_error_from_lock_error(std::move(r).error()));
  return {};
}

Status CheckedBackend::lock_shared(const LockRange& range) const {
  KELB_TRY_VOID(check());
  auto r = backend_->lock_shared(range);
  if (!r) return std::unexpected(storage_error_from_lock_error(std::move(r).error()));
  return {};
}

Status CheckedBackend::unlock(const LockRange& range) const {
  KELB_TRY_VOID(check());
  auto r = backend_->unlock(range);
  if (!r) return std::unexpected(storage_error_from_lock_error(std::move(r).error()));
  return {};
}

IoStatus CheckedBackend::close() {
  (void)wait_for_sync();
  stop_sync_thread();
  io_failed_.store(true, std::memory_order_release);
  closed_.store(true, std::memory_order_release);
  return backend_->close();
}

}  // namespace kelb
