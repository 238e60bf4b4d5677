#include "operations/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "git/clone.hpp"
#include "git/fetch.hpp"
#include "git/git_operations.hpp"
#include "operations/export_ops.hpp"
#include "operations/file_operations.hpp"
#include "operations/git_commit_ops.hpp"
#include "operations/import_ops.hpp"
#include "operations/merge_ops.hpp"
#include "operations/status_diff_ops.hpp"
#include "operations/storage_ops.hpp"
#include "operations/workspace_operations.hpp"

namespace trelm {

// ---- paging ----

Paging read_paging(const nlohmann::json& arguments, std::uint64_t max_results) {
  return Paging{optional_count_argument(arguments, "limit", DEFAULT_PAGE_LIMIT, max_results),
                optional_count_argument(arguments, "offset", 0)};
}

PageRange page_range(std::uint64_t total, std::uint64_t limit, std::uint64_t offset) {
  const std::uint64_t first = std::min(offset, total);
  const std::uint64_t last = first + std::min(limit, total - first);
  return PageRange{first, last};
}

// ---- answers that leave before their call ends ----

namespace {
thread_local EarlyAnswer* current_early_answer = nullptr;
}  // namespace

EarlyAnswer* early_answer() { return current_early_answer; }

EarlyAnswerScope::EarlyAnswerScope(EarlyAnswer* answer) : previous_(current_early_answer) {
  current_early_answer = answer;
}

EarlyAnswerScope::~EarlyAnswerScope() { current_early_answer = previous_; }

// ---- the table of operations ----

namespace {

// Operations whose code is not part of the program yet answer this; each goes with its code.
Result<nlohmann::json> not_available(std::string_view operation) {
  return fail("operation {} is not available yet", operation);
}

Result<nlohmann::json> run_gc(Engine& engine, const nlohmann::json&) { return engine.gc(); }

// The configured compression level, how the database was opened at start-up ("recovery"), the
// schema this program serves and its version.
Result<nlohmann::json> run_health(Engine& engine, const nlohmann::json&) {
  return nlohmann::json{{"compression_level", engine.config.compression_level},
                        {"recovery", engine.storage_status},
                        {"schema", 2},
                        {"version", "0.3.1"}};
}

// `summary` is the one line of `trelm help call` for the operations that are not MCP tools (the
// catalogue describes the others).
struct FreeOperation {
  std::string_view name;
  FreeHandler handler;                       // null: one of the late operations
  FreeHandler LateOperations::*late = nullptr;  // where the late handler is
  std::string_view summary = {};
};

// The twenty-one names matched before the workspace gate.
constexpr std::array<FreeOperation, 21> FREE_OPERATIONS = {{
    {"gc", run_gc, nullptr,
     "Delete the revisions and blobs that no workspace, exported commit or temporary copy still holds."},
    {"stats", storage_info, nullptr, "The answer of storage_info under a shorter name."},
    {"health", run_health, nullptr,
     "Version, schema, compression level and how the database was opened at start-up."},
    {"task_set", nullptr, &LateOperations::task_set,
     "Store a named command (program, args, cwd, env, timeout_seconds) that workspace_run_task runs."},
    {"repo_log", repo_log},
    {"repo_list", repo_list},
    {"task_list", nullptr, &LateOperations::task_list},
    {"repo_fetch", repo_fetch},
    {"repo_clone", repo_clone},
    {"package_list", nullptr, &LateOperations::package_list},
    {"storage_info", storage_info},
    {"repo_register", repo_register},
    {"export_forget", export_forget, nullptr,
     "Remove the pin that keeps a committed revision's history; the Git commit and reference stay."},
    {"temporary_list", nullptr, &LateOperations::temporary_list},
    {"workspace_list", workspace_list},
    {"workspace_fork", workspace_fork},
    {"temporary_renew", nullptr, &LateOperations::temporary_renew},
    {"workspace_create", workspace_create},
    {"temporary_release", nullptr, &LateOperations::temporary_release},
    {"package_configure", nullptr, &LateOperations::package_configure,
     "Store an npm, Cargo, pip, uv or CDK project of a repository, whose actions package_run runs."},
    {"workspace_temporary", nullptr, &LateOperations::workspace_temporary},
}};

struct ScopedOperation {
  std::string_view name;
  ScopedHandler handler;                       // null: one of the late operations
  ScopedHandler LateOperations::*late = nullptr;  // where the late handler is
  std::string_view summary = {};               // as for FreeOperation
  WrittenHandler written = nullptr;            // the answer written straight as text, if it can be
  // Whether it reads its content in the read its records came from, held for the whole call.
  bool reads_in_call = false;
};

// The twenty-four workspace-scoped names that receive the whole context (workspace_drop, the
// twenty-fifth, is matched before the context is built).
constexpr std::array<ScopedOperation, 24> SCOPED_OPERATIONS = {{
    {"workspace_size", workspace_size},
    {"workspace_info", workspace_info},
    {"workspace_diff", workspace_diff},
    {"workspace_merge", workspace_merge},
    {"workspace_status", workspace_status},
    {"workspace_squash", workspace_squash, nullptr,
     "Replace the workspace's edit history by one revision holding all its changes against the base."},
    {"workspace_commit", workspace_commit},
    {"workspace_export", workspace_export},
    {"workspace_import", workspace_import},
    {"workspace_history", workspace_history},
    {"workspace_restore", workspace_restore},
    {"workspace_run_task", nullptr, &LateOperations::workspace_run_task},
    {"package_run", nullptr, &LateOperations::package_run},
    {"files_list", files_list},
    {"files_glob", files_list},
    {"files_stat", files_list},
    {"files_read", files_read, nullptr, {}, files_read_written, true},
    {"files_copy", files_copy},
    {"files_write", files_write},
    {"files_delete", files_delete},
    {"files_rename", files_rename},
    {"files_replace", files_replace},
    {"files_search", files_search, nullptr, {}, files_search_written},
    {"files_apply_patch", files_apply_patch},
}};

// Matched between the two tables: it needs the workspace record but not its tree.
constexpr std::string_view WORKSPACE_DROP = "workspace_drop";

}  // namespace

std::vector<OperationName> dispatcher_operations() {
  std::vector<OperationName> names;
  names.reserve(FREE_OPERATIONS.size() + 1 + SCOPED_OPERATIONS.size());
  for (const FreeOperation& free : FREE_OPERATIONS) names.push_back({free.name, free.summary});
  names.push_back({WORKSPACE_DROP, {}});
  for (const ScopedOperation& scoped : SCOPED_OPERATIONS) names.push_back({scoped.name, scoped.summary});
  return names;
}

Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation, const nlohmann::json& arguments) {
  return dispatch(engine, operation, arguments, LateOperations{});
}

