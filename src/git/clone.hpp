// repo_clone: registers a repository from a clone source. An absolute local path is imported
// where it lies; a URL or host:path is cloned bare into a transfer directory under the engine's
// transfer lock, imported, and the directory removed again.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace trelm {

class Engine;

// The operation, locks included.
Result<nlohmann::json> repo_clone(Engine& engine, const nlohmann::json& arguments);

// The body below the repository lock.
Result<nlohmann::json> clone_repository(Engine& engine, std::string_view id, std::string_view source);

// Clones `accepted_source` into `transfer_directory`/pack, imports it and stores the record.
Result<nlohmann::json> clone_into_transfer(Engine& engine, std::string_view accepted_source,
                                           const std::filesystem::path& transfer_directory, std::string_view id);

// The answer of a successful clone.
nlohmann::json clone_result(std::string_view id);

}  // namespace trelm
