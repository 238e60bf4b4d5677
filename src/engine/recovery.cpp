#include "engine/recovery.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/paths.hpp"
#include "engine/snapshot_gate.hpp"
#include "kelb/storage_backend.hpp"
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


// The snapshot's flush, on a thread of its own: the snapshot, then its directory, made durable;
// its cached pages dropped, so that removing it after a clean check evicts nothing; then it is
// closed, and the outcome settles the gate that holds back every change to the database.
class SnapshotFlush {
 public:
  SnapshotFlush(OpenFile snapshot, fs::path directory, std::function<Status(OpenFile&)> sync,
                std::shared_ptr<SnapshotGate> gate)
      : thread_([this, snapshot = std::move(snapshot), directory = std::move(directory), sync = std::move(sync),
                 gate = std::move(gate)]() mutable {
          Stopwatch watch;
          Status flushed = sync ? sync(snapshot) : snapshot.sync();
          if (flushed) flushed = platform::sync_directory(directory);
          seconds_ = watch.seconds();
          if (flushed) snapshot.drop_cached_pages();
          // Closed before the gate opens: a close that fails must fail the start while the
          // database file is still as it was found.
          Status closed = snapshot.close();
          outcome_ = flushed ? std::move(closed) : std::move(flushed);
          gate->settle(outcome_);
        }) {}
  SnapshotFlush(const SnapshotFlush&) = delete;
  SnapshotFlush& operator=(const SnapshotFlush&) = delete;
  ~SnapshotFlush() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the thread; the first failure of the flush, its directory's flush and the close.
  Status finish(RecoveryTimings* timings) {
    if (thread_.joinable()) {
      Stopwatch wait_watch;
      thread_.join();
      add_time(timings, &RecoveryTimings::wait_seconds, wait_watch);
      if (timings != nullptr) timings->sync_seconds += seconds_;
    }
    return outcome_;
  }

 private:
  Status outcome_;
  double seconds_ = 0;
  std::thread thread_;  // last: it starts once the members it writes exist
};

// The first open: the database's changes to its file wait behind `gate`.
kelb::DatabaseResult<kelb::Database> open_behind_gate(const fs::path& path, SnapshotGate& gate) {
  auto backend = kelb::FileBackend::open(path, kelb::FileBackend::Options{.create = false});
  if (!backend) return std::unexpected(kelb::DatabaseError(kelb::StorageError::io(backend.error())));
  return kelb::DatabaseBuilder()
      .set_repair_callback(kelb::abort_repair_callback)
      .open_backend(gate.wrap(std::move(*backend)), false);
}

struct StartedSnapshot {
  fs::path path;
  std::unique_ptr<SnapshotFlush> flush;
};

