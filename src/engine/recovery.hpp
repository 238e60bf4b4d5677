// Crash-safe opening of the database file at start-up: a verified snapshot of the file is taken
// before anything may repair it, an unclean file is repaired in place from its last commit, the
// result is checked, and the snapshot is kept as a backup only when a repair happened. A new
// database is created under a temporary name and moved into place only once complete, so an
// interrupted first start never leaves a half-made file behind under the database's name.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "kelb/db.hpp"
#include "platform/background_close.hpp"
#include "platform/files.hpp"
#include "platform/snapshot_files.hpp"
#include "util/error.hpp"

namespace trelm {

struct OpenedDatabase {
  kelb::Database database;
  // The StorageStatus: "state" ("new", "clean", "recovered"), "integrity_checked" and, except
  // for a new database, "backup".
  nlohmann::json status;
  // Closes what a clean start removed (the snapshot, an old backup), whose blocks are given back
  // at that close; not started yet. Whoever keeps the database keeps it too, starts it once its
  // own first writes are done, and its end joins it.
  std::unique_ptr<platform::BackgroundCloser> closing;
};

// How long the phases of one opening took, in seconds (phases that did not run stay 0). The
// snapshot's flush runs beside the open and the check; `wait_seconds` is the part of it they
// did not cover.
struct RecoveryTimings {
  double copy_seconds = 0;    // streaming the database into the snapshot
  double sync_seconds = 0;    // flushing the snapshot and its directory (on a thread of its own)
  double open_seconds = 0;    // the opens, repair included
  double check_seconds = 0;   // the integrity check
  double wait_seconds = 0;    // waiting for the snapshot's flush after the open or the check
  double remove_seconds = 0;  // removing the snapshot's name after a clean check (its blocks are
                              // given back later, by `OpenedDatabase::closing`)
};

struct RecoveryOptions {
  // Reads the database file's own metadata (a link is described, not followed); empty when
  // nothing has that name. Defaults to the platform's; tests replace it to provoke failures.
  std::function<Result<std::optional<platform::FileInfo>>(const std::filesystem::path&)> read_metadata;
  // Makes the snapshot's bytes durable (it runs on the flushing thread). Defaults to the file's
  // own flush; tests replace it to make the flush fail or to look at the database meanwhile.
  std::function<Status(platform::OpenFile& snapshot)> sync_snapshot;
  // Removes the snapshot after a clean check, and an old backup. Defaults to the platform's
  // `remove_file`; tests replace it to make a removal fail.
  std::function<Result<bool>(const std::filesystem::path&)> remove_file;
  // Runs after a file about to be removed was opened and before it is checked to be the file its
  // name names; tests replace the file there.
  std::function<void(const std::filesystem::path&)> before_same_file_check;
  // Runs on the closing thread before each close of a removed file; tests hold the close back.
  std::function<void()> before_background_close;
  // Filled in when given.
  RecoveryTimings* timings = nullptr;
};

Result<OpenedDatabase> open_database_with_recovery(const std::filesystem::path& database_path);
Result<OpenedDatabase> open_database_with_recovery(const std::filesystem::path& database_path,
                                                   const RecoveryOptions& options);

// Copies the database file aside as its recovery snapshot and makes the copy durable; returns
// the snapshot's path. A
// snapshot left by an earlier start is never overwritten unless the database begins with all of
// its bytes (the same file, or an interrupted copy of it): it is renamed aside to
// "<snapshot>.<unix seconds>-<n>", or removed when a file kept that way already holds the same
// bytes.
Result<std::filesystem::path> copy_database_snapshot(const std::filesystem::path& database_path);
Result<std::filesystem::path> copy_database_snapshot(const std::filesystem::path& database_path,
                                                     RecoveryTimings* timings);

// The files beside a database, named by replacing its extension.
std::filesystem::path recovery_lock_path(const std::filesystem::path& database_path);
std::filesystem::path recovery_snapshot_path(const std::filesystem::path& database_path);
std::filesystem::path recovery_backup_path(const std::filesystem::path& database_path);
// Where a new database is made before it is moved to its name: the name with ".creating" added.
std::filesystem::path creating_database_path(const std::filesystem::path& database_path);

}  // namespace trelm
