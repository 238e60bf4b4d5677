/*
 * Checks what trelm tells an MCP client about itself: the tool descriptors with their schemas,
 * annotations and descriptions, and the instruction text. A table written by hand in this file is
 * the reference, and the tests compare it with the catalogue position by position, so both must
 * keep the same order. The catalogue is built in two forms, with and without a bound workspace,
 * which may differ only in which parameters are required. Descriptions are checked either word for
 * word or by the points they must contain.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "front/catalogue.hpp"

namespace trelm {
namespace {

using nlohmann::json;

// The catalogue as a reviewer reads it: name, read-only flag and the parameters in order,
// written "name:type" with a trailing "!" for a required one.
struct ExpectedTool {
  // The name lacks the trelm_ prefix, which the catalogue adds.
  const char* name;
  bool read_only;
  // The order matters for the required parameters, because the schema lists them in this order.
  std::vector<std::string> params;
};

// The table is built once and shared by the tests. A new tool needs a row at its catalogue
// position, and the count of 39 in the listing test has to change with it.
const std::vector<ExpectedTool>& expected_tools() {
  static const std::vector<ExpectedTool> tools = {
      {"storage_info", true, {}},
      {"repo_list", true, {}},
      {"repo_register", false, {"repo:string!", "path:string!"}},
      {"repo_clone", false, {"repo:string!", "source:string!"}},
      {"repo_fetch", false, {"repo:string!", "source:string", "prune:boolean"}},
      {"repo_log", true, {"repo:string!", "reference:string", "limit:integer"}},
      {"workspace_list", true, {}},
      {"workspace_create", false, {"workspace:string!", "repo:string!", "reference:string"}},
      {"workspace_fork", false, {"workspace:string!", "name:string!"}},
      {"workspace_info", true, {"workspace:string!"}},
      {"workspace_size", true, {"workspace:string!", "limit:integer", "offset:integer"}},
      {"files_list", true,
       {"workspace:string!", "path:string", "glob:string", "limit:integer", "offset:integer"}},
      {"files_glob", true, {"workspace:string!", "glob:string!", "limit:integer", "offset:integer"}},
      {"files_stat", true, {"workspace:string!", "path:string!", "limit:integer", "offset:integer"}},
      {"files_read", true,
       {"workspace:string!", "path:string!", "start_line:integer", "line_count:integer",
        "binary:boolean"}},
      {"files_search", true,
       {"workspace:string!", "pattern:string!", "glob:string", "ignore_case:boolean",
        "context:integer", "limit:integer", "offset:integer"}},
      {"files_write", false,
       {"workspace:string!", "expected_revision:string!", "path:string!", "content:string",
        "base64:string", "mode:string"}},
      {"files_replace", false,
       {"workspace:string!", "expected_revision:string!", "path:string!", "before:string!",
        "after:string!", "occurrences:integer"}},
      {"files_apply_patch", false,
       {"workspace:string!", "expected_revision:string!", "edits:edits!", "message:string"}},
      {"files_delete", false,
       {"workspace:string!", "expected_revision:string!", "path:string!", "recursive:boolean"}},
      {"files_copy", false,
       {"workspace:string!", "expected_revision:string!", "path:string!", "destination:string!"}},
      {"files_rename", false,
       {"workspace:string!", "expected_revision:string!", "path:string!", "destination:string!"}},
      {"workspace_status", true,
       {"workspace:string!", "against_revision:string", "limit:integer", "offset:integer"}},
      {"workspace_diff", true,
       {"workspace:string!", "against_revision:string", "limit:integer", "offset:integer"}},
      {"workspace_history", true, {"workspace:string!", "limit:integer", "offset:integer"}},
      {"workspace_restore", false,
       {"workspace:string!", "expected_revision:string!", "revision:string!"}},
      {"workspace_merge", false, {"workspace:string!", "expected_revision:string!", "source:string!"}},
      {"workspace_commit", false,
       {"workspace:string!", "expected_revision:string!", "message:string!"}},
      {"workspace_temporary", false,
       {"workspace:string!", "expected_revision:string!", "purpose:string!", "ttl_seconds:integer"}},
      {"temporary_list", true, {}},
      {"temporary_renew", false, {"lease:string!", "ttl_seconds:integer"}},
      {"temporary_release", false, {"lease:string!", "discard_changes:boolean"}},
      {"workspace_export", false, {"workspace:string!", "destination:string!", "glob:string"}},
      {"workspace_import", false,
       {"workspace:string!", "expected_revision:string!", "source:string!", "paths:strings!"}},
      {"package_list", true, {"repo:string!"}},
      {"package_run", false,
       {"workspace:string!", "expected_revision:string!", "project:string!", "action:string!",
        "lease:string"}},
      {"task_list", true, {"repo:string!"}},
      {"workspace_run_task", false,
       {"workspace:string!", "expected_revision:string!", "task:string!", "lease:string"}},
      {"workspace_drop", false, {"workspace:string!", "expected_revision:string!"}},
  };
  return tools;
}

// The schema each parameter type must produce, written out as compact JSON.
std::string expected_schema(const std::string& type) {
  // The text has its members in alphabetical order, because that is how nlohmann::json writes an
  // object and the schemas are compared as text.
  if (type == "string") return R"({"type":"string"})";
  if (type == "boolean") return R"({"type":"boolean"})";
  // Integers carry a minimum of 0, so a schema-checking client refuses negative limits, offsets
  // and counts.
  if (type == "integer") return R"({"minimum":0,"type":"integer"})";
  if (type == "strings") return R"({"items":{"type":"string"},"type":"array"})";
  if (type == "edits")
    return R"({"items":{"additionalProperties":false,"properties":{"base64":{"type":"string"},)"
           R"("content":{"type":"string"},"delete":{"type":"boolean"},"mode":{"enum":["100644",)"
           R"("100755","120000"],"type":"string"},"path":{"type":"string"}},"required":["path"],)"
           R"("type":"object"},"type":"array"})";
  // A misspelt type in the table fails here by name instead of showing up only as a puzzling
  // schema difference.
  ADD_FAILURE() << "no expected schema for type " << type;
  return {};
}

// The descriptor a lookup gave, or null after reporting a failure.
json found(const json* descriptor) {
  if (descriptor == nullptr) {
    ADD_FAILURE() << "tool not found";
    // With a null value the caller can go on indexing: the members come out null and the
    // comparison fails, where following a null pointer would crash the test program.
    return json();
  }
  return *descriptor;
}

TEST(McpCatalogue, ListsTheToolsInOrderWithTheirSchemas) {
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound workspace" : "no bound workspace");
    const json catalogue = tool_catalogue(bound);
    const auto& expected = expected_tools();
    ASSERT_TRUE(catalogue.is_array());
    // Both sizes must be right before the loop, which uses one index for both lists.
    ASSERT_EQ(catalogue.size(), 39u);
    ASSERT_EQ(expected.size(), 39u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ExpectedTool& want = expected[i];
      const json& tool = catalogue[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(tool["name"], std::string("trelm_") + want.name);
      const json& schema = tool["inputSchema"];
      EXPECT_EQ(schema["type"], "object");
      EXPECT_EQ(schema["additionalProperties"], false);
      ASSERT_TRUE(schema["required"].is_array());
      // Equal counts, together with the check below that each expected name is present, leave no
      // room for an extra parameter.
      ASSERT_EQ(schema["properties"].size(), want.params.size());

      json want_required = json::array();
      for (const std::string& param : want.params) {
        // "repo:string!" splits at the colon into the name "repo" and the type "string!". The mark
        // is then removed, leaving "string" and required set to true.
        const auto colon = param.find(':');
        const std::string name = param.substr(0, colon);
        std::string type = param.substr(colon + 1);
        const bool required = type.ends_with('!');
        if (required) type.pop_back();
        ASSERT_TRUE(schema["properties"].contains(name)) << name;
        EXPECT_EQ(schema["properties"][name].dump(), expected_schema(type)) << name;
        // A bound workspace can be left out of a call, so it is not required then. It still has to
        // appear among the properties.
        if (required && !(bound && name == "workspace")) want_required.push_back(name);
      }
      // Arrays compare in order, so this also checks that required names follow the order of the
      // table.
      EXPECT_EQ(schema["required"], want_required);
      // The four members are the name, the description, the input schema and the annotations.
      // Anything added to a descriptor fails here.
      EXPECT_EQ(tool.size(), 4u) << tool.dump();
    }
  }
}

TEST(McpCatalogue, AnnotationsFollowTheReadOnlyFlag) {
  const json catalogue = tool_catalogue(false);
  std::set<std::string> open_world;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const json& tool = catalogue[i];
    // The flag is taken by position, so this relies on the order that the listing test checks.
    const bool read_only = expected_tools()[i].read_only;
    SCOPED_TRACE(tool["name"].get<std::string>());
    EXPECT_EQ(tool["annotations"].size(), 4u);
    EXPECT_EQ(tool["annotations"]["readOnlyHint"], read_only);
    // Three of the hints follow from the one flag: a read-only tool is idempotent and not
    // destructive, and any other tool is the reverse.
    EXPECT_EQ(tool["annotations"]["idempotentHint"], read_only);
    EXPECT_EQ(tool["annotations"]["destructiveHint"], !read_only);
    ASSERT_TRUE(tool["annotations"]["openWorldHint"].is_boolean());
    // The fourth hint does not depend on the flag, so the tools that set it are collected and
    // compared as a set. Most tools that change something leave it false.
    if (tool["annotations"]["openWorldHint"].get<bool>()) open_world.insert(tool["name"]);
  }
  EXPECT_EQ(open_world, (std::set<std::string>{"trelm_repo_clone", "trelm_repo_fetch"}));
}

TEST(McpCatalogue, DescriptorIsWrittenWithSortedMembers) {
  const json catalogue = tool_catalogue(false);
  // Position 5 is repo_log. Comparing the full text fixes the member order and the description
  // along with the values.
  EXPECT_EQ(catalogue[5].dump(),
            R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,)"
            R"("readOnlyHint":true},"description":"Read actual Git commit history without a )"
            R"(checkout. Virtual edit history is workspace_history.","inputSchema":)"
            R"({"additionalProperties":false,"properties":{"limit":{"minimum":0,"type":"integer"},)"
            R"("reference":{"type":"string"},"repo":{"type":"string"}},"required":["repo"],)"
            R"("type":"object"},"name":"trelm_repo_log"})");
  // Tools without parameters still carry empty "properties" and "required".
  EXPECT_EQ(catalogue[0]["inputSchema"].dump(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
}

TEST(McpCatalogue, QuotedDescriptionsAreExact) {
  const std::map<std::string, std::string> quoted = {
      {"repo_list",
       "List registered Git repositories. Reuse an existing registration for additional workspaces "
       "before cloning another copy."},
      {"workspace_list", "List virtual workspaces and their revision ids."},
      {"workspace_info", "Get current revision, base commit and file count. Read this before mutations."},
      {"workspace_size",
       "Rank virtual directories by logical byte size without extracting contents. For shared "
       "physical storage and deduplication scopes, use trelm_storage_info."},
      {"files_apply_patch",
       "Atomically replace/delete multiple virtual files. edits contains {path,content} or "
       "{path,base64} or {path,delete:true}; not unified diff syntax."},
      {"files_write",
       "Write UTF-8 content OR base64 bytes into a virtual file; expected_revision prevents lost updates."},
      {"workspace_commit",
       "Store exact virtual snapshot in kelb as a real Git commit under refs/trelm/commits. Does not "
       "change original branch/index or push."},
      {"temporary_renew",
       "Extend an existing ready copy while a filesystem tool still needs it. Maximum TTL is "
       "configured by the human; release promptly afterward."},
      {"workspace_drop",
       "Drop this workspace reference. Other forks and Git commits remain intact; physical exports "
       "are not removed."},
  };
  // Counts the matches, since an entry whose name fits no tool would otherwise be skipped without
  // a failure.
  std::size_t seen = 0;
  for (const ToolSpec& spec : tool_specs()) {
    // Specs hold the short names, so the keys here have no trelm_ prefix either.
    auto it = quoted.find(std::string(spec.name));
    if (it == quoted.end()) continue;
    EXPECT_EQ(spec.description, it->second) << spec.name;
    ++seen;
  }
  EXPECT_EQ(seen, quoted.size());
}

TEST(McpCatalogue, LongDescriptionsCarryTheirPoints) {
  // Descriptions given by content: long enough to hold it, and naming what they must name.
  const std::map<std::string, std::vector<std::string>> points = {
      {"storage_info", {"deduplication", "probe workspace", "not yet collected"}},
      {"repo_register", {"absolute", "untouched", "repo_fetch"}},
      {"repo_clone", {"HTTPS", "host:path", "no passwords", "HEAD"}},
      {"repo_fetch", {"saved source", "pinned", "prune", "vanished upstream"}},
      {"workspace_temporary", {"physical files", "purpose", "lease id", "expiry"}},
      {"temporary_release", {"recovery workspace", "discard_changes", "Active trelm jobs"}},
      {"package_run", {"serialized build checkout", "workspace_import", "lease"}},
      {"workspace_run_task", {"pinned virtual revision", "bounded output", "lease"}},
  };
  for (const ToolSpec& spec : tool_specs()) {
    auto it = points.find(std::string(spec.name));
    if (it == points.end()) continue;
    // The length is a lower bound only. The wording may change as long as the listed points stay,
    // spelled exactly as given.
    EXPECT_GT(spec.description.size(), 200u) << spec.name;
    for (const std::string& point : it->second)
      EXPECT_NE(spec.description.find(point), std::string_view::npos) << spec.name << ": " << point;
  }
  // The position is checked by name on the next line, so a change of order stops the test there
  // and does not examine the wrong description.
  const ToolSpec& glob = tool_specs()[12];
  ASSERT_EQ(glob.name, "files_glob");
  EXPECT_NE(glob.description.find("**/*."), std::string_view::npos);
  EXPECT_NE(glob.description.find("rg --files"), std::string_view::npos);
}

