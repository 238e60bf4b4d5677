// Lease: one temporary physical copy of a workspace that a tool holds for a limited time (the
// workspace and revision copied, why, until when, and the copy's state). Plain data: reading
// checks the JSON shape and member kinds only, not the value set of `state`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace trelm {

struct Lease {
  std::string id;
  std::string workspace;
  std::string repo;
  std::string revision;
  std::string purpose;
  bool build = false;
  std::uint64_t expires_at = 0;
  std::string state;
  std::optional<std::string> cleanup_error;

  void write_json(std::string& out) const;
  // The value form: an object with the nine members.
  nlohmann::json to_json_value() const;
  static Result<Lease> from_json_text(std::string_view text);

  bool operator==(const Lease&) const = default;
};

}  // namespace trelm
