// repo_fetch: brings a registered repository up to date with its source. The fetch runs in a
// short-lived repository inside a transfer directory whose object database also reads the
// repository's stored objects, so only missing objects travel; they are imported and the
// fetched references merged into the record in one write transaction. Workspaces stay pinned.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/repository.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

inline constexpr std::string_view FETCH_NOTE =
    "Existing workspaces stay pinned; create a workspace from the fetched reference to use the updated source";

// The operation, locks included.
Result<nlohmann::json> repo_fetch(Engine& engine, const nlohmann::json& arguments);

// The Git work of a fetch in `transfer_directory`.
Result<nlohmann::json> fetch_into_transfer(Engine& engine, std::string_view accepted_source,
                                           const std::filesystem::path& transfer_directory, std::string_view id,
                                           const Repository& loaded, const nlohmann::json& arguments);

using FetchedRefs = std::map<std::string, std::string>;

// Merges a fetch's references into `refs`: with `prune`, branches, tags and remote-tracking
// names the fetch lacks go; every stored name that a fetched name extends or that extends a
// fetched name at a "/" goes (Git could not hold both); then every fetched entry is put in.
void merge_fetched_refs(std::map<std::string, std::string>& refs, const FetchedRefs& fetched, bool prune);

}  // namespace trelm
