// Leases of temporary copies: a real work tree of one workspace revision, beside a Git directory
// that describes it, lent to a tool for a limited time under <home>/temporary/<id>. A lease record
// "lease/{id}" goes "creating" -> "ready" -> "deleting" -> gone; at most `max_temporary_copies`
// records exist. Nothing inside <home>/temporary is replaced or removed before the directory's
// `owner` marker (or its emptiness) is checked, and a release saves the copy's edits into a
// recovery workspace first unless the caller discards them.
//
// Locks: callers of `prepare_lease` hold the repository lock of the workspace's repository;
// `allocate_lease` takes the temporary allocation lock itself. Renewal, release and the sweep hold
// the allocation lock and only ever try a repository lock, so the two never wait on each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "git/git_error.hpp"
#include "records/lease.hpp"
#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

inline constexpr std::string_view LEASE_PREFIX = "lease/";
inline constexpr std::string_view LEASE_HISTORY_PREFIX = "lease-history/";
inline constexpr std::size_t MAX_PURPOSE_BYTES = 1024;

inline constexpr std::string_view LEASE_INSTRUCTION =
    "Use only while necessary. Import wanted source changes explicitly, then call temporary_release with this "
    "lease ID. Renew before expiry while still using it. Expiry saves bounded nonignored source edits to a "
    "recovery workspace before removal; dependencies/caches are disposable.";

// The "lease" argument of temporary_renew and temporary_release: "missing lease" when absent or
// not a string, then the identifier rule.
Result<std::string> lease_argument(const nlohmann::json& arguments);

// <home>/temporary, and the directory of lease `id` in it.
std::filesystem::path temporary_root(const Engine& engine);
std::filesystem::path lease_directory(const Engine& engine, std::string_view id);

// The stamps of the files that the last preparation wrote into the copy's work tree: kept in
// the lease directory beside `tree`, outside what the copy's tools see as the work tree.
std::filesystem::path lease_stamps_path(const Engine& engine, std::string_view id);
// What the copy's Git objects were last made from, kept beside `git` in the lease directory.
std::filesystem::path lease_view_objects_path(const Engine& engine, std::string_view id);

std::string lease_key(std::string_view id);
std::string lease_history_key(std::string_view id);

// Writes the lease under "lease/{id}" in one durable commit.
Status store_lease(Engine& engine, const Lease& lease);

// The lease as a JSON object with "path" (its work tree, any invalid UTF-8 replaced by U+FFFD)
// and "instruction" added; an empty `cleanup_error` shows as null.
nlohmann::json lease_view(const Engine& engine, const Lease& lease);

// "ttl_seconds" when it is a non-negative JSON integer, else `temporary_ttl_seconds`; it must lie
// in 1..`temporary_max_ttl_seconds`.
Result<std::uint64_t> requested_ttl(const Engine& engine, const nlohmann::json& arguments);

// A new lease of `workspace` in state "creating": its record stored, its directory and `owner`
// marker made. Checks the purpose before any lock, then counts every lease record under the
// temporary allocation lock. A failure after the record was stored leaves it for the sweep.
Result<Lease> allocate_lease(Engine& engine, const Workspace& workspace, std::string_view purpose, bool build,
                             std::uint64_t ttl);

// Writes the copy of `workspace`'s head (`tree` is its file tree): the work tree as a managed
// export, then the Git view; stores the lease as "ready" pointing at the workspace and its head
// and returns the opened Git repository of the view. The caller holds the repository lock.
Result<RepositoryPtr> prepare_lease(Engine& engine, Lease& lease, const Workspace& workspace, const VirtualTree& tree);

// Passes when the lease directory is absent, holds an `owner` file whose whole content is the
// id, or is empty; changes nothing.
Status check_temporary_ownership(const Engine& engine, const Lease& lease);

// Releases the lease: captures the copy's edits (unless `discard`, or the lease is already
// "deleting"), records the history, marks the lease "deleting", removes its directory and then,
// in one transaction, completes the history and deletes the record. `lease` follows the progress,
// so a caller storing it after a failure stores the current state. Answers the history object.
Result<nlohmann::json> release_lease(Engine& engine, Lease& lease, bool discard);

// Holds the temporary-allocation lock and, without waiting, the lease's repository lock (a job on
// the repository fails the call with "repository job is active; retry after it finishes"), reads
// the lease again under both, since a run may have refreshed it in between, and answers what
// `change` does with it.
Result<nlohmann::json> change_lease(Engine& engine, const nlohmann::json& arguments,
                                    const std::function<Result<nlohmann::json>(Lease&)>& change);

// Pending transfers first, then every lease that is expired or not "ready" whose repository is
// free; a failed release is noted on its lease and retried next time.
Status sweep_leases(Engine& engine);

// The operations.
Result<nlohmann::json> workspace_temporary(Engine& engine, const nlohmann::json& arguments);
Result<nlohmann::json> temporary_renew(Engine& engine, const nlohmann::json& arguments);
Result<nlohmann::json> temporary_release(Engine& engine, const nlohmann::json& arguments);
Result<nlohmann::json> temporary_list(Engine& engine, const nlohmann::json& arguments);


namespace detail {
// Places where tests stop a lease operation half-way: after the work tree is written during
// preparation, and just before the directory is removed during release. An error from the hook
// fails the step as a file-system error would.
using LeaseHook = std::function<Status(const Lease&)>;
void set_prepare_hook(LeaseHook hook);
void set_removal_hook(LeaseHook hook);
}  // namespace detail

}  // namespace trelm
