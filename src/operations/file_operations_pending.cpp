// Interim bodies of the file operations until they are built: each answers that the operation
// is not available yet. Remove a body here when its real one lands.
#include <fmt/format.h>

#include "operations/file_operations.hpp"

namespace trelm {

namespace {
Result<nlohmann::json> not_yet(std::string_view name) {
  return fail("operation {} is not available yet", name);
}
}  // namespace

Result<nlohmann::json> files_list(Engine&, const WorkspaceContext&, const nlohmann::json&) { return not_yet("files_list"); }
Result<nlohmann::json> files_read(Engine&, const WorkspaceContext&, const nlohmann::json&) { return not_yet("files_read"); }
Result<nlohmann::json> files_search(Engine&, const WorkspaceContext&, const nlohmann::json&) { return not_yet("files_search"); }
Result<nlohmann::json> files_write(Engine&, const WorkspaceContext&, const nlohmann::json&) { return not_yet("files_write"); }
Result<nlohmann::json> files_replace(Engine&, const WorkspaceContext&, const nlohmann::json&) { return not_yet("files_replace"); }
Result<nlohmann::json> files_delete(Engine&, const WorkspaceContext&, const nlohmann::json&) { return not_yet("files_delete"); }
Result<nlohmann::json> files_copy(Engine&, const WorkspaceContext&, const nlohmann::json&) { return not_yet("files_copy"); }
Result<nlohmann::json> files_rename(Engine&, const WorkspaceContext&, const nlohmann::json&) { return not_yet("files_rename"); }
Result<nlohmann::json> files_apply_patch(Engine&, const WorkspaceContext&, const nlohmann::json&) {
  return not_yet("files_apply_patch");
}

}  // namespace trelm
