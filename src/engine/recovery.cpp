#include "engine/recovery.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/paths.hpp"
#include "platform/snapshot_files.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using platform::OpenFile;

class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void add_time(RecoveryTimings* timings, double RecoveryTimings::*phase, const Stopwatch& watch) {
  if (timings != nullptr) timings->*phase += watch.seconds();
}

void write_stderr_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

Error database_error(const kelb::DatabaseError& error) { return Error(error.to_string()); }

std::string display(const fs::path& path) { return path.string(); }

fs::path with_extension(const fs::path& path, const char* extension) {
  fs::path result = path;
  result.replace_extension(extension);
  return result;
}

fs::path directory_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A snapshot that an earlier start left behind (a failed repair or check told the user it holds
// the pre-start state) must survive this start. It is overwritten only when the database begins
// with every byte of it (the same file, or a copy that was interrupted), since the new copy then
// holds all it held. Otherwise it is removed when a copy already set aside holds the same bytes
// (repeated failing starts must not fill the disk), or else renamed aside under the first free
// "<snapshot>.<unix seconds>-<n>".
Status set_aside_earlier_snapshot(const fs::path& database_path, const fs::path& snapshot_path) {
  auto existing = TRELM_TRY(platform::link_info(snapshot_path));
  if (!existing) return {};
  bool regular = existing->type == platform::FileInfo::Type::regular;
  if (regular && TRELM_TRY(platform::file_is_prefix_of(snapshot_path, database_path))) return {};

  fs::path directory = directory_of(snapshot_path);
  std::string kept_prefix = snapshot_path.filename().string() + ".";
  if (regular) {
    for (const std::string& name : TRELM_TRY(platform::directory_names(directory))) {
      if (!name.starts_with(kept_prefix)) continue;
      fs::path kept = directory / name;
      auto info = TRELM_TRY(platform::link_info(kept));
      if (!info || info->type != platform::FileInfo::Type::regular || info->size != existing->size) continue;
      if (!TRELM_TRY(platform::same_file_contents(snapshot_path, kept))) continue;
      TRELM_TRY_VOID(platform::remove_file(snapshot_path));
      TRELM_TRY_VOID(platform::sync_directory(directory));
      write_stderr_line(fmt::format("Removed earlier recovery snapshot {}: the same bytes are kept in {}",
                                    display(snapshot_path), display(kept)));
      return {};
    }
  }

  std::string stem = fmt::format("{}{}-", kept_prefix, unix_time_seconds());
  for (unsigned n = 1;; ++n) {
    fs::path target = directory / (stem + std::to_string(n));
    if (!TRELM_TRY(platform::rename_no_replace(snapshot_path, target))) continue;
    TRELM_TRY_VOID(platform::sync_directory(directory));
    write_stderr_line(
        fmt::format("Kept earlier recovery snapshot {} as {}", display(snapshot_path), display(target)));
    return {};
  }
}

// A new database is made under a temporary name and moved to its own name only when complete:
// a start killed half-way leaves no empty or header-less file that later starts would refuse.
Result<kelb::Database> create_new_database(const fs::path& database_path) {
  fs::path creating = creating_database_path(database_path);
  TRELM_TRY_VOID(reject_reparse_points(creating.string()));
  fs::path directory = directory_of(database_path);
  if (TRELM_TRY(platform::remove_file(creating))) TRELM_TRY_VOID(platform::sync_directory(directory));

  auto created = kelb::Database::create(creating);
  if (!created) return std::unexpected(database_error(created.error()));
  bool moved = TRELM_TRY_CTX(platform::rename_no_replace(creating, database_path),
                             fmt::format("move new database into place at {}", display(database_path)));
  if (!moved) {
    return fail(Error(fmt::format("a file named {} appeared while the database was created; it was left untouched",
                                  display(database_path))));
  }
  TRELM_TRY_VOID(platform::sync_directory(directory));
  return std::move(*created);
}

}  // namespace

