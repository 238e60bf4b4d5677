/*
 * Rebuilds three trees, at the shared ancestor, at the target's head and at the source's head, and
 * decides for each path whether the source's version can be taken. merge_base finds the ancestor
 * by following parent links, and workspace_merge turns its answer into a set of changes and a list
 * of conflicts. One conflict is enough to end the call before the commit. Otherwise the changes go
 * to commit_revision together with the revision the caller expects the target to be at.
 */
#include "operations/merge_ops.hpp"

#include <set>
#include <string>
#include <vector>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "engine/tree_entries.hpp"
#include "operations/commit_revision.hpp"

namespace trelm {

namespace {

// The nearest revision of the source's chain that the target's chain also holds.
Result<std::string> merge_base(Engine& engine, const std::string& target_head, const std::string& source_head) {
  // The whole target chain is collected first, head included, so the walk from the source head can
  // stop at its first hit. With target C, B, A and source D, B, A, D misses and B is returned.
  std::set<std::string> history;
  for (std::optional<std::string> id = target_head; id;) {
    history.insert(*id);
    Revision revision = TRELM_TRY(engine.load_revision(*id));
    id = revision.parent;
  }
  for (std::optional<std::string> id = source_head; id;) {
    if (history.contains(*id)) return *id;
    Revision revision = TRELM_TRY(engine.load_revision(*id));
    id = revision.parent;
  }
  // Workspaces created separately end here even on the same commit, because each starts from its
  // own root revision with a fresh id.
  return fail("no shared virtual ancestor; fork workspaces before merging");
}

}  // namespace

Result<nlohmann::json> workspace_merge(Engine& engine, const WorkspaceContext& context,
                                       const nlohmann::json& arguments) {
  const std::string source_name = TRELM_TRY(required_string_argument(arguments, "source"));
  const Workspace source = TRELM_TRY(engine.load_workspace(source_name));
  if (source.repo != context.workspace.repo) return fail("cannot merge different repositories");

  const std::string base_id = TRELM_TRY(merge_base(engine, context.workspace.head, source.head));
  // Only the head of this local copy changes, which is enough to ask for the ancestor's tree under
  // the target's name and repository.
  Workspace at_base = context.workspace;
  at_base.head = base_id;
  const VirtualTree base = TRELM_TRY(engine.workspace_tree(at_base)).tree;
  const VirtualTree theirs = TRELM_TRY(engine.workspace_tree(source)).tree;
  const VirtualTree& ours = context.tree;
  const Repository repository = TRELM_TRY(engine.load_repository(context.workspace.repo));

  // The union of the three trees' paths in ascending byte order.
  std::set<std::string, std::less<>> paths;
  for (const VirtualTree* tree : {&base, &ours, &theirs}) {
    for (const auto& [path, entry] : *tree) paths.emplace(path);
  }

  GitReaderContext git;
  ChangeMap changes;
  nlohmann::json conflicts = nlohmann::json::array();
  for (const std::string& path : paths) {
    // A null pointer means the path is absent from that tree, so additions and deletions pass
    // through the same comparisons as edits. With base 1, target 1, source 2 the source wins; with
    // 1, 2, 3 the path conflicts.
    const Entry* b = base.get(path);
    const Entry* t = ours.get(path);
    const Entry* s = theirs.get(path);
    // The order of the comparisons is fixed; each reads contents only when it must.
    if (TRELM_TRY(engine.entries_equal(repository.id, b, s, git))) continue;  // source left it alone
    if (TRELM_TRY(engine.entries_equal(repository.id, t, s, git))) continue;  // both agree already
    if (TRELM_TRY(engine.entries_equal(repository.id, b, t, git))) {         // only the source changed it
      // An empty optional records a deletion: base and target still agree on the path, but the
      // source no longer has it.
      changes[path] = s ? std::optional<Entry>(*s) : std::nullopt;
      continue;
    }
    conflicts.push_back(path);
  }
  if (!conflicts.empty()) {
    return nlohmann::json{{"conflicts", std::move(conflicts)}, {"merged", false}, {"revision", context.workspace.head}};
  }

  // The loop above judges one path at a time, so the changes are applied to a copy and the
  // combined tree is checked as a whole before the commit.
  VirtualTree merged = ours;
  for (const auto& [path, entry] : changes) {
    if (entry) {
      merged.insert(path, *entry);
    } else {
      merged.remove(path);
    }
  }
  TRELM_TRY_VOID(validate_tree_entries(merged, false));

  const std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  const std::string message = "merge " + source.id + " at " + source.head;
  // The blob map is empty because each changed entry is taken from the source's existing tree or
  // is a deletion.
  const Workspace updated =
      TRELM_TRY(commit_revision(engine, context.workspace, expected, changes, BlobMap{}, message, false));
  return nlohmann::json{{"merged", true}, {"revision", updated.head}, {"source_revision", source.head}};
}

}  // namespace trelm
