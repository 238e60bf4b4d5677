#include "git/temporary_view.hpp"

#include <string>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "git/git_store.hpp"
#include "git/git_trees.hpp"
#include "git/registration.hpp"
#include "platform/tree_fs.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

using platform::TreeDir;
using platform::WriteOptions;

// Configures the view so that nothing Git does on its own interferes with the copy.
Status configure_view(git_repository* view, const std::filesystem::path& git_dir,
                      const std::filesystem::path& work_tree) {
  std::filesystem::path hooks = git_dir / "disabled-hooks";
  // The hooks directory exists and stays empty: any hook Git looks for is absent.
  TreeDir made = TRELM_TRY(TreeDir::create(hooks.string()));
  (void)made;
  git_config* raw = nullptr;
  if (int rc = git_repository_config(&raw, view); rc < 0) return git_fail(rc);
  ConfigPtr config(raw);
  const std::string worktree_form = libgit2_path(work_tree.string());
  const std::string hooks_form = libgit2_path(hooks.string());
  const std::pair<const char*, std::string> values[] = {
      {"core.bare", "false"},         {"core.autocrlf", "false"}, {"core.symlinks", "false"},
      {"core.logAllRefUpdates", "false"}, {"gc.auto", "0"},       {"core.filemode", "false"},
      {"core.worktree", worktree_form}, {"core.hooksPath", hooks_form},
  };
  for (const auto& [key, value] : values) {
    if (int rc = git_config_set_string(config.get(), key, value.c_str()); rc < 0) return git_fail(rc);
  }
  return {};
}

Status export_objects(kelb::Database& database, const Repository& repository, git_repository* view) {
  git_odb* raw = nullptr;
  if (int rc = git_repository_odb(&raw, view); rc < 0) return git_fail(rc);
  OdbPtr odb(raw);
  auto ids = TRELM_TRY(list_repository_objects(database, repository.id));
  for (const git_oid& id : ids) {
    if (git_odb_exists(odb.get(), &id)) continue;
    LoadedGitObject object = TRELM_TRY(load_git_object(database, id));
    git_oid written;
    if (int rc = git_odb_write(&written, odb.get(), object.content.data(), object.content.size(),
                               static_cast<git_object_t>(object.type));
        rc < 0)
      return git_fail(rc);
    if (git_oid_cmp(&written, &id) != 0) return std::unexpected(Error("object export mismatch"));
  }
  return {};
}

Status sync_references(const Repository& repository, git_repository* view) {
  std::vector<std::string> names;
  {
    git_reference_iterator* raw = nullptr;
    if (int rc = git_reference_iterator_new(&raw, view); rc < 0) return git_fail(rc);
    ReferenceIteratorPtr it(raw);
    for (;;) {
      git_reference* ref = nullptr;
      int rc = git_reference_next(&ref, it.get());
      if (rc == GIT_ITEROVER) break;
      if (rc < 0) continue;  // an unreadable reference is passed over
      ReferencePtr owned(ref);
      std::string name = git_reference_name(ref);
      if (!is_valid_utf8(name)) continue;
      names.push_back(std::move(name));
    }
  }
  for (const std::string& name : names) {
    if (repository.refs.contains(name)) continue;
    git_reference* raw = nullptr;
    if (int rc = git_reference_lookup(&raw, view, name.c_str()); rc < 0) return git_fail(rc);
    ReferencePtr ref(raw);
    if (int rc = git_reference_delete(ref.get()); rc < 0) return git_fail(rc);
  }
  for (const auto& [name, target] : repository.refs) {
    if (name == "HEAD") continue;
    git_oid id;
    if (int rc = git_oid_fromstrn(&id, target.data(), target.size()); rc < 0) return git_fail(rc);
    git_reference* raw = nullptr;
    if (int rc = git_reference_create(&raw, view, name.c_str(), &id, 1, "trelm temporary view"); rc < 0)
      return git_fail(rc);
    ReferencePtr ref(raw);
  }
  return {};
}

Result<git_oid> write_revision_tree(git_repository* view, const VirtualTree& tree,
                                    const TemporaryViewContentReader& read_content) {
  VirtualTree copy = tree;
  for (const auto& [path, entry] : tree) {
    if (entry.source == "git") continue;
    std::string content = TRELM_TRY(read_content(entry));
    git_oid blob;
    if (int rc = git_blob_create_from_buffer(&blob, view, content.data(), content.size()); rc < 0)
      return git_fail(rc);
    copy.insert(std::string(path), Entry{"git", oid_hex(blob), entry.mode, entry.size});
  }
  return virtual_tree_to_git_tree(view, copy);
}

Status load_index(git_repository* view, const git_oid& root) {
  git_index* raw_index = nullptr;
  if (int rc = git_repository_index(&raw_index, view); rc < 0) return git_fail(rc);
  IndexPtr index(raw_index);
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, view, &root); rc < 0) return git_fail(rc);
  TreePtr root_tree(raw_tree);
  if (int rc = git_index_read_tree(index.get(), root_tree.get()); rc < 0) return git_fail(rc);
  if (int rc = git_index_write(index.get()); rc < 0) return git_fail(rc);
  return {};
}

}  // namespace

TemporaryViewContentReader engine_content_reader(const Engine& engine, const Repository& repository,
                                                 GitReaderContext& git) {
  return [&engine, id = repository.id, &git](const Entry& entry) {
    return engine.read_entry_content(id, entry, git);
  };
}

Result<RepositoryPtr> materialize_temporary_view(kelb::Database& database, const Repository& repository,
                                                 const std::filesystem::path& git_dir,
                                                 const std::filesystem::path& work_tree,
                                                 std::string_view base_commit, const VirtualTree& tree,
                                                 const TemporaryViewContentReader& read_content) {
  ensure_libgit2();
  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH;
  options.mode = 0;
  git_repository* raw = nullptr;
  const std::string git_dir_text = git_dir.string();
  if (int rc = git_repository_init_ext(&raw, git_dir_text.c_str(), &options); rc < 0) return git_fail(rc);
  RepositoryPtr view(raw);

  TRELM_TRY_VOID(configure_view(view.get(), git_dir, work_tree));
  const std::string work_tree_text = work_tree.string();
  if (int rc = git_repository_set_workdir(view.get(), work_tree_text.c_str(), 0); rc < 0) return git_fail(rc);
  TRELM_TRY_VOID(export_objects(database, repository, view.get()));
  TRELM_TRY_VOID(sync_references(repository, view.get()));

  git_oid base = TRELM_TRY(parse_oid(base_commit));
  if (int rc = git_repository_set_head_detached(view.get(), &base); rc < 0) return git_fail(rc);

  git_oid root = TRELM_TRY(write_revision_tree(view.get(), tree, read_content));
  TRELM_TRY_VOID(load_index(view.get(), root));

  platform::TreeDir work = TRELM_TRY(platform::TreeDir::open(work_tree_text));
  TRELM_TRY_VOID(work.write_file(".git", "gitdir: " + libgit2_path(git_dir_text) + "\n", platform::WriteOptions{}));
  return view;
}

}  // namespace trelm
