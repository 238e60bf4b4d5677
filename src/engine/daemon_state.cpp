#include "engine/daemon_state.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/default_services.hpp"
#include "engine/engine.hpp"

namespace trelm {

DaemonState::DaemonState(Config config) : DaemonState(std::move(config), nullptr) {}

DaemonState::DaemonState(Config config, std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)), maintenance_status_({{"state", "ready"}}), config_(std::move(config)) {}

// Dropping the holder drops the engine, which closes the database once no Git view holds it.
DaemonState::~DaemonState() = default;

Result<std::shared_ptr<DaemonState>> DaemonState::open(const std::filesystem::path& home, const Config& config) {
  return open(home, config, make_default_services());
}

Result<std::shared_ptr<DaemonState>> DaemonState::open(const std::filesystem::path& home, const Config& config,
                                                       std::shared_ptr<EngineServices> services) {
  auto engine = TRELM_TRY(Engine::open(home, config, std::move(services)));
  return std::shared_ptr<DaemonState>(new DaemonState(config, std::move(engine)));
}

Result<nlohmann::json> DaemonState::call(std::string_view operation, const nlohmann::json& arguments) {
  if (operation == "maintenance_status") {
    PoisonableMutex::Guard guard(status_mutex_);
    if (status_mutex_.poisoned()) {
      guard.unlock();
      return fail("maintenance status lock poisoned");
    }
    return maintenance_status_;
  }
  if (failed_.load()) return fail("database maintenance failed; restart trelm to run recovery before further operations");
  if (operation == "database_compact") return compact();
  std::shared_lock gate(gate_, std::try_to_lock);
  if (!gate.owns_lock()) return fail("database maintenance is in progress; retry after it finishes");
  // A compaction that failed after the first look and released the gate before this one.
  if (failed_.load()) return fail("database maintenance failed; restart trelm for recovery");
  if (engine_) return engine_->call(operation, arguments);
  if (operation == "health") return health_result(config_, {{"integrity_checked", false}, {"state", "new"}});
  return fail("unknown operation: {}", operation);
}

Status DaemonState::try_sweep_leases() {
  if (failed_.load()) return {};
  std::shared_lock gate(gate_, std::try_to_lock);
  if (!gate.owns_lock() || failed_.load() || !engine_) return {};
  return engine_->services->sweep_leases(*engine_);
}

Result<nlohmann::json> DaemonState::auto_maintain(std::optional<std::chrono::milliseconds> idle_time) {
  if (!config_.auto_compact) return nlohmann::json{{"compacted", false}, {"reason", "disabled"}};
  if (!idle_time) return nlohmann::json{{"compacted", false}, {"reason", "idle_unavailable"}};
  // Compared in milliseconds without overflow: exactly the configured seconds is not idle enough.
  const auto idle_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(idle_time->count(), 0));
  const std::uint64_t whole = idle_ms / 1000, rest = idle_ms % 1000;
  if (whole < config_.compact_idle_seconds || (whole == config_.compact_idle_seconds && rest == 0)) {
    return nlohmann::json{{"compacted", false}, {"reason", "user_active"}};
  }
  return compact();
}

Result<nlohmann::json> DaemonState::compact() {
  std::unique_lock gate(gate_, std::try_to_lock);
  if (!gate.owns_lock()) {
    return nlohmann::json{{"compacted", false},
                          {"reason", "busy"},
                          {"message", "A trelm operation is active; retry after it finishes"}};
  }
  return fail("database compaction is not available in this build yet");
}

}  // namespace trelm
