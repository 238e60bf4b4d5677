// Task and Project: the build configuration of a registered repository. A Task is a configured
// external command; a Project a package project driven by one of five package managers. Unlike
// the other records, both refuse members that are not theirs. Reading checks the JSON shape and
// member kinds only; identifier and path rules belong to the operations that store them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace trelm {

// The package manager of a Project, known in JSON by its lower-case name.
class Manager {
 public:
  enum Value : std::uint8_t { Npm, Cargo, Pip, Uv, Cdk };

  constexpr Manager(Value value = Npm) : value_(value) {}
  constexpr Value value() const { return value_; }
  // "npm", "cargo", "pip", "uv" or "cdk".
  std::string_view name() const;

  // Appends the name as a JSON string.
  void write_json(std::string& out) const;
  // Reads a name string, or an object whose one member is a name with the value null.
  static Result<Manager> from_json_text(json::Reader& reader);
  static Result<Manager> from_json_value(const nlohmann::json& value);

  bool operator==(const Manager&) const = default;

 private:
  Value value_;
};

// The JSON string of the manager's name.
nlohmann::json package_manager_name(Manager manager);

// A new list "build", "test", "lint": the scripts of a Project that gives none.
std::vector<std::string> default_scripts();

struct Task {
  std::string repo;
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<std::uint64_t> timeout_seconds;
  std::map<std::string, std::string> env;

  void write_json(std::string& out) const;
  // One JSON text, only whitespace after the record.
  static Result<Task> from_json_text(std::string_view text);
  static Result<Task> from_json_value(const nlohmann::json& value);

  bool operator==(const Task&) const = default;
};

struct Project {
  std::string repo;
  std::string name;
  Manager manager;
  std::string path;
  std::optional<std::string> program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool offline = false;
  std::optional<std::string> requirements;
  std::vector<std::string> inputs;
  std::vector<std::string> scripts = default_scripts();

  // Appends the text form; its bytes are the first input of the package fingerprint.
  void write_json(std::string& out) const;
  // The value form: an object with the eleven members.
  nlohmann::json to_json_value() const;
  static Result<Project> from_json_text(std::string_view text);
  static Result<Project> from_json_value(const nlohmann::json& value);

  bool operator==(const Project&) const = default;
};

// The position of a member name among the seven of Task or the eleven of Project, or the
// "unknown field" error listing them.
Result<std::size_t> task_field_index(std::string_view name);
Result<std::size_t> project_field_index(std::string_view name);

// The elements of a JSON array as texts; the first element that is not a string fails with
// "invalid type: {}, expected a string".
Result<std::vector<std::string>> collect_json_strings(const nlohmann::json& array);

}  // namespace trelm
