// The record that a catalogue keeps for each table: its kind, length, root and the stored identity
// of its key and value types, byte for byte as it sits in the file; and the checks made when a
// table is opened. A record read from a damaged file decodes to a Corrupted error, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/types.hpp"

namespace kelb {

enum class TableType : uint8_t { Normal, Multimap };

// Stored form of a type name: classification byte (1 to 4), then the UTF-8 name, no terminator.
std::vector<uint8_t> type_name_to_bytes(const TypeName& name);
// Corrupted for an empty input, an unknown classification byte or a name that is not UTF-8.
Result<TypeName> type_name_from_stored(std::span<const uint8_t> bytes);

struct StoredTableDefinition {
  TableType table_type = TableType::Normal;
  uint64_t table_length = 0;
  std::optional<BtreeHeader> table_root;
  std::optional<uint64_t> fixed_key_width;
  std::optional<uint64_t> fixed_value_width;
  uint64_t key_alignment = 1;
  uint64_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  // Byte offsets of the stored record.
  static constexpr size_t TABLE_TYPE_OFFSET = 0;
  static constexpr size_t LENGTH_OFFSET = 1;
  static constexpr size_t ROOT_PRESENT_OFFSET = 9;
  static constexpr size_t ROOT_OFFSET = 10;
  static constexpr size_t KEY_WIDTH_PRESENT_OFFSET = 42;
  static constexpr size_t KEY_WIDTH_OFFSET = 43;
  static constexpr size_t VALUE_WIDTH_PRESENT_OFFSET = 47;
  static constexpr size_t VALUE_WIDTH_OFFSET = 48;
  static constexpr size_t KEY_ALIGNMENT_OFFSET = 52;
  static constexpr size_t VALUE_ALIGNMENT_OFFSET = 56;
  static constexpr size_t KEY_TYPE_LENGTH_OFFSET = 60;
  static constexpr size_t KEY_TYPE_OFFSET = 64;
  static constexpr uint8_t NORMAL_BYTE = 3;
  static constexpr uint8_t MULTIMAP_BYTE = 4;

  // The table of a program: "&str" keys, "&[u8]" values, no fixed widths, alignments 1.
  static StoredTableDefinition new_program_table(TableType type, std::optional<BtreeHeader> root, uint64_t length);

  // A width or alignment beyond 32 bits, or a key type name longer than 0xFFFFFFFE bytes, is an
  // internal invariant violation: every definition this engine builds fits.
  std::vector<uint8_t> to_bytes() const;
  // Corrupted when the record is too short for a field, names an unknown table type (including
  // the kinds 1 and 2 of an earlier file format) or holds a malformed type name.
  static Result<StoredTableDefinition> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const StoredTableDefinition&) const = default;
};

// What a caller opens a table as: the expected key and value types with their fixed widths.
struct ExpectedTableTypes {
  TypeName key_type;
  std::optional<uint64_t> fixed_key_width;
  TypeName value_type;
  std::optional<uint64_t> fixed_value_width;
};

// The types of every program table: "&str" to "&[u8]", neither of fixed width.
ExpectedTableTypes program_table_types();

template <class T>
using TableResult = std::expected<T, TableError>;

// The types a system table is opened with (all of classification Internal).
ExpectedTableTypes system_table_types(const SystemTableSchema& schema);

// The first checks of a stored definition: its table type, then the key and value alignments.
TableResult<void> check_table_definition(const StoredTableDefinition& definition, TableType expected_type,
                                         std::string_view table_name);
// The type check after `check_table_definition`: both type names, then the key width, then the
// value width.
TableResult<void> check_table_types(const StoredTableDefinition& definition, const ExpectedTableTypes& expected,
                                    std::string_view table_name);
// Everything an open checks, in order; the first conflict is the answer.
TableResult<void> check_table_for_open(const StoredTableDefinition& definition, TableType expected_type,
                                       const ExpectedTableTypes& expected, std::string_view table_name);

}  // namespace kelb
