/*
 * Lower-cases text that may hold broken UTF-8 by cutting it at each byte that fails validation.
 * Pure ASCII stretches are folded directly and the others through ICU in UTF-16, while the failing
 * bytes are copied as they stand. Everything lands in one output string in input order, and a
 * stretch that ICU reports a failure for is appended unfolded.
 */
#include "util/unicode_case.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <vector>

#include "util/utf8.hpp"

namespace trelm {
namespace {

// Lower-cases a valid UTF-8 text through UTF-16, which is what the case-mapping call works on.
void append_lower_valid(std::string& out, std::string_view text) {
  if (text.empty()) return;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // UTF-16 never needs more units than UTF-8 has bytes, so this fits, with one unit spare for the
  // terminator.
  std::vector<UChar> wide(text.size() + 1);
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    out.append(text);
    return;
  }
  // Lower-casing can lengthen a text (at most three UTF-16 units per unit); retry with the
  // size the call asks for.
  std::vector<UChar> lower(static_cast<std::size_t>(length) + 8);
  status = U_ZERO_ERROR;
  int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), length,
                                      "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_length) + 1);
    // ICU calls return at once when status already holds a failure, so the overflow must be
    // cleared before the retry.
    status = U_ZERO_ERROR;
    lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), length, "",
                                &status);
  }
  if (U_FAILURE(status)) {
    out.append(text);
    return;
  }
  // One UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair needs four for its two
  // units.
  std::string narrow(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
  int32_t narrow_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(narrow.data(), static_cast<int32_t>(narrow.size()), &narrow_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) {
    out.append(text);
    return;
  }
  out.append(narrow.data(), static_cast<std::size_t>(narrow_length));
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    std::size_t bad = first_invalid_utf8(utf8);
    if (bad == std::string_view::npos) {
      append_lower_valid(out, utf8);
      break;
    }
    // The stretch is mapped without its neighbours, so a capital sigma between a letter and a
    // broken byte counts as final.
    append_lower_valid(out, utf8.substr(0, bad));
    out.push_back(utf8[bad]);
    utf8.remove_prefix(bad + 1);
  }
  return out;
}

}  // namespace trelm
