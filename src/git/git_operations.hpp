// The repository operations that take their JSON arguments straight from the dispatcher:
// registering a local repository, listing the registered ones and listing a repository's history.
#pragma once

#include <nlohmann/json.hpp>

#include "records/repository.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

// {"repo", "path"} -> the stored Repository as a JSON object.
Result<nlohmann::json> repo_register(Engine& engine, const nlohmann::json& arguments);
// {} -> every stored repository record, in key order.
Result<nlohmann::json> repo_list(Engine& engine, const nlohmann::json& arguments);
// {"repo", "reference"?, "limit"?} -> {"log": text}.
Result<nlohmann::json> repo_log(Engine& engine, const nlohmann::json& arguments);

// The engine-level entry of registration: opens and imports `path` for `id` with the engine's
// settings; stores no record.
Result<Repository> engine_import_local_repository(Engine& engine, std::string_view id, std::string_view path);

}  // namespace trelm
