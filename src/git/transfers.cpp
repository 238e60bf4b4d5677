/*
 * Keeps a database record around each transfer directory's life on disk, so that work cut short
 * can be found again. begin_transfer commits the record before it touches the disk, and
 * remove_transfer_directory deletes it last, after the directory has been dealt with.
 * cleanup_pending_transfers walks the records alone and calls the same removal, which therefore
 * accepts a directory that was never made or never got its marker.
 */
#include "git/transfers.hpp"

#include <optional>

#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "platform/system.hpp"
#include "platform/tree_fs.hpp"

namespace trelm {

namespace {

std::filesystem::path transfers_root(const Engine& engine) { return engine.home / "transfers"; }

std::string transfer_key(std::string_view id) { return std::string(TRANSFER_PREFIX) + std::string(id); }

// The owner file is tiny; anything longer than an id cannot match.
constexpr std::uint64_t OWNER_READ_LIMIT = 4096;

Status remove_transfer_record(Engine& engine, std::string_view id) {
  auto txn = engine.database->begin_write();
  if (!txn) return fail(database_error(txn.error()));
  {
    // The inner block ends the table handle's life before the commit.
    auto table = txn->open_table(RECORDS_TABLE);
    if (!table) return fail(database_error(table.error()));
    auto removed = table->remove(transfer_key(id));
    if (!removed) return fail(database_error(removed.error()));
  }
  auto committed = txn->commit();
  if (!committed) return fail(database_error(committed.error()));
  return {};
}

}  // namespace

Result<Transfer> begin_transfer(Engine& engine, std::string_view repo, bool fetch) {
  RecordList pending = TRELM_TRY(list_records(*engine.database, TRANSFER_PREFIX));
  // Running and left-over transfers count alike: with a limit of 3, three records refuse a fourth
  // transfer.
  if (pending.size() >= engine.config.max_temporary_copies)
    return fail("pending transfer cleanup limit reached; inspect temporary_list");
  auto uuid = TRELM_TRY(platform::random_uuid_v4());
  Transfer transfer;
  transfer.id = platform::to_hex(uuid);
  transfer.directory = transfers_root(engine) / transfer.id;
  // Checked before the record is stored, so a refusal here leaves nothing to clean up.
  TRELM_TRY_VOID(reject_reparse_points(transfer.directory.string()));

  nlohmann::json record = nlohmann::json::object();
  record["created"] = unix_time_seconds();
  if (fetch) record["operation"] = "fetch";
  record["repo"] = std::string(repo);
  // Stored ahead of the directory because clean-up starts from records: a directory without one
  // would not be found.
  TRELM_TRY_VOID(store_record(*engine.database, transfer_key(transfer.id), record));

  // From here on a failure leaves the record for the pending-transfer clean-up.
  platform::TreeDir root = TRELM_TRY(platform::TreeDir::create(transfers_root(engine).string()));
  platform::TreeDir dir = TRELM_TRY(root.create_new_dir(transfer.id));
  TRELM_TRY_VOID(dir.write_file("owner", transfer.id, platform::WriteOptions{}));
  return transfer;
}

Status remove_transfer_directory(Engine& engine, std::string_view id) {
  // The id becomes a path component below, and during clean-up it comes from a database key.
  TRELM_TRY_VOID(validate_identifier(id));
  std::filesystem::path directory = transfers_root(engine) / std::string(id);
  TRELM_TRY_VOID(reject_reparse_points(directory.string()));
  std::optional<platform::TreeDir> root = TRELM_TRY(platform::TreeDir::open_if_exists(transfers_root(engine).string()));
  if (root) {
    std::optional<platform::TreeEntryInfo> info = TRELM_TRY(root->info(id));
    if (info) {
      // Decided on the directory's own descriptor, so what was checked is what gets emptied.
      std::optional<platform::TreeDir> dir = TRELM_TRY(root->open_dir(id));
      if (!dir) return fail("transfer directory vanished: {}", directory.string());
      // This read only picks the branch. An `owner` that is oversized or not a regular file still
      // counts as present, and the check then refuses it.
      platform::TreeFileRead owner = TRELM_TRY(dir->read_file("owner", OWNER_READ_LIMIT));
      if (owner.outcome != platform::TreeFileRead::Outcome::missing) {
        std::string expected(id);
        // Reads the marker again through the handle remove_tree passes in, so the first read is
        // not relied on.
        auto check = [&](const platform::TreeDir& held) -> Status {
          platform::TreeFileRead marker = TRELM_TRY(held.read_file("owner", OWNER_READ_LIMIT));
          if (marker.outcome != platform::TreeFileRead::Outcome::regular || marker.exceeds ||
              marker.bytes != expected)
            return fail("transfer ownership mismatch");
          return {};
        };
        platform::RemoveOutcome gone = TRELM_TRY(root->remove_tree(id, check));
        (void)gone;
      } else {
        // A stop between creating the directory and writing `owner` leaves this state, so only an
        // empty directory is accepted.
        std::vector<std::string> names = TRELM_TRY(dir->list_names());
        if (!names.empty()) return fail("unmarked transfer contains files");
        platform::RemoveOutcome outcome = TRELM_TRY(root->remove_empty_dir(id));
        if (outcome == platform::RemoveOutcome::kept_not_empty) return fail("unmarked transfer contains files");
      }
    }
  }
  // Also reached when nothing was on disk; any failure above returns first and keeps the transfer
  // pending.
  return remove_transfer_record(engine, id);
}

Status cleanup_pending_transfers(Engine& engine) {
  // A running transfer's record looks like a left-over one, so a busy lock ends the pass with
  // success.
  PoisonableMutex::Guard guard(engine.transfer, std::try_to_lock);
  if (!guard.owns()) return {};
  if (engine.transfer.poisoned()) {
    guard.unlock();
    return {};
  }
  RecordList pending = TRELM_TRY(list_records(*engine.database, TRANSFER_PREFIX));
  for (const auto& [key, value] : pending) {
    std::string id = key.substr(TRANSFER_PREFIX.size());
    Status removed = remove_transfer_directory(engine, id);
    if (removed) continue;
    nlohmann::json record = TRELM_TRY(load_record<nlohmann::json>(*engine.database, key));
    // A string subscript on a JSON array or number would throw.
    if (!record.is_object()) record = nlohmann::json::object();
    record["cleanup_error"] = removed.error().to_string();
    TRELM_TRY_VOID(store_record(*engine.database, key, record));
  }
  return {};
}

}  // namespace trelm
