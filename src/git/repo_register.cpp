// repo_register and the registration start it shares with clone: the units here that take a
// repository lock.
#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "git/git_operations.hpp"
#include "git/registration.hpp"

namespace trelm {

Result<Repository> engine_import_local_repository(Engine& engine, std::string_view id, std::string_view path) {
  return import_local_repository(engine.database, engine.home.string(), engine.config.compression_level,
                                 engine.config.task_timeout_seconds, id, path);
}

// Holds the id's lock from the check that the id is free until `register_new` returns, so of two
// calls for one id the second waits and then sees what the first stored.
Result<nlohmann::json> with_new_repository_id(
    Engine& engine, const nlohmann::json& arguments,
    const std::function<Result<nlohmann::json>(const std::string& id)>& register_new) {
  std::string id = TRELM_TRY(required_string_argument(arguments, "repo"));
  TRELM_TRY_VOID(validate_identifier(id));
  // Declared before `guard`, so this reference keeps the mutex alive until the guard has released
  // it.
  std::shared_ptr<PoisonableMutex> lock = engine.repository_lock(id);
  PoisonableMutex::Guard guard(*lock);
  if (lock->poisoned()) {
    guard.unlock();
    return fail("repository setup lock poisoned");
  }
  TRELM_TRY_VOID(ensure_repository_id_free(*engine.database, id));
  return register_new(id);
}

Result<nlohmann::json> repo_register(Engine& engine, const nlohmann::json& arguments) {
  return with_new_repository_id(engine, arguments, [&](const std::string& id) -> Result<nlohmann::json> {
    // Read inside the callback, so a bad or taken "repo" is reported before a missing "path".
    std::string path = TRELM_TRY(required_string_argument(arguments, "path"));
    Repository record = TRELM_TRY(engine_import_local_repository(engine, id, path));
    // The record is stored only after the import has succeeded, so a failed import leaves the id
    // free for another try.
    TRELM_TRY_VOID(store_new_repository(*engine.database, record));
    return std::move(record).to_json_value();
  });
}

}  // namespace trelm
