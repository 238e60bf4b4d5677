// Subcommands whose work is not part of this build yet. Each parses its options like the others
// and fails with a clear error; as each lands it moves into a file of its own.
#include "front/commands.hpp"

namespace trelm {
namespace {

Status not_available(const char* name) {
  return fail("the {} command is not available in this build yet", name);
}

}  // namespace

Status run_mcp(const std::filesystem::path&, const McpOptions&) { return not_available("mcp"); }

}  // namespace trelm
