// The operation dispatcher: the one entry through which every named operation except gc runs,
// and the conventions every operation shares. Twenty-one operation names are matched directly;
// every other name first passes the workspace gate, which loads the named workspace, its
// repository, head revision and tree and the paging values into a `WorkspaceContext`. The
// operations read their arguments with the readers of engine/arguments.hpp. Result objects are
// nlohmann objects, so their keys always come out in ascending byte order. Whoever serves a call
// may take its written answer before the call ends (EarlyAnswer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/answer.hpp"
#include "engine/patch_edits.hpp"
#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace kelb {
class ReadTransaction;
}

namespace trelm {

class Engine;

// Default and bounds of the paging values of workspace-scoped operations.
inline constexpr std::uint64_t DEFAULT_PAGE_LIMIT = 200;

// What the workspace gate hands to a workspace-scoped operation.
struct WorkspaceContext {
  Workspace workspace;    // "w/{name}" as loaded
  std::shared_ptr<const Repository> repository;  // "r/{workspace.repo}", never null
  Revision head;          // "v/{workspace.head}"
  VirtualTree tree;       // the tree of head
  std::uint64_t limit = DEFAULT_PAGE_LIMIT;  // page size, at most `max_results`
  std::uint64_t offset = 0;                  // items to skip, never capped
  // The read of the commit the records were taken from, for an operation the gate keeps it open
  // for, else null. It lasts until the call ends, unless the operation ends it sooner (resets it)
  // once it has read all it reads there.
  std::optional<kelb::ReadTransaction>* transaction = nullptr;
};

using FreeHandler = Result<nlohmann::json> (*)(Engine&, const nlohmann::json&);
using ScopedHandler = Result<nlohmann::json> (*)(Engine&, const WorkspaceContext&, const nlohmann::json&);
// A scoped operation's answer written straight as the compact text of its value, appended to
// the last argument.
using WrittenHandler = Status (*)(Engine&, const WorkspaceContext&, const nlohmann::json&, std::string&);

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
// The same with the arguments handed over: an operation that reads a large request piece by
// piece (files_apply_patch) lets go of each piece once read instead of holding all of it.
Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation, nlohmann::json&& arguments,
                                const LateOperations& late);
// The same for a files_apply_patch call whose edits were read compactly (any other name is
// dispatched with its edits made generic again).
Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation, PatchCall&& call,
                                const LateOperations& late);
// The same without the late operations.
Result<nlohmann::json> dispatch(Engine& engine, std::string_view operation, const nlohmann::json& arguments);
// The same with the arguments handed over, for a caller that only sends the answer's text on: an
// operation that can write its answer straight as text (files_search) gives that text, any other
// its value. Checks, errors and their order are those of the value's dispatch.
Result<Answer> dispatch_written(Engine& engine, std::string_view operation, nlohmann::json&& arguments,
                                const LateOperations& late);

// ---- answers that leave before their call ends ----

// Whoever serves calls on this thread (the daemon) may take a written answer before its call
// returns, so that the operation can go on with work for later calls (a search page reading on
// for the next page) while the caller reads the answer. The call still ends only after that
// work: what the work uses lives as long as the call, and whatever waits for calls waits for it.
class EarlyAnswer {
 public:
  virtual ~EarlyAnswer() = default;
  // Sends `text` (a written answer, RESULT_REPLY_OPENING first) as the call's answer; the call's
  // own answer is then not sent again. True when it has left whole; false when it was not taken,
  // or the rest of it has to wait for the caller to read (then it leaves once the call returns):
  // no work should follow then. `text` is as it was when this returns.
  virtual bool send(std::string& text) = 0;
  // Whether the work after the answer should go on: false once the server stops, or when the
  // caller's next request has arrived.
  virtual bool wanted() const = 0;
};

// The one taking answers early on this thread, or null (an in-process call).
EarlyAnswer* early_answer();

// Makes `answer` the one taking answers early on this thread while it lives.
class EarlyAnswerScope {
 public:
  explicit EarlyAnswerScope(EarlyAnswer* answer);
  ~EarlyAnswerScope();
  EarlyAnswerScope(const EarlyAnswerScope&) = delete;
  EarlyAnswerScope& operator=(const EarlyAnswerScope&) = delete;

 private:
  EarlyAnswer* previous_;
};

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
