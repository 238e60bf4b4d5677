// Runner test support: the process runner's test helper as the job's subreaper.
#pragma once

#include <filesystem>

#include "platform/process_runner.hpp"

namespace trelm::package_test {

inline void use_test_subreaper() {
  const auto helper = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "platform" /
                      "trelm_process_runner_helper";
  platform::set_subreaper_program(helper.string());
}

}  // namespace trelm::package_test
