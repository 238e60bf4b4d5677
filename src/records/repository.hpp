// Repository, Workspace and Revision: the records of the repository side. A Repository is a
// registered Git repository, a Workspace a named workspace with its head revision, a Revision one
// step of a workspace's history (its base commit and the paths it changes). Plain data: reading
// checks the JSON shape and member kinds only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/entry.hpp"
#include "util/error.hpp"

namespace trelm {

struct Repository {
  std::string id;
  std::filesystem::path path;
  std::filesystem::path git_dir;
  bool stored = false;
  std::map<std::string, std::string> refs;
  std::string author_name;
  std::string author_email;
  std::optional<std::string> fetch_source;

  // Appends the compact text form. Fails with "path contains invalid UTF-8 characters" when
  // `path` or `git_dir` is not valid Unicode; the buffer is then left as it was.
  Status write_json(std::string& out) const;
  // The value form; fails as write_json does.
  Result<nlohmann::json> to_json_value() const&;
  Result<nlohmann::json> to_json_value() &&;
  static Result<Repository> from_json_text(std::string_view text);

  bool operator==(const Repository&) const = default;
};

struct Workspace {
  std::string id;
  std::string repo;
  std::string head;

  void write_json(std::string& out) const;
  nlohmann::json to_json_value() const;
  nlohmann::json into_json_value() &&;
  static Result<Workspace> from_json_text(std::string_view text);

  bool operator==(const Workspace&) const = default;
};

// The paths a revision changes: each maps to its new Entry, or to nothing when it is deleted.
using ChangeMap = std::map<std::string, std::optional<Entry>>;

struct Revision {
  std::string id;
  std::string repo;
  std::optional<std::string> parent;
  std::string base;
  ChangeMap changes;
  std::string message;
  std::uint64_t timestamp = 0;

  void write_json(std::string& out) const;
  static Result<Revision> from_json_text(std::string_view text);

  bool operator==(const Revision&) const = default;
};

}  // namespace trelm
