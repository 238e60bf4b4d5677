// Standard base64 (the "+" and "/" alphabet, "=" padding). Decoding accepts only the canonical
// form: no whitespace or other characters, exact padding, and zero unused bits in the last
// symbol, so every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace trelm {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Appends the base64 text of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes);

// Fails with "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}." or "Invalid padding".
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace trelm
