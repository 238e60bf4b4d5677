// The reader of a daemon request body. It reads the body as the generic reader would, except
// that the "edits" array of a files_apply_patch call is read straight into compact PatchEdits,
// one edit at a time, without a parsed tree of it: a large patch then costs about its body once
// more. Every other body, and every body that does not read, comes out exactly as the generic
// reader makes it (same value, same error).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/patch_edits.hpp"
#include "util/error.hpp"

namespace trelm {

struct DaemonRequest {
  // The request; when `patch` is set, its "arguments" member is null and `patch` holds them.
  nlohmann::json request;
  std::optional<PatchCall> patch;
};

Result<DaemonRequest> read_daemon_request(std::string_view body);

}  // namespace trelm
