// Integration with the Goose agent: the files that run Goose on one virtual workspace (a
// configuration fragment, a recipe, agent rules and a hook plugin) and the hook's policy, which
// blocks Goose's native file and shell tools so that source work goes through trelm's tools.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace trelm {

// Writes config.fragment.yaml, recipe.yaml, AGENTS.md, plugin/hooks/hooks.json and
// plugin/plugin.json under `output`, in that order, for the running executable.
Status write_goose_integration(const std::filesystem::path& home, std::string_view workspace,
                               const std::filesystem::path& output);

// As above with an explicit executable path (the command uses the running program).
Status write_goose_integration(const std::filesystem::path& home, std::string_view workspace,
                               const std::filesystem::path& output, const std::filesystem::path& executable);

// The case-insensitive pattern of native tool names that the hook plugin intercepts.
std::string native_tool_pattern();

// Replaces every single quote with '"'"' so that the text survives inside single quotes.
std::string shell_single_quote(std::string_view text);

// The hook form of an executable path: verbatim prefixes removed, "/" separators, quoted for a
// POSIX shell and followed by " hook".
std::string goose_hook_command(const std::filesystem::path& executable);

// The PreToolUse decision for one parsed hook input: {"decision":"allow"} or a block with reason.
nlohmann::json goose_pre_tool_use_hook(const nlohmann::json& input);

// The fixed agent rules written as AGENTS.md (CRLF line ends).
std::string_view goose_agents_text();

// The hook command: reads at most 1 MiB of JSON from `input`, writes the decision line.
Status run_goose_hook(std::FILE* input, std::FILE* output);

}  // namespace trelm
