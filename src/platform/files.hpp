// File-system operations of the program, behind one small interface so that a port to another
// system replaces only this folder. Errors carry the system's own text and nothing else; callers
// add whatever context they need. A missing file is reported as a value, never as an error, so
// that callers can tell "nothing there" apart from "could not look".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace trelm::platform {

// The error of a failed system call: the system's description of `errnum`.
Error os_error(int errnum);

struct FileInfo {
  enum class Type { regular, directory, symlink, other };
  Type type = Type::other;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits only
};

// Attributes of `path`, following symbolic links. Empty only when nothing exists under that
// name; every other failure (no access, a path component that is not a directory, ...) is an error.
Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path);

// As file_info, but a symbolic link is described itself rather than followed.
Result<std::optional<FileInfo>> link_info(const std::filesystem::path& path);

// Creates `path` and every missing parent, each new directory with permission bits `mode`
// (narrowed further by the process umask). Existing directories are left as they are.
Status create_directories(const std::filesystem::path& path, unsigned mode);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

enum class WriteMode {
  create_new,  // never touch an existing file of that name
  replace,     // atomically replace whatever file is there
};

// Writes `data` to a temporary file beside `path`, syncs it, moves it into place and syncs the
// directory, so a crash leaves either the old state or the complete new file, never a partial
// one. With create_new an existing entry of that name (file, directory, link) is left unchanged
// and the result is false; otherwise the result is true once the file is in place.
Result<bool> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               WriteMode mode, unsigned file_mode = 0644);

// Flushes a directory's entries to disk (after creating, renaming or removing files in it).
Status sync_directory(const std::filesystem::path& path);

}  // namespace trelm::platform
