// Subcommands whose work is not part of this build yet. Each parses its options like the others
// and fails with a clear error; as each lands it moves into a file of its own.
#include "front/commands.hpp"

namespace trelm {
namespace {

Status not_available(const char* name) {
  return fail("the {} command is not available in this build yet", name);
}

}  // namespace

Status run_serve(const std::filesystem::path&, const ServeOptions&) { return not_available("serve"); }
Status run_start(const std::filesystem::path&, const StartOptions&) { return not_available("start"); }
Status run_stop(const std::filesystem::path&, const StopOptions&) { return not_available("stop"); }
Status run_call(const std::filesystem::path&, const CallOptions&) { return not_available("call"); }
Status run_mcp(const std::filesystem::path&, const McpOptions&) { return not_available("mcp"); }
Status run_doctor(const std::filesystem::path&, const DoctorOptions&) { return not_available("doctor"); }
Status run_compact(const std::filesystem::path&, const CompactOptions&) { return not_available("compact"); }

}  // namespace trelm
