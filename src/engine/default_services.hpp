// The engine's services while the subsystems above it are not part of the program yet: the
// start-up sweeps find nothing to do, Git repositories and objects cannot be read (each such
// request fails with a message that says so), and the only operation answered is `health`.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "engine/services.hpp"
#include "records/config.hpp"

namespace trelm {

std::shared_ptr<EngineServices> make_default_services();

// The `health` answer: the configured compression level, how the database was opened at
// start-up ("recovery"), the schema this program serves and its version.
nlohmann::json health_result(const Config& config, const nlohmann::json& storage_status);

}  // namespace trelm
