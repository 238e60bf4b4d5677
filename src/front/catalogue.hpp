// The MCP tool catalogue: the fixed, ordered list of daemon operations that agents may call as
// tools, each with the JSON Schema of its input and hints about whether it only reads. The
// instructions text that tells an agent how to use these tools also lives here.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trelm {

// Every tool is named by this prefix followed by the daemon operation that serves it.
inline constexpr std::string_view TOOL_PREFIX = "trelm_";

// The single prompt the MCP server offers.
inline constexpr std::string_view PROMPT_NAME = "virtual-workspace";
inline constexpr std::string_view PROMPT_DESCRIPTION = "How to work in a trelm workspace";

// One input member of a tool. `type` is one of "string", "integer", "boolean", "strings"
// (an array of strings) or "edits" (the whole-file edit list of files_apply_patch).
struct ToolParam {
  std::string_view name;
  std::string_view type;
  bool required = false;
};

// One tool: the operation name without the prefix, its description, its parameters in order
// and whether it only reads.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::span<const ToolParam> params;
  bool read_only = false;
};

// The 39 tools in catalogue order, which is the order of tools/list.
std::span<const ToolSpec> tool_specs();

// The JSON Schema of one parameter type.
nlohmann::json param_schema(std::string_view type);

// Appends the MCP descriptor of `spec` to the JSON array `out`. With a bound workspace the
// "workspace" parameter stays in "properties" but leaves "required", since the server fills it in.
void tool_descriptor_json(bool workspace_bound, const ToolSpec& spec, nlohmann::json& out);

// The descriptors of every tool, in catalogue order.
nlohmann::json tool_catalogue(bool workspace_bound);

// The first descriptor of `catalogue` whose "name" is a string equal to `name`, or null.
const nlohmann::json* find_tool(const nlohmann::json& catalogue, std::string_view name);

// The guidance an agent receives on initialize and as the prompt's message: one paragraph of
// plain English, 2,339 bytes.
std::string_view mcp_instructions();

}  // namespace trelm
