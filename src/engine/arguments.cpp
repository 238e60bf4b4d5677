/*
 * Looks up one named member of a JSON value and hands it back as a string, count, flag or array.
 * The readers share one lookup, which answers null when there is nothing to find, and test the
 * member's JSON kind before converting it. They differ in what a failed test yields: an error, a
 * fallback, false or null.
 */
#include "engine/arguments.hpp"

#include <algorithm>

#include "engine/paths.hpp"

namespace trelm {

namespace {

// The member `name` of an object, or null when `arguments` is no object or has no such member.
const nlohmann::json* member_of(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto member = arguments.find(name);
  // Points into `arguments`, so it is valid only while that value lives and is not changed.
  return member == arguments.end() ? nullptr : &*member;
}

}  // namespace

Result<std::string> required_string_argument(const nlohmann::json& arguments, std::string_view name) {
  const nlohmann::json* member = member_of(arguments, name);
  // An empty string counts as present and is returned as it is.
  if (member && member->is_string()) return member->get<std::string>();
  return std::unexpected(missing_string_argument(name));
}

Error missing_string_argument(std::string_view name) {
  return Error(fmt::format("missing string argument: {}", name));
}

std::string optional_string_argument(const nlohmann::json& arguments, std::string_view name,
                                     std::string_view fallback) {
  const nlohmann::json* member = member_of(arguments, name);
  if (member && member->is_string()) return member->get<std::string>();
  return std::string(fallback);
}

std::uint64_t optional_count_argument(const nlohmann::json& arguments, std::string_view name,
                                      std::uint64_t fallback, std::uint64_t cap) {
  std::uint64_t value = fallback;
  if (const nlohmann::json* member = member_of(arguments, name)) {
    // Unsigned must be tested first, because is_number_integer is true for both kinds and a value
    // above 2^63 - 1 would not survive the signed read. A negative number or a float such as 3.0
    // leaves the fallback.
    if (member->is_number_unsigned()) {
      value = member->get<std::uint64_t>();
    } else if (member->is_number_integer()) {
      const std::int64_t signed_value = member->get<std::int64_t>();
      if (signed_value >= 0) value = static_cast<std::uint64_t>(signed_value);
    }
  }
  // The cap binds the fallback too: fallback 50 with cap 20 gives 20.
  return std::min(value, cap);
}

bool optional_flag_argument(const nlohmann::json& arguments, std::string_view name) {
  const nlohmann::json* member = member_of(arguments, name);
  return member && member->is_boolean() && member->get<bool>();
}

const nlohmann::json* array_argument(const nlohmann::json& arguments, std::string_view name) {
  const nlohmann::json* member = member_of(arguments, name);
  return member && member->is_array() ? member : nullptr;
}

Result<std::string> string_argument_or(const nlohmann::json& arguments, std::string_view name,
                                       std::string_view message) {
  const nlohmann::json* member = member_of(arguments, name);
  if (member && member->is_string()) return member->get<std::string>();
  return fail(std::string(message));
}

Result<std::string> identifier_argument(const nlohmann::json& arguments, std::string_view name) {
  std::string value = TRELM_TRY(required_string_argument(arguments, name));
  // Runs only once a string was found, so an absent member is reported as missing, not as an
  // invalid identifier.
  TRELM_TRY_VOID(validate_identifier(value));
  return value;
}

}  // namespace trelm
