/*
 * Encodes and decodes the catalogue record of a table, and checks a decoded record against what
 * the caller expects. The record has fields at fixed positions followed by the key type name,
 * whose length is stored, and the value type name, which takes all the bytes that remain. Encoding
 * and decoding must therefore agree on every offset. Bad bytes found while decoding become storage
 * errors, whereas a number too large to encode is a broken invariant. The checks go from table
 * type to alignments, type names and widths, and the first mismatch decides the error.
 */
#include "kelb/tree_store/table_tree_base.hpp"

#include <fmt/format.h>

#include <limits>

#include "kelb/tree_store/page_store/stored_form.hpp"

namespace kelb {

namespace {

constexpr uint64_t U32_MAX = std::numeric_limits<uint32_t>::max();

// The in-memory legacy classification is neither stored nor compared.
bool same_type_name(const TypeName& a, const TypeName& b) {
  return a.classification == b.classification && a.name == b.name;
}

// Stored values start at 1, so the enumerator with value 0 is written as 1 and a zero byte is not
// a valid classification.
uint8_t classification_byte(TypeClassification c) { return static_cast<uint8_t>(c) + 1; }

// Widths and alignments are 64-bit in memory but take 32 bits in the record. 4294967295 still
// passes; 4294967296 fails the invariant instead of being cut to 0.
uint32_t checked_u32(uint64_t v, std::string_view what) {
  if (v > U32_MAX) invariant_failed(fmt::format("table definition {} {} does not fit 32 bits", what, v));
  return static_cast<uint32_t>(v);
}

// Takes five bytes whether or not there is a width, which keeps the later fields at fixed offsets.
// A width of 8 is written as flag 1 and the number 8, an absent one as flag 0 and the number 0.
void put_optional_width(std::vector<uint8_t>& out, const std::optional<uint64_t>& width, std::string_view what) {
  out.push_back(width ? 1 : 0);
  put_u32(out, width ? checked_u32(*width, what) : 0);
}

StorageError too_short(size_t length) {
  return StorageError::corrupted(fmt::format("Table definition of {} bytes is too short for its fields", length));
}

}  // namespace

// The result carries no length of its own, so whoever stores it must mark where it ends. "&str"
// gives 5 bytes: the classification and four characters.
std::vector<uint8_t> type_name_to_bytes(const TypeName& name) {
  std::vector<uint8_t> out;
  out.reserve(1 + name.name.size());
  out.push_back(classification_byte(name.classification));
  out.insert(out.end(), name.name.begin(), name.name.end());
  return out;
}

Result<TypeName> type_name_from_stored(std::span<const uint8_t> bytes) {
  auto decoded = TypeName::from_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // `TypeName::from_bytes` alone decides whether the name is accepted; the tests inside only
  // choose the message. The empty case has to come first, because the next test reads the first
  // byte.
  if (!decoded) {
    if (bytes.empty()) return std::unexpected(StorageError::corrupted("Stored type name is empty"));
    if (bytes[0] < 1 || bytes[0] > 4) {
      return std::unexpected(
          StorageError::corrupted(fmt::format("Stored type name has unknown classification {}", bytes[0])));
    }
    return std::unexpected(StorageError::corrupted("Stored type name is not valid UTF-8"));
  }
  return std::move(*decoded);
}

// Uses the same type names as `program_table_types` and leaves both widths unset, so these fields
// pass the comparison in `check_table_types`.
StoredTableDefinition StoredTableDefinition::new_program_table(TableType type, std::optional<BtreeHeader> root,
                                                               uint64_t length) {
  StoredTableDefinition d;
  d.table_type = type;
  d.table_length = length;
  d.table_root = root;
  d.key_type = TypeName::internal("&str");
  d.value_type = bytes_type_name();
  return d;
}

std::vector<uint8_t> StoredTableDefinition::to_bytes() const {
  std::vector<uint8_t> key = type_name_to_bytes(key_type);
  std::vector<uint8_t> value = type_name_to_bytes(value_type);
  // L counts the classification byte; the name itself may be at most 0xFFFFFFFE bytes.
  const uint32_t key_length = checked_u32(key.size(), "key type name length");
  std::vector<uint8_t> out;
  // KEY_TYPE_OFFSET is the size of everything before the key type name: 32 bytes of flags and
  // numbers plus the serialized root header.
  out.reserve(KEY_TYPE_OFFSET + key.size() + value.size());
  out.push_back(table_type == TableType::Normal ? NORMAL_BYTE : MULTIMAP_BYTE);
  put_u64(out, table_length);
  if (table_root) {
    out.push_back(1);
    auto root = table_root->to_bytes();
    out.insert(out.end(), root.begin(), root.end());
  } else {
    out.push_back(0);
    // An absent root is filled with zeros to the same size, so the fields behind it do not move.
    out.insert(out.end(), BtreeHeader::SERIALIZED_SIZE, 0);
  }
  put_optional_width(out, fixed_key_width, "fixed key width");
  put_optional_width(out, fixed_value_width, "fixed value width");
  put_u32(out, checked_u32(key_alignment, "key alignment"));
  put_u32(out, checked_u32(value_alignment, "value alignment"));
  put_u32(out, key_length);
  out.insert(out.end(), key.begin(), key.end());
  // Has to stay last: no length is stored for it, and the decoder takes everything after the key
  // type name as the value type name.
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Result<StoredTableDefinition> StoredTableDefinition::from_bytes(std::span<const uint8_t> bytes) {
  StoredTableDefinition d;
  // Length is checked in stages and not once for the whole record, so a one-byte record with an
  // unknown table type is reported for its type and not for its size.
  if (bytes.size() <= TABLE_TYPE_OFFSET) return std::unexpected(too_short(bytes.size()));
  switch (bytes[TABLE_TYPE_OFFSET]) {
    case NORMAL_BYTE: d.table_type = TableType::Normal; break;
    case MULTIMAP_BYTE: d.table_type = TableType::Multimap; break;
    case 1:
    case 2:
      return std::unexpected(StorageError::corrupted(
          fmt::format("Table definition has table type {} of an earlier file format", bytes[TABLE_TYPE_OFFSET])));
    default:
      return std::unexpected(
          StorageError::corrupted(fmt::format("Table definition has unknown table type {}", bytes[TABLE_TYPE_OFFSET])));
  }
  // The root flag lies directly behind the eight-byte table length, so this one test covers both
  // reads.
  if (bytes.size() < ROOT_PRESENT_OFFSET + 1) return std::unexpected(too_short(bytes.size()));
  d.table_length = load_u64(bytes, LENGTH_OFFSET);
  // Any nonzero flag counts as present. When the flag is 0 the root bytes are not looked at,
  // whatever they hold.
  if (bytes[ROOT_PRESENT_OFFSET] != 0) {
    if (bytes.size() < ROOT_OFFSET + BtreeHeader::SERIALIZED_SIZE) return std::unexpected(too_short(bytes.size()));
    d.table_root = BtreeHeader::from_bytes(bytes.subspan(ROOT_OFFSET, BtreeHeader::SERIALIZED_SIZE));
  }
  // Covers every fixed field read below and also keeps the subtraction in the key length test from
  // wrapping below zero.
  if (bytes.size() < KEY_TYPE_OFFSET) return std::unexpected(too_short(bytes.size()));
  if (bytes[KEY_WIDTH_PRESENT_OFFSET] != 0) d.fixed_key_width = load_u32(bytes, KEY_WIDTH_OFFSET);
  if (bytes[VALUE_WIDTH_PRESENT_OFFSET] != 0) d.fixed_value_width = load_u32(bytes, VALUE_WIDTH_OFFSET);
  d.key_alignment = load_u32(bytes, KEY_ALIGNMENT_OFFSET);
  d.value_alignment = load_u32(bytes, VALUE_ALIGNMENT_OFFSET);
  const uint64_t key_length = load_u32(bytes, KEY_TYPE_LENGTH_OFFSET);
  // With 10 bytes behind the fixed part, a key length of 5 leaves 5 for the value type name and a
  // length of 11 is refused here. A length of 10 passes, but the value type name is then empty and
  // `type_name_from_stored` rejects it.
  if (key_length > bytes.size() - KEY_TYPE_OFFSET) return std::unexpected(too_short(bytes.size()));
  KELB_TRY(d.key_type, type_name_from_stored(bytes.subspan(KEY_TYPE_OFFSET, key_length)));
  KELB_TRY(d.value_type, type_name_from_stored(bytes.subspan(KEY_TYPE_OFFSET + key_length)));
  return d;
}

ExpectedTableTypes program_table_types() {
  return ExpectedTableTypes{TypeName::internal("&str"), std::nullopt, bytes_type_name(), std::nullopt};
}

ExpectedTableTypes system_table_types(const SystemTableSchema& schema) {
  return ExpectedTableTypes{TypeName::internal(std::string(schema.key_type)), schema.fixed_key_width,
                            TypeName::internal(std::string(schema.value_type)), schema.fixed_value_width};
}

TableResult<void> check_table_definition(const StoredTableDefinition& definition, TableType expected_type,
                                         std::string_view table_name) {
  // The error describes what is stored, not what was asked for: a normal table opened as a
  // multimap gives TableIsNotMultimap.
  if (definition.table_type != expected_type) {
    if (definition.table_type == TableType::Multimap) {
      return std::unexpected(TableError(TableError::TableIsMultimap{std::string(table_name)}));
    }
    return std::unexpected(TableError(TableError::TableIsNotMultimap{std::string(table_name)}));
  }
  // Only an alignment of 1 is accepted. The error carries the stored type, alignment and width, so
  // the caller sees what the record holds.
  if (definition.key_alignment != 1) {
    return std::unexpected(TableError(TableError::TypeDefinitionChanged{
        definition.key_type, definition.key_alignment, definition.fixed_key_width}));
  }
  if (definition.value_alignment != 1) {
    return std::unexpected(TableError(TableError::TypeDefinitionChanged{
        definition.value_type, definition.value_alignment, definition.fixed_value_width}));
  }
  return {};
}

TableResult<void> check_table_types(const StoredTableDefinition& definition, const ExpectedTableTypes& expected,
                                    std::string_view table_name) {
  // Names are compared before widths, so a table with a different type is reported as a mismatch
  // with both stored types, even if its widths differ as well.
  if (!same_type_name(definition.key_type, expected.key_type) ||
      !same_type_name(definition.value_type, expected.value_type)) {
    return std::unexpected(TableError(
        TableError::TableTypeMismatch{std::string(table_name), definition.key_type, definition.value_type}));
  }
  // Compares optionals, so an unset width differs from every number, 0 included. A stored width of
  // 8 against an unset expected one gives TypeDefinitionChanged carrying the 8.
  if (definition.fixed_key_width != expected.fixed_key_width) {
    return std::unexpected(TableError(TableError::TypeDefinitionChanged{
        expected.key_type, definition.key_alignment, definition.fixed_key_width}));
  }
  if (definition.fixed_value_width != expected.fixed_value_width) {
    return std::unexpected(TableError(TableError::TypeDefinitionChanged{
        expected.value_type, definition.value_alignment, definition.fixed_value_width}));
  }
  return {};
}

TableResult<void> check_table_for_open(const StoredTableDefinition& definition, TableType expected_type,
                                       const ExpectedTableTypes& expected, std::string_view table_name) {
  // Runs first so that a table of the wrong kind is reported as such, even when its key or value
  // types would not match either.
  auto first = check_table_definition(definition, expected_type, table_name);
  if (!first) return first;
  return check_table_types(definition, expected, table_name);
}

}  // namespace kelb
