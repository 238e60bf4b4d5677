// The repository operations that take their JSON arguments straight from the dispatcher:
// registering a local repository, listing the registered ones and listing a repository's history.
#pragma once

#include <functional>
#include <string>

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

// The common start of registration and clone: reads and checks the "repo" id, takes that id's
// repository lock (a poisoned one fails "repository setup lock poisoned"), checks that no record
// holds the id, and runs `register_new` with the id while the lock is held.
Result<nlohmann::json> with_new_repository_id(
    Engine& engine, const nlohmann::json& arguments,
    const std::function<Result<nlohmann::json>(const std::string& id)>& register_new);

}  // namespace trelm
