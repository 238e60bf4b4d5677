#include "platform/snapshot_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.hpp"

namespace trelm::platform {
namespace {

constexpr std::size_t COPY_BUFFER_BYTES = std::size_t{1} << 20;
// What one copy_file_range call is asked for; the kernel may do less and is asked again. After
// each chunk the copy's write-back to disk is started, so the flush that follows the copy finds
// most of it done.
constexpr std::size_t COPY_CHUNK_BYTES = std::size_t{64} << 20;

// Starts writing copied ranges of a file to disk, on a thread of its own: asking the kernel to
// start a write-back submits the pages to the device and can wait for room in its queue, which
// the copy must not. Only a hint: the flush that follows reports any real failure.
class WriteBackStarter {
 public:
  explicit WriteBackStarter(int fd) : fd_(fd) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the hints are dropped, and the flush that follows does the writing.
    }
  }
  WriteBackStarter(const WriteBackStarter&) = delete;
  WriteBackStarter& operator=(const WriteBackStarter&) = delete;
  ~WriteBackStarter() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void start(std::uint64_t offset, std::uint64_t length) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      if (pending_length_ == 0) pending_offset_ = offset;
      pending_length_ = offset + length - pending_offset_;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return done_ || pending_length_ != 0; });
      if (pending_length_ == 0) return;
      std::uint64_t offset = std::exchange(pending_offset_, 0);
      std::uint64_t length = std::exchange(pending_length_, 0);
      lock.unlock();
      (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
      lock.lock();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // The ranges copied since the thread last looked, as one: the copy only moves forward.
  std::uint64_t pending_offset_ = 0;
  std::uint64_t pending_length_ = 0;
  bool done_ = false;
  std::thread thread_;
};

int open_flags(OpenFile::Mode mode) {
  switch (mode) {
    case OpenFile::Mode::read_only:
      return O_RDONLY;
    case OpenFile::Mode::read_write:
      return O_RDWR;
    case OpenFile::Mode::read_write_create:
      return O_RDWR | O_CREAT;
    case OpenFile::Mode::write_truncate_create:
      return O_WRONLY | O_CREAT | O_TRUNC;
  }
  return O_RDONLY;
}

// Reads until `out` is full or the file ends; gives the number of bytes read.
Result<std::size_t> read_full(int fd, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status write_full(int fd, const char* data, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The buffered copy, for file systems the kernel cannot copy between; continues at `offset`.
Result<std::uint64_t> copy_through_buffer(int from, int to, std::uint64_t offset, WriteBackStarter& write_back) {
  std::unique_ptr<char[]> buffer(new char[COPY_BUFFER_BYTES]);
  for (;;) {
    std::size_t n = TRELM_TRY(read_full(from, buffer.get(), COPY_BUFFER_BYTES, offset));
    if (n == 0) return offset;
    TRELM_TRY_VOID(write_full(to, buffer.get(), n, offset));
    write_back.start(offset, n);
    offset += n;
  }
}

}  // namespace

Result<OpenFile> OpenFile::open(const std::filesystem::path& path, Mode mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  return OpenFile(fd);
}

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> OpenFile::try_lock_whole_range() {
  // An open-file-description lock: it conflicts with the database engine's byte-range locks of
  // any other handle (a whole-file flock would never meet them), and a length of 0 reaches to the
  // largest offset, past the lock bytes the engine places far beyond the data.
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  for (;;) {
    if (::fcntl(fd_, F_OFD_SETLK, &request) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return std::unexpected(os_error(errno));
  }
}

Status OpenFile::sync() {
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(os_error(errno));
  return {};
}

void OpenFile::drop_cached_pages() const { (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED); }

Result<std::uint64_t> OpenFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Status OpenFile::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

Result<std::uint64_t> copy_file_contents(const OpenFile& from, const OpenFile& to) {
  WriteBackStarter write_back(to.descriptor());
  loff_t in_offset = 0;
  loff_t out_offset = 0;
  for (;;) {
    loff_t chunk_start = out_offset;
    ssize_t n = ::copy_file_range(from.descriptor(), &in_offset, to.descriptor(), &out_offset, COPY_CHUNK_BYTES, 0);
    if (n > 0) {
      write_back.start(static_cast<std::uint64_t>(chunk_start), static_cast<std::uint64_t>(n));
      continue;
    }
    if (n == 0) return static_cast<std::uint64_t>(in_offset);
    if (errno == EINTR) continue;
    // Kernels and file systems that cannot copy between these two files: copy through memory,
    // from where the kernel stopped (the offsets only advance over bytes really copied).
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
      return copy_through_buffer(from.descriptor(), to.descriptor(), static_cast<std::uint64_t>(in_offset),
                                 write_back);
    }
    return std::unexpected(os_error(errno));
  }
}

Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_error(errno));
  // A file system without the no-replace flag: a hard link never replaces either; the old name
  // goes once the new one exists.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(os_error(errno));
  }
  if (::unlink(from.c_str()) != 0) return std::unexpected(os_error(errno));
  return true;
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<bool> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error(errno));
}

namespace {

// Compares `a` with the first size(a) bytes of `b`; with `exact` the sizes must be equal too.
Result<bool> compare_leading_bytes(const std::filesystem::path& a, const std::filesystem::path& b, bool exact) {
  OpenFile first = TRELM_TRY(OpenFile::open(a, OpenFile::Mode::read_only));
  OpenFile second = TRELM_TRY(OpenFile::open(b, OpenFile::Mode::read_only));
  std::uint64_t length = TRELM_TRY(first.size());
  std::uint64_t other = TRELM_TRY(second.size());
  if (exact ? length != other : length > other) return false;
  std::unique_ptr<char[]> left(new char[COPY_BUFFER_BYTES]);
  std::unique_ptr<char[]> right(new char[COPY_BUFFER_BYTES]);
  for (std::uint64_t offset = 0; offset < length;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BUFFER_BYTES, length - offset));
    std::size_t n = TRELM_TRY(read_full(first.descriptor(), left.get(), want, offset));
    std::size_t m = TRELM_TRY(read_full(second.descriptor(), right.get(), want, offset));
    // A file that changed size while being read is not equal to anything.
    if (n != want || m != want || std::memcmp(left.get(), right.get(), n) != 0) return false;
    offset += n;
  }
  return true;
}

}  // namespace

Result<bool> same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b) {
  return compare_leading_bytes(a, b, true);
}

Result<bool> file_is_prefix_of(const std::filesystem::path& prefix, const std::filesystem::path& whole) {
  return compare_leading_bytes(prefix, whole, false);
}

Result<std::vector<std::string>> directory_names(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(os_error(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_error(errno));
      return names;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

}  // namespace trelm::platform
