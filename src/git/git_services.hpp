// The Git half of the engine's services: the real implementations of the Git slots of
// EngineServices (tables, source repositories, import, tree conversion, blob reads). Later
// subsystems derive from this class and fill in the remaining slots.
#pragma once

#include "engine/services.hpp"
#include "git/git_error.hpp"
#include "git/git_store.hpp"

namespace trelm {

// A source repository opened on disk for an import.
class LibGitSource : public GitSource {
 public:
  explicit LibGitSource(RepositoryPtr repository) : repository_(std::move(repository)) {}
  git_repository* get() const { return repository_.get(); }

 private:
  RepositoryPtr repository_;
};

class GitServices : public EngineServices {
 public:
  Status create_git_tables(kelb::Database& database) override;
  Status cleanup_pending_transfers(Engine& engine) override;
  Result<std::unique_ptr<GitSource>> open_git_source(const std::string& git_dir) override;
  Status import_repository(Engine& engine, GitSource& source, Repository& record) override;
  Result<VirtualTree> commit_to_virtual_tree(Engine& engine, const Repository& repository,
                                             std::string_view commit) override;
  Result<std::string> load_repository_blob(Engine& engine, std::string_view repo, std::string_view oid,
                                           std::uint64_t max_bytes, GitReaderContext& git) override;

  // The blobs these reads decoded, while the engine keeps computed values.
  DecodedObjects decoded_objects;
  // The memberships that reads of their own found, while the engine keeps computed values.
  KnownMembers known_members;
};

}  // namespace trelm
