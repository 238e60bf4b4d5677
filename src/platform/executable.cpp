/*
 * Finds the running program's file by reading the link that Linux provides at /proc/self/exe.
 */
#include "platform/executable.hpp"

#include <system_error>

namespace trelm::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: {}", ec.message());
  return path;
}

}  // namespace trelm::platform
