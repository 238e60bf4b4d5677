/*
 * Turns Repository, Workspace and Revision into JSON and back by describing each one as a table of
 * fields, which the shared codec walks. A row ties a member name to a struct member and to a kind
 * that knows how that member is read and written, so the public methods at the end mostly hand
 * their table to the codec. The map of changed paths in a Revision gets its own kind here, with
 * separate routes for JSON text and for parsed values. Workspace builds its value form by hand,
 * outside its table.
 */
#include "records/repository.hpp"

#include <array>

#include "records/codec.hpp"

namespace trelm {

namespace {

using codec::Need;
using json::Reader;
using json::ValueKind;

// A change map: an object whose values are Entry records (either form) or null for a deleted
// path. A name repeated inside the object keeps the later value.
struct ChangeMapKind {
  using Type = ChangeMap;

  // Streams the object member by member straight from the reader. The first failure returns at
  // once and drops the partly filled map; an empty object gives an empty map.
  static Result<Type> from_text(Reader& r) {
    // The offset is taken after the whitespace and before anything is consumed, so a type error
    // can point at the start of the offending value.
    std::size_t at = r.skip_whitespace();
    ValueKind kind = TRELM_TRY(r.peek_value());
    if (kind != ValueKind::Object) return fail(codec::invalid_type_at(r, at, "a map"));
    TRELM_TRY_VOID(r.begin_object());
    Type map;
    bool first = true;
    while (TRELM_TRY(r.next_member(first))) {
      first = false;
      std::string path = TRELM_TRY(r.read_key());
      // Peeking only tells the kind, so the null must still be consumed before the next member can
      // be read.
      if (TRELM_TRY(r.peek_value()) == ValueKind::Null) {
        TRELM_TRY_VOID(r.read_null());
        map.insert_or_assign(std::move(path), std::nullopt);
      } else {
        // Assigning rather than inserting is what lets a repeat win: a path given first as null
        // and then as a record ends up holding the record.
        map.insert_or_assign(std::move(path), TRELM_TRY(Entry::read_nested(r)));
      }
    }
    return map;
  }

  static Result<Type> from_value(const nlohmann::json& v) {
    if (!v.is_object()) return fail(codec::invalid_type(v, "a map"));
    Type map;
    for (const auto& [path, member] : v.items()) {
      if (member.is_null()) {
        // Plain emplace is enough here, since a parsed object cannot hold the same key twice.
        map.emplace(path, std::nullopt);
      } else {
        map.emplace(path, TRELM_TRY(Entry::from_json_value(member)));
      }
    }
    return map;
  }

  // Paths come out in the map's ascending byte order, so equal maps give equal text. This kind
  // never reports a failure itself.
  static Status write(std::string& out, const Type& map) {
    out += '{';
    bool first = true;
    for (const auto& [path, entry] : map) {
      json::write_member_name(out, path, first);
      first = false;
      if (entry) {
        entry->write_json(out);
      } else {
        // A deleted path must be written as null, not skipped: leaving it out would read back as a
        // path the revision does not touch.
        json::write_null(out);
      }
    }
    out += '}';
    return {};
  }