fs::path recovery_lock_path(const fs::path& database_path) {
  return with_extension(database_path, "kelb.recovery.lock");
}
fs::path recovery_snapshot_path(const fs::path& database_path) {
  return with_extension(database_path, "kelb.recovery.partial");
}
fs::path recovery_backup_path(const fs::path& database_path) {
  return with_extension(database_path, "kelb.recovery.bak");
}
fs::path creating_database_path(const fs::path& database_path) {
  fs::path result = database_path;
  result += ".creating";
  return result;
}

Result<fs::path> copy_database_snapshot(const fs::path& database_path) {
  return copy_database_snapshot(database_path, nullptr);
}

Result<fs::path> copy_database_snapshot(const fs::path& database_path, RecoveryTimings* timings) {
  fs::path backup_path = recovery_backup_path(database_path);
  fs::path snapshot_path = recovery_snapshot_path(database_path);
  TRELM_TRY_VOID(reject_reparse_points(backup_path.string()));
  TRELM_TRY_VOID(reject_reparse_points(snapshot_path.string()));

  OpenFile database = TRELM_TRY(OpenFile::open(database_path, OpenFile::Mode::read_write));
  if (!TRELM_TRY(database.try_lock_whole_range())) {
    return fail(platform::os_error(EWOULDBLOCK).context("database is owned by another process"));
  }

  TRELM_TRY_VOID(set_aside_earlier_snapshot(database_path, snapshot_path));
  OpenFile snapshot = TRELM_TRY(OpenFile::open(snapshot_path, OpenFile::Mode::write_truncate_create));

  Stopwatch copy_watch;
  TRELM_TRY_CTX(platform::copy_file_contents(database, snapshot), "copy database before integrity checking");
  add_time(timings, &RecoveryTimings::copy_seconds, copy_watch);

  Stopwatch sync_watch;
  TRELM_TRY_VOID(snapshot.sync());
  TRELM_TRY_VOID(platform::sync_directory(directory_of(snapshot_path)));
  add_time(timings, &RecoveryTimings::sync_seconds, sync_watch);

  TRELM_TRY_VOID(snapshot.close());
  TRELM_TRY_VOID(database.close());
  return snapshot_path;
}

Result<OpenedDatabase> open_database_with_recovery(const fs::path& database_path) {
  return open_database_with_recovery(database_path, RecoveryOptions{});
}