namespace {

// `owned`, when given, is `arguments` itself, handed over by the caller; `patch`, when given,
// holds the edits of a files_apply_patch call whose other arguments are `arguments`. With
// `written`, an operation that can write its answer as text answers so.
Result<Answer> dispatch_call(Engine& engine, std::string_view operation, const nlohmann::json& arguments,
                             const LateOperations& late, nlohmann::json* owned, PatchCall* patch, bool written) {
  for (const FreeOperation& free : FREE_OPERATIONS) {
    if (free.name != operation) continue;
    const FreeHandler handler = free.handler ? free.handler : late.*free.late;
    if (!handler) return answer_of(not_available(operation));
    return answer_of(handler(engine, arguments));
  }

  // The workspace gate: every other name, known or not, first needs a loadable workspace.
  std::string name = TRELM_TRY(required_string_argument(arguments, "workspace"));
  TRELM_TRY_VOID(validate_identifier(name));
  if (operation == WORKSPACE_DROP) {
    Workspace workspace = TRELM_TRY(engine.load_workspace(name));
    return answer_of(workspace_drop(engine, workspace, arguments));
  }
  const ScopedOperation* scoped = nullptr;
  for (const ScopedOperation& candidate : SCOPED_OPERATIONS) {
    if (candidate.name != operation) continue;
    scoped = &candidate;
    break;
  }
  // The workspace and its repository from one read of the records. That read ends before the
  // operation runs, except for a read of one file, which reads its blob in it: one read of the
  // commit for the whole call, so that the blob of a workspace the answer names is still there.
  std::optional<kelb::ReadTransaction> opened;
  const std::shared_ptr<const WorkspaceRecords> records =
      TRELM_TRY(scoped != nullptr && scoped->reads_in_call ? engine.load_workspace_records(name, opened)
                                                           : engine.load_workspace_records(name));
  WorkspaceTree loaded = TRELM_TRY(engine.workspace_tree(records->workspace));
  const Paging paging = read_paging(arguments, engine.config.max_results);
  WorkspaceContext context{records->workspace, records->repository, std::move(loaded.head), std::move(loaded.tree),
                           paging.limit, paging.offset, opened ? &opened : nullptr};

  if (patch != nullptr) return answer_of(files_apply_patch(engine, context, std::move(*patch)));
  if (owned != nullptr && operation == "files_apply_patch") {
    return answer_of(files_apply_patch(engine, context, std::move(*owned)));
  }
  if (scoped == nullptr) return fail("unknown operation: {}", operation);
  if (written && scoped->written) {
    std::string text(RESULT_REPLY_OPENING);
    TRELM_TRY_VOID(scoped->written(engine, context, arguments, text));
    return Answer{nullptr, std::move(text), RESULT_REPLY_OPENING.size()};
  }
  const ScopedHandler handler = scoped->handler ? scoped->handler : late.*scoped->late;
  if (!handler) return answer_of(not_available(operation));
  return answer_of(handler(engine, context, arguments));
}

// The value of an answer asked for without `written`, which never holds text.
Result<nlohmann::json> value_of(Result<Answer>&& answer) {
  if (!answer) return std::unexpected(std::move(answer).error());
  return std::move(answer->value);
}

}  // namespace

Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation, const nlohmann::json& arguments,
                                const LateOperations& late) {
  return value_of(dispatch_call(engine, operation, arguments, late, nullptr, nullptr, false));
}

Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation, nlohmann::json&& arguments,
                                const LateOperations& late) {
  return value_of(dispatch_call(engine, operation, arguments, late, &arguments, nullptr, false));
}

Result<Answer> dispatch_written(Engine& engine, std::string_view operation, nlohmann::json&& arguments,
                                const LateOperations& late) {
  return dispatch_call(engine, operation, arguments, late, &arguments, nullptr, true);
}

Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation, PatchCall&& call,
                                const LateOperations& late) {
  if (operation != "files_apply_patch") {
    return dispatch(engine, operation, std::move(call).into_arguments(), late);
  }
  return value_of(dispatch_call(engine, operation, call.arguments, late, nullptr, &call, false));
}

}  // namespace trelm