TEST(McpCatalogue, BoundWorkspaceLeavesOnlyTheWorkspaceOptional) {
  const json bound = tool_catalogue(true);
  const json free = tool_catalogue(false);
  for (std::size_t i = 0; i < bound.size(); ++i) {
    const json& required = bound[i]["inputSchema"]["required"];
    for (const json& name : required) EXPECT_NE(name, "workspace") << bound[i]["name"];
    // The two forms must agree in everything but the required list, so a client may still name a
    // workspace when one is bound.
    EXPECT_EQ(bound[i]["inputSchema"]["properties"], free[i]["inputSchema"]["properties"]);
    EXPECT_EQ(bound[i]["annotations"], free[i]["annotations"]);
  }
  // The workspace is this tool's only parameter. The list must then be an empty array, which is
  // not equal to null.
  EXPECT_EQ(found(find_tool(bound, "trelm_workspace_info"))["inputSchema"]["required"], json::array());
  // The optional content, base64 and mode are not listed, so the schema alone does not demand
  // either form of content.
  EXPECT_EQ(found(find_tool(bound, "trelm_files_write"))["inputSchema"]["required"],
            json::array({"expected_revision", "path"}));
  EXPECT_EQ(found(find_tool(free, "trelm_files_write"))["inputSchema"]["required"],
            json::array({"workspace", "expected_revision", "path"}));
}

