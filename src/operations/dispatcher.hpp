// The operation dispatcher: the one entry through which every named operation except gc runs,
// and the conventions every operation shares. Twenty-one operation names are matched directly;
// every other name first passes the workspace gate, which loads the named workspace, its
// repository, head revision and tree and the paging values into a `WorkspaceContext`. Argument
// readers never throw and, apart from the required-string forms, never fail: a member of the
// wrong JSON kind gives the default. Result objects are nlohmann objects, so their keys always
// come out in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

// Default and bounds of the paging values of workspace-scoped operations.
inline constexpr std::uint64_t DEFAULT_PAGE_LIMIT = 200;

// What the workspace gate hands to a workspace-scoped operation.
struct WorkspaceContext {
  Workspace workspace;    // "w/{name}" as loaded
  Repository repository;  // "r/{workspace.repo}"
  Revision head;          // "v/{workspace.head}"
  VirtualTree tree;       // the tree of head
  std::uint64_t limit = DEFAULT_PAGE_LIMIT;  // page size, at most `max_results`
  std::uint64_t offset = 0;                  // items to skip, never capped
};

using FreeHandler = Result<nlohmann::json> (*)(Engine&, const nlohmann::json&);
using ScopedHandler = Result<nlohmann::json> (*)(Engine&, const WorkspaceContext&, const nlohmann::json&);

// The handlers of the operations built in the libraries above this one (temporary copies, task
// runs, packages). The program's services hand them in; a null one answers that the operation is
// not available.
struct LateOperations {
  FreeHandler task_set = nullptr;
  FreeHandler task_list = nullptr;
  FreeHandler package_list = nullptr;
  FreeHandler temporary_list = nullptr;
  FreeHandler temporary_renew = nullptr;
  FreeHandler temporary_release = nullptr;
  FreeHandler package_configure = nullptr;
  FreeHandler workspace_temporary = nullptr;
  ScopedHandler workspace_run_task = nullptr;
  ScopedHandler package_run = nullptr;
};

// One operation name the dispatcher answers. `summary` is a one-line description of the operations
// that agents cannot reach as MCP tools; it is empty for the others, which the tool catalogue
// describes.
struct OperationName {
  std::string_view name;
  std::string_view summary;
};

// Every operation name the dispatcher answers, in the order it matches them.
std::vector<OperationName> dispatcher_operations();

// Runs one operation call (any name but "gc", which the engine answers itself; given "gc" the
// collection runs here too). Errors of the called functions pass through unchanged.
Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation, const nlohmann::json& arguments,
                                const LateOperations& late);
// The same without the late operations.
Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation, const nlohmann::json& arguments);

// ---- argument readers ----

// 1. Required string: the string member `name` of an arguments object, else
//    "missing string argument: {name}". (Declared in engine/record_store.hpp as
//    `required_string_argument`.)

// 2. Optional string: the member when it is a string, else `fallback`.
std::string optional_string_argument(const nlohmann::json& arguments, std::string_view name,
                                     std::string_view fallback);

// 3. Optional count: the member when it is a JSON integer in 0..2^64-1, else `fallback`;
//    the result is lowered to `cap` when larger.
std::uint64_t optional_count_argument(const nlohmann::json& arguments, std::string_view name,
                                      std::uint64_t fallback, std::uint64_t cap = UINT64_MAX);

// 4. Optional flag: true only when the member is the JSON value true.
bool optional_flag_argument(const nlohmann::json& arguments, std::string_view name);

// 5. Record arguments: the whole arguments value read as a record with T::from_json_value
//    (`Task`, `Project`); the errors are that reader's.
template <class T>
Result<T> record_argument(const nlohmann::json& arguments) {
  return T::from_json_value(arguments);
}

// 6. Array argument: the member when it is a JSON array, else null (the caller names the error).
const nlohmann::json* array_argument(const nlohmann::json& arguments, std::string_view name);

// 7. Required string with a message of its own ("missing lease", "missing workspace", ...).
Result<std::string> string_argument_or(const nlohmann::json& arguments, std::string_view name,
                                       std::string_view message);

// 8. Identifier argument: a required string that also passes the identifier rule
//    ("missing string argument: {name}", then "invalid identifier").
Result<std::string> identifier_argument(const nlohmann::json& arguments, std::string_view name);

// ---- paging ----

struct Paging {
  std::uint64_t limit = DEFAULT_PAGE_LIMIT;
  std::uint64_t offset = 0;
};

// "limit" (default 200, lowered to `max_results`) and "offset" (default 0) of the arguments.
Paging read_paging(const nlohmann::json& arguments, std::uint64_t max_results);

// The half-open index range [first, last) of the page of a sequence of `total` items.
struct PageRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
PageRange page_range(std::uint64_t total, std::uint64_t limit, std::uint64_t offset);

}  // namespace trelm
