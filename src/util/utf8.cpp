/*
 * Decodes, checks, repairs, encodes and lower-cases UTF-8, with one strict decoder deciding what
 * counts as valid. The validity scan skips ASCII and hands each other character to that decoder;
 * the yes-or-no check and the replacement of broken bytes both build on the scan. Lower-casing
 * decodes for itself, maps one code point at a time and encodes the result again, copying
 * undecodable bytes unchanged.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale.h>

namespace trelm {

// On failure `pos` stays where it was, so the caller has to step past the bad byte itself. As an
// example, E2 82 AC starts with cp = 0x2, then becomes 0x82 and finally 0x20AC.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length;
  char32_t cp;
  // The smallest code point that needs this length; anything below it is an overlong form, such as
  // C0 80, which yields 0.
  char32_t min;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, cp = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, cp = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which reads the continuation bytes without a bounds check.
  if (pos + length > text.size()) return std::nullopt;
  for (int i = 1; i < length; ++i) {
    unsigned char c = byte(pos + i);
    if ((c & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  pos += length;
  return cp;
}

std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Plain ASCII runs are the common case; skip them without decoding, eight bytes at a time.
    while (text.size() - pos >= 8) {
      std::uint64_t word;
      // memcpy allows a read at any alignment. The mask tests the top bit of every byte, so the
      // byte order of the machine does not matter.
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
      pos += 8;
    }
    // The skip above may have consumed the whole text, and text[pos] would then lie past its end.
    if (pos == text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    if (!decode_utf8(text, pos)) return start;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }

// The value is encoded as given, with no test for surrogates or for values above U+10FFFF, so
// callers must pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string utf8_to_lower(std::string_view text) {
  // The C.UTF-8 locale carries the Unicode simple case mappings; a private locale object keeps
  // the process-wide locale untouched.
  static locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++pos;
      continue;
    }
    std::size_t start = pos;
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    // towlower_l returns a single code point and cannot produce this pair, so the case is handled
    // before it.
    if (*cp == 0x130) {
      // Full lower-casing of the dotted capital I keeps its dot as a combining mark.
      out += "i\xcc\x87";
      continue;
    }
    char32_t lower = unicode ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(*cp), unicode)) : *cp;
    append_utf8(out, lower);
  }
  return out;
}

namespace {

// The bytes one replacement character stands for at the start of an invalid sequence: the
// longest prefix that could still begin a well-formed character (at least one byte).
std::size_t invalid_sequence_length(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  std::size_t continuations = 0;
  // Bounds for the second byte, narrowed below for four leads: E0 and F0 to exclude overlong
  // forms, ED to exclude surrogates, F4 to stay within U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < continuations && length < bytes.size(); ++i) {
    const unsigned char c = at(length);
    if (c < low || c > high) break;
    // Only the second byte has special bounds; later ones may be anything from 80 to BF.
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return length;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t bad = first_invalid_utf8(bytes.substr(pos));
    if (bad == std::string_view::npos) {
      out.append(bytes.substr(pos));
      break;
    }
    out.append(bytes.substr(pos, bad));
    pos += bad;
    out += "\xEF\xBF\xBD";
    // At least one byte is consumed, so the loop always advances. In "a", E2, 82, "z" the two
    // middle bytes become one replacement character, while ED A0 80 gives three because A0 is not
    // allowed after ED.
    pos += invalid_sequence_length(bytes.substr(pos));
  }
  return out;
}

}  // namespace trelm
