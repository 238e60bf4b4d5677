// The shared encoding of records: a record is described once as a table of members (name, kind,
// whether the object and array forms require it), and that table drives the text writer, the
// value converter and both readers (from text, member by member, and from a generic value).
// Reading never yields a partly filled record: it returns the whole record or the first error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace trelm::codec {

enum class Need { Required, Optional };

template <class Rec>
struct FieldSpec {
  std::string_view name;
  bool object_required;
  bool array_required;
  Status (*from_text)(json::Reader&, Rec&);
  Status (*from_value)(const nlohmann::json&, Rec&);
  Status (*write)(std::string&, const Rec&);
  Result<nlohmann::json> (*to_value)(const Rec&);
};

template <class Rec>
struct RecordSpec {
  std::string_view name_text;   // "struct Entry"
  std::string_view array_text;  // "struct Entry with 4 elements"
  std::span<const FieldSpec<Rec>> fields;
  bool refuse_unknown;
};

// Errors shared by the member kinds. From text the error carries the position of the value.
Error invalid_type(const nlohmann::json& found, std::string_view expected);
Error invalid_value(const nlohmann::json& found, std::string_view expected);
// Reads the value at `at` only as far as needed to describe it (containers are not read) and
// gives the "invalid type" error for it; a syntax error met on the way is given instead.
Error invalid_type_at(json::Reader& reader, std::size_t at, std::string_view expected);
std::string unknown_field_message(std::string_view name, std::span<const std::string_view> names);

// Member kinds. Each reads its value from text and from a generic value, writes its text form
// and gives its value form.
struct TextKind {
  using Type = std::string;
  static Result<Type> from_text(json::Reader& r);
  static Result<Type> from_value(const nlohmann::json& v);
  static Status write(std::string& out, const Type& v);
  static Result<nlohmann::json> to_value(const Type& v);
};

struct PathKind {
  using Type = std::filesystem::path;
  static Result<Type> from_text(json::Reader& r);
  static Result<Type> from_value(const nlohmann::json& v);
  static Status write(std::string& out, const Type& v);
  static Result<nlohmann::json> to_value(const Type& v);
};

struct FlagKind {
  using Type = bool;
  static Result<Type> from_text(json::Reader& r);
  static Result<Type> from_value(const nlohmann::json& v);
  static Status write(std::string& out, const Type& v);
  static Result<nlohmann::json> to_value(const Type& v);
};

struct CountKind {
  using Type = std::uint64_t;
  static Result<Type> from_text(json::Reader& r);
  static Result<Type> from_value(const nlohmann::json& v);
  static Status write(std::string& out, const Type& v);
  static Result<nlohmann::json> to_value(const Type& v);
};

struct SmallCountKind {
  using Type = std::uint32_t;
  static Result<Type> from_text(json::Reader& r);
  static Result<Type> from_value(const nlohmann::json& v);
  static Status write(std::string& out, const Type& v);
  static Result<nlohmann::json> to_value(const Type& v);
};

struct OptionalTextKind {
  using Type = std::optional<std::string>;
  static Result<Type> from_text(json::Reader& r);
  static Result<Type> from_value(const nlohmann::json& v);
  static Status write(std::string& out, const Type& v);
  static Result<nlohmann::json> to_value(const Type& v);
};

struct OptionalCountKind {
  using Type = std::optional<std::uint64_t>;
  static Result<Type> from_text(json::Reader& r);
  static Result<Type> from_value(const nlohmann::json& v);
  static Status write(std::string& out, const Type& v);
  static Result<nlohmann::json> to_value(const Type& v);
};

struct TextMapKind {
  using Type = std::map<std::string, std::string>;
  static Result<Type> from_text(json::Reader& r);
  static Result<Type> from_value(const nlohmann::json& v);
  static Status write(std::string& out, const Type& v);
  static Result<nlohmann::json> to_value(const Type& v);
};

struct TextListKind {
  using Type = std::vector<std::string>;
  static Result<Type> from_text(json::Reader& r);
  static Result<Type> from_value(const nlohmann::json& v);
  static Status write(std::string& out, const Type& v);
  static Result<nlohmann::json> to_value(const Type& v);
};

// A member of kind `Kind` stored in `Member` of the record.
template <class Rec, class Kind, auto Member>
constexpr FieldSpec<Rec> field(std::string_view name, Need object, Need array) {
  return FieldSpec<Rec>{
      name,
      object == Need::Required,
      array == Need::Required,
      [](json::Reader& r, Rec& rec) -> Status {
        rec.*Member = TRELM_TRY(Kind::from_text(r));
        return {};
      },
      [](const nlohmann::json& v, Rec& rec) -> Status {
        rec.*Member = TRELM_TRY(Kind::from_value(v));
        return {};
      },
      [](std::string& out, const Rec& rec) -> Status { return Kind::write(out, rec.*Member); },
      [](const Rec& rec) -> Result<nlohmann::json> { return Kind::to_value(rec.*Member); },
  };
}

template <class Rec>
int field_index(const RecordSpec<Rec>& spec, std::string_view name) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