Result<OpenedDatabase> open_database_with_recovery(const fs::path& database_path, const RecoveryOptions& options) {
  RecoveryTimings* timings = options.timings;
  auto read_metadata = options.read_metadata;
  if (!read_metadata) read_metadata = platform::link_info;

  TRELM_TRY_VOID(reject_reparse_points(database_path.string()));
  fs::path lock_path = recovery_lock_path(database_path);
  TRELM_TRY_VOID(reject_reparse_points(lock_path.string()));

  // Declared before the database so that every way out closes the database first and only then
  // lets the next starter in.
  OpenFile recovery_lock = TRELM_TRY(OpenFile::open(lock_path, OpenFile::Mode::read_write_create));
  if (!TRELM_TRY(recovery_lock.try_lock_whole_range())) {
    return fail(platform::os_error(EWOULDBLOCK).context("database startup/recovery already in progress"));
  }

  // Only a database that is really absent is created: any other failure to look at it means a
  // file may be there, and creating or opening it without a snapshot could lose it.
  auto metadata = read_metadata(database_path);
  if (!metadata) {
    return fail(std::move(metadata).error().context(fmt::format(
        "cannot read metadata of database {}; no replacement database was created", display(database_path))));
  }
  if (!*metadata) {
    Stopwatch open_watch;
    kelb::Database database = TRELM_TRY(create_new_database(database_path));
    add_time(timings, &RecoveryTimings::open_seconds, open_watch);
    return OpenedDatabase{std::move(database), nlohmann::json{{"integrity_checked", true}, {"state", "new"}}};
  }

  std::string preserved = display(database_path);
  auto refuse_empty = [&] {
    return fail(fmt::format("existing database is empty or not a regular file; preserved {}; restore a verified backup",
                            preserved));
  };
  if ((*metadata)->type != platform::FileInfo::Type::regular) return refuse_empty();
  auto again = TRELM_TRY(read_metadata(database_path));
  if (!again || again->type != platform::FileInfo::Type::regular || again->size == 0) return refuse_empty();

  fs::path snapshot_path = TRELM_TRY(copy_database_snapshot(database_path, timings));
  std::string snapshot = display(snapshot_path);

  Stopwatch open_watch;
  bool repaired = false;
  std::optional<kelb::Database> opened;
  auto first = kelb::DatabaseBuilder().set_repair_callback(kelb::abort_repair_callback).open(database_path);
  if (first) {
    opened.emplace(std::move(*first));
  } else if (first.error().is<kelb::DatabaseError::RepairAborted>()) {
    write_stderr_line("Database was not cleanly closed; recovering from committed kelb state");
    auto second =
        kelb::DatabaseBuilder().set_repair_callback(kelb::print_repair_progress_callback).open(database_path);
    if (!second) {
      return fail(database_error(second.error())
                      .context(fmt::format("database repair failed; original retained at {}, recovery snapshot at "
                                           "{}; restore a verified backup",
                                           preserved, snapshot)));
    }
    opened.emplace(std::move(*second));
    repaired = true;
  } else {
    return fail(database_error(first.error())
                    .context(fmt::format("database could not be opened; preserved {}; no replacement database was "
                                         "created; restore a verified backup",
                                         preserved)));
  }
  add_time(timings, &RecoveryTimings::open_seconds, open_watch);
  kelb::Database database = std::move(*opened);
  opened.reset();

  write_stderr_line("Checking database integrity before serving requests...");
  Stopwatch check_watch;
  auto checked = database.check_integrity();
  add_time(timings, &RecoveryTimings::check_seconds, check_watch);
  if (!checked) {
    kelb::Database::release_handle(std::move(database));
    return fail(database_error(checked.error())
                    .context(fmt::format("database integrity check failed; service not started; original retained "
                                         "at {}, pre-check snapshot at {}; restore a verified backup",
                                         preserved, snapshot)));
  }
  bool clean = !repaired && *checked;

  fs::path backup_path = recovery_backup_path(database_path);
  fs::path directory = directory_of(database_path);
  // Every change of a name below is made durable with its directory before it counts as done.
  auto remove_durably = [&](const fs::path& path) -> Status {
    if (TRELM_TRY(platform::remove_file(path))) TRELM_TRY_VOID(platform::sync_directory(directory));
    return {};
  };
  auto publish = [&]() -> Status {
    TRELM_TRY_VOID(platform::rename_replace(snapshot_path, backup_path));
    return platform::sync_directory(directory);
  };
  if (clean) {
    if (auto removed = remove_durably(snapshot_path); !removed) {
      kelb::Database::release_handle(std::move(database));
      return fail(std::move(removed).error().context("remove verified startup snapshot"));
    }
    if (auto removed = remove_durably(backup_path); !removed) {
      kelb::Database::release_handle(std::move(database));
      return fail(std::move(removed).error());
    }
  } else if (auto published = publish(); !published) {
    kelb::Database::release_handle(std::move(database));
    return fail(std::move(published).error().context("publish verified recovery snapshot"));
  }

  std::string state = clean ? "clean" : "recovered";
  nlohmann::json status{{"integrity_checked", true}, {"state", state}};
  status["backup"] = clean ? nlohmann::json(nullptr) : nlohmann::json(display(backup_path));
  write_stderr_line(fmt::format("Database integrity verified ({})", nlohmann::json(state).dump()));
  return OpenedDatabase{std::move(database), std::move(status)};
}

}  // namespace trelm
