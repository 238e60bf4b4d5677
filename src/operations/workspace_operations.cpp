/*
 * Manages workspaces as small named records that each point at a head revision. Creating and
 * forking both end in insert_new_workspace, which claims the name. Restoring and squashing work
 * out the difference between two trees and hand it to commit_revision with the revision the caller
 * expects. Dropping makes the same kind of check itself, inside its write transaction. The history
 * walk goes from the head back through parent links, so it sees only what is reachable from that
 * head.
 */
#include "operations/workspace_operations.hpp"

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "engine/tree_diff.hpp"
#include "engine/trees.hpp"
#include "git/git_revisions.hpp"
#include "operations/commit_revision.hpp"

namespace trelm {

namespace {

// Stores a new workspace name in one write transaction, with `revision` (when given) beside it;
// the name is tested inside the transaction, so of two concurrent creations one fails.
Status insert_new_workspace(Engine& engine, const Workspace& workspace, const Revision* revision) {
  // Both records are serialized before the transaction begins, which leaves only the lookup and
  // the writes inside it.
  std::string workspace_text;
  workspace.write_json(workspace_text);
  std::string revision_text;
  if (revision) revision->write_json(revision_text);
  return write_records(*engine.database, [&](RecordWriter& records) -> Status {
    const std::string key = record_key("w", workspace.id);
    if (TRELM_TRY(records.get(key))) return fail("workspace already exists");
    // The revision is stored in the same transaction as the name that points to it, so a failure
    // of either write leaves neither behind. A fork passes null because its revision already
    // exists.
    if (revision) TRELM_TRY_VOID(records.put(record_key("v", revision->id), revision_text));
    return records.put(key, workspace_text);
  });
}

nlohmann::json history_entry(const Revision& revision) {
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& [path, entry] : revision.changes) paths.push_back(path);
  // A revision without a parent, the root of its chain, gets an explicit JSON null, so the member
  // is present in each entry.
  return nlohmann::json{{"changed_paths", std::move(paths)},
                        {"message", revision.message},
                        {"parent", revision.parent ? nlohmann::json(*revision.parent) : nlohmann::json(nullptr)},
                        {"revision", revision.id},
                        {"timestamp", revision.timestamp}};
}

}  // namespace

Result<nlohmann::json> workspace_create(Engine& engine, const nlohmann::json& arguments) {
  std::string repo = TRELM_TRY(required_string_argument(arguments, "repo"));
  Repository repository = TRELM_TRY(engine.load_repository(repo));
  std::string name = TRELM_TRY(identifier_argument(arguments, "workspace"));
  std::string reference = optional_string_argument(arguments, "reference", "HEAD");
  // The reference is resolved once and the resulting commit is what the revision keeps, so a
  // branch that moves later does not move the workspace's base.
  std::string commit = TRELM_TRY(resolve_revision(engine.database, repository, reference));
  // Committed on its own: it stays even when the name turns out to be taken below.
  TRELM_TRY_VOID(engine.ensure_base_manifest(repository, commit));

  // Parent and changes keep their defaults: this is the root of a new chain, and the workspace
  // starts out equal to its base commit.
  Revision revision;
  revision.id = TRELM_TRY(new_revision_id());
  revision.repo = repository.id;
  revision.base = commit;
  revision.message = "create workspace";
  revision.timestamp = unix_time_seconds();
  // The head must be the id of the revision stored alongside it, or the new workspace would point
  // at nothing.
  Workspace workspace{name, repository.id, revision.id};
  TRELM_TRY_VOID(insert_new_workspace(engine, workspace, &revision));
  return workspace.to_json_value();
}

Result<nlohmann::json> workspace_fork(Engine& engine, const nlohmann::json& arguments) {
  std::string source_name = TRELM_TRY(required_string_argument(arguments, "workspace"));
  Workspace source = TRELM_TRY(engine.load_workspace(source_name));
  // Here "workspace" names the source and "name" the new workspace, unlike workspace_create, where
  // "workspace" is the new name.
  std::string name = TRELM_TRY(identifier_argument(arguments, "name"));
  // Both names point at the same immutable revision; nothing else is copied.
  Workspace workspace{name, source.repo, source.head};
  TRELM_TRY_VOID(insert_new_workspace(engine, workspace, nullptr));
  return workspace.to_json_value();
}

Result<nlohmann::json> workspace_list(Engine& engine, const nlohmann::json&) {
  RecordList records = TRELM_TRY(list_records(*engine.database, "w/"));
  nlohmann::json out = nlohmann::json::array();
  // One record that cannot be parsed fails the whole listing; it is not skipped.
  for (const auto& [key, value] : records) out.push_back(TRELM_TRY(Workspace::from_json_text(value)).to_json_value());
  return out;
}