TEST(McpCatalogue, FindToolMatchesTheWholePrefixedName) {
  const json catalogue = tool_catalogue(false);
  // The lookup needs the full name with its prefix and in the same letter case. A shortened name
  // finds nothing, even when it fits the beginning of a tool's name.
  EXPECT_FALSE(find_tool(catalogue, "files_read"));
  EXPECT_FALSE(find_tool(catalogue, "trelm_files_rea"));
  EXPECT_FALSE(find_tool(catalogue, "TRELM_files_read"));
  EXPECT_FALSE(find_tool(catalogue, ""));
  EXPECT_EQ(found(find_tool(catalogue, "trelm_files_read"))["name"], "trelm_files_read");
  // Entries whose name is not a string are passed over; the first match wins.
  json odd = json::array({json{{"name", 5}}, json{{"name", "x"}, {"n", 1}}, json{{"name", "x"}, {"n", 2}}});
  // The entry with the number 5 as its name must not stop the search. Of the two entries named
  // "x", the first has n = 1.
  EXPECT_EQ(found(find_tool(odd, "x"))["n"], 1);
  // A catalogue that is not an array gives no match instead of an error.
  EXPECT_FALSE(find_tool(json::object(), "x"));
}

TEST(McpCatalogue, ParamSchemaOfAnUnknownTypeNamesIt) {
  // An unknown type goes into the schema as it stands, without the minimum that "integer" gets.
  EXPECT_EQ(param_schema("number").dump(), R"({"type":"number"})");
}

