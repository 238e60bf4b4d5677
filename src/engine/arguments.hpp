// The readers of an operation's arguments: the members of the JSON object an operation is called
// with, read by name. They never throw; the optional forms never fail (a member of the wrong JSON
// kind gives the default) and the required forms fail with a fixed message naming what is
// missing. They live at the engine layer, below the dispatcher, because the Git bridge reads its
// operations' arguments with them too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace trelm {

// 1. Required string: the text of the string member `name`; anything else (arguments not an
//    object, member absent or of another kind) fails with "missing string argument: {name}".
Result<std::string> required_string_argument(const nlohmann::json& arguments, std::string_view name);

// The error of a required string member that is absent or not a string.
Error missing_string_argument(std::string_view name);

// 2. Optional string: the member when it is a string, else `fallback`.
std::string optional_string_argument(const nlohmann::json& arguments, std::string_view name,
                                     std::string_view fallback);

// 3. Optional count: the member when it is a JSON integer in 0..2^64-1, else `fallback`;
//    the result is lowered to `cap` when larger.
std::uint64_t optional_count_argument(const nlohmann::json& arguments, std::string_view name,
                                      std::uint64_t fallback, std::uint64_t cap = UINT64_MAX);

// 4. Optional flag: true only when the member is the JSON value true.
bool optional_flag_argument(const nlohmann::json& arguments, std::string_view name);

// 5. Record arguments: the whole arguments value read as a record with T::from_json_value
//    (`Task`, `Project`); the errors are that reader's.
template <class T>
Result<T> record_argument(const nlohmann::json& arguments) {
  return T::from_json_value(arguments);
}

// 6. Array argument: the member when it is a JSON array, else null (the caller names the error).
const nlohmann::json* array_argument(const nlohmann::json& arguments, std::string_view name);

// 7. Required string with a message of its own ("missing lease", "missing workspace", ...).
Result<std::string> string_argument_or(const nlohmann::json& arguments, std::string_view name,
                                       std::string_view message);

// 8. Identifier argument: a required string that also passes the identifier rule
//    ("missing string argument: {name}", then "invalid identifier").
Result<std::string> identifier_argument(const nlohmann::json& arguments, std::string_view name);

}  // namespace trelm
