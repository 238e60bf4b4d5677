/*
 * Converts Task, Project and the Manager inside a Project to and from JSON, and looks up field
 * positions by name. Task and Project are driven by the tables TASK and PROJECT, which serve
 * reading, writing and the name lookup alike. Manager has its own readers, because it may come as
 * a plain string or as an object with one null member; ManagerKind plugs them into the Project
 * table. Both forms end in manager_by_name(), and writing gives the plain string.
 */
#include "records/project.hpp"

#include <array>

#include "records/codec.hpp"

namespace trelm {

namespace {

using codec::Need;
using json::Reader;
using json::ValueKind;

// The index of a name is the numeric Manager::Value: manager_by_name() casts the index to it and
// name() uses it to index back. Reordering this list without the enum would silently swap
// managers.
constexpr std::array<std::string_view, 5> MANAGER_NAMES = {"npm", "cargo", "pip", "uv", "cdk"};

// For "go" this gives "unknown variant `go`, expected one of `npm`, `cargo`, `pip`, `uv`, `cdk`".
std::string unknown_variant_message(std::string_view name) {
  std::string list;
  for (std::size_t i = 0; i < MANAGER_NAMES.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", MANAGER_NAMES[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

// The match is exact, so "NPM" and an empty name find nothing. The empty result carries no
// message, which lets the text reader add a position and the value reader report without one.
std::optional<Manager> manager_by_name(std::string_view name) {
  for (std::size_t i = 0; i < MANAGER_NAMES.size(); ++i) {
    if (MANAGER_NAMES[i] == name) return Manager(static_cast<Manager::Value>(i));
  }
  return std::nullopt;
}

// Gives codec::field the same set of operations for a Manager as the codec's own kinds give for
// text or counts. Writing cannot fail, so write() reports success each time.
struct ManagerKind {
  using Type = Manager;
  static Result<Type> from_text(Reader& r) { return Manager::from_json_text(r); }
  static Result<Type> from_value(const nlohmann::json& v) { return Manager::from_json_value(v); }
  static Status write(std::string& out, const Type& v) {
    v.write_json(out);
    return {};
  }
  static Result<nlohmann::json> to_value(const Type& v) { return package_manager_name(v); }
};

// Only repo, name and program are Required in both places. Adding a row also changes the 7 in the
// array type and the one in the text of TASK.
const std::array<codec::FieldSpec<Task>, 7> TASK_FIELDS = {
    codec::field<Task, codec::TextKind, &Task::repo>("repo", Need::Required, Need::Required),
    codec::field<Task, codec::TextKind, &Task::name>("name", Need::Required, Need::Required),
    codec::field<Task, codec::TextKind, &Task::program>("program", Need::Required, Need::Required),
    codec::field<Task, codec::TextListKind, &Task::args>("args", Need::Optional, Need::Optional),
    codec::field<Task, codec::TextKind, &Task::cwd>("cwd", Need::Optional, Need::Optional),
    codec::field<Task, codec::OptionalCountKind, &Task::timeout_seconds>("timeout_seconds", Need::Optional,
                                                                         Need::Required),
    codec::field<Task, codec::TextMapKind, &Task::env>("env", Need::Optional, Need::Optional),
};
const codec::RecordSpec<Task> TASK{"struct Task", "struct Task with 7 elements", TASK_FIELDS, true};

// The manager row uses ManagerKind, so a bad manager name fails the reading of the whole Project.
const std::array<codec::FieldSpec<Project>, 11> PROJECT_FIELDS = {
    codec::field<Project, codec::TextKind, &Project::repo>("repo", Need::Required, Need::Required),
    codec::field<Project, codec::TextKind, &Project::name>("name", Need::Required, Need::Required),
    codec::field<Project, ManagerKind, &Project::manager>("manager", Need::Required, Need::Required),
    codec::field<Project, codec::TextKind, &Project::path>("path", Need::Optional, Need::Optional),
    codec::field<Project, codec::OptionalTextKind, &Project::program>("program", Need::Optional, Need::Required),
    codec::field<Project, codec::TextListKind, &Project::args>("args", Need::Optional, Need::Optional),
    codec::field<Project, codec::TextMapKind, &Project::env>("env", Need::Optional, Need::Optional),
    codec::field<Project, codec::FlagKind, &Project::offline>("offline", Need::Optional, Need::Optional),
    codec::field<Project, codec::OptionalTextKind, &Project::requirements>("requirements", Need::Optional,
                                                                           Need::Required),
    codec::field<Project, codec::TextListKind, &Project::inputs>("inputs", Need::Optional, Need::Optional),
    codec::field<Project, codec::TextListKind, &Project::scripts>("scripts", Need::Optional, Need::Optional),
};
const codec::RecordSpec<Project> PROJECT{"struct Project", "struct Project with 11 elements", PROJECT_FIELDS, true};

template <class Rec>
Result<std::size_t> field_index_or_error(const codec::RecordSpec<Rec>& spec, std::string_view name) {
  int index = codec::field_index(spec, name);
  // The sign is tested before the cast, since -1 as std::size_t would become a huge index.
  if (index < 0) return fail(codec::unknown_field_message(spec, name));
  return static_cast<std::size_t>(index);
}

}  // namespace

// Needs value_ to be below 5, which holds for each Manager that manager_by_name() returns.
std::string_view Manager::name() const { return MANAGER_NAMES[value_]; }

void Manager::write_json(std::string& out) const { json::write_string(out, name()); }

// Accepts "npm" or {"npm": null} and leaves the reader just past the value, so the caller can go
// on with the surrounding document.
Result<Manager> Manager::from_json_text(Reader& r) {
  // Kept from before the string is read, so an unknown name is reported where it starts and not
  // where it ends.
  const std::size_t at = r.skip_whitespace();
  auto c = r.peek_byte();
  if (!c) return fail(r.error("EOF while parsing a value"));
  if (*c == '"') {
    std::string name = TRELM_TRY(r.read_string());
    auto manager = manager_by_name(name);
    if (!manager) return fail(r.error_at(at, unknown_variant_message(name)));
    return *manager;
  }
  if (*c != '{') return fail(r.error("expected value"));
  TRELM_TRY_VOID(r.begin_object());
  const std::size_t key_at = r.skip_whitespace();
  // Ending the object at once means {}, which names no manager.
  if (!TRELM_TRY(r.next_member(true))) {
    return fail(r.error_at(key_at, "invalid value: map, expected map with a single key"));
  }
  std::string name = TRELM_TRY(r.read_key());
  auto manager = manager_by_name(name);
  if (!manager) return fail(r.error_at(key_at, unknown_variant_message(name)));
  const std::size_t value_at = r.skip_whitespace();
  // The member's value carries no information and has to be null: {"npm": 1} is refused as an
  // invalid type.
  if (TRELM_TRY(r.peek_value()) != ValueKind::Null) return fail(codec::invalid_type_at(r, value_at, "unit"));
  TRELM_TRY_VOID(r.read_null());
  auto close = r.peek_byte();
  if (!close) return fail(r.error("EOF while parsing an object"));
  // A second member, as in {"npm":null,"uv":null}, is caught here by its comma.
  if (*close != '}') return fail(r.error("expected value"));
  // The closing brace was only peeked at, so it is stepped over by hand, and leave() then ends the
  // object that begin_object() opened.
  r.advance();
  r.leave();
  return *manager;
}

// Takes the same two forms as from_json_text(), but its errors have no position, as a parsed value
// no longer knows its place in the text.
Result<Manager> Manager::from_json_value(const nlohmann::json& v) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    auto manager = manager_by_name(name);
    if (!manager) return fail(unknown_variant_message(name));
    return *manager;
  }
  if (v.is_object()) {
    // Refuses empty objects as well as larger ones, and has to come before the first member is
    // read, because an empty object has none.
    if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
    auto member = v.items().begin();
    auto manager = manager_by_name(member.key());
    if (!manager) return fail(unknown_variant_message(member.key()));
    if (!member.value().is_null()) return fail(codec::invalid_type(member.value(), "unit"));
    return *manager;
  }
  return fail(codec::invalid_type(v, "string or map"));
}

// Copies the name into a JSON string. A Manager read in the object form therefore comes out as
// plain "npm".
nlohmann::json package_manager_name(Manager manager) { return nlohmann::json(std::string(manager.name())); }

std::vector<std::string> default_scripts() { return {"build", "test", "lint"}; }

void Task::write_json(std::string& out) const { (void)codec::write_record(out, *this, TASK); }

Result<Task> Task::from_json_text(std::string_view text) { return codec::read_record_text(text, TASK); }

Result<Task> Task::from_json_value(const nlohmann::json& value) { return codec::read_record_value(value, TASK); }

void Project::write_json(std::string& out) const { (void)codec::write_record(out, *this, PROJECT); }

nlohmann::json Project::to_json_value() const { return *codec::record_to_value(*this, PROJECT); }

Result<Project> Project::from_json_text(std::string_view text) { return codec::read_record_text(text, PROJECT); }

Result<Project> Project::from_json_value(const nlohmann::json& value) {
  return codec::read_record_value(value, PROJECT);
}

// Returns an index into the Task table, or the codec's unknown-field error for a name the table
// does not have.
Result<std::size_t> task_field_index(std::string_view name) { return field_index_or_error(TASK, name); }

Result<std::size_t> project_field_index(std::string_view name) { return field_index_or_error(PROJECT, name); }

// Uses the kind behind args, inputs and scripts, so a list collected here is held to the same
// rules as those fields read from a value.
Result<std::vector<std::string>> collect_json_strings(const nlohmann::json& array) {
  return codec::TextListKind::from_value(array);
}

}  // namespace trelm
