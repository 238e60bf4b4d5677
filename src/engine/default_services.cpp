#include "engine/default_services.hpp"

#include "engine/engine.hpp"

namespace trelm {

namespace {

constexpr const char* GIT_UNAVAILABLE = "Git repositories cannot be read by this build of trelm";

class DefaultServices final : public EngineServices {
 public:
  Status create_git_tables(kelb::Database&) override { return {}; }

  Status cleanup_pending_transfers(Engine&) override { return {}; }

  // Engine::open fails through this error when the home holds a repository record not yet stored,
  // because migrate_git_objects asks for its source first.
  Result<std::unique_ptr<GitSource>> open_git_source(const std::string&) override { return fail(GIT_UNAVAILABLE); }

  Status import_repository(Engine&, GitSource&, Repository&) override { return fail(GIT_UNAVAILABLE); }

  Result<VirtualTree> commit_to_virtual_tree(Engine&, const Repository&, std::string_view) override {
    return fail(GIT_UNAVAILABLE);
  }

  Result<std::string> load_repository_blob(Engine&, std::string_view, std::string_view, std::uint64_t,
                                           GitReaderContext&) override {
    return fail(GIT_UNAVAILABLE);
  }

  Status reclaim_legacy_builds(Engine&) override { return {}; }

  // No lease exists yet, but the sweep still passes the lifecycle lock as the real one does, so a
  // collection that failed half-way stops it too.
  Status sweep_leases(Engine& engine) override {
    TRELM_TRY_VOID(cleanup_pending_transfers(engine));
    // A thread already holding this lock shared would abort here, so the sweep must not run inside
    // an operation started by Engine::call.
    WriterPreferringRwLock::SharedGuard hold(engine.lifecycle);
    if (engine.lifecycle.poisoned()) return fail("lifecycle lock poisoned");
    return {};
  }

  Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation, const nlohmann::json&) override {
    // "gc" does not arrive here through Engine::call, which runs it itself under the exclusive
    // hold.
    if (operation == "health") return health_result(engine.config, engine.storage_status);
    return fail("unknown operation: {}", operation);
  }
};

}  // namespace

std::shared_ptr<EngineServices> make_default_services() { return std::make_shared<DefaultServices>(); }

nlohmann::json health_result(const Config& config, const nlohmann::json& storage_status) {
  // Each element is a pair starting with a string, so the braces build a JSON object, not an
  // array. The schema is a constant, matching the "2" that migrate_git_objects stores last.
  return {{"compression_level", config.compression_level},
          {"recovery", storage_status},
          {"schema", 2},
          {"version", "0.3.1"}};
}

}  // namespace trelm
