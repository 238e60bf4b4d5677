// An operation's answer in one of two forms: its result value, or the compact text of that value
// written straight by an operation that can write its answer as it makes it. The daemon asks for
// the second form, since it only sends the text on; in-process callers take the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace trelm {

// What the daemon's reply puts before a result's text.
inline constexpr std::string_view RESULT_REPLY_OPENING = "{\"result\":";

struct Answer {
  nlohmann::json value;  // the result, unless `text` is given
  // From byte `text_start` on, the result's compact text, byte for byte what
  // `json::write_value_as_dump` (or, where it declines, nlohmann's compact dump with invalid
  // UTF-8 replaced) makes of the value. The bytes before it are RESULT_REPLY_OPENING, written
  // first so that the reply is this text with one more byte, not a copy of it.
  std::optional<std::string> text;
  std::size_t text_start = 0;

  std::string_view result_text() const { return std::string_view(*text).substr(text_start); }
};

// A value's result as an answer.
inline Result<Answer> answer_of(Result<nlohmann::json>&& result) {
  if (!result) return std::unexpected(std::move(result).error());
  return Answer{std::move(*result), std::nullopt};
}

// A value's result as `T`: the value itself, or an answer (for code serving both forms).
template <class T>
Result<T> result_as(Result<nlohmann::json>&& result) {
  if constexpr (std::is_same_v<T, Answer>) {
    return answer_of(std::move(result));
  } else {
    return std::move(result);
  }
}

}  // namespace trelm