// Copies the database into its snapshot and starts the snapshot's flush, which settles `gate`.
// The database file is released once copied, so that the opens can take it.
Result<StartedSnapshot> start_snapshot(const fs::path& database_path, const RecoveryOptions& options,
                                       std::shared_ptr<SnapshotGate> gate) {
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
  add_time(options.timings, &RecoveryTimings::copy_seconds, copy_watch);
  TRELM_TRY_VOID(database.close());

  auto flush = std::make_unique<SnapshotFlush>(std::move(snapshot), directory_of(snapshot_path), options.sync_snapshot,
                                               std::move(gate));
  return StartedSnapshot{std::move(snapshot_path), std::move(flush)};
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
  RecoveryOptions options;
  options.timings = timings;
  StartedSnapshot started = TRELM_TRY(start_snapshot(database_path, options, std::make_shared<SnapshotGate>()));
  TRELM_TRY_VOID(started.flush->finish(timings));
  return std::move(started.path);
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
    return OpenedDatabase{std::move(database), nlohmann::json{{"integrity_checked", true}, {"state", "new"}},
                          nullptr};
  }

  std::string preserved = display(database_path);
  auto refuse_empty = [&] {
    return fail(fmt::format("existing database is empty or not a regular file; preserved {}; restore a verified backup",
                            preserved));
  };
  if ((*metadata)->type != platform::FileInfo::Type::regular) return refuse_empty();
  auto again = TRELM_TRY(read_metadata(database_path));
  if (!again || again->type != platform::FileInfo::Type::regular || again->size == 0) return refuse_empty();

  // The snapshot's flush runs beside the first open and the check, which only read the file
  // until it is durable: the gate holds back every change they make to the database file (see
  // snapshot_gate.hpp). A failed flush is reported before whatever the open or the check found,
  // as if they had waited for it, and leaves the file as it was found.
  auto gate = std::make_shared<SnapshotGate>();
  StartedSnapshot started = TRELM_TRY(start_snapshot(database_path, options, gate));
  const fs::path snapshot_path = started.path;
  std::string snapshot = display(snapshot_path);
  auto flushed = [&] { return started.flush->finish(timings); };
  std::string could_not_open = fmt::format(
      "database could not be opened; preserved {}; no replacement database was created; restore a verified backup",
      preserved);

  Stopwatch open_watch;
  bool repaired = false;
  std::optional<kelb::Database> opened;
  auto first = open_behind_gate(database_path, *gate);
  if (first) {
    opened.emplace(std::move(*first));
  } else {
    TRELM_TRY_VOID(flushed());
    if (!first.error().is<kelb::DatabaseError::RepairAborted>()) {
      return fail(database_error(first.error()).context(could_not_open));
    }
    // A repair writes all over the file: it starts only now that the snapshot is durable, and
    // without the gate, which has nothing left to wait for.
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
  }
  add_time(timings, &RecoveryTimings::open_seconds, open_watch);
  kelb::Database database = std::move(*opened);
  opened.reset();

  write_stderr_line("Checking database integrity before serving requests...");
  Stopwatch check_watch;
  auto checked = database.check_integrity();
  add_time(timings, &RecoveryTimings::check_seconds, check_watch);
  if (auto done = flushed(); !done) {
    // The gate refuses every change now: closing the database writes nothing.
    kelb::Database::release_handle(std::move(database));
    return fail(std::move(done).error());
  }
  if (!checked) {
    kelb::Database::release_handle(std::move(database));
    return fail(database_error(checked.error())
                    .context(fmt::format("database integrity check failed; service not started; original retained "
                                         "at {}, pre-check snapshot at {}; restore a verified backup",
                                         preserved, snapshot)));
  }
  // What the first open and the check held back reaches the file now, before anything else.
  if (auto passed = gate->open(); !passed) {
    kelb::Database::release_handle(std::move(database));
    return fail(database_error(kelb::DatabaseError(kelb::StorageError::io(passed.error()))).context(could_not_open));
  }
  bool clean = !repaired && *checked;

  fs::path backup_path = recovery_backup_path(database_path);
  fs::path directory = directory_of(database_path);
  auto remove_file = options.remove_file ? options.remove_file : platform::remove_file;
  auto closing = std::make_unique<platform::BackgroundCloser>(options.before_background_close);
  // Every change of a name below is made durable with its directory before it counts as done.
  // The file is held open across the removal of its name, so that giving its blocks back (about
  // a second for a large snapshot) happens at the closer's close, not here; a removal that fails
  // closes it on the spot (see background_close.hpp).
  auto remove_durably = [&](const fs::path& path) -> Status {
    std::function<void()> between;
    if (options.before_same_file_check) between = [&] { options.before_same_file_check(path); };
    platform::UniqueFd held = platform::open_named_file(path, between);
    if (TRELM_TRY(remove_file(path))) TRELM_TRY_VOID(platform::sync_directory(directory));
    closing->close_later(std::move(held));
    return {};
  };
  auto publish = [&]() -> Status {
    TRELM_TRY_VOID(platform::rename_replace(snapshot_path, backup_path));
    return platform::sync_directory(directory);
  };
  if (clean) {
    Stopwatch remove_watch;
    auto removed = remove_durably(snapshot_path);
    add_time(timings, &RecoveryTimings::remove_seconds, remove_watch);
    if (!removed) {
      kelb::Database::release_handle(std::move(database));
      return fail(std::move(removed).error().context("remove verified startup snapshot"));
    }
    if (auto removed_backup = remove_durably(backup_path); !removed_backup) {
      kelb::Database::release_handle(std::move(database));
      return fail(std::move(removed_backup).error());
    }
  } else if (auto published = publish(); !published) {
    kelb::Database::release_handle(std::move(database));
    return fail(std::move(published).error().context("publish verified recovery snapshot"));
  }

  std::string state = clean ? "clean" : "recovered";
  nlohmann::json status{{"integrity_checked", true}, {"state", state}};
  status["backup"] = clean ? nlohmann::json(nullptr) : nlohmann::json(display(backup_path));
  write_stderr_line(fmt::format("Database integrity verified ({})", nlohmann::json(state).dump()));
  return OpenedDatabase{std::move(database), std::move(status), std::move(closing)};
}

}  // namespace trelm
