#include "platform/home.hpp"

#include <cstdlib>

namespace trelm::platform {

std::optional<std::filesystem::path> local_data_dir() {
  // Relative values are ignored: they would make the data folder depend on the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace trelm::platform
