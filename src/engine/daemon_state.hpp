// The daemon's holder of the workspace engine of one home, shared by the daemon's main thread,
// its maintenance thread and its request workers. This is the interim form that carries no
// engine yet: it answers `health` and `maintenance_status`, refuses compaction as unavailable and
// every other operation as unknown. The workspace store replaces it with the real holder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/config.hpp"
#include "util/error.hpp"

namespace trelm {

class DaemonState {
 public:
  static Result<std::shared_ptr<DaemonState>> open(const std::filesystem::path& home, const Config& config);

  // Runs one operation: its JSON result or its error.
  Result<nlohmann::json> call(std::string_view operation, const nlohmann::json& arguments);

  // The periodic sweep of expired leases and pending transfers (nothing to sweep here yet).
  Status try_sweep_leases();

  // One turn of automatic maintenance given the user's idle time (nothing when unknown).
  Result<nlohmann::json> auto_maintain(std::optional<std::chrono::milliseconds> idle_time);

  Result<nlohmann::json> compact();

  explicit DaemonState(Config config);

 private:
  nlohmann::json health() const;

  Config config_;
  // Taken shared by operations and exclusive by compaction, never waited for.
  std::shared_mutex gate_;
  std::mutex status_mutex_;
  nlohmann::json maintenance_status_;
};

}  // namespace trelm
