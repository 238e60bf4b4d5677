// What the workspace engine needs of the subsystems built on top of it (Git objects and import,
// workspace operations, temporary copies). The engine calls them only through this interface, so
// it builds and is tested on its own with fakes; the program passes the real implementations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/answer.hpp"
#include "engine/patch_edits.hpp"
#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace kelb {
class Database;
class ReadTransaction;
}

namespace trelm {

class Engine;

// A repository's Git objects opened for reading within one operation.
class GitObjectView {
 public:
  virtual ~GitObjectView() = default;
};

// The per-operation slot for a Git object view: opened on first use, reused for the rest of
// the operation, released with it.
struct GitReaderContext {
  std::unique_ptr<GitObjectView> view;
  // Set by an operation that writes nothing while the slot lives and reads many blobs: its blob
  // reads then share one read snapshot, opened on the first of them, instead of one each. Git
  // objects never change once stored, so the answers are those of separate reads.
  bool shared_snapshot = false;
  // The bytes of blobs the operation expects to read through the slot, when it knows: a pass over
  // more than the decoded blobs kept can hold still takes what is kept, but keeps nothing new,
  // since by its end it would have pushed out everything, its own blobs included.
  std::uint64_t expected_bytes = 0;
  // A read of the latest commit that the operation holds open for the whole call, when it has
  // one: a blob read of its own opens its tables in it instead of beginning another read.
  const kelb::ReadTransaction* transaction = nullptr;
};

// An opened source Git repository (on disk), as the migration of old databases imports it.
class GitSource {
 public:
  virtual ~GitSource() = default;
};

class EngineServices {
 public:
  virtual ~EngineServices() = default;

  // ---- Git bridge ----
  // Creates the Git object tables when absent, in a write transaction of its own.
  virtual Status create_git_tables(kelb::Database& database) = 0;
  // Removes transfer folders an earlier process left behind (start-up sweep).
  virtual Status cleanup_pending_transfers(Engine& engine) = 0;
  // Opens the Git repository at `git_dir` for the migration.
  virtual Result<std::unique_ptr<GitSource>> open_git_source(const std::string& git_dir) = 0;
  // Copies the source's objects into the Git tables and updates `record` (refs, HEAD, author,
  // stored); the record itself is written by the caller.
  virtual Status import_repository(Engine& engine, GitSource& source, Repository& record) = 0;
  // The file list of a commit of a registered repository.
  virtual Result<VirtualTree> commit_to_virtual_tree(Engine& engine, const Repository& repository,
                                                     std::string_view commit) = 0;
  // The raw content of Git blob `oid` of repository `repo`, failing past `max_bytes`.
  virtual Result<std::string> load_repository_blob(Engine& engine, std::string_view repo, std::string_view oid,
                                                   std::uint64_t max_bytes, GitReaderContext& git) = 0;

  // ---- temporary copies ----
  virtual Status reclaim_legacy_builds(Engine& engine) = 0;
  virtual Status sweep_leases(Engine& engine) = 0;

  // ---- workspace operations ----
  virtual Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation,
                                          const nlohmann::json& arguments) = 0;
  // The same with the arguments handed over (see the dispatcher); by default they are only read.
  virtual Result<nlohmann::json> dispatch_owned(Engine& engine, std::string_view operation,
                                                nlohmann::json&& arguments) {
    return dispatch(engine, operation, arguments);
  }
  // A files_apply_patch call whose edits were read compactly; by default they are made generic
  // again and dispatched like any other arguments.
  virtual Result<nlohmann::json> dispatch_patch(Engine& engine, std::string_view operation, PatchCall&& call) {
    return dispatch_owned(engine, operation, std::move(call).into_arguments());
  }
  // The same with the answer's text where the operation can write it straight (see the
  // dispatcher); by default every answer is its value.
  virtual Result<Answer> dispatch_written(Engine& engine, std::string_view operation, nlohmann::json&& arguments) {
    return answer_of(dispatch_owned(engine, operation, std::move(arguments)));
  }
};

}  // namespace trelm
