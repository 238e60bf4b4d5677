// Crash-safe opening of the database file at start-up: a verified snapshot of the file is taken
// before anything may repair it, an unclean file is repaired in place from its last commit, the
// result is checked, and the snapshot is kept as a backup only when a repair happened.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kelb/db.hpp"
#include "util/error.hpp"

namespace trelm {

struct OpenedDatabase {
  kelb::Database database;
  // The StorageStatus: "state" ("new", "clean", "recovered"), "integrity_checked" and, except
  // for a new database, "backup".
  nlohmann::json status;
};

Result<OpenedDatabase> open_database_with_recovery(const std::filesystem::path& database_path);

// Copies the database file aside as its recovery snapshot; returns the snapshot's path.
Result<std::filesystem::path> copy_database_snapshot(const std::filesystem::path& database_path);

}  // namespace trelm
