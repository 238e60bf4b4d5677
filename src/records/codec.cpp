/*
 * Converts single record members between JSON text, generic JSON values and C++ types. Each member
 * kind has four functions: two readers, one for text and one for values, and two producers, one
 * for each form. Strings and counts go through shared helpers, so both readers apply the same type
 * and range rules and use the same expected-type wording. Text readers note the position and peek
 * at the kind before consuming anything, which lets an error point at the start of the value;
 * errors from generic values carry no position.
 */
#include "records/codec.hpp"

#include "util/utf8.hpp"

namespace trelm::codec {

using json::Reader;
using json::ValueKind;

// For a value of the wrong JSON kind; `invalid_value` is for an integer outside the accepted
// range.
Error invalid_type(const nlohmann::json& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", json::describe(found), expected));
}

Error invalid_value(const nlohmann::json& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", json::describe(found), expected));
}

// The reader must still stand before the value, because the kind is peeked again here. `at` is
// passed in separately since reading a scalar moves the reader past the place the error has to
// name.
Error invalid_type_at(Reader& r, std::size_t at, std::string_view expected) {
  auto kind = r.peek_value();
  if (!kind) return kind.error();
  std::string found;
  switch (*kind) {
    case ValueKind::Array:
      found = "sequence";
      break;
    case ValueKind::Object:
      found = "map";
      break;
    // Scalars are read so that the message can describe the value found; the two container kinds
    // above need only a fixed word.
    default: {
      auto value = r.read_value();
      if (!value) return value.error();
      found = json::describe(*value);
    }
  }
  return r.error_at(at, fmt::format("invalid type: {}, expected {}", found, expected));
}

// For name `c` and names `a` and `b` the result is "unknown field `c`, expected one of `a`, `b`",
// in the order given.
std::string unknown_field_message(std::string_view name, std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return fmt::format("unknown field `{}`, expected one of {}", name, list);
}

namespace {

Result<std::string> string_from_text(Reader& r, std::string_view expected) {
  // Taken after the whitespace, so an error points at the value itself and not at the blanks
  // before it.
  std::size_t at = r.skip_whitespace();
  ValueKind kind = TRELM_TRY(r.peek_value());
  if (kind != ValueKind::String) return fail(invalid_type_at(r, at, expected));
  return r.read_string();
}

Result<std::string> string_from_value(const nlohmann::json& v, std::string_view expected) {
  if (!v.is_string()) return fail(invalid_type(v, expected));
  return v.get<std::string>();
}

// Counts: a non-negative integer within `max`. Negative integers and integers above `max` are
// out of range ("invalid value"); fractions, exponents and integers too large for 64 bits are of
// the wrong kind ("invalid type").
Result<std::uint64_t> count_from_text(Reader& r, std::uint64_t max, std::string_view expected) {
  std::size_t at = r.skip_whitespace();
  ValueKind kind = TRELM_TRY(r.peek_value());
  if (kind != ValueKind::Number) return fail(invalid_type_at(r, at, expected));
  json::Number n = TRELM_TRY(r.read_number());
  switch (n.kind) {
    case json::Number::Kind::Unsigned:
      // With `max` at 4294967295, the number 4294967296 is refused here, before a caller narrows
      // it.
      if (n.unsigned_value > max) {
        return fail(r.error_at(at, fmt::format("invalid value: {}, expected {}", json::describe(n), expected)));
      }
      return n.unsigned_value;
    case json::Number::Kind::Negative:
      return fail(r.error_at(at, fmt::format("invalid value: {}, expected {}", json::describe(n), expected)));
    case json::Number::Kind::Float:
      // A number such as 1.5 leaves the switch and gets the "invalid type" error below.
      break;
  }
  return fail(r.error_at(at, fmt::format("invalid type: {}, expected {}", json::describe(n), expected)));
}

Result<std::uint64_t> count_from_value(const nlohmann::json& v, std::uint64_t max, std::string_view expected) {
  // This test must come before the signed one: `is_number_integer` is also true for unsigned
  // values, and reading 9223372036854775808 as a signed 64-bit number would make it negative.
  if (v.is_number_unsigned()) {
    auto value = v.get<std::uint64_t>();
    if (value > max) return fail(invalid_value(v, expected));
    return value;
  }
  // Reached by integers stored as signed, which a value built in code from a signed variable can
  // be even when it is not negative; 5 stored that way is still accepted.
  if (v.is_number_integer()) {
    auto value = v.get<std::int64_t>();
    // Must precede the cast: -1 would turn into 18446744073709551615 and pass when `max` is the
    // 64-bit limit.
    if (value < 0) return fail(invalid_value(v, expected));
    if (static_cast<std::uint64_t>(value) > max) return fail(invalid_value(v, expected));
    return static_cast<std::uint64_t>(value);
  }
  // Floating-point values end here even when whole, so 2.0 is refused as a count.
  return fail(invalid_type(v, expected));
}

}  // namespace

// text

Result<std::string> TextKind::from_text(Reader& r) { return string_from_text(r, "a string"); }
Result<std::string> TextKind::from_value(const nlohmann::json& v) { return string_from_value(v, "a string"); }
Status TextKind::write(std::string& out, const std::string& v) {
  json::write_string(out, v);
  return {};
}
Result<nlohmann::json> TextKind::to_value(const std::string& v) { return nlohmann::json(v); }

// host path

Result<std::filesystem::path> PathKind::from_text(Reader& r) {
  // The text becomes the path as it stands; whether it is absolute or exists is not checked.
  return std::filesystem::path(TRELM_TRY(string_from_text(r, "path string")));
}
Result<std::filesystem::path> PathKind::from_value(const nlohmann::json& v) {
  return std::filesystem::path(TRELM_TRY(string_from_value(v, "path string")));
}
Status PathKind::write(std::string& out, const std::filesystem::path& v) {
  const std::string& text = v.native();
  // A POSIX path may hold arbitrary bytes, but JSON text must be UTF-8. Testing first means
  // nothing has been appended to `out` when this fails.
  if (!is_valid_utf8(text)) return fail("path contains invalid UTF-8 characters");
  json::write_string(out, text);
  return {};
}
Result<nlohmann::json> PathKind::to_value(const std::filesystem::path& v) {
  const std::string& text = v.native();
  // nlohmann::json stores a string without checking its encoding and by default throws only when
  // dumped, so the bad path is reported here as an ordinary error.
  if (!is_valid_utf8(text)) return fail("path contains invalid UTF-8 characters");
  return nlohmann::json(text);
}

// flag

Result<bool> FlagKind::from_text(Reader& r) {
  std::size_t at = r.skip_whitespace();
  ValueKind kind = TRELM_TRY(r.peek_value());
  // Only true and false are accepted; 0, 1 and "true" are type errors.
  if (kind != ValueKind::Boolean) return fail(invalid_type_at(r, at, "a boolean"));
  return r.read_bool();
}
Result<bool> FlagKind::from_value(const nlohmann::json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
Status FlagKind::write(std::string& out, const bool& v) {
  json::write_bool(out, v);
  return {};
}
Result<nlohmann::json> FlagKind::to_value(const bool& v) { return nlohmann::json(v); }

// count

Result<std::uint64_t> CountKind::from_text(Reader& r) { return count_from_text(r, UINT64_MAX, "u64"); }
Result<std::uint64_t> CountKind::from_value(const nlohmann::json& v) { return count_from_value(v, UINT64_MAX, "u64"); }
Status CountKind::write(std::string& out, const std::uint64_t& v) {
  json::write_u64(out, v);
  return {};
}
Result<nlohmann::json> CountKind::to_value(const std::uint64_t& v) { return nlohmann::json(v); }

// small count

Result<std::uint32_t> SmallCountKind::from_text(Reader& r) {
  // The cast loses nothing, because the helper has already refused anything above UINT32_MAX;
  // 4294967296 is an error, not 0.
  return static_cast<std::uint32_t>(TRELM_TRY(count_from_text(r, UINT32_MAX, "u32")));
}
Result<std::uint32_t> SmallCountKind::from_value(const nlohmann::json& v) {
  return static_cast<std::uint32_t>(TRELM_TRY(count_from_value(v, UINT32_MAX, "u32")));
}
Status SmallCountKind::write(std::string& out, const std::uint32_t& v) {
  json::write_u64(out, v);
  return {};
}
Result<nlohmann::json> SmallCountKind::to_value(const std::uint32_t& v) { return nlohmann::json(std::uint64_t{v}); }

// optional text

Result<std::optional<std::string>> OptionalTextKind::from_text(Reader& r) {
  std::size_t at = r.skip_whitespace();
  ValueKind kind = TRELM_TRY(r.peek_value());
  if (kind == ValueKind::Null) {
    // The null has to be consumed, or the reader would still stand on it when the record's next
    // member is looked for.
    TRELM_TRY_VOID(r.read_null());
    return std::optional<std::string>();
  }
  if (kind != ValueKind::String) return fail(invalid_type_at(r, at, "a string"));
  return std::optional<std::string>(TRELM_TRY(r.read_string()));
}
Result<std::optional<std::string>> OptionalTextKind::from_value(const nlohmann::json& v) {
  // Null gives an empty optional, while an empty string gives a present but empty text; the two
  // stay distinct.
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRELM_TRY(string_from_value(v, "a string")));
}
Status OptionalTextKind::write(std::string& out, const std::optional<std::string>& v) {
  json::write_optional_string(out, v);
  return {};
}
Result<nlohmann::json> OptionalTextKind::to_value(const std::optional<std::string>& v) {
  // Absence becomes an explicit null, so the member keeps its name in the record's object.
  if (!v) return nlohmann::json(nullptr);
  return nlohmann::json(*v);
}

// optional count

Result<std::optional<std::uint64_t>> OptionalCountKind::from_text(Reader& r) {
  // No position is noted here, since `count_from_text` takes its own for its errors.
  ValueKind kind = TRELM_TRY(r.peek_value());
  if (kind == ValueKind::Null) {
    TRELM_TRY_VOID(r.read_null());
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(TRELM_TRY(count_from_text(r, UINT64_MAX, "u64")));
}
Result<std::optional<std::uint64_t>> OptionalCountKind::from_value(const nlohmann::json& v) {
  // Null is handled before the helper, which would refuse it as a wrong type.
  if (v.is_null()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(TRELM_TRY(count_from_value(v, UINT64_MAX, "u64")));
}
Status OptionalCountKind::write(std::string& out, const std::optional<std::uint64_t>& v) {
  json::write_optional_u64(out, v);
  return {};
}
Result<nlohmann::json> OptionalCountKind::to_value(const std::optional<std::uint64_t>& v) {
  if (!v) return nlohmann::json(nullptr);
  return nlohmann::json(*v);
}

// text map: a repeated name keeps the later value

Result<std::map<std::string, std::string>> TextMapKind::from_text(Reader& r) {
  std::size_t at = r.skip_whitespace();
  ValueKind kind = TRELM_TRY(r.peek_value());
  if (kind != ValueKind::Object) return fail(invalid_type_at(r, at, "a map"));
  TRELM_TRY_VOID(r.begin_object());
  std::map<std::string, std::string> map;
  bool first = true;
  while (TRELM_TRY(r.next_member(first))) {
    first = false;
    std::string key = TRELM_TRY(r.read_key());
    // `insert_or_assign` is what makes the later value win: {"a":"1","a":"2"} gives "2", where
    // `emplace` would keep "1". Records differ, as `read_record` refuses a repeated field.
    map.insert_or_assign(std::move(key), TRELM_TRY(string_from_text(r, "a string")));
  }
  return map;
}
Result<std::map<std::string, std::string>> TextMapKind::from_value(const nlohmann::json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  std::map<std::string, std::string> map;
  // Plain `emplace` is enough, because the names in a parsed object are already unique. A member
  // that is not a string, null included, fails the whole map.
  for (const auto& [key, member] : v.items()) map.emplace(key, TRELM_TRY(string_from_value(member, "a string")));
  return map;
}
Status TextMapKind::write(std::string& out, const std::map<std::string, std::string>& v) {
  json::write_string_map(out, v);
  return {};
}
Result<nlohmann::json> TextMapKind::to_value(const std::map<std::string, std::string>& v) {
  // Created explicitly as an object: a default json value is null, so an empty map would otherwise
  // come out as null instead of {}.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : v) object[key] = value;
  return object;
}

// text list

Result<std::vector<std::string>> TextListKind::from_text(Reader& r) {
  std::size_t at = r.skip_whitespace();
  ValueKind kind = TRELM_TRY(r.peek_value());
  if (kind != ValueKind::Array) return fail(invalid_type_at(r, at, "a sequence"));
  TRELM_TRY_VOID(r.begin_array());
  std::vector<std::string> list;
  bool first = true;
  while (TRELM_TRY(r.next_element(first))) {
    first = false;
    // Elements must be strings; the first other one, null included, ends the read with its own
    // position and the elements gathered so far are dropped.
    list.push_back(TRELM_TRY(string_from_text(r, "a string")));
  }
  return list;
}
Result<std::vector<std::string>> TextListKind::from_value(const nlohmann::json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& element : v) list.push_back(TRELM_TRY(string_from_value(element, "a string")));
  return list;
}
Status TextListKind::write(std::string& out, const std::vector<std::string>& v) {
  json::write_string_list(out, v);
  return {};
}
Result<nlohmann::json> TextListKind::to_value(const std::vector<std::string>& v) {
  // Explicitly an array for the same reason as the map: an empty list must give [], not null.
  nlohmann::json array = nlohmann::json::array();
  for (const auto& s : v) array.push_back(s);
  return array;
}

}  // namespace trelm::codec
