// UTF-8 validation and code-point decoding, strict: overlong forms, surrogates and code points
// above U+10FFFF are invalid, as is a sequence cut short at the end of the input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trelm {

bool is_valid_utf8(std::string_view text);

// The offset of the first byte that breaks UTF-8, or npos when the whole text is valid.
std::size_t first_invalid_utf8(std::string_view text);

// Decodes the code point at `pos` and advances `pos` past it; nothing on invalid input.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t code_point);

// The text with every maximal invalid subsequence replaced by one U+FFFD: the longest start of
// a well-formed sequence (at least one byte) stands for one replacement character.
std::string replace_invalid_utf8(std::string_view text);

// Lower-cases every code point with the Unicode case mapping (non-letters unchanged).
std::string utf8_to_lower(std::string_view text);

}  // namespace trelm
