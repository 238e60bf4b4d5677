/*
 * Builds compact JSON by appending to a string the caller owns, so pieces written one after
 * another form a single text. The pieces keep no state between calls: the caller supplies braces
 * and says which member is first. Generic values go through one recursive walk with two modes, one
 * that writes every value type in this writer's own spelling and one that gives up with false
 * where nlohmann's dump could differ. Plain string writing passes invalid UTF-8 through unchanged,
 * so the dump-like routes check for it first.
 */
#include "util/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace trelm::json {

namespace {

// Whether any of the eight bytes of `word` is below 0x20, '"' or '\\' (exact: a borrow can only
// flag a byte above one that is flagged already).
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  constexpr std::uint64_t HIGH = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
  // The subtraction sets the top bit of a byte below 0x20: 0x1F becomes 0xFF, while 0x20 becomes
  // 0. Masking with ~word drops bytes from 0x80 up, such as 0xC3, which would otherwise still show
  // a top bit after it.
  const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGH;
  // XOR turns a byte equal to the sought character into zero, which reduces both searches to the
  // zero test.
  return (below_space | has_zero(word ^ (ONES * '"')) | has_zero(word ^ (ONES * '\\'))) != 0;
}

}  // namespace

// Bytes that need no escape are not copied singly: `run` marks where the pending stretch starts,
// and it is appended when an escape or the end is reached. For a"b the quote at index 1 flushes a,
// sets `run` to 2, and the final append adds b.
void write_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time past those that need no escape: none below 0x20, no '"', no '\\'.
    while (text.size() - i >= 8) {
      std::uint64_t word;
      // memcpy permits a load from an unaligned address; byte order does not matter, since the
      // test only asks whether some byte matches.
      std::memcpy(&word, text.data() + i, sizeof word);
      if (needs_escape(word)) break;
      i += 8;
    }
    // The skip can land exactly on the end, as with 16 plain bytes (0, 8, 16), and text[i] would
    // then read past it.
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void write_string_as_dump(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    write_string(out, text);
    return;
  }
  out += dump_compact(nlohmann::json(std::string(text)));
}

void write_u64(std::string& out, std::uint64_t value) {
  // The largest value, 18446744073709551615, has 20 digits, so the conversion always fits.
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, ptr);
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_null(std::string& out) { out += "null"; }

// An empty string that is present is written as "", distinct from the null of an absent one.
void write_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    write_string(out, *value);
  } else {
    write_null(out);
  }
}

void write_optional_u64(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    write_u64(out, *value);
  } else {
    write_null(out);
  }
}

void write_string_map(std::string& out, const std::map<std::string, std::string>& map) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : map) {
    write_member_name(out, name, first);
    first = false;
    write_string(out, value);
  }
  out += '}';
}

void write_string_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_string(out, list[i]);
  }
  out += ']';
}

// Exactly the first member of an object must pass true for `first`, or the commas come out wrong.
void write_member_name(std::string& out, std::string_view name, bool first) {
  if (!first) out += ',';
  write_string(out, name);
  out += ':';
}

std::string format_float(double value) {
  // Tested before formatting, because "inf" or "nan" would otherwise get ".0" appended below.
  if (!std::isfinite(value)) return "null";  // JSON has no spelling for these
  std::string text = fmt::format("{}", value);
  // 3.0 formats as "3" and becomes "3.0"; 1e+30 already has an exponent and stays as it is.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

namespace {

// Writes `value` compactly. With `as_dump`, only what nlohmann's compact dump spells the same
// way: a floating-point number, binary data, a discarded value or text that is not UTF-8 answers
// false instead (`out` is then partly written).
bool write_any(std::string& out, const nlohmann::json& value, bool as_dump) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: write_null(out); return true;
    case T::discarded:
    case T::binary:
      if (as_dump) return false;
      write_null(out);
      return true;
    case T::boolean: write_bool(out, value.get<bool>()); return true;
    case T::number_unsigned: write_u64(out, value.get<std::uint64_t>()); return true;
    case T::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); return true;
    case T::number_float:
      if (as_dump) return false;
      out += format_float(value.get<double>());
      return true;
    case T::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (as_dump && !is_valid_utf8(text)) return false;
      write_string(out, text);
      return true;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!write_any(out, element, as_dump)) return false;
      }
      out += ']';
      return true;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        // Checked before the name is written, since names are copied byte for byte just as string
        // values are.
        if (as_dump && !is_valid_utf8(name)) return false;
        write_member_name(out, name, first);
        first = false;
        // A false from any depth ends the whole walk at once, leaving brackets unclosed in `out`.
        if (!write_any(out, member, as_dump)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

void write_value(std::string& out, const nlohmann::json& value) { write_any(out, value, false); }

// A caller that falls back to the dump must first cut `out` back to its length before this call.
bool write_value_as_dump(std::string& out, const nlohmann::json& value) { return write_any(out, value, true); }

std::string dump_compact(const nlohmann::json& value) {
  // Indent -1 selects the single-line form, false keeps non-ASCII characters unescaped, and
  // `replace` substitutes U+FFFD for invalid UTF-8 where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_json_value(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string write_json_string(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}



}  // namespace trelm::json