TEST(McpInstructions, OneParagraphWithItsPointsInOrder) {
  const std::string_view text = mcp_instructions();
  // The size is counted in bytes, so even a small edit of the text that changes its length has to
  // update this number.
  EXPECT_EQ(text.size(), 2339u);
  EXPECT_TRUE(text.starts_with("Work virtually in trelm."));
  // The text must stay a single paragraph, without any line feed.
  EXPECT_EQ(text.find('\n'), std::string_view::npos);
  for (const char* sentence : {"Do not retain copies just in case.",
                               "Never claim success unless the tool reports success.",
                               "CDK supports local synth/list actions, not deployments."})
    EXPECT_NE(text.find(sentence), std::string_view::npos) << sentence;
  // Tool names stand here without their prefix and are found inside longer words too, so
  // "repo_list" also matches "trelm_repo_list".
  const std::vector<std::string> order = {
      "repo_list",        "repo_register",      "repo_clone",        "repo_fetch",
      "files_read",       "expected_revision",  "files_apply_patch", "package_list",
      "workspace_run_task", "workspace_temporary", "temporary_release", "temporary_list",
      "recovery workspace", "discard_changes",  "workspace_export",  "storage_info",
      "command-line",     "CDK supports"};
  // The search for each point starts where the one before it ended. If "repo_list" is found at
  // 100, the next search starts at 109, so an earlier mention of "repo_register" would not count.
  std::size_t at = 0;
  for (const std::string& point : order) {
    const std::size_t found = text.find(point, at);
    // Stops at the first missing point, because the position for the points after it would mean
    // nothing.
    ASSERT_NE(found, std::string_view::npos) << point << " missing or out of order";
    at = found + point.size();
  }
}

}  // namespace
}  // namespace trelm
