#include "platform/tree_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <span>

#include "platform/files.hpp"
#include "platform/system.hpp"

namespace trelm::platform {

std::string stamp_text(const FileStamp& stamp) {
  return fmt::format("{} {} {} {} {} {}", stamp.device, stamp.inode, stamp.mode, stamp.size, stamp.modified_ns,
                     stamp.changed_ns);
}
namespace {

// Every path argument stays well below the system's 4,096-byte limit.
constexpr size_t MAX_PATH_ARGUMENT = 4000;
constexpr size_t MAX_NAME = 255;
// Directories held open at once while a deep tree is listed or removed (beyond its root).
constexpr size_t OPEN_DIR_WINDOW = 64;

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

std::atomic<bool> openat2_wanted{true};
std::atomic<bool> openat2_missing{false};

Error sys_error(int err) { return os_error(err); }

std::string join_path(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

// The relative path's names, each a plain name the system takes as one directory entry.
Result<std::vector<std::string_view>> split_relative(std::string_view relative) {
  std::vector<std::string_view> names;
  if (relative.empty() || relative.front() == '/')
    return fail("invalid relative path beneath a directory: \"{}\"", relative);
  size_t start = 0;
  while (true) {
    size_t end = relative.find('/', start);
    std::string_view name = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
      return fail("invalid relative path beneath a directory: \"{}\"", relative);
    if (name.size() > MAX_NAME) return std::unexpected(sys_error(ENAMETOOLONG));
    names.push_back(name);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return names;
}

std::string join_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out.push_back('/');
    out.append(n);
  }
  return out;
}

int open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

TreeEntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return TreeEntryKind::regular;
  if (S_ISDIR(mode)) return TreeEntryKind::directory;
  if (S_ISLNK(mode)) return TreeEntryKind::symlink;
  return TreeEntryKind::other;
}

TreeEntryInfo info_of(const struct stat& st) {
  return TreeEntryInfo{kind_of(st.st_mode), static_cast<std::uint32_t>(st.st_mode & 07777),
                       static_cast<std::uint64_t>(st.st_size)};
}

bool is_symlink_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One step of the walk: the directory `name` beneath `dir` as an O_PATH descriptor, never
// through a link. Absent (or below a non-directory): an invalid descriptor and no error.
// `shown_path` names the step's path in the error about a link; it is made only then.
template <class ShownPath>
Result<UniqueFd> step_into(int dir, std::string_view name, bool create, const ShownPath& shown_path) {
  std::string c_name(name);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open_at(dir, c_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    if (err == ENOENT && create) {
      if (::mkdirat(dir, c_name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(sys_error(errno));
      continue;
    }
    if (err == ENOENT) return UniqueFd();
    if (err == ENOTDIR || err == ELOOP) {
      if (is_symlink_at(dir, c_name.c_str())) return std::unexpected(symlink_error(shown_path()));
      if (create) return std::unexpected(sys_error(ENOTDIR));
      return UniqueFd();
    }
    return std::unexpected(sys_error(err));
  }
  return std::unexpected(sys_error(ENOENT));
}

bool openat2_enabled() { return openat2_wanted.load() && !openat2_missing.load(); }

// Opens a run of names (joined below the argument limit) in one call that refuses every link.
// An invalid descriptor means the caller walks this run name by name instead, which also gives
// the exact answer (absent, the link's path, or the system's error) when the call failed.
UniqueFd open_run_beneath(int dir, const std::string& run) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 3; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, run.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int err = errno;
    if (err == EINTR || err == EAGAIN) continue;
    if (err == ENOSYS || err == E2BIG || err == EPERM) openat2_missing.store(true);
    break;
  }
  return UniqueFd();
}

// The directory reached by `names` beneath `base` (borrowed), as an owned O_PATH descriptor.
// Without names, a duplicate of `base`. Absent: nothing (never when creating).
Result<std::optional<UniqueFd>> walk(int base, const std::string& base_path, std::span<const std::string_view> names,
                                     bool create) {
  UniqueFd held;
  int current = base;
  size_t i = 0;
  while (i < names.size()) {
    // The next run of names whose joined length stays below the argument limit.
    std::string run;
    size_t j = i;
    while (j < names.size() && run.size() + 1 + names[j].size() < MAX_PATH_ARGUMENT) {
      if (!run.empty()) run.push_back('/');
      run.append(names[j]);
      ++j;
    }
    if (!create && openat2_enabled()) {
      UniqueFd fd = open_run_beneath(current, run);
      if (fd) {
        held = std::move(fd);
        current = held.get();
        i = j;
        continue;
      }
    }
    for (; i < j; ++i) {
      auto shown = [&] { return join_path(base_path, join_names(names.first(i + 1))); };
      Result<UniqueFd> next = step_into(current, names[i], create, shown);
      if (!next) return std::unexpected(std::move(next).error());
      if (!*next) return std::optional<UniqueFd>();
      held = std::move(*next);
      current = held.get();
    }
  }
  if (!held) {
    int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sys_error(errno));
    held.reset(fd);
  }
  return std::optional<UniqueFd>(std::move(held));
}