template <class Rec>
std::string unknown_field_message(const RecordSpec<Rec>& spec, std::string_view name) {
  std::vector<std::string_view> names;
  for (const auto& f : spec.fields) names.push_back(f.name);
  return unknown_field_message(name, names);
}

// Reads a record at the reader's position (whitespace first), in object or array form.
template <class Rec>
Result<Rec> read_record(json::Reader& r, const RecordSpec<Rec>& spec) {
  const std::size_t start = r.skip_whitespace();
  json::ValueKind kind = TRELM_TRY(r.peek_value());
  const auto& fields = spec.fields;
  Rec rec{};
  if (kind == json::ValueKind::Object) {
    TRELM_TRY_VOID(r.begin_object());
    std::uint64_t seen = 0;
    bool first = true;
    std::size_t close_at = 0;
    for (;;) {
      close_at = r.skip_whitespace();
      if (!TRELM_TRY(r.next_member(first))) break;
      first = false;
      const std::size_t key_at = r.skip_whitespace();
      std::string key = TRELM_TRY(r.read_key());
      int index = field_index(spec, key);
      if (index < 0) {
        if (spec.refuse_unknown) return fail(r.error_at(key_at, unknown_field_message(spec, key)));
        TRELM_TRY_VOID(r.skip_value());
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) return fail(r.error_at(key_at, fmt::format("duplicate field `{}`", key)));
      seen |= bit;
      TRELM_TRY_VOID(fields[index].from_text(r, rec));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].object_required && !(seen & (std::uint64_t{1} << i))) {
        return fail(r.error_at(close_at, fmt::format("missing field `{}`", fields[i].name)));
      }
    }
    return rec;
  }
  if (kind == json::ValueKind::Array) {
    TRELM_TRY_VOID(r.begin_array());
    std::size_t count = 0;
    bool first = true;
    std::size_t close_at = 0;
    for (;;) {
      close_at = r.skip_whitespace();
      if (!TRELM_TRY(r.next_element(first))) break;
      first = false;
      if (count == fields.size()) return fail(r.error_at(r.skip_whitespace(), "trailing characters"));
      TRELM_TRY_VOID(fields[count].from_text(r, rec));
      ++count;
    }
    for (std::size_t i = count; i < fields.size(); ++i) {
      if (fields[i].array_required) {
        return fail(r.error_at(close_at, fmt::format("invalid length {}, expected {}", i, spec.array_text)));
      }
    }
    return rec;
  }
  return fail(invalid_type_at(r, start, spec.name_text));
}

// Reads a whole JSON text holding one record and nothing but whitespace after it.
template <class Rec>
Result<Rec> read_record_text(std::string_view text, const RecordSpec<Rec>& spec) {
  json::Reader r(text);
  Rec rec = TRELM_TRY(read_record(r, spec));
  TRELM_TRY_VOID(r.finish());
  return rec;
}

// Reads a record from a generic value. Members are visited in the value's own (byte) order.
template <class Rec>
Result<Rec> read_record_value(const nlohmann::json& v, const RecordSpec<Rec>& spec) {
  const auto& fields = spec.fields;
  Rec rec{};
  if (v.is_object()) {
    std::uint64_t seen = 0;
    for (const auto& [key, member] : v.items()) {
      int index = field_index(spec, key);
      if (index < 0) {
        if (spec.refuse_unknown) return fail(unknown_field_message(spec, key));
        continue;
      }
      seen |= std::uint64_t{1} << index;
      TRELM_TRY_VOID(fields[index].from_value(member, rec));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].object_required && !(seen & (std::uint64_t{1} << i))) {
        return fail("missing field `{}`", fields[i].name);
      }
    }
    return rec;
  }
  if (v.is_array()) {
    const std::size_t count = std::min(v.size(), fields.size());
    for (std::size_t i = 0; i < count; ++i) TRELM_TRY_VOID(fields[i].from_value(v[i], rec));
    if (v.size() > fields.size()) {
      return fail("invalid length {}, expected fewer elements in array", v.size());
    }
    for (std::size_t i = count; i < fields.size(); ++i) {
      if (fields[i].array_required) return fail("invalid length {}, expected {}", i, spec.array_text);
    }
    return rec;
  }
  return fail(invalid_type(v, spec.name_text));
}

// Appends the text form: every member, in declaration order. On failure the buffer is left as it
// was before the call.
template <class Rec>
Status write_record(std::string& out, const Rec& rec, const RecordSpec<Rec>& spec) {
  const std::size_t mark = out.size();
  out += '{';
  bool first = true;
  for (const auto& f : spec.fields) {
    json::write_member_name(out, f.name, first);
    first = false;
    if (auto status = f.write(out, rec); !status) {
      out.resize(mark);
      return status;
    }
  }
  out += '}';
  return {};
}

template <class Rec>
Result<nlohmann::json> record_to_value(const Rec& rec, const RecordSpec<Rec>& spec) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& f : spec.fields) object[std::string(f.name)] = TRELM_TRY(f.to_value(rec));
  return object;
}

}  // namespace trelm::codec