  static Result<nlohmann::json> to_value(const Type& map) {
    // Starting from an explicit object makes an empty map become {} instead of null.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [path, entry] : map) object[path] = entry ? entry_to_value(*entry) : nlohmann::json(nullptr);
    return object;
  }
};

// The array size and the count in the spec's text below are both written by hand. With too few
// rows the array still compiles, filled up with blank ones, so change the rows and both numbers
// together.
const std::array<codec::FieldSpec<Repository>, 8> REPOSITORY_FIELDS = {
    codec::field<Repository, codec::TextKind, &Repository::id>("id", Need::Required, Need::Required),
    codec::field<Repository, codec::PathKind, &Repository::path>("path", Need::Required, Need::Required),
    codec::field<Repository, codec::PathKind, &Repository::git_dir>("git_dir", Need::Required, Need::Required),
    codec::field<Repository, codec::FlagKind, &Repository::stored>("stored", Need::Optional, Need::Optional),
    codec::field<Repository, codec::TextMapKind, &Repository::refs>("refs", Need::Optional, Need::Optional),
    codec::field<Repository, codec::TextKind, &Repository::author_name>("author_name", Need::Optional, Need::Optional),
    codec::field<Repository, codec::TextKind, &Repository::author_email>("author_email", Need::Optional,
                                                                          Need::Optional),
    codec::field<Repository, codec::OptionalTextKind, &Repository::fetch_source>("fetch_source", Need::Optional,
                                                                                 Need::Optional),
};
const codec::RecordSpec<Repository> REPOSITORY{"struct Repository", "struct Repository with 8 elements",
                                               REPOSITORY_FIELDS, false};

const std::array<codec::FieldSpec<Workspace>, 3> WORKSPACE_FIELDS = {
    codec::field<Workspace, codec::TextKind, &Workspace::id>("id", Need::Required, Need::Required),
    codec::field<Workspace, codec::TextKind, &Workspace::repo>("repo", Need::Required, Need::Required),
    codec::field<Workspace, codec::TextKind, &Workspace::head>("head", Need::Required, Need::Required),
};
const codec::RecordSpec<Workspace> WORKSPACE{"struct Workspace", "struct Workspace with 3 elements", WORKSPACE_FIELDS,
                                             false};

// `parent` is the one row in the three tables whose two Need arguments differ; copying a
// neighbouring row over it would change its rules.
const std::array<codec::FieldSpec<Revision>, 7> REVISION_FIELDS = {
    codec::field<Revision, codec::TextKind, &Revision::id>("id", Need::Required, Need::Required),
    codec::field<Revision, codec::TextKind, &Revision::repo>("repo", Need::Required, Need::Required),
    codec::field<Revision, codec::OptionalTextKind, &Revision::parent>("parent", Need::Optional, Need::Required),
    codec::field<Revision, codec::TextKind, &Revision::base>("base", Need::Required, Need::Required),
    codec::field<Revision, ChangeMapKind, &Revision::changes>("changes", Need::Required, Need::Required),
    codec::field<Revision, codec::TextKind, &Revision::message>("message", Need::Required, Need::Required),
    codec::field<Revision, codec::CountKind, &Revision::timestamp>("timestamp", Need::Required, Need::Required),
};
const codec::RecordSpec<Revision> REVISION{"struct Revision", "struct Revision with 7 elements", REVISION_FIELDS,
                                           false};

}  // namespace

// The Status is passed on because the two path fields can fail to convert to JSON text.
Status Repository::write_json(std::string& out) const { return codec::write_record(out, *this, REPOSITORY); }

Result<nlohmann::json> Repository::to_json_value() const& { return codec::record_to_value(*this, REPOSITORY); }

Result<nlohmann::json> Repository::to_json_value() && { return codec::record_to_value(*this, REPOSITORY); }

Result<Repository> Repository::from_json_text(std::string_view text) {
  return codec::read_record_text(text, REPOSITORY);
}

// The void signature has no way to report the Status, so a field whose kind can fail, such as a
// path, would lose its error here.
void Workspace::write_json(std::string& out) const { (void)codec::write_record(out, *this, WORKSPACE); }

// Each inner pair starts with a string, which makes nlohmann build an object rather than an array.
// The table is not consulted, so a new member has to be added here and in into_json_value as well.
nlohmann::json Workspace::to_json_value() const {
  return nlohmann::json{{"id", id}, {"repo", repo}, {"head", head}};
}

// Moves the three strings into the result, so the Workspace's members hold unspecified text
// afterwards.
nlohmann::json Workspace::into_json_value() && {
  return nlohmann::json{{"id", std::move(id)}, {"repo", std::move(repo)}, {"head", std::move(head)}};
}

Result<Workspace> Workspace::from_json_text(std::string_view text) { return codec::read_record_text(text, WORKSPACE); }

// Dropping the Status relies on every field kind in the table being able to write any content;
// ChangeMapKind above does so.
void Revision::write_json(std::string& out) const { (void)codec::write_record(out, *this, REVISION); }

Result<Revision> Revision::from_json_text(std::string_view text) { return codec::read_record_text(text, REVISION); }

}  // namespace trelm
