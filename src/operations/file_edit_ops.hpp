// Edits of a workspace's files. Each operation builds a change set against the head tree the
// workspace gate loaded (new content hashed and compressed on the way, nothing stored), checks
// the tree it would produce, and hands it to `commit_revision`, which stores it as one new
// revision only when the head is still the caller's "expected_revision".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

Result<nlohmann::json> files_write(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_replace(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_apply_patch(Engine& engine, const WorkspaceContext& context,
                                         const nlohmann::json& arguments);
// The same with the arguments handed over: the parsed edits are let go of as they are read.
Result<nlohmann::json> files_apply_patch(Engine& engine, const WorkspaceContext& context, nlohmann::json&& arguments);
// The same with the edits read compactly: they are let go of as their blobs are made.
Result<nlohmann::json> files_apply_patch(Engine& engine, const WorkspaceContext& context, PatchCall&& call);
Result<nlohmann::json> files_delete(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_copy(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_rename(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);

// Why `bytes` is not UTF-8: "invalid utf-8 sequence of {n} bytes from index {i}" (n being the
// length of the broken sequence's maximal valid start, 1 to 3) or "incomplete utf-8 byte
// sequence from index {i}" when the input ends inside a sequence; nothing when it is valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// `text` with every non-overlapping occurrence of `before` (non-empty) replaced by `after`,
// left to right in one pass; `found` receives the number of occurrences. Linear in the text.
std::string replace_all_occurrences(std::string_view text, std::string_view before, std::string_view after,
                                    std::uint64_t& found);
// The number of non-overlapping occurrences of `before` (non-empty) in `text`.
std::uint64_t count_occurrences(std::string_view text, std::string_view before);

}  // namespace trelm
