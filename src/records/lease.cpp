/*
 * Converts a Lease to and from JSON text, and to a generic value, by handing one shared table,
 * SPEC, to the codec functions.
 */
#include "records/lease.hpp"

#include <array>

#include "records/codec.hpp"

namespace trelm {

namespace {

using codec::Need;

// A new member of Lease needs a row here, or it is neither written nor read while operator== still
// compares it. cleanup_error is the one row not marked Required in both places, in line with its
// std::optional type.
const std::array<codec::FieldSpec<Lease>, 9> FIELDS = {
    codec::field<Lease, codec::TextKind, &Lease::id>("id", Need::Required, Need::Required),
    codec::field<Lease, codec::TextKind, &Lease::workspace>("workspace", Need::Required, Need::Required),
    codec::field<Lease, codec::TextKind, &Lease::repo>("repo", Need::Required, Need::Required),
    codec::field<Lease, codec::TextKind, &Lease::revision>("revision", Need::Required, Need::Required),
    codec::field<Lease, codec::TextKind, &Lease::purpose>("purpose", Need::Required, Need::Required),
    codec::field<Lease, codec::FlagKind, &Lease::build>("build", Need::Required, Need::Required),
    codec::field<Lease, codec::CountKind, &Lease::expires_at>("expires_at", Need::Required, Need::Required),
    codec::field<Lease, codec::TextKind, &Lease::state>("state", Need::Required, Need::Required),
    codec::field<Lease, codec::OptionalTextKind, &Lease::cleanup_error>("cleanup_error", Need::Optional,
                                                                        Need::Required),
};

// The count in the text is separate from the array size, so both change when a row is added.
const codec::RecordSpec<Lease> SPEC{"struct Lease", "struct Lease with 9 elements", FIELDS, false};

}  // namespace

void Lease::write_json(std::string& out) const { (void)codec::write_record(out, *this, SPEC); }

nlohmann::json Lease::to_json_value() const { return *codec::record_to_value(*this, SPEC); }

Result<Lease> Lease::from_json_text(std::string_view text) { return codec::read_record_text(text, SPEC); }

}  // namespace trelm
