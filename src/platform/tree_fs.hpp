// The one way the program writes, reads, lists and removes files in trees that other programs
// may change at the same time (exports, temporary copies, transfer directories). Every access
// walks from a directory descriptor, one directory at a time, and never follows a symbolic link
// at any level: what was checked is what is used, so a link planted at a file or at one of its
// directories can neither lead a read outside the tree nor a write or removal through it. No
// path handed to the system reaches 4,096 bytes, so relative paths of any length the program
// accepts (30,000 bytes) work.
//
// Relative paths here are "/"-separated names beneath the directory they are used on; empty,
// "." and ".." names are refused. A missing name, or a name below a regular file, is "nothing
// there"; every other failure (access denied, a link on the way, I/O) is an error, never taken
// for absence. Errors carry the system's own text; links name the offending path with
// "symlink in physical path: {}".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace trelm::platform {

// Files the layer creates and renames into place start with this name; no workspace path can
// begin with ".trelm-", so the name never meets a file of a tree.
inline constexpr std::string_view TREE_TEMP_PREFIX = ".trelm-tmp-";

// The error of meeting a symbolic link at `physical_path`.
Error symlink_error(std::string_view physical_path);

enum class TreeEntryKind { regular, directory, symlink, other };

struct TreeEntryInfo {
  TreeEntryKind kind = TreeEntryKind::other;
  std::uint32_t mode = 0;  // permission bits
  std::uint64_t size = 0;
  // Owner-execute bit set: a file of mode "100755" rather than "100644".
  bool executable() const { return (mode & 0100) != 0; }
};

// What the file system keeps about one entry besides its bytes: which file it is (device and
// inode), its type and permission bits, its size, and its modification and status-change times
// in nanoseconds. Writing the file, changing its mode or links, or putting another file in its
// place changes the stamp; the change time cannot be set back by a program.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // type and permission bits
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp's fields as the state files beside a copy keep them: "device inode mode size
// modified_ns changed_ns", in decimal, separated by spaces.
std::string stamp_text(const FileStamp& stamp);

// One entry of a listed tree: its "/"-separated path beneath the listed directory.
struct TreeEntry {
  std::string path;
  TreeEntryInfo info;
};

// What reading a file found. Only `regular` carries bytes.
struct TreeFileRead {
  enum class Outcome { missing, not_regular, regular };
  Outcome outcome = Outcome::missing;
  TreeEntryKind kind = TreeEntryKind::other;  // what was there (not_regular and regular)
  std::string bytes;       // at most max_bytes + 1 bytes of the file
  bool exceeds = false;    // the file holds more than max_bytes bytes
  bool executable = false; // owner-execute bit of the file read
  std::uint32_t mode = 0;  // permission bits of the file read (regular)
  std::uint64_t size = 0;  // its size when it was opened (regular)
};

enum class RemoveOutcome { removed, missing, kept_directory, kept_not_empty, kept_not_directory };

struct WriteOptions {
  bool executable = false;  // 0755 instead of 0644
  bool sync = false;        // flush the file and its directory before returning
  // Create the file at its own name, exclusively and never through a link, instead of renaming
  // a temporary file over it: for directories known to hold nothing by that name. Anything
  // already there (a link included) is left alone and the write fails with the system's error.
  bool create_new = false;
};

// A directory reached without following a link, held open by a descriptor. Operations on
// relative paths beneath it resolve them afresh from that descriptor.
class TreeDir {
 public:
  // Opens an existing directory by absolute path, component by component from "/", refusing a
  // link at any level ("symlink in physical path: {}"). A missing directory is an error.
  static Result<TreeDir> open(std::string_view absolute_path);
  // As open, but nothing (not an error) when the directory or an ancestor does not exist.
  static Result<std::optional<TreeDir>> open_if_exists(std::string_view absolute_path);
  // As open, creating every missing directory on the way (mode 0777 narrowed by the umask).
  static Result<TreeDir> create(std::string_view absolute_path);

  TreeDir(TreeDir&&) noexcept = default;
  TreeDir& operator=(TreeDir&&) noexcept = default;

  // The absolute path this directory was opened by (used in messages).
  const std::string& path() const { return path_; }
  // path() joined with a relative path.
  std::string physical_path(std::string_view relative) const;

  // What is at `relative`, a final link described rather than followed; nothing when absent.
  Result<std::optional<TreeEntryInfo>> info(std::string_view relative) const;

  // The stamp of what is at `relative`, a final link stamped rather than followed; nothing when
  // absent.
  Result<std::optional<FileStamp>> stamp(std::string_view relative) const;

  // The directory at `relative`; nothing when absent; an error when something else is there.
  Result<std::optional<TreeDir>> open_dir(std::string_view relative) const;
  // The directory at `relative`, created with its missing parents.
  Result<TreeDir> create_dirs(std::string_view relative) const;
  // Creates the directory at `relative` (its parents must exist), failing with the system's
  // error when anything already has that name.
  Result<TreeDir> create_new_dir(std::string_view relative) const;

  // Reads the file at `relative` on the descriptor it opened without following a link and
  // without blocking on a FIFO or device: a link, directory or other kind is `not_regular`.
  // At most max_bytes + 1 bytes are read.
  Result<TreeFileRead> read_file(std::string_view relative, std::uint64_t max_bytes) const;

  // Writes `bytes` to a new temporary file beside `relative` (created exclusively, never
  // through a link), gives it mode 0755 or 0644, and renames it over whatever file or link is
  // at `relative`. Missing parent directories are created. A directory at `relative` is an error.
  Status write_file(std::string_view relative, std::string_view bytes, WriteOptions options) const;

  // Sets mode 0755 or 0644 on the regular file at `relative`, on the descriptor that checked it.
  // False when nothing or no regular file is there.
  Result<bool> set_file_mode(std::string_view relative, bool executable) const;

  // Removes the entry at `relative` unless it is a directory (kept_directory): files, links
  // (never followed) and other kinds are unlinked.
  Result<RemoveOutcome> remove_file(std::string_view relative) const;
  // Removes the directory at `relative` when it is empty (kept_not_empty otherwise).
  Result<RemoveOutcome> remove_empty_dir(std::string_view relative) const;

  // Removes the directory at `relative` with everything in it: `check` runs first, on the very
  // descriptor that is then emptied (an owner-marker test), and its error stops the removal
  // before anything is deleted. Links inside are removed, never followed; read-only directories
  // are made writable before they are emptied. Missing: `missing`. Not a directory: an error.
  Result<RemoveOutcome> remove_tree(std::string_view relative,
                                    const std::function<Status(const TreeDir&)>& check) const;

  // The names in this directory, sorted by bytes.
  Result<std::vector<std::string>> list_names() const;
  // Every entry beneath this directory (directories included, links not followed), sorted by
  // path bytes.
  Result<std::vector<TreeEntry>> list_tree() const;
  // The same entries handed to `visit` as each directory is listed, in no fixed order; a
  // directory that `visit` answers false for is not entered, and its error ends the walk.
  Status walk_tree(const std::function<Result<bool>(const std::string& path, const TreeEntryInfo& info)>& visit) const;

  // Flushes this directory's entries to disk.
  Status sync() const;

  // The descriptor (O_PATH) of this directory.
  int fd() const { return fd_.get(); }

 private:
  friend struct TreeDirAccess;
  TreeDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

namespace detail {
// Tests switch between the openat2 walk and the per-component walk; both must behave alike.
void set_tree_walk_uses_openat2(bool enabled);
bool tree_walk_uses_openat2();
}  // namespace detail

}  // namespace trelm::platform
