/*
 * Converts an Entry to and from JSON text, generic JSON values and a position inside a larger
 * document, with the single table SPEC behind all five functions.
 */
#include "records/entry.hpp"

#include <array>

#include "records/codec.hpp"

namespace trelm {

namespace {

using codec::Need;

// The row order is the order in which write_json() writes the members. The table stands before
// SPEC because SPEC is built from it, and objects in one source file are initialised in order of
// definition.
const std::array<codec::FieldSpec<Entry>, 4> FIELDS = {
    codec::field<Entry, codec::TextKind, &Entry::source>("source", Need::Required, Need::Required),
    codec::field<Entry, codec::TextKind, &Entry::oid>("oid", Need::Required, Need::Required),
    codec::field<Entry, codec::TextKind, &Entry::mode>("mode", Need::Required, Need::Required),
    codec::field<Entry, codec::CountKind, &Entry::size>("size", Need::Required, Need::Required),
};

const codec::RecordSpec<Entry> SPEC{"struct Entry", "struct Entry with 4 elements", FIELDS, false};

}  // namespace

void Entry::write_json(std::string& out) const { (void)codec::write_record(out, *this, SPEC); }

Result<Entry> Entry::from_json_text(std::string_view text) { return codec::read_record_text(text, SPEC); }

Result<Entry> Entry::from_json_value(const nlohmann::json& value) { return codec::read_record_value(value, SPEC); }

Result<Entry> Entry::read_nested(json::Reader& reader) { return codec::read_record(reader, SPEC); }

nlohmann::json entry_to_value(const Entry& entry) { return *codec::record_to_value(entry, SPEC); }

}  // namespace trelm
