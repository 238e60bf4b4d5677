#include "engine/engine.hpp"

#include <cstdio>
#include <exception>
#include <expected>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "engine/default_services.hpp"
#include "engine/record_store.hpp"
#include "engine/recovery.hpp"
#include "platform/files.hpp"
#include "platform/links.hpp"

namespace trelm {

namespace {

constexpr std::string_view SCHEMA_KEY = "schema";

// A database result with the engine's error as one message of the program's error chain.
template <class T, class E>
Result<T> database_result(std::expected<T, E>&& result) {
  if (!result) return std::unexpected(database_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Makes sure `records_v1` exists and holds a schema this program understands, writing "1" into a
// database that has none. One write transaction: a refusal or failure leaves the file as it was.
Status prepare_records_table(kelb::Database& database) {
  auto transaction = TRELM_TRY(database_result(database.begin_write()));
  {
    auto table = TRELM_TRY(database_result(transaction.open_table(RECORDS_TABLE)));
    auto schema = TRELM_TRY(database_result(table.get(SCHEMA_KEY)));
    if (schema) {
      const kelb::Bytes value = schema->value();
      if (value.size() != 1 || (value[0] != '1' && value[0] != '2')) return fail("unsupported database schema");
    } else {
      TRELM_TRY(database_result(table.insert(SCHEMA_KEY, std::string_view("1"))));
    }
  }  // the table handle goes before the commit
  return database_result(transaction.commit());
}

}  // namespace

Result<std::shared_ptr<Engine>> Engine::open(const std::filesystem::path& home, const Config& config,
                                             std::shared_ptr<EngineServices> services,
                                             const RecoveryOptions& recovery) {
  if (!services) services = make_default_services();
  TRELM_TRY_VOID(config.validate());
  TRELM_TRY_VOID(platform::create_directories(home, 0700));
  const std::filesystem::path canonical_home = TRELM_TRY(platform::canonical_path(home.string()));

  auto opened = TRELM_TRY(open_database_with_recovery(canonical_home / "workspaces.kelb", recovery));
  // From here on every early return drops this handle, which closes the database cleanly.
  auto database = std::make_shared<kelb::Database>(std::move(opened.database));

  TRELM_TRY_VOID(prepare_records_table(*database));
  TRELM_TRY_VOID(services->create_git_tables(*database));

  auto engine = std::make_shared<Engine>();
  engine->home = canonical_home;
  engine->config = config;
  engine->storage_status = std::move(opened.status);
  engine->database = std::move(database);
  engine->services = std::move(services);
  engine->startup_closes = std::move(opened.closing);

  // Each sweep finishes before the next starts; the first failure drops the engine.
  TRELM_TRY_VOID(engine->services->cleanup_pending_transfers(*engine));
  TRELM_TRY_VOID(engine->migrate_git_objects());
  TRELM_TRY_VOID(engine->services->reclaim_legacy_builds(*engine));
  TRELM_TRY_VOID(engine->services->sweep_leases(*engine));
  return engine;
}

Status Engine::migrate_git_objects() {
  const auto repositories = TRELM_TRY(list_records(*database, "r/"));
  for (const auto& [key, value] : repositories) {
    Repository repository = TRELM_TRY(Repository::from_json_text(value));
    if (repository.stored) continue;
    fmt::print(stderr, "Migrating Git objects for repository {} into kelb...\n", repository.id);
    auto source = services->open_git_source(repository.git_dir.string());
    if (!source) {
      return fail(std::move(source).error().context(
          fmt::format("migration needs original repository at {}; restore it and retry", repository.git_dir.string())));
    }
    TRELM_TRY_VOID(services->import_repository(*this, **source, repository));
    // Committed at once: a later failure leaves this repository migrated, and the next start
    // resumes with the ones still not stored.
    std::string text;
    TRELM_TRY_VOID(repository.write_json(text));
    TRELM_TRY_VOID(store_record_bytes(*database, key, text));
    fmt::print(stderr, "Repository {} migration complete\n", repository.id);
  }
  return store_record_bytes(*database, SCHEMA_KEY, "2");
}

Result<nlohmann::json> Engine::call(std::string_view operation, const nlohmann::json& arguments) {
  return call_with<nlohmann::json>(operation, [&] { return services->dispatch(*this, operation, arguments); });
}

Result<nlohmann::json> Engine::call(std::string_view operation, nlohmann::json&& arguments) {
  return call_with<nlohmann::json>(operation,
                                   [&] { return services->dispatch_owned(*this, operation, std::move(arguments)); });
}

Result<nlohmann::json> Engine::call(std::string_view operation, PatchCall&& call) {
  return call_with<nlohmann::json>(operation,
                                   [&] { return services->dispatch_patch(*this, operation, std::move(call)); });
}

Result<Answer> Engine::call_written(std::string_view operation, nlohmann::json&& arguments) {
  return call_with<Answer>(operation,
                           [&] { return services->dispatch_written(*this, operation, std::move(arguments)); });
}

template <class T>
Result<T> Engine::call_with(std::string_view operation, const std::function<Result<T>()>& run) {
  // No exception leaves the engine: one that ends an operation becomes its error value, after it
  // has unwound through the lifecycle hold. Unwinding gc's exclusive hold poisons the lock, so
  // every later call and sweep refuses instead of running on whatever gc left half-done.
  try {
    if (operation == "gc") {
      WriterPreferringRwLock::ExclusiveGuard hold(lifecycle);
      if (lifecycle.poisoned()) return fail("lifecycle lock poisoned");
      return result_as<T>(gc());
    }
    WriterPreferringRwLock::SharedGuard hold(lifecycle);
    if (lifecycle.poisoned()) return fail("lifecycle lock poisoned");
    return run();
  } catch (const std::exception& e) {
    return fail("{} failed unexpectedly: {}", operation, e.what());
  } catch (...) {
    return fail("{} failed unexpectedly", operation);
  }
}

std::shared_ptr<PoisonableMutex> Engine::repository_lock(const std::string& id) {
  std::lock_guard guard(repository_locks_mutex_);
  auto& slot = repository_locks_[id];
  if (!slot) slot = std::make_shared<PoisonableMutex>();
  return slot;
}

}  // namespace trelm
