/*
 * Maps Connection to and from JSON through one field table, SPEC, which both the writer and the
 * reader use, so the two cannot disagree on names or order.
 */
#include "records/connection.hpp"

#include <array>

#include "records/codec.hpp"

namespace trelm {

namespace {

using codec::Need;

const std::array<codec::FieldSpec<Connection>, 3> FIELDS = {
    codec::field<Connection, codec::TextKind, &Connection::url>("url", Need::Required, Need::Required),
    codec::field<Connection, codec::TextKind, &Connection::token>("token", Need::Required, Need::Required),
    codec::field<Connection, codec::SmallCountKind, &Connection::pid>("pid", Need::Required, Need::Required),
};

// The 3 in the text repeats the size of FIELDS and has to be changed with it.
const codec::RecordSpec<Connection> SPEC{"struct Connection", "struct Connection with 3 elements", FIELDS, false};

}  // namespace

void Connection::write_json(std::string& out) const { (void)codec::write_record(out, *this, SPEC); }

Result<Connection> Connection::from_json_text(std::string_view text) { return codec::read_record_text(text, SPEC); }

}  // namespace trelm