// A final name and the directory holding it, reached without links.
struct Located {
  UniqueFd held;    // the parent's own descriptor when it lies below the base
  int parent = -1;  // negative when the parent directory does not exist
  std::string name;
};

Result<Located> locate(int base, const std::string& base_path, std::string_view relative, bool create_parents) {
  std::vector<std::string_view> names = TRELM_TRY(split_relative(relative));
  std::span<const std::string_view> parents(names.data(), names.size() - 1);
  Located out;
  out.name = std::string(names.back());
  if (parents.empty()) {
    // A name directly in the base: its descriptor is used as it is, not duplicated.
    out.parent = base;
    return out;
  }
  std::optional<UniqueFd> parent = TRELM_TRY(walk(base, base_path, parents, false));
  if (!parent && create_parents) parent = TRELM_TRY(walk(base, base_path, parents, true));
  if (parent) {
    out.held = std::move(*parent);
    out.parent = out.held.get();
  }
  return out;
}

Status chmod_by_descriptor(int path_fd, mode_t mode) {
  if (::syscall(SYS_fchmodat2, path_fd, "", mode, AT_EMPTY_PATH) == 0) return {};
  if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return std::unexpected(sys_error(errno));
  // Older kernels: the descriptor's own entry in /proc names exactly this directory.
  std::string proc = fmt::format("/proc/self/fd/{}", path_fd);
  if (::chmod(proc.c_str(), mode) != 0) return std::unexpected(sys_error(errno));
  return {};
}

