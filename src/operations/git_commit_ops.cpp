#include "operations/git_commit_ops.hpp"

#include <git2.h>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "git/git_error.hpp"
#include "git/git_store.hpp"
#include "git/git_trees.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

using SignaturePtr = GitPtr<git_signature, git_signature_free>;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Adds the reference to the repository record as it stands inside the write transaction, so a
// concurrent commit of another workspace of the same repository keeps its own reference.
Status record_reference(Engine& engine, const std::string& repo, const std::string& name, const std::string& commit) {
  return write_records(*engine.database, [&](RecordWriter& records) -> Status {
    const std::string key = record_key("r", repo);
    std::optional<std::string> stored = TRELM_TRY(records.get(key));
    if (!stored) return fail("repository missing");
    Repository repository = TRELM_TRY(Repository::from_json_text(*stored));
    repository.refs[name] = commit;
    std::string text;
    TRELM_TRY_VOID(repository.write_json(text));
    return records.put(key, text);
  });
}


// Every edited file becomes a Git blob of the same bytes (files still in Git keep their ids), the
// tree becomes Git trees, and a commit on top of the head's base is written; answers its id.
Result<std::string> write_commit(Engine& engine, const Repository& repository, const WorkspaceContext& context,
                                 const std::string& message, git_repository* git_repository) {
  VirtualTree tree = context.tree;
  GitReaderContext reader;
  for (const auto& [path, entry] : context.tree) {
    if (entry.source != "blob") continue;
    const std::string bytes = TRELM_TRY(engine.read_entry_content(repository.id, entry, reader));
    git_oid blob_id;
    if (int code = git_blob_create_from_buffer(&blob_id, git_repository, bytes.data(), bytes.size()); code < 0) {
      return git_fail(code);
    }
    tree.insert(std::string(path), Entry{"git", oid_hex(blob_id), entry.mode, entry.size});
  }
  const git_oid tree_id = TRELM_TRY(virtual_tree_to_git_tree(git_repository, tree));

  git_signature* raw_signature = nullptr;
  if (int code = git_signature_now(&raw_signature, repository.author_name.c_str(), repository.author_email.c_str());
      code < 0) {
    return git_fail(code);
  }
  SignaturePtr signature(raw_signature);

  git_tree* raw_tree = nullptr;
  if (int code = git_tree_lookup(&raw_tree, git_repository, &tree_id); code < 0) return git_fail(code);
  TreePtr git_tree_object(raw_tree);
  git_oid base_id;
  const std::string& base = context.head.base;
  if (int code = git_oid_fromstrn(&base_id, base.data(), base.size()); code < 0) return git_fail(code);
  git_commit* raw_parent = nullptr;
  if (int code = git_commit_lookup(&raw_parent, git_repository, &base_id); code < 0) return git_fail(code);
  CommitPtr parent(raw_parent);
  const git_commit* parents[] = {parent.get()};
  git_oid commit_id;
  if (int code = git_commit_create(&commit_id, git_repository, nullptr, signature.get(), signature.get(), nullptr,
                                   message.c_str(), git_tree_object.get(), 1, parents);
      code < 0) {
    return git_fail(code);
  }
  return oid_hex(commit_id);
}

}  // namespace

bool is_blank_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<char32_t> c = decode_utf8(text, pos);
    if (!c || !is_unicode_space(*c)) return false;
  }
  return true;
}

Result<nlohmann::json> workspace_commit(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments) {
  const std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  if (expected != context.workspace.head) return fail("revision conflict");
  const Repository repository = TRELM_TRY(engine.load_repository(context.workspace.repo));
  if (!repository.stored) return fail("repository has not been imported into kelb");

  // The message is checked before any object is written, so a refused call leaves nothing behind.
  const std::string message = TRELM_TRY(required_string_argument(arguments, "message"));
  if (is_blank_text(message)) return fail("empty commit message");

  // The objects of this commit are held and stored together: one durable commit for all of them
  // instead of one per blob and tree.
  auto staging = std::make_shared<GitObjectStaging>(engine.database, repository.id, engine.config.compression_level);
  Result<std::string> written = [&]() -> Result<std::string> {
    RepositoryPtr git_repository = TRELM_TRY(
        open_database_repository(engine.database, repository.id, engine.config.compression_level, staging));
    return write_commit(engine, repository, context, message, git_repository.get());
  }();
  // Objects written before a failure are stored as well: they are content-addressed members of
  // the repository, and the store keeps what an operation wrote.
  Status stored = staging->flush();
  if (!written) return std::unexpected(std::move(written).error());
  if (!stored) return std::unexpected(std::move(stored).error());
  const std::string commit = std::move(*written);
  const std::string reference = "refs/trelm/commits/" + context.workspace.id + "/" + context.workspace.head;

  TRELM_TRY_VOID(record_reference(engine, repository.id, reference, commit));
  // The pin is written in a transaction of its own; should it fail, the reference stays.
  const nlohmann::json pin{{"commit", commit}, {"reference", reference}, {"revision", context.workspace.head}};
  TRELM_TRY_VOID(store_record(*engine.database, "export/" + repository.id + "/" + context.workspace.head, pin));

  return nlohmann::json{
      {"commit", commit},
      {"note", "commit stored in kelb; original repository untouched; use a temporary copy for native Git access"},
      {"reference", reference},
      {"revision", context.workspace.head}};
}

Result<nlohmann::json> export_forget(Engine& engine, const nlohmann::json& arguments) {
  const std::string repo = TRELM_TRY(required_string_argument(arguments, "repo"));
  const Repository repository = TRELM_TRY(engine.load_repository(repo));
  const std::string revision = TRELM_TRY(required_string_argument(arguments, "revision"));
  TRELM_TRY_VOID(validate_identifier(revision));
  const std::string key = "export/" + repository.id + "/" + revision;
  const nlohmann::json pin = TRELM_TRY(load_record<nlohmann::json>(*engine.database, key));
  TRELM_TRY_VOID(write_records(*engine.database, [&](RecordWriter& records) { return records.remove(key); }));
  nlohmann::json retained = nullptr;
  if (pin.is_object()) {
    auto commit = pin.find("commit");
    if (commit != pin.end()) retained = *commit;
  }
  return nlohmann::json{{"forgotten_revision", revision},
                        {"git_commit_retained", std::move(retained)},
                        {"note", "only the database history pin was removed; Git commit/ref remain"}};
}

}  // namespace trelm
