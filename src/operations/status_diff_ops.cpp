/*
 * Pairs up the entries of an old and a new tree by path and reports each pair that differs as
 * added, deleted or modified. comparison_tree picks the old side from the arguments, while the new
 * side is the tree already in the context. Status and diff share workspace_changes and differ only
 * in whether contents are rendered into text. The two results are bounded separately: the list of
 * changes by the page limits after the walk, the text by a byte budget.
 */
#include "operations/status_diff_ops.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "engine/tree_diff.hpp"
#include "util/line_diff.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

// The base commit's file list read afresh from its "t/" records: the shared cache is not asked,
// so a status always reflects what is stored.
Result<VirtualTree> base_tree_from_records(Engine& engine, const std::string& repo, const std::string& commit) {
  // The closing slash keeps one commit's keys apart from those of a longer id that begins alike,
  // and makes the remainder of the key exactly the path.
  const std::string prefix = "t/" + repo + "/" + commit + "/";
  RecordList records = TRELM_TRY(list_records(*engine.database, prefix));
  std::vector<std::pair<std::string, Entry>> entries;
  entries.reserve(records.size());
  for (auto& [key, value] : records) {
    Entry entry = TRELM_TRY(Entry::from_json_text(value));
    // Removing the same prefix from each key leaves the order of the listing unchanged, and
    // from_sorted relies on that order.
    entries.emplace_back(key.substr(prefix.size()), std::move(entry));
  }
  return VirtualTree::from_sorted(std::move(entries));
}

// Only a string under "against_revision" selects another revision; when the member is missing or
// has another type, the base commit is used without an error.
Result<VirtualTree> comparison_tree(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  if (arguments.is_object()) {
    auto member = arguments.find("against_revision");
    if (member != arguments.end() && member->is_string()) {
      const std::string id = member->get<std::string>();
      Revision revision = TRELM_TRY(engine.load_revision(id));
      // Entries of both trees are later compared and read under this workspace's repository id, so
      // a revision of another repository is refused.
      if (revision.repo != context.workspace.repo) return fail("other repository");
      Workspace at = context.workspace;
      at.head = id;
      WorkspaceTree tree = TRELM_TRY(engine.workspace_tree(at));
      // The tree is a member of a local object, which a plain return would copy, so the move is
      // spelled out.
      return std::move(tree.tree);
    }
  }
  return base_tree_from_records(engine, context.workspace.repo, context.head.base);
}

}  // namespace

void cut_at_utf8_boundary(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // Reading text[cut] is in range because the size exceeds the limit here. For "aé", bytes 61 C3
  // A9, and limit 2, the byte at 2 is a continuation, so the cut steps back to 1 and "a" remains.
  std::size_t cut = limit;
  // A continuation byte (10xxxxxx) at the cut means the cut falls inside a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

Result<nlohmann::json> workspace_changes(Engine& engine, const WorkspaceContext& context,
                                         const nlohmann::json& arguments, bool with_text) {
  const VirtualTree old_tree = TRELM_TRY(comparison_tree(engine, context, arguments));
  const VirtualTree& new_tree = context.tree;
  const std::string& repo = context.workspace.repo;
  const std::size_t max_output = engine.config.max_output_bytes;

  GitReaderContext git;
  nlohmann::json changes = nlohmann::json::array();
  std::string text;

  // A null entry marks the side that lacks the path; the walk below passes at least one entry.
  // Returning an empty status moves on to the next path, while a failed read ends the whole
  // request.
  auto visit = [&](const std::string& path, const Entry* old_entry, const Entry* new_entry) -> Status {
    if (TRELM_TRY(engine.entries_equal(repo, old_entry, new_entry, git))) return {};
    const char* status = !old_entry ? "A" : !new_entry ? "D" : "M";
    changes.push_back(nlohmann::json{{"path", path}, {"status", status}});
    // The row is added before this test, so the list of changes stays complete after the text
    // budget is used up; only the reading and rendering of contents stops.
    if (!with_text || text.size() >= max_output) return {};
    std::string old_bytes = old_entry ? TRELM_TRY(engine.read_entry_content(repo, *old_entry, git)) : std::string();
    std::string new_bytes = new_entry ? TRELM_TRY(engine.read_entry_content(repo, *new_entry, git)) : std::string();
    if (is_binary(old_bytes) || is_binary(new_bytes)) {
      text += "Binary files differ: ";
      text += path;
      text += '\n';
      return {};
    }
    // Text past the budget is cut below anyway: the rendering stops once it is reached.
    append_unified_diff(text, path, old_bytes, new_bytes, LINE_DIFF_MAX_COST, max_output);
    return {};
  };

  // Both trees in ascending path order, walked together.
  auto o = old_tree.begin();
  auto n = new_tree.begin();
  while (o != old_tree.end() || n != new_tree.end()) {
    // The end checks come before the comparison so that a finished iterator is not dereferenced.
    // For old a, c and new b, c, the walk reports a as deleted, b as added, and visits c with both
    // entries.
    if (n == new_tree.end() || (o != old_tree.end() && o->first < n->first)) {
      TRELM_TRY_VOID(visit(std::string(o->first), &o->second, nullptr));
      ++o;
    } else if (o == old_tree.end() || n->first < o->first) {
      TRELM_TRY_VOID(visit(std::string(n->first), nullptr, &n->second));
      ++n;
    } else {
      TRELM_TRY_VOID(visit(std::string(n->first), &o->second, &n->second));
      ++o;
      ++n;
    }
  }

  bool truncated = false;
  if (text.size() > max_output) {
    cut_at_utf8_boundary(text, max_output);
    truncated = true;
  }
  // Paging applies to the finished list, so the offset counts changed paths. The text is not paged
  // and is the same whichever page is asked for.
  const PageRange page = page_range(changes.size(), context.limit, context.offset);
  nlohmann::json paged = nlohmann::json::array();
  for (std::uint64_t i = page.first; i < page.last; ++i) paged.push_back(std::move(changes[i]));
  return nlohmann::json{{"changes", std::move(paged)},
                        {"diff", std::move(text)},
                        {"revision", context.head.id},
                        {"truncated", truncated}};
}

Result<nlohmann::json> workspace_status(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments) {
  return workspace_changes(engine, context, arguments, false);
}

Result<nlohmann::json> workspace_diff(Engine& engine, const WorkspaceContext& context,
                                      const nlohmann::json& arguments) {
  return workspace_changes(engine, context, arguments, true);
}

}  // namespace trelm