// Opens the directory `name` in `dir` for listing, never through a link. When `for_removal`, a
// directory that cannot be read or searched is first given the owner's read, write and search
// bits (tools leave read-only trees behind), as is one that can be read but not written.
// Absent: invalid descriptor. A link: the symlink error. Another kind: ENOTDIR.
template <class ShownPath>
Result<UniqueFd> open_listable(int dir, const std::string& name, bool for_removal, const ShownPath& shown_path) {
  int fd = open_at(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return UniqueFd();
    if (err == ENOTDIR || err == ELOOP) {
      if (is_symlink_at(dir, name.c_str())) return std::unexpected(symlink_error(shown_path()));
      return std::unexpected(sys_error(ENOTDIR));
    }
    if (err != EACCES || !for_removal) return std::unexpected(sys_error(err));
    UniqueFd path_fd(open_at(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
    if (!path_fd) return std::unexpected(sys_error(errno == ENOENT ? ENOENT : err));
    struct stat before {};
    if (::fstat(path_fd.get(), &before) != 0) return std::unexpected(sys_error(errno));
    TRELM_TRY_VOID(chmod_by_descriptor(path_fd.get(), (before.st_mode & 07777) | 0700));
    fd = open_at(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(sys_error(errno));
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
      ::close(fd);
      return fail("directory changed while it was being removed: {}", shown_path());
    }
    return UniqueFd(fd);
  }
  UniqueFd owned(fd);
  if (for_removal) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(sys_error(errno));
    if ((st.st_mode & 0700) != 0700 && ::fchmod(fd, (st.st_mode & 07777) | 0700) != 0)
      return std::unexpected(sys_error(errno));
  }
  return owned;
}

// The names in the directory open on `fd` (any kind of descriptor of it), "." and ".." left out.
Result<std::vector<std::string>> read_names(int fd) {
  int own = open_at(fd, ".", O_RDONLY | O_DIRECTORY);
  if (own < 0) return std::unexpected(sys_error(errno));
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    int err = errno;
    ::close(own);
    return std::unexpected(sys_error(err));
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(sys_error(err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// An iterative depth-first walk below a directory, for listing or removing. Only a bounded
// number of directories is held open: deeper ones are reopened, name by name and never through
// a link, from the nearest open ancestor, so trees of any depth fit the descriptor limit.
class TreeWalk {
 public:
  TreeWalk(UniqueFd root, std::string root_path, bool removing)
      : root_path_(std::move(root_path)), removing_(removing) {
    frames_.push_back(Frame{"", std::move(root), {}, false, 0});
  }

  // Lists (or, when removing, empties) the tree; `report` gets every entry when listing, and a
  // directory it answers false for is not entered.
  using Report = std::function<Result<bool>(const std::string&, const TreeEntryInfo&)>;
  Status run(const Report& report) {
    while (!frames_.empty()) {
      if (!frames_.back().fd) TRELM_TRY_VOID(reopen_top());
      Frame& top = frames_.back();
      if (!top.listed) {
        TRELM_TRY_VOID(list_top(report));
        continue;
      }
      if (!top.pending.empty()) {
        std::string name = std::move(top.pending.back());
        top.pending.pop_back();
        auto shown = [&] { return join_path(root_path_, child_path(name)); };
        Result<UniqueFd> child = open_listable(top.fd.get(), name, removing_, shown);
        if (!child) {
          // Swapped for a link or a file after it was listed: removed as such (when removing),
          // never entered.
          struct stat st {};
          if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            if (!removing_) continue;
            if (::unlinkat(top.fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
          }
          return std::unexpected(std::move(child).error());
        }
        if (!*child) continue;  // vanished meanwhile
        size_t prefix = path_.size();
        if (!path_.empty()) path_.push_back('/');
        path_.append(name);
        frames_.push_back(Frame{std::move(name), std::move(*child), {}, false, prefix});
        if (frames_.size() - 1 > OPEN_DIR_WINDOW) frames_[frames_.size() - 1 - OPEN_DIR_WINDOW].fd.reset();
        continue;
      }
      Frame done = std::move(frames_.back());
      frames_.pop_back();
      done.fd.reset();
      path_.resize(done.prefix);
      if (frames_.empty()) break;
      if (removing_) {
        if (!frames_.back().fd) TRELM_TRY_VOID(reopen_top());
        if (::unlinkat(frames_.back().fd.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
          return std::unexpected(sys_error(errno));
      }
    }
    return {};
  }

 private:
  struct Frame {
    std::string name;
    UniqueFd fd;
    std::vector<std::string> pending;  // subdirectories still to visit
    bool listed;
    size_t prefix;  // length of path_ before this frame's name
  };

  std::string child_path(const std::string& name) const { return path_.empty() ? name : path_ + "/" + name; }

  Status list_top(const Report& report) {
    Frame& top = frames_.back();
    std::vector<std::string> names = TRELM_TRY(read_names(top.fd.get()));
    std::sort(names.begin(), names.end(), std::greater<>());
    for (std::string& name : names) {
      struct stat st {};
      if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(sys_error(errno));
      }
      if (S_ISDIR(st.st_mode)) {
        if (!removing_ && !TRELM_TRY(report(child_path(name), info_of(st)))) continue;
        top.pending.push_back(std::move(name));
        continue;
      }
      if (!removing_) {
        TRELM_TRY(report(child_path(name), info_of(st)));
        continue;
      }
      if (::unlinkat(top.fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno == EISDIR) {  // became a directory after the look
        top.pending.push_back(std::move(name));
        continue;
      }
      return std::unexpected(sys_error(errno));
    }
    top.listed = true;
    return {};
  }

  // Reopens the top frame's directory and the ones above it inside the window, from the nearest
  // ancestor still open.
  Status reopen_top() {
    size_t top = frames_.size() - 1;
    size_t open = top;
    while (!frames_[open].fd) --open;  // the root frame always stays open
    size_t keep_from = top >= OPEN_DIR_WINDOW ? top - OPEN_DIR_WINDOW + 1 : 1;
    UniqueFd transient;
    int current = frames_[open].fd.get();
    for (size_t k = open + 1; k <= top; ++k) {
      auto shown = [&] {
        std::string path = root_path_;
        for (size_t m = 1; m <= k; ++m) path = join_path(path, frames_[m].name);
        return path;
      };
      UniqueFd fd = TRELM_TRY(open_listable(current, frames_[k].name, removing_, shown));
      if (!fd) return fail("directory changed while it was being walked: {}", shown());
      if (k >= keep_from) {
        frames_[k].fd = std::move(fd);
        current = frames_[k].fd.get();
      } else {
        transient = std::move(fd);
        current = transient.get();
      }
    }
    return {};
  }

  std::vector<Frame> frames_;
  std::string root_path_;
  std::string path_;
  bool removing_;
};

}  // namespace

Error symlink_error(std::string_view physical_path) {
  return Error(fmt::format("symlink in physical path: {}", physical_path));
}

struct TreeDirAccess {
  static TreeDir make(UniqueFd fd, std::string path) { return TreeDir(std::move(fd), std::move(path)); }
};

namespace {

Result<TreeDir> make_tree_dir(UniqueFd fd, std::string path) { return TreeDirAccess::make(std::move(fd), std::move(path)); }

Result<std::optional<TreeDir>> open_absolute(std::string_view absolute_path, bool create,
                                             Result<TreeDir> (*make)(UniqueFd, std::string)) {
  if (absolute_path.empty() || absolute_path.front() != '/')
    return fail("physical path must be absolute: {}", absolute_path);
  std::vector<std::string_view> names;
  size_t pos = 1;
  while (pos <= absolute_path.size()) {
    size_t end = absolute_path.find('/', pos);
    if (end == std::string_view::npos) end = absolute_path.size();
    std::string_view name = absolute_path.substr(pos, end - pos);
    if (name == "..") return fail("physical path cannot contain dot components");
    if (name.find('\0') != std::string_view::npos) return fail("physical path contains a NUL byte");
    if (!name.empty() && name != ".") {
      if (name.size() > MAX_NAME) return std::unexpected(sys_error(ENAMETOOLONG));
      names.push_back(name);
    }
    pos = end + 1;
  }
  UniqueFd root(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
  if (!root) return std::unexpected(sys_error(errno));
  std::string path = "/" + join_names(names);
  std::optional<UniqueFd> fd = TRELM_TRY(walk(root.get(), "/", names, false));
  if (!fd && create) fd = TRELM_TRY(walk(root.get(), "/", names, true));
  if (!fd) return std::optional<TreeDir>();
  return TRELM_TRY(make(std::move(*fd), std::move(path)));
}

}  // namespace


Result<TreeDir> TreeDir::open(std::string_view absolute_path) {
  std::optional<TreeDir> dir = TRELM_TRY(open_absolute(absolute_path, false, make_tree_dir));
  if (!dir) return std::unexpected(sys_error(ENOENT));
  return std::move(*dir);
}

Result<std::optional<TreeDir>> TreeDir::open_if_exists(std::string_view absolute_path) {
  return open_absolute(absolute_path, false, make_tree_dir);
}

Result<TreeDir> TreeDir::create(std::string_view absolute_path) {
  std::optional<TreeDir> dir = TRELM_TRY(open_absolute(absolute_path, true, make_tree_dir));
  if (!dir) return std::unexpected(sys_error(ENOENT));
  return std::move(*dir);
}

std::string TreeDir::physical_path(std::string_view relative) const { return join_path(path_, relative); }

namespace {

// What is at `relative` beneath the directory `base`, a final link described rather than
// followed; nothing when absent.
Result<std::optional<struct stat>> look_at(int base, const std::string& base_path, std::string_view relative) {
  Located at = TRELM_TRY(locate(base, base_path, relative, false));
  if (at.parent < 0) return std::optional<struct stat>();
  struct stat st {};
  if (::fstatat(at.parent, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    return std::unexpected(sys_error(errno));
  }
  return std::optional<struct stat>(st);
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

Result<std::optional<TreeEntryInfo>> TreeDir::info(std::string_view relative) const {
  std::optional<struct stat> st = TRELM_TRY(look_at(fd_.get(), path_, relative));
  if (!st) return std::optional<TreeEntryInfo>();
  return std::optional<TreeEntryInfo>(info_of(*st));
}

Result<std::optional<FileStamp>> TreeDir::stamp(std::string_view relative) const {
  std::optional<struct stat> st = TRELM_TRY(look_at(fd_.get(), path_, relative));
  if (!st) return std::optional<FileStamp>();
  return std::optional<FileStamp>(FileStamp{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino),
                                            static_cast<std::uint32_t>(st->st_mode), static_cast<std::uint64_t>(st->st_size),
                                            nanoseconds(st->st_mtim), nanoseconds(st->st_ctim)});
}

Result<std::optional<TreeDir>> TreeDir::open_dir(std::string_view relative) const {
  std::vector<std::string_view> names = TRELM_TRY(split_relative(relative));
  std::span<const std::string_view> parents(names.data(), names.size() - 1);
  std::optional<UniqueFd> parent = TRELM_TRY(walk(fd_.get(), path_, parents, false));
  if (!parent) return std::optional<TreeDir>();
  std::string shown = physical_path(relative);
  std::string name(names.back());
  int fd = open_at(parent->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<TreeDir>();
    if ((err == ENOTDIR || err == ELOOP) && is_symlink_at(parent->get(), name.c_str()))
      return std::unexpected(symlink_error(shown));
    return std::unexpected(sys_error(err));
  }
  return std::optional<TreeDir>(TRELM_TRY(make_tree_dir(UniqueFd(fd), std::move(shown))));
}

Result<TreeDir> TreeDir::create_dirs(std::string_view relative) const {
  std::vector<std::string_view> names = TRELM_TRY(split_relative(relative));
  std::optional<UniqueFd> fd = TRELM_TRY(walk(fd_.get(), path_, names, false));
  if (!fd) fd = TRELM_TRY(walk(fd_.get(), path_, names, true));
  if (!fd) return std::unexpected(sys_error(ENOENT));
  return make_tree_dir(std::move(*fd), physical_path(relative));
}

Result<TreeDir> TreeDir::create_new_dir(std::string_view relative) const {
  Located at = TRELM_TRY(locate(fd_.get(), path_, relative, false));
  if (at.parent < 0) return std::unexpected(sys_error(ENOENT));
  if (::mkdirat(at.parent, at.name.c_str(), 0777) != 0) return std::unexpected(sys_error(errno));
  int fd = open_at(at.parent, at.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(sys_error(errno));
  return make_tree_dir(UniqueFd(fd), physical_path(relative));
}

Result<TreeFileRead> TreeDir::read_file(std::string_view relative, std::uint64_t max_bytes) const {
  TreeFileRead out;
  Located at = TRELM_TRY(locate(fd_.get(), path_, relative, false));
  if (at.parent < 0) return out;
  // A look first, so that nothing but a regular file is ever opened (opening a device or FIFO
  // can block or have effects); the kind is checked again on the opened descriptor.
  struct stat st {};
  if (::fstatat(at.parent, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(sys_error(errno));
  }
  out.kind = kind_of(st.st_mode);
  if (!S_ISREG(st.st_mode)) {
    out.outcome = TreeFileRead::Outcome::not_regular;
    return out;
  }
  UniqueFd fd(open_at(at.parent, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return TreeFileRead{};
    if (err == ELOOP) {
      out.outcome = TreeFileRead::Outcome::not_regular;
      out.kind = TreeEntryKind::symlink;
      return out;
    }
    if (err == ENXIO) {  // a socket or FIFO swapped in after the look
      out.outcome = TreeFileRead::Outcome::not_regular;
      out.kind = TreeEntryKind::other;
      return out;
    }
    return std::unexpected(sys_error(err));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error(errno));
  out.kind = kind_of(st.st_mode);
  if (!S_ISREG(st.st_mode)) {
    out.outcome = TreeFileRead::Outcome::not_regular;
    return out;
  }
  out.outcome = TreeFileRead::Outcome::regular;
  out.executable = (st.st_mode & 0100) != 0;
  out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  out.size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t limit = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  std::uint64_t expected = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit);
  out.bytes.resize(static_cast<size_t>(std::max<std::uint64_t>(expected, 1)));
  size_t used = 0;
  while (used < limit) {
    if (used == out.bytes.size()) {
      std::uint64_t grown = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(out.bytes.size() * 2, 65536));
      out.bytes.resize(static_cast<size_t>(grown));
    }
    ssize_t n = ::read(fd.get(), out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // All the size the descriptor stated is read: no further call just to meet the end. (A
    // stated size of 0 is not trusted: some files report none and still hold bytes.)
    if (st.st_size > 0 && used == static_cast<std::uint64_t>(st.st_size)) break;
  }
  out.bytes.resize(used);
  out.exceeds = used > max_bytes;
  return out;
}

Status TreeDir::write_file(std::string_view relative, std::string_view bytes, WriteOptions options) const {
  Located at = TRELM_TRY(locate(fd_.get(), path_, relative, true));
  if (at.parent < 0) return std::unexpected(sys_error(ENOENT));
  int dir = at.parent;
  std::string temp;
  UniqueFd fd;
  if (options.create_new) {
    // Written in place: a failure removes the partly written file, which this call created.
    temp = at.name;
    fd.reset(open_at(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(sys_error(errno));
  }
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    std::array<std::uint8_t, 8> nonce{};
    TRELM_TRY_VOID(fill_random(nonce));
    temp = std::string(TREE_TEMP_PREFIX) + to_hex(nonce);
    fd.reset(open_at(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) return std::unexpected(sys_error(errno));
  }
  if (!fd) return std::unexpected(sys_error(EEXIST));
  auto discard = [&](int err) -> Status {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(sys_error(err));
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd.get(), options.executable ? 0755 : 0644) != 0) return discard(errno);
  if (options.sync) {
    int rc;
    do {
      rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return discard(errno);
  }
  if (::close(fd.release()) != 0 && errno != EINTR) {
    int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(sys_error(err));
  }
  if (!options.create_new && ::renameat(dir, temp.c_str(), dir, at.name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(sys_error(err));
  }
  if (options.sync) {
    UniqueFd d(open_at(dir, ".", O_RDONLY | O_DIRECTORY));
    if (!d || ::fsync(d.get()) != 0) return std::unexpected(sys_error(errno));
  }
  return {};
}

Result<bool> TreeDir::set_file_mode(std::string_view relative, bool executable) const {
  Located at = TRELM_TRY(locate(fd_.get(), path_, relative, false));
  if (at.parent < 0) return false;
  struct stat st {};
  if (::fstatat(at.parent, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(sys_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return false;
  UniqueFd fd(open_at(at.parent, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return false;
    return std::unexpected(sys_error(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error(errno));
  if (!S_ISREG(st.st_mode)) return false;
  mode_t wanted = executable ? 0755 : 0644;
  if ((st.st_mode & 07777) != wanted && ::fchmod(fd.get(), wanted) != 0) return std::unexpected(sys_error(errno));
  return true;
}

Result<RemoveOutcome> TreeDir::remove_file(std::string_view relative) const {
  Located at = TRELM_TRY(locate(fd_.get(), path_, relative, false));
  if (at.parent < 0) return RemoveOutcome::missing;
  struct stat st {};
  if (::fstatat(at.parent, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return RemoveOutcome::missing;
    return std::unexpected(sys_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return RemoveOutcome::kept_directory;
  if (::unlinkat(at.parent, at.name.c_str(), 0) == 0) return RemoveOutcome::removed;
  if (errno == ENOENT) return RemoveOutcome::missing;
  if (errno == EISDIR) return RemoveOutcome::kept_directory;
  return std::unexpected(sys_error(errno));
}

Result<RemoveOutcome> TreeDir::remove_empty_dir(std::string_view relative) const {
  Located at = TRELM_TRY(locate(fd_.get(), path_, relative, false));
  if (at.parent < 0) return RemoveOutcome::missing;
  if (::unlinkat(at.parent, at.name.c_str(), AT_REMOVEDIR) == 0) return RemoveOutcome::removed;
  switch (errno) {
    case ENOENT:
      return RemoveOutcome::missing;
    case ENOTEMPTY:
    case EEXIST:
      return RemoveOutcome::kept_not_empty;
    case ENOTDIR:
      return RemoveOutcome::kept_not_directory;
    default:
      return std::unexpected(sys_error(errno));
  }
}

Result<RemoveOutcome> TreeDir::remove_tree(std::string_view relative,
                                           const std::function<Status(const TreeDir&)>& check) const {
  Located at = TRELM_TRY(locate(fd_.get(), path_, relative, false));
  if (at.parent < 0) return RemoveOutcome::missing;
  std::string shown = physical_path(relative);
  // The victim is opened once; the check and the emptying both use this descriptor. Only a
  // directory that cannot even be read or searched is made accessible before it is checked.
  UniqueFd victim(open_at(at.parent, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!victim) {
    int err = errno;
    if (err == ENOENT) return RemoveOutcome::missing;
    if (err == ENOTDIR || err == ELOOP) {
      if (is_symlink_at(at.parent, at.name.c_str())) return std::unexpected(symlink_error(shown));
      return std::unexpected(sys_error(ENOTDIR));
    }
    if (err != EACCES) return std::unexpected(sys_error(err));
    victim = TRELM_TRY(open_listable(at.parent, at.name, true, [&] { return shown; }));
    if (!victim) return RemoveOutcome::missing;
  }
  if (check) {
    int dup = ::fcntl(victim.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(sys_error(errno));
    TreeDir checked = TRELM_TRY(make_tree_dir(UniqueFd(dup), shown));
    TRELM_TRY_VOID(check(checked));
  }
  // Writable (and searchable) before it is emptied.
  struct stat st {};
  if (::fstat(victim.get(), &st) != 0) return std::unexpected(sys_error(errno));
  if ((st.st_mode & 0700) != 0700 && ::fchmod(victim.get(), (st.st_mode & 07777) | 0700) != 0)
    return std::unexpected(sys_error(errno));
  TreeWalk walk(std::move(victim), shown, true);
  TRELM_TRY_VOID(walk.run({}));
  if (::unlinkat(at.parent, at.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(sys_error(errno));
  return RemoveOutcome::removed;
}

Result<std::vector<std::string>> TreeDir::list_names() const {
  std::vector<std::string> names = TRELM_TRY(read_names(fd_.get()));
  std::sort(names.begin(), names.end());
  return names;
}

Status TreeDir::walk_tree(const std::function<Result<bool>(const std::string&, const TreeEntryInfo&)>& visit) const {
  UniqueFd root(open_at(fd_.get(), ".", O_RDONLY | O_DIRECTORY));
  if (!root) return std::unexpected(sys_error(errno));
  TreeWalk walk(std::move(root), path_, false);
  return walk.run(visit);
}

Result<std::vector<TreeEntry>> TreeDir::list_tree() const {
  std::vector<TreeEntry> entries;
  TRELM_TRY_VOID(walk_tree([&](const std::string& path, const TreeEntryInfo& info) -> Result<bool> {
    entries.push_back(TreeEntry{path, info});
    return true;
  }));
  std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  return entries;
}

Status TreeDir::sync() const {
  UniqueFd d(open_at(fd_.get(), ".", O_RDONLY | O_DIRECTORY));
  if (!d) return std::unexpected(sys_error(errno));
  int rc;
  do {
    rc = ::fsync(d.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(sys_error(errno));
  return {};
}

namespace detail {
void set_tree_walk_uses_openat2(bool enabled) { openat2_wanted.store(enabled); }
bool tree_walk_uses_openat2() { return openat2_enabled(); }
}  // namespace detail

}  // namespace trelm::platform
