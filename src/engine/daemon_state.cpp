#include "engine/daemon_state.hpp"

#include <algorithm>
#include <cstdint>

namespace trelm {

DaemonState::DaemonState(Config config)
    : config_(std::move(config)), maintenance_status_({{"state", "ready"}}) {}

Result<std::shared_ptr<DaemonState>> DaemonState::open(const std::filesystem::path&, const Config& config) {
  return std::make_shared<DaemonState>(config);
}

nlohmann::json DaemonState::health() const {
  // No database is opened by this holder, so it reports a new, unchecked store.
  return {{"schema", 2u},
          {"version", "0.3.1"},
          {"compression_level", config_.compression_level},
          {"recovery", {{"state", "new"}, {"integrity_checked", false}}}};
}

Result<nlohmann::json> DaemonState::call(std::string_view operation, const nlohmann::json&) {
  if (operation == "maintenance_status") {
    std::lock_guard lock(status_mutex_);
    return maintenance_status_;
  }
  if (operation == "database_compact") return compact();
  std::shared_lock gate(gate_, std::try_to_lock);
  if (!gate.owns_lock()) return fail("database maintenance is in progress; retry after it finishes");
  if (operation == "health") return health();
  return fail("unknown operation: {}", operation);
}

Status DaemonState::try_sweep_leases() { return {}; }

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
