// The release archive: a ZIP of a fixed selection of the source tree (named root files, then
// whole subtrees, then optionally a Windows x64 executable), with fixed entry times and modes so
// that packing the same tree twice gives the same entries.
#pragma once

#include <filesystem>
#include <optional>

#include "util/error.hpp"

namespace trelm {

Status write_source_package(const std::filesystem::path& root, const std::optional<std::filesystem::path>& binary,
                            const std::filesystem::path& output);

}  // namespace trelm
