// Where the current user's per-machine application data lives: the folder in which the program
// keeps its home directory unless told otherwise. Looking it up creates nothing.
#pragma once

#include <filesystem>
#include <optional>

namespace trelm::platform {

// $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share when $HOME is an
// absolute path; empty when neither can be obtained.
std::optional<std::filesystem::path> local_data_dir();

}  // namespace trelm::platform
