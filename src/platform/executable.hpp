// The path of the running program file, for commands that must name the executable itself.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace trelm::platform {

Result<std::filesystem::path> current_executable_path();

}  // namespace trelm::platform
