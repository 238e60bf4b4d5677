// Full Unicode lower-casing with the root locale's rules (no language-specific tailoring), as
// used for case-insensitive comparisons of path names: "İ" becomes "i" with a combining dot,
// "ẞ" becomes "ß", a final capital sigma becomes "ς". Bytes that are not valid UTF-8 are kept
// unchanged, so two distinct broken texts never fold to the same result.
#pragma once

#include <string>
#include <string_view>

namespace trelm {

std::string unicode_lower(std::string_view utf8);

}  // namespace trelm
