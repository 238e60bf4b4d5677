// Small helpers of the package tests: trees from path lists, projects from JSON.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/project.hpp"
#include "records/virtual_tree.hpp"

namespace trelm::package_test {

// A tree holding the given paths (contents do not matter to the planner).
inline VirtualTree tree_of(const std::vector<std::string>& paths) {
  VirtualTree tree;
  for (const auto& path : paths) {
    tree.insert(path, Entry{"blob", std::string(64, 'a'), "100644", 1});
  }
  return tree;
}

// A project read from its JSON form; the test fails when it does not read.
inline Project project_of(const nlohmann::json& value) {
  auto project = Project::from_json_value(value);
  EXPECT_TRUE(project) << value.dump() << ": " << project.error().to_string();
  return project ? *project : Project{};
}

}  // namespace trelm::package_test
