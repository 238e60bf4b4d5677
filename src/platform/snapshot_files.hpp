// The file operations of the database's start-up snapshot: files opened close-on-exec, an
// exclusive lock over a file's whole byte range that never waits (it meets the database engine's
// own byte-range locks, so no process can hold the database open while it is taken), an in-kernel
// stream copy, durable flushes, renames that can be told never to replace, and byte comparison
// of two files. Errors carry the system's own text and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace trelm::platform {

// One open file, owned: the descriptor is close-on-exec and closing it releases its locks.
class OpenFile {
 public:
  enum class Mode {
    read_only,              // an existing file, for reading
    read_write,             // an existing file, for reading and writing
    read_write_create,      // created (0600) when missing, never truncated
    write_truncate_create,  // created (0600) when missing, emptied when present
  };

  // Never follows a symbolic link in the last name.
  static Result<OpenFile> open(const std::filesystem::path& path, Mode mode);

  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  // Takes an exclusive lock over every byte offset (0 to the largest), without waiting. True
  // when this handle now holds it; false when another handle (of this or another process) holds
  // a conflicting lock on any part of the file. The lock belongs to this handle alone and conflicts
  // with every other handle of the file, also inside this process.
  Result<bool> try_lock_whole_range();

  // Flushes the file's data and metadata to disk.
  Status sync();
  // Asks the system to drop the file's cached pages (a hint: nothing is reported). After a
  // flush, so that a later removal of a large file has no pages left to evict.
  void drop_cached_pages() const;
  Result<std::uint64_t> size() const;
  // Closes now and reports the outcome; the destructor closes silently.
  Status close();

  int descriptor() const { return fd_; }

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Copies every byte of `from`, from its start, into `to` at its start (in the kernel where the
// file system allows, else through a buffer); returns the number of bytes copied. A helper
// thread starts the write-back of each copied piece to disk meanwhile, so a flush that follows
// finds most of it done, while the copy itself never waits for the disk.
Result<std::uint64_t> copy_file_contents(const OpenFile& from, const OpenFile& to);

// Renames `from` to `to`, never replacing: false (nothing changed) when `to` exists.
Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to`, atomically replacing a file of that name.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file or link (never a directory's content): false when nothing had that name.
Result<bool> remove_file(const std::filesystem::path& path);

// True when the two files hold exactly the same bytes.
Result<bool> same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `whole` begins with every byte of `prefix` (equal files included).
Result<bool> file_is_prefix_of(const std::filesystem::path& prefix, const std::filesystem::path& whole);

// The names of a directory's entries ("." and ".." left out), in no particular order.
Result<std::vector<std::string>> directory_names(const std::filesystem::path& path);

}  // namespace trelm::platform
