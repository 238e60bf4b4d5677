/*
 * Registers a repository either by importing an absolute local path directly or by cloning any
 * other source into a transfer directory and importing from there. repo_clone obtains the new id
 * and hands the work to clone_repository, which validates the source and picks the route. On the
 * transfer route the engine's transfer lock is held from before the directory is made until after
 * it is removed. Both routes import first and store the record last, so a failed import leaves no
 * record behind.
 */
#include "git/clone.hpp"

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "git/credentials.hpp"
#include "git/git_error.hpp"
#include "git/git_import.hpp"
#include "git/git_operations.hpp"
#include "git/registration.hpp"
#include "git/transfers.hpp"

namespace trelm {

nlohmann::json clone_result(std::string_view id) {
  nlohmann::json result = nlohmann::json::object();
  result["default_reference"] = "HEAD";
  result["repo"] = std::string(id);
  result["storage"] = "kelb";
  result["stored"] = true;
  return result;
}

Result<nlohmann::json> repo_clone(Engine& engine, const nlohmann::json& arguments) {
  // The source is read only once an id has been supplied, so a problem with the id is reported
  // ahead of a missing source.
  return with_new_repository_id(engine, arguments, [&](const std::string& id) -> Result<nlohmann::json> {
    std::string source = TRELM_TRY(required_string_argument(arguments, "source"));
    return clone_repository(engine, id, source);
  });
}

Result<nlohmann::json> clone_repository(Engine& engine, std::string_view id, std::string_view source) {
  std::string accepted = TRELM_TRY(validate_clone_source(source));
  if (is_absolute_local_path(accepted)) {
    Repository record = TRELM_TRY(engine_import_local_repository(engine, id, accepted));
    // The record keeps the accepted path as its fetch source alone. A later fetch looks at that
    // field before path and git_dir, so clearing those two does not lose the way back to the
    // source.
    record.path.clear();
    record.git_dir.clear();
    record.fetch_source = accepted;
    TRELM_TRY_VOID(store_new_repository(*engine.database, record));
    return clone_result(id);
  }
  PoisonableMutex::Guard transfer_guard(engine.transfer);
  if (engine.transfer.poisoned()) {
    transfer_guard.unlock();
    return fail("transfer lock poisoned");
  }
  Transfer transfer = TRELM_TRY(begin_transfer(engine, id, false));
  Result<nlohmann::json> cloned = clone_into_transfer(engine, accepted, transfer.directory, id);
  // Runs whether the clone succeeded or not, and only after clone_into_transfer has returned, when
  // its repository handle on the directory is already closed.
  Status removed = remove_transfer_directory(engine, transfer.id);
  if (!cloned) return cloned;
  // The record is stored by now, so a failed removal is reported inside the answer and does not
  // turn the clone into a failure.
  if (!removed) (*cloned)["cleanup_pending"] = removed.error().message();
  return cloned;
}

Result<nlohmann::json> clone_into_transfer(Engine& engine, std::string_view accepted_source,
                                           const std::filesystem::path& transfer_directory, std::string_view id) {
  ensure_libgit2();
  TransferCallbackState state = new_transfer_state(engine.config.task_timeout_seconds);

  git_clone_options options;
  if (int rc = git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION); rc < 0) return git_fail(rc);
  options.bare = 1;
  options.local = GIT_CLONE_LOCAL_AUTO;
  options.fetch_opts.callbacks.transfer_progress = clone_progress_callback;
  options.fetch_opts.callbacks.credentials = clone_credentials_callback;
  options.fetch_opts.callbacks.payload = &state;

  std::string url(accepted_source);
  std::string target = (transfer_directory / "pack").string();
  git_repository* raw = nullptr;
  int rc;
  {
    // The block ends the watchdog before the import, whose blocking calls must not be interrupted.
    // The error is built inside it because transfer_error still asks the watchdog whether it
    // fired.
    TransferWatchdog watchdog(state.deadline);
    rc = git_clone(&raw, url.c_str(), target.c_str(), &options);
    if (rc < 0) return std::unexpected(transfer_error(rc, state.deadline, watchdog));
  }
  RepositoryPtr repository(raw);

  Repository record;
  record.id = std::string(id);
  record.fetch_source = std::string(accepted_source);
  TRELM_TRY_VOID(import_repository(*engine.database, repository.get(), record, engine.config.compression_level,
                                   engine.config.task_timeout_seconds));
  TRELM_TRY_VOID(store_new_repository(*engine.database, record));
  return clone_result(id);
}

}  // namespace trelm
