/*
 * Checks how an operation call is read and in which order it is refused before its handler runs.
 * The two Paging tests feed tables to read_paging and page_range, which need no store. The
 * OperationsTest cases make a workspace with create, send operation names and JSON arguments to
 * the engine, and compare exact error texts, since the text shows which check answered first. One
 * test overwrites a workspace record directly in the database, so that the calls after it meet a
 * head that cannot be loaded.
 */
#include "operations/dispatcher.hpp"

#include <limits>

#include "operations_fixture.hpp"

namespace trelm {
namespace {

using namespace ops_test;
using nlohmann::json;

TEST(Paging, LimitAndOffsetTable) {
  struct Case {
    json arguments;
    std::uint64_t max_results;
    std::uint64_t limit;
    std::uint64_t offset;
  };
  // Only a non-negative JSON integer counts: -1, "10", 2.5 and 1.0 are treated as if the key were
  // absent, not refused. The default limit of 200 and a given limit are both capped at
  // max_results, so 5000 becomes 1000, while 0 stays 0. The offset has no cap here.
  const std::vector<Case> cases = {
      {nullptr, 1000, 200, 0},
      {json::object(), 1000, 200, 0},
      {{{"limit", -1}}, 1000, 200, 0},
      {{{"limit", "10"}}, 1000, 200, 0},
      {{{"limit", 2.5}}, 1000, 200, 0},
      {{{"limit", -1}}, 50, 50, 0},  // the default is lowered too
      {{{"limit", 0}}, 1000, 0, 0},
      {{{"limit", 5000}}, 1000, 1000, 0},
      {{{"limit", 7}, {"offset", 3}}, 1000, 7, 3},
      {{{"offset", -3}}, 1000, 200, 0},
      {{{"offset", 1.0}}, 1000, 200, 0},
      {{{"offset", std::numeric_limits<std::uint64_t>::max()}}, 1000, 200, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    Paging p = read_paging(c.arguments, c.max_results);
    EXPECT_EQ(p.limit, c.limit) << c.arguments.dump();
    EXPECT_EQ(p.offset, c.offset) << c.arguments.dump();
  }
}

TEST(Paging, PageRangeTable) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t total, limit, offset, first, last;
  };
  // Both ends are held within total, so a page past the end is empty instead of an error: total 10
  // with offset 99 gives 10 to 10. With limit MAX and offset 1 the end must be 10, though a plain
  // 64-bit sum of the two would wrap to 0.
  const std::vector<Case> cases = {
      {10, 3, 0, 0, 3},  {10, 3, 8, 8, 10}, {10, 0, 2, 2, 2},   {10, 200, 0, 0, 10},
      {10, 3, 10, 10, 10}, {10, 3, 99, 10, 10}, {10, MAX, MAX, 10, 10}, {10, MAX, 1, 1, 10}, {0, 5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PageRange r = page_range(c.total, c.limit, c.offset);
    EXPECT_EQ(r.first, c.first) << c.total << " " << c.limit << " " << c.offset;
    EXPECT_EQ(r.last, c.last) << c.total << " " << c.limit << " " << c.offset;
  }
}

TEST_F(OperationsTest, GateOrderTable) {
  create("w1");
  struct Case {
    std::string operation;
    json arguments;
    std::string error;  // empty: the call succeeds
  };
  // The errors show the order: the workspace argument must be a string, then a valid name, then an
  // existing workspace, and only then is an unknown operation named. Names are case-sensitive, so
  // "Health" without arguments is asked for a workspace like an unknown name. A handler's own
  // arguments, such as expected_revision, come last.
  const std::vector<Case> cases = {
      {"health", nullptr, ""},
      {"repo_list", nullptr, ""},
      {"workspace_list", nullptr, ""},
      {"health", json::array(), ""},
      {"repo_log", nullptr, "missing string argument: repo"},
      {"Health", nullptr, "missing string argument: workspace"},
      {"gc ", nullptr, "missing string argument: workspace"},
      {"workspace_info", {{"workspace", 7}}, "missing string argument: workspace"},
      {"no_such_operation", {{"workspace", 7}}, "missing string argument: workspace"},
      {"no_such_operation", {{"workspace", "w1"}}, "unknown operation: no_such_operation"},
      {"no_such_operation", {{"workspace", "nope"}}, "not found: w/nope"},
      {"Health", {{"workspace", "w1"}}, "unknown operation: Health"},
      {"workspace_info", {{"workspace", "bad name"}}, "invalid identifier"},
      {"workspace_drop", {{"workspace", "nope"}}, "not found: w/nope"},
      {"workspace_drop", {{"workspace", "w1"}}, "missing string argument: expected_revision"},
      {"workspace_create", nullptr, "missing string argument: repo"},
      {"workspace_fork", nullptr, "missing string argument: workspace"},
  };
  for (const Case& c : cases) {
    auto r = call(c.operation, c.arguments);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.operation << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.operation << " " << c.arguments.dump();
      EXPECT_EQ(r.error().to_string(), c.error) << c.operation << " " << c.arguments.dump();
    }
  }
}

TEST_F(OperationsTest, ResultKeysComeOutInByteOrder) {
  json health = ok("health", nullptr);
  // The first 21 characters are the opening brace, the quoted 17-letter key and its colon.
  EXPECT_EQ(health.dump().substr(0, 21), "{\"compression_level\":");
  std::vector<std::string> keys;
  for (const auto& [key, value] : health.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"compression_level", "recovery", "schema", "version"}));
  EXPECT_EQ(health["schema"], 2);
  create("w1");
  json info = ok("workspace_info", {{"workspace", "w1"}});
  // Position 1 is right after the opening brace, so "base" is the first key.
  EXPECT_EQ(info.dump().find("\"base\""), 1u);
  EXPECT_LT(info.dump().find("\"head\""), info.dump().find("\"id\""));
}

TEST_F(OperationsTest, NamesNotBuiltYetSayWhich) {
  create("w1");
  // Without the handlers of the libraries above the operations, their names say so.
  auto unbuilt = dispatch(*engine_, "temporary_list", nullptr);
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().to_string(), "operation temporary_list is not available yet");
  // A workspace-scoped one still passes the gate first.
  auto ungated = dispatch(*engine_, "workspace_run_task", nullptr);
  ASSERT_FALSE(ungated);
  EXPECT_EQ(ungated.error().to_string(), "missing string argument: workspace");
  auto gated = dispatch(*engine_, "workspace_run_task", {{"workspace", "w1"}});
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().to_string(), "operation workspace_run_task is not available yet");
}

TEST_F(OperationsTest, BrokenHeadChainFailsEveryScopedOperationButDrop) {
  std::string head = create("w1");
  // Point the workspace at a revision that does not exist.
  Workspace broken{"w1", "r1", "missingrev"};
  std::string text;
  broken.write_json(text);
  ASSERT_TRUE(store_record_bytes(*engine_->database, "w/w1", text));
  EXPECT_EQ(error("workspace_info", {{"workspace", "w1"}}), "not found: v/missingrev");
  // Even an unknown name reports the missing revision, so the head is loaded before the operation
  // name is judged.
  EXPECT_EQ(error("no_such_operation", {{"workspace", "w1"}}), "not found: v/missingrev");
  // Drop succeeds with the stored head text alone, without needing that revision to exist;
  // otherwise a workspace in this state could not be removed.
  ok("workspace_drop", {{"workspace", "w1"}, {"expected_revision", "missingrev"}});
}

}  // namespace
}  // namespace trelm