Result<nlohmann::json> workspace_drop(Engine& engine, const Workspace& workspace, const nlohmann::json& arguments) {
  std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  // The record is read again inside the transaction because the one passed in may be out of date.
  // If the caller saw r1 and a commit has since moved the head to r2, the answer is "revision
  // conflict" and the workspace stays.
  TRELM_TRY_VOID(write_records(*engine.database, [&](RecordWriter& records) -> Status {
    const std::string key = record_key("w", workspace.id);
    std::optional<std::string> text = TRELM_TRY(records.get(key));
    if (!text) return fail("not found");
    Workspace stored = TRELM_TRY(Workspace::from_json_text(*text));
    if (stored.head != expected) return fail("revision conflict");
    // Only the name is removed. Its revisions stay, since forks may point into the same chain.
    return records.remove(key);
  }));
  return nlohmann::json{{"dropped", workspace.id}, {"space_reclamation", "run gc; compact database while daemon stopped"}};
}

Result<nlohmann::json> workspace_info(Engine&, const WorkspaceContext& context, const nlohmann::json&) {
  return nlohmann::json{{"base", context.head.base},
                        {"files", context.tree.size()},
                        {"revision", context.workspace.head},
                        {"workspace", context.workspace.to_json_value()}};
}

Result<nlohmann::json> workspace_history(Engine& engine, const WorkspaceContext& context, const nlohmann::json&) {
  nlohmann::json history = nlohmann::json::array();
  std::optional<std::string> current = context.workspace.head;
  // The offset counts from the newest revision. On the chain D, C, B, A, an offset of 1 and a
  // limit of 2 return C and B. Skipped revisions must still be loaded, because each one holds the
  // link to the next.
  std::uint64_t to_skip = context.offset;
  while (current) {
    Revision revision = TRELM_TRY(engine.load_revision(*current));
    // The step to the parent comes before the skip test; after it, the continue would load the
    // same revision again and again.
    current = revision.parent;
    if (to_skip > 0) {
      --to_skip;
      continue;
    }
    if (history.size() >= context.limit) break;
    history.push_back(history_entry(revision));
  }
  return nlohmann::json{{"history", std::move(history)}, {"revision", context.workspace.head}};
}

Result<nlohmann::json> workspace_restore(Engine& engine, const WorkspaceContext& context,
                                         const nlohmann::json& arguments) {
  std::string target_id = TRELM_TRY(required_string_argument(arguments, "revision"));
  Revision target = TRELM_TRY(engine.load_revision(target_id));
  if (target.repo != context.workspace.repo) return fail("other repository");
  // A temporary record with the target as head, used only to ask for that revision's tree; it is
  // not stored.
  Workspace at_target{context.workspace.id, context.workspace.repo, target.id};
  WorkspaceTree target_tree = TRELM_TRY(engine.workspace_tree(at_target));
  // The difference runs from the current tree to the target, so a file that exists now but not in
  // the target becomes a deletion. The older state is thus committed as new changes, not by
  // pointing the head back at the old revision.
  ChangeMap changes = diff_trees(context.tree, target_tree.tree);
  std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  Workspace updated =
      TRELM_TRY(commit_revision(engine, context.workspace, expected, changes, {}, "restore revision", false));
  return nlohmann::json{{"revision", updated.head}};
}

Result<nlohmann::json> workspace_squash(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments) {
  // The base tree straight from the manifest records, not from the base cache.
  const std::string prefix = base_key(context.workspace.repo, context.head.base);
  RecordList records = TRELM_TRY(list_records(*engine.database, prefix));
  std::vector<std::pair<std::string, Entry>> entries;
  entries.reserve(records.size());
  for (auto& [key, value] : records)
    entries.emplace_back(key.substr(prefix.size()), TRELM_TRY(Entry::from_json_text(value)));
  VirtualTree base = VirtualTree::from_sorted(std::move(entries));
  // Comparing the two end points drops the steps between: a file added in one revision and removed
  // in a later one leaves no trace, and a file edited five times becomes one change.
  ChangeMap changes = diff_trees(base, context.tree);
  std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  Workspace updated =
      TRELM_TRY(commit_revision(engine, context.workspace, expected, changes, {}, "squash virtual history", true));
  // No revision record is deleted here, so forks that point into the old chain can still load it.
  return nlohmann::json{
      {"note", "history detached for this workspace only; gc reclaims revisions not held by forks or exported commits"},
      {"revision", updated.head}};
}

}  // namespace trelm
