/*
 * Turns config.toml text into a checked Config and writes the defaults in the same form.
 * load_config() parses the text and config_from_table() looks each entry up in KEYS, has convert()
 * check it and assign() store it. The position in KEYS is the only link between a name and its
 * member, so KEYS and assign() have to change together. validate() runs last, on defaults as well
 * as on file values. Parse and conversion errors are rendered with their place in the text; those
 * of validate() are not.
 */
#include "records/config.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/files.hpp"
#include "util/toml.hpp"
#include "util/utf8.hpp"

namespace trelm {
namespace {

// How a key's value is converted and what its messages call the expected type.
enum class Kind { i32, u16, u64, size, boolean };

struct KeySpec {
  const char* name;
  Kind kind;
};

// Declaration order: the order of the written file and of the "expected one of" list.
constexpr std::array<KeySpec, 16> KEYS = {{
    {"compression_level", Kind::i32},
    {"port", Kind::u16},
    {"max_file_bytes", Kind::size},
    {"max_results", Kind::size},
    {"task_timeout_seconds", Kind::u64},
    {"max_output_bytes", Kind::size},
    {"max_cached_bases", Kind::size},
    {"max_run_history", Kind::size},
    {"temporary_ttl_seconds", Kind::u64},
    {"temporary_max_ttl_seconds", Kind::u64},
    {"max_temporary_copies", Kind::size},
    {"max_recovery_bytes", Kind::u64},
    {"auto_compact", Kind::boolean},
    {"compact_interval_seconds", Kind::u64},
    {"compact_idle_seconds", Kind::u64},
    {"compact_min_reclaim_bytes", Kind::u64},
}};

// assign() stores 64-bit values in std::size_t members without a further check; a narrower
// std::size_t would cut them silently.
static_assert(sizeof(std::size_t) == 8, "size-type keys hold 64-bit values");

const char* expected_name(Kind kind) {
  switch (kind) {
    case Kind::i32: return "i32";
    case Kind::u16: return "u16";
    case Kind::u64: return "u64";
    case Kind::size: return "usize";
    case Kind::boolean: return "a boolean";
  }
  return "";
}

// Shortest text that reads back as the same double, always with a decimal point or exponent so
// that it cannot be mistaken for an integer.
std::string float_text(double value) {
  // Handled apart so that the message has "NaN", where fmt would write "nan"; the sign of a NaN is
  // dropped.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", value);
  // A text such as "5" becomes "5.0", while "1e+20" stays as it is.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  // With a signed char, bytes from 0x80 up would be negative, pass the c < 0x20 test and be
  // escaped one by one. As unsigned they are copied unchanged, which keeps multi-byte UTF-8
  // characters whole.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// What a value that does not fit is shown as in "invalid type/value" messages.
std::string integer_shown(const toml::Integer& integer) {
  std::string digits = integer.to_string();
  // Values from -2^63 to 2^64 - 1 are shown plainly. 18446744073709551616, one past the top, gets
  // the suffix that convert() looks for.
  if (integer.fits_signed(std::numeric_limits<std::int64_t>::min(), 0) ||
      integer.fits_unsigned(std::numeric_limits<std::uint64_t>::max())) {
    return "integer `" + digits + "`";
  }
  return "integer `" + digits + (integer.fits_i128() ? "` as i128" : "` as u128");
}

std::string unexpected_of(const toml::Value& value) {
  using T = toml::Value::Type;
  switch (value.type) {
    case T::string: return "string " + in_quotes(value.string);
    case T::integer: return integer_shown(value.integer);
    case T::floating: return "floating point `" + float_text(value.floating) + "`";
    case T::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case T::array: return "sequence";
    case T::datetime:
    case T::table: return "map";
  }
  return "map";
}

struct ConvertError {
  std::string message;
};

// Converts `value` for a key of `kind`; integers come back as their 64-bit pattern.
std::expected<std::uint64_t, ConvertError> convert(const toml::Value& value, Kind kind) {
  const std::string expected = expected_name(kind);
  auto invalid_type = [&] {
    return std::unexpected(ConvertError{"invalid type: " + unexpected_of(value) + ", expected " + expected});
  };
  // Types are not coerced: 1 is refused for a boolean key, and both true and 5.0 for an integer
  // key.
  if (kind == Kind::boolean) {
    if (value.type != toml::Value::Type::boolean) return invalid_type();
    return value.boolean ? 1u : 0u;
  }
  if (value.type != toml::Value::Type::integer) return invalid_type();
  const toml::Integer& integer = value.integer;
  bool in_range = false;
  switch (kind) {
    case Kind::i32:
      in_range = integer.fits_signed(std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
      break;
    case Kind::u16: in_range = integer.fits_unsigned(std::numeric_limits<std::uint16_t>::max()); break;
    default: in_range = integer.fits_unsigned(std::numeric_limits<std::uint64_t>::max()); break;
  }
  if (in_range) {
    auto magnitude = static_cast<std::uint64_t>(integer.magnitude);
    // The subtraction wraps modulo 2^64. For -7, magnitude 7 becomes 2^64 - 7, which assign()
    // casts back to -7. Only i32 accepts values below zero.
    return integer.negative ? static_cast<std::uint64_t>(0) - magnitude : magnitude;
  }
  std::string shown = integer_shown(integer);
  // Chooses between two messages. For port, 70000 gives "invalid value: integer `70000`, expected
  // u16", while 18446744073709551616 ends in "as i128" and is reported as an invalid type. A
  // plainly shown number ends in a backtick, so it cannot match.
  if (shown.ends_with("i128") || shown.ends_with("u128")) return invalid_type();
  return std::unexpected(ConvertError{"invalid value: " + shown + ", expected " + expected});
}

// Stores a converted value in the member for row `index` of KEYS. The narrowing casts rely on
// convert() having used the Kind of that same row. An index past 15 changes nothing, so a new key
// without a case here would be accepted and then ignored.
void assign(Config& config, std::size_t index, std::uint64_t v) {
  switch (index) {
    case 0: config.compression_level = static_cast<std::int32_t>(static_cast<std::int64_t>(v)); break;
    case 1: config.port = static_cast<std::uint16_t>(v); break;
    case 2: config.max_file_bytes = v; break;
    case 3: config.max_results = v; break;
    case 4: config.task_timeout_seconds = v; break;
    case 5: config.max_output_bytes = v; break;
    case 6: config.max_cached_bases = v; break;
    case 7: config.max_run_history = v; break;
    case 8: config.temporary_ttl_seconds = v; break;
    case 9: config.temporary_max_ttl_seconds = v; break;
    case 10: config.max_temporary_copies = v; break;
    case 11: config.max_recovery_bytes = v; break;
    case 12: config.auto_compact = v != 0; break;
    case 13: config.compact_interval_seconds = v; break;
    case 14: config.compact_idle_seconds = v; break;
    case 15: config.compact_min_reclaim_bytes = v; break;
  }
}

std::string expected_key_list() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += KEYS[i].name;
    out += "`";
  }
  return out;
}

// Builds a Config from a parsed document, or the positioned error of the first bad key.
Result<Config> config_from_table(std::string_view text, const toml::Table& root) {
  std::vector<const toml::Entry*> entries;
  entries.reserve(root.entries.size());
  for (const auto& entry : root.entries) entries.push_back(&entry);
  // Key order decides which error is seen: if auto_compact and port are both bad, auto_compact is
  // reported even when port comes first in the file. Sorting pointers leaves root itself in file
  // order.
  std::sort(entries.begin(), entries.end(),
            [](const toml::Entry* a, const toml::Entry* b) { return a->key < b->key; });

  // Starts from the defaults, so absent keys, or an empty table, keep them.
  Config config;
  for (const toml::Entry* entry : entries) {
    auto spec = std::find_if(KEYS.begin(), KEYS.end(),
                             [&](const KeySpec& k) { return entry->key == k.name; });
    // A misspelt key stops the load; skipping it would leave the default in force unnoticed. This
    // error points at the key, the one for a bad value below at the value.
    if (spec == KEYS.end()) {
      std::string message = "unknown field `" + entry->key + "`, expected " + expected_key_list();
      return fail(toml::render_error(text, message, entry->key_span));
    }
    auto value = convert(entry->value, spec->kind);
    if (!value) {
      return fail(toml::render_error(text, value.error().message, entry->value.span, entry->key));
    }
    assign(config, static_cast<std::size_t>(spec - KEYS.begin()), *value);
  }
  return config;
}

}  // namespace

// Zero passes for port, max_run_history, compact_idle_seconds and compact_min_reclaim_bytes, which
// are not tested here.
Status Config::validate() const {
  if (compression_level < -7 || compression_level > 22) {
    return fail("compression_level must be -7..22");
  }
  // temporary_max_ttl_seconds needs no zero test of its own: with a ttl of at least 1, a maximum
  // of 0 fails the comparison. Setting only the ttl, to 90000, also fails, because the maximum
  // stays at its default of 86400.
  if (max_file_bytes == 0 || max_results == 0 || max_output_bytes == 0 ||
      task_timeout_seconds == 0 || max_cached_bases == 0 || temporary_ttl_seconds == 0 ||
      temporary_ttl_seconds > temporary_max_ttl_seconds || max_temporary_copies == 0 ||
      max_recovery_bytes == 0) {
    return fail("limits must be positive");
  }
  if (compact_interval_seconds < 1 || compact_interval_seconds > 31536000) {
    return fail("compaction interval must be 1..31536000 seconds");
  }
  return {};
}

Result<Config> load_config(const std::filesystem::path& home) {
  const std::filesystem::path path = home / CONFIG_FILE_NAME;
  // Only a file that is not there means "use the defaults"; a file we cannot inspect might hold
  // settings the user relies on, so that is an error.
  auto info = TRELM_TRY(platform::file_info(path));
  Config config;
  if (info) {
    std::string text = TRELM_TRY(platform::read_file(path));
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    auto document = toml::parse(text);
    if (!document) {
      return fail(toml::render_error(text, document.error().message, document.error().span));
    }
    config = TRELM_TRY(config_from_table(text, *document));
  }
  TRELM_TRY_VOID(config.validate());
  return config;
}

Status write_default_config(const std::filesystem::path& home) {
  // The home will hold the daemon's bearer token: keep it private from the start.
  TRELM_TRY_VOID(platform::create_directories(home, 0700));
  const std::filesystem::path path = home / CONFIG_FILE_NAME;
  auto existing = TRELM_TRY(platform::link_info(path));
  // Succeeds without reading what is there: bad settings in an existing file are reported by
  // load_config(), not here.
  if (existing) return {};
  // create_new never replaces an entry that appears meanwhile (another process's first run).
  TRELM_TRY(platform::write_file_atomic(path, config_to_toml(Config{}),
                                        platform::WriteMode::create_new));
  return {};
}

std::string config_to_toml(const Config& c) {
  std::string out;
  // Values go out without quotes or escapes, which suits numbers and true or false; a text setting
  // written this way would not read back.
  auto line = [&](const char* key, auto value) { out += fmt::format("{} = {}\n", key, value); };
  // These lines follow the order of KEYS by hand. A key left out here would still load, at its
  // default, so no error would show the gap.
  line("compression_level", c.compression_level);
  line("port", c.port);
  line("max_file_bytes", c.max_file_bytes);
  line("max_results", c.max_results);
  line("task_timeout_seconds", c.task_timeout_seconds);
  line("max_output_bytes", c.max_output_bytes);
  line("max_cached_bases", c.max_cached_bases);
  line("max_run_history", c.max_run_history);
  line("temporary_ttl_seconds", c.temporary_ttl_seconds);
  line("temporary_max_ttl_seconds", c.temporary_max_ttl_seconds);
  line("max_temporary_copies", c.max_temporary_copies);
  line("max_recovery_bytes", c.max_recovery_bytes);
  line("auto_compact", c.auto_compact ? "true" : "false");
  line("compact_interval_seconds", c.compact_interval_seconds);
  line("compact_idle_seconds", c.compact_idle_seconds);
  line("compact_min_reclaim_bytes", c.compact_min_reclaim_bytes);
  return out;
}

}  // namespace trelm
