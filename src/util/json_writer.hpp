// The JSON writer: compact text with minimal string escaping. Records use the pieces one by one to
// write their members in declaration order; generic values are written whole, object members in
// ascending byte order of their names (the order the value keeps them in).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelm::json {

// Appends `text` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r for their
// characters, \u00xx (lower-case hex) for the other characters below U+0020, every other byte
// unchanged.
void write_string(std::string& out, std::string_view text);
// Appends `text` as nlohmann's compact dump (invalid UTF-8 replaced) writes a string: as
// write_string does for valid UTF-8, and through the dump for anything else.
void write_string_as_dump(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
void write_bool(std::string& out, bool value);
void write_null(std::string& out);
void write_optional_string(std::string& out, const std::optional<std::string>& value);
void write_optional_u64(std::string& out, const std::optional<std::uint64_t>& value);
// An object of string values, in ascending byte order of the names.
void write_string_map(std::string& out, const std::map<std::string, std::string>& map);
// An array of strings, in list order.
void write_string_list(std::string& out, const std::vector<std::string>& list);
// Appends `name` as a string and ":", preceded by "," unless it is the first member.
void write_member_name(std::string& out, std::string_view name, bool first);

// Appends a generic value compactly.
void write_value(std::string& out, const nlohmann::json& value);

// Appends `value` exactly as nlohmann's compact dump (invalid UTF-8 replaced) writes it, several
// times faster on long strings. For what this writer spells differently (a floating-point number,
// text that is not UTF-8, binary data) it answers false, leaving `out` partly written: the caller
// then uses the dump.
bool write_value_as_dump(std::string& out, const nlohmann::json& value);

// nlohmann's compact dump of `value`, invalid UTF-8 replaced.
std::string dump_compact(const nlohmann::json& value);

// The compact text of a generic value.
std::string write_json_value(const nlohmann::json& value);
// One text as a JSON string literal, quoted and escaped.
std::string write_json_string(std::string_view text);

// A floating-point number in the shortest form that reads back to the same value, always with a
// fraction or an exponent so that it reads back as a floating-point number.
std::string format_float(double value);


}  // namespace trelm::json
