// repo_register: its own unit, since it is the one operation here that takes a repository lock.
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

Result<nlohmann::json> repo_register(Engine& engine, const nlohmann::json& arguments) {
  std::string id = TRELM_TRY(required_string_argument(arguments, "repo"));
  TRELM_TRY_VOID(validate_identifier(id));
  std::shared_ptr<PoisonableMutex> lock = engine.repository_lock(id);
  PoisonableMutex::Guard guard(*lock);
  if (lock->poisoned()) {
    guard.unlock();
    return fail("repository setup lock poisoned");
  }
  TRELM_TRY_VOID(ensure_repository_id_free(*engine.database, id));
  std::string path = TRELM_TRY(required_string_argument(arguments, "path"));
  Repository record = TRELM_TRY(engine_import_local_repository(engine, id, path));
  TRELM_TRY_VOID(store_new_repository(*engine.database, record));
  return std::move(record).to_json_value();
}

}  // namespace trelm
