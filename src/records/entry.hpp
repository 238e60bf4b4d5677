// Entry: one file of a tree: where its content is kept ("git" or "blob"), the object or blob id,
// its Git file mode and its size. Plain data: reading checks the JSON shape and member kinds only,
// so unknown sources and modes read fine and are refused by the code that uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace trelm {

struct Entry {
  std::string source;
  std::string oid;
  std::string mode;
  std::uint64_t size = 0;

  // Appends the compact text form: source, oid, mode, size in that order.
  void write_json(std::string& out) const;
  // Reads one JSON text (object or array form; unknown members are skipped).
  static Result<Entry> from_json_text(std::string_view text);
  // Reads a generic value (object or array form).
  static Result<Entry> from_json_value(const nlohmann::json& value);
  // Reads an Entry in place, at the reader's position inside a larger document.
  static Result<Entry> read_nested(json::Reader& reader);

  bool operator==(const Entry&) const = default;
};

// The value form: an object with the four members.
nlohmann::json entry_to_value(const Entry& entry);

}  // namespace trelm
