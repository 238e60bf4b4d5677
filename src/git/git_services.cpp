#include "git/git_services.hpp"

#include "engine/engine.hpp"
#include "git/git_import.hpp"
#include "git/git_store.hpp"
#include "git/git_trees.hpp"
#include "git/transfers.hpp"

namespace trelm {

Status GitServices::create_git_tables(kelb::Database& database) { return trelm::create_git_tables(database); }

Status GitServices::cleanup_pending_transfers(Engine& engine) { return trelm::cleanup_pending_transfers(engine); }

Result<std::unique_ptr<GitSource>> GitServices::open_git_source(const std::string& git_dir) {
  ensure_libgit2();
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, git_dir.c_str()); rc < 0) return git_fail(rc);
  return std::unique_ptr<GitSource>(std::make_unique<LibGitSource>(RepositoryPtr(raw)));
}

Status GitServices::import_repository(Engine& engine, GitSource& source, Repository& record) {
  auto* git = dynamic_cast<LibGitSource*>(&source);
  if (!git) return fail("not a Git source repository");
  return trelm::import_repository(*engine.database, git->get(), record, engine.config.compression_level,
                                  engine.config.task_timeout_seconds);
}

Result<VirtualTree> GitServices::commit_to_virtual_tree(Engine& engine, const Repository& repository,
                                                        std::string_view commit) {
  return trelm::commit_to_virtual_tree(engine.database, repository, commit);
}

namespace {

// The read snapshot an operation's blob reads share.
class SnapshotView final : public GitObjectView {
 public:
  explicit SnapshotView(std::shared_ptr<GitReadSnapshot> snapshot) : snapshot(std::move(snapshot)) {}
  const std::shared_ptr<GitReadSnapshot> snapshot;
};

}  // namespace

Result<std::string> GitServices::load_repository_blob(Engine& engine, std::string_view repo, std::string_view oid,
                                                      std::uint64_t max_bytes, GitReaderContext& git) {
  // Blob reads go straight to the tables (membership, then the verified record); the slot only
  // keeps the snapshot of an operation that asked to share one.
  const bool kept = engine.keeps_computed_values();
  DecodedObjects* const decoded = kept ? &decoded_objects : nullptr;
  const bool keep = git.expected_bytes <= decoded_objects.capacity() / 2;
  if (!git.shared_snapshot) {
    // A read of its own takes the memberships that reads of the same commit found; it reads in
    // the call's transaction when the call holds one open.
    KnownMembers* const known = kept ? &known_members : nullptr;
    if (git.transaction != nullptr) {
      std::optional<GitReadSnapshot> snapshot;
      TRELM_TRY_VOID(GitReadSnapshot::open_in(snapshot, *git.transaction, known));
      return trelm::load_repository_blob(*snapshot, repo, oid, max_bytes, decoded, keep);
    }
    const std::shared_ptr<GitReadSnapshot> snapshot = TRELM_TRY(GitReadSnapshot::begin(*engine.database, known));
    return trelm::load_repository_blob(*snapshot, repo, oid, max_bytes, decoded, keep);
  }
  if (!git.view) git.view = std::make_unique<SnapshotView>(TRELM_TRY(GitReadSnapshot::begin(*engine.database)));
  const auto* view = dynamic_cast<const SnapshotView*>(git.view.get());
  if (view == nullptr) return trelm::load_repository_blob(*engine.database, repo, oid, max_bytes, decoded, keep);
  return trelm::load_repository_blob(*view->snapshot, repo, oid, max_bytes, decoded, keep);
}

}  // namespace trelm
