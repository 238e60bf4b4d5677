/*
 * Checks the stored byte record of a table definition, and the comparison made when a table is
 * opened against such a definition. A hand-built record is the reference: it is compared with the
 * encoder's output, decoded, and then damaged at chosen or random places to reach the decoder's
 * errors. Later tests skip the bytes and change fields of in-memory definitions to see which
 * conflict check_table_for_open reports first. Undecodable records come back as errors, whereas
 * encoding a width or alignment too large for its 32-bit field stops the process, which is why
 * death tests cover that.
 */
#include "kelb/tree_store/table_tree_base.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelb {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the parts with no padding between them, so the offset of a part is the sum of the sizes
// before it. The offsets poked by the tests below depend on that.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parentheses matter: they select n zero bytes, where braces would ask for a list holding n
// and 0.
Bytes zeros(size_t n) { return Bytes(n, 0); }

// The record of a newly created program table, written out field by field.
const Bytes NEW_PROGRAM_TABLE = concat({
    {0x03},                                      // Normal
    zeros(8),                                    // length 0
    {0x00}, zeros(32),                           // no root
    {0x00}, zeros(4),                            // no fixed key width
    {0x00}, zeros(4),                            // no fixed value width
    {0x01, 0, 0, 0}, {0x01, 0, 0, 0},            // alignments
    {0x05, 0, 0, 0},                             // L = 1 + len("&str")
    {0x01}, bytes_of("&str"), {0x01}, bytes_of("&[u8]"),
});

// The parts add up as 1 + 8 + 33 + 5 + 5 + 8 + 4 + 5 + 6 = 75. The root flag is therefore at
// offset 9, the key width flag at 42, the key type length at 60, the key classification at 64 and
// the value classification at 69.
TEST(StoredTableDefinition, NewProgramTableIsTheSeventyFiveByteRecord) {
  auto d = StoredTableDefinition::new_program_table(TableType::Normal, std::nullopt, 0);
  ASSERT_EQ(NEW_PROGRAM_TABLE.size(), 75u);
  EXPECT_EQ(d.to_bytes(), NEW_PROGRAM_TABLE);

  auto back = StoredTableDefinition::from_bytes(NEW_PROGRAM_TABLE);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->table_type, TableType::Normal);
  EXPECT_EQ(back->table_length, 0u);
  EXPECT_FALSE(back->table_root);
  EXPECT_FALSE(back->fixed_key_width);
  EXPECT_FALSE(back->fixed_value_width);
  EXPECT_EQ(back->key_alignment, 1u);
  EXPECT_EQ(back->value_alignment, 1u);
  EXPECT_EQ(back->key_type, TypeName::internal("&str"));
  EXPECT_EQ(back->value_type, TypeName::internal("&[u8]"));
  EXPECT_FALSE(back->key_type.legacy_classification);
}

TEST(StoredTableDefinition, EveryFieldAtItsOffset) {
  StoredTableDefinition d;
  d.table_type = TableType::Multimap;
  // Eight different bytes, so a wrong byte order or a shifted field can't produce the same record.
  d.table_length = 0x0102030405060708;
  d.table_root = BtreeHeader{PageNumber(3, 5, 2), (Checksum{0x1111} << 64) | 0x2222, 42};
  d.fixed_key_width = 16;
  d.fixed_value_width = 0;  // present and zero differs from absent
  d.key_type = TypeName{TypeClassification::UserDefined, "K", std::nullopt};
  // The name is six bytes in UTF-8 because "ä" takes two. The record holds a length for the key
  // type only; the value type runs to the end of the record.
  d.value_type = TypeName{TypeClassification::Internal3, "värde", std::nullopt};
  const Bytes b = d.to_bytes();

  // The page number is one 64-bit value: the third argument starts at bit 59, the first at bit 20,
  // and the second fills the low bits. For (3, 5, 2) the bytes, low first, are 05 00 30 00 00 00
  // 00 10.
  const uint64_t packed = (uint64_t{2} << 59) | (uint64_t{3} << 20) | 5;
  Bytes root_page(8);
  for (int i = 0; i < 8; ++i) root_page[i] = static_cast<uint8_t>(packed >> (8 * i));
  const Bytes expected = concat({
      {0x04},
      {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
      {0x01}, root_page,
      {0x22, 0x22, 0, 0, 0, 0, 0, 0, 0x11, 0x11, 0, 0, 0, 0, 0, 0},  // checksum, low half first
      {42, 0, 0, 0, 0, 0, 0, 0},
      {0x01, 16, 0, 0, 0},
      {0x01, 0, 0, 0, 0},
      {1, 0, 0, 0}, {1, 0, 0, 0},
      {2, 0, 0, 0},
      {0x02}, bytes_of("K"),
      {0x04}, bytes_of("värde"),
  });
  EXPECT_EQ(b, expected);
  auto back = StoredTableDefinition::from_bytes(b);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
}

TEST(StoredTableDefinition, AbsentFieldsIgnoreTheirBytes) {
  Bytes b = NEW_PROGRAM_TABLE;
  // Offsets 10 to 41 are the 32 root bytes: 8 for the page number, 16 for the checksum and 8 for
  // the length. The flag at offset 9 stays 0.
  for (size_t i = 10; i < 42; ++i) b[i] = 0xEE;  // stale root bytes behind a clear flag
  b[43] = 9;                                       // a width behind a clear flag
  auto back = StoredTableDefinition::from_bytes(b);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->table_root);
  EXPECT_FALSE(back->fixed_key_width);
}

TEST(StoredTableDefinition, MalformedRecordsAreCorrupted) {
  // Copies the good record and changes a single byte, so each case differs from a decodable record
  // in one place and the error can be pinned to it.
  auto with = [](size_t at, uint8_t v) {
    Bytes b = NEW_PROGRAM_TABLE;
    b[at] = v;
    return b;
  };
  struct Case {
    std::string what;
    Bytes bytes;
    std::string message;
  };
  // The key length is at offset 60 and the key type starts at 64. A length of 200 would end at
  // 264, past the 75 bytes, while a length of 0 leaves the key type without even its
  // classification. Cutting at 69 keeps the whole key type (64 + 5) and leaves zero bytes for the
  // value type, hence the "empty" message instead of "too short".
  const std::vector<Case> cases = {
      {"empty", {}, "Table definition of 0 bytes is too short for its fields"},
      {"legacy kind 1", with(0, 1), "Table definition has table type 1 of an earlier file format"},
      {"legacy kind 2", with(0, 2), "Table definition has table type 2 of an earlier file format"},
      {"kind 0", with(0, 0), "Table definition has unknown table type 0"},
      {"kind 5", with(0, 5), "Table definition has unknown table type 5"},
      {"no room for the length", {0x03, 0, 0}, "Table definition of 3 bytes is too short for its fields"},
      {"root flagged but cut off", concat({Bytes(NEW_PROGRAM_TABLE.begin(), NEW_PROGRAM_TABLE.begin() + 20)}),
       "Table definition of 20 bytes is too short for its fields"},
      {"key name longer than the record", with(60, 200), "Table definition of 75 bytes is too short for its fields"},
      {"key name length zero", with(60, 0), "Stored type name is empty"},
      {"no value type", Bytes(NEW_PROGRAM_TABLE.begin(), NEW_PROGRAM_TABLE.begin() + 69), "Stored type name is empty"},
      {"key classification 0", with(64, 0), "Stored type name has unknown classification 0"},
      {"value classification 5", with(69, 5), "Stored type name has unknown classification 5"},
      {"key name not UTF-8", with(65, 0xFF), "Stored type name is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = StoredTableDefinition::from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), StorageError::corrupted(c.message)) << c.what;
  }
  // Every cut of the record short of its value type's classification byte fails cleanly.
  for (size_t n = 0; n < 70; ++n) {
    // The last length tried is 69. At 70 the value classification byte would be present with an
    // empty name, which this loop leaves out.
    EXPECT_FALSE(StoredTableDefinition::from_bytes(std::span(NEW_PROGRAM_TABLE).first(n))) << n;
  }
}

// Seeded random damage (changed bytes, cut or lengthened records) never stops the process: a
// record either decodes to Corrupted or to a definition whose stored form decodes to itself again.
TEST(StoredTableDefinition, RandomlyDamagedRecordsDecodeOrAreCorrupted) {
  StoredTableDefinition full = StoredTableDefinition::new_program_table(
      TableType::Multimap, BtreeHeader{PageNumber(3, 17, 2), 0x1234, 99}, 99);
  // Gives the second seed a set width flag next to its set root flag, so damage also lands on
  // fields that are actually read.
  full.fixed_key_width = 16;
  const std::vector<Bytes> seeds = {NEW_PROGRAM_TABLE, full.to_bytes()};
  // The standard fixes this engine's output, and the results are used through plain remainders
  // instead of library distributions, so the same records are produced on each platform.
  std::mt19937_64 rng(20261217);
  size_t corrupted = 0, decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes record = seeds[round % seeds.size()];
    const int changes = 1 + int(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      switch (rng() % 4) {
        case 0: record[rng() % record.size()] = uint8_t(rng()); break;
        case 1: record[rng() % record.size()] ^= uint8_t(1u << (rng() % 8)); break;
        // The new size runs from 0 to the current size, so a cut can empty the record or leave it
        // whole.
        case 2: record.resize(rng() % (record.size() + 1)); break;
        default: record.push_back(uint8_t(rng())); break;
      }
      // Another change may follow, and it takes a remainder by the record's size, which must not
      // be zero.
      if (record.empty()) record.push_back(uint8_t(rng()));
    }
    auto d = StoredTableDefinition::from_bytes(record);
    if (!d) {
      ++corrupted;
      EXPECT_TRUE(d.error().is<StorageError::Corrupted>()) << d.error().to_string();
      continue;
    }
    ++decoded;
    // Definitions are compared, not bytes: a damaged record can carry stray bytes behind a clear
    // flag, which decoding drops and encoding does not bring back.
    auto again = StoredTableDefinition::from_bytes(d->to_bytes());
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(*again, *d);
  }
  // Both outcomes were exercised.
  EXPECT_GT(corrupted, 100u);
  // Guards the test itself: if almost all records fell on one side, the checks for the other side
  // would pass without having run.
  EXPECT_GT(decoded, 100u);
}

TEST(TypeNameStoredForm, ClassificationByteAndName) {
  auto x = type_name_from_stored(Bytes{0x02, 'x'});
  ASSERT_TRUE(x);
  EXPECT_EQ(x->classification, TypeClassification::UserDefined);
  EXPECT_EQ(x->name, "x");
  EXPECT_FALSE(x->legacy_classification);
  EXPECT_EQ(type_name_to_bytes(TypeName{TypeClassification::Internal2, "ab", std::nullopt}), (Bytes{0x03, 'a', 'b'}));
  // The in-memory legacy classification is not stored.
  EXPECT_EQ(type_name_to_bytes(TypeName{TypeClassification::Internal, "()", TypeClassification::Internal3}),
            (Bytes{0x01, '(', ')'}));
}

// A definition that opens without conflict as its own type; the cases below change one or more
// fields of it.
StoredTableDefinition program(TableType type = TableType::Normal) {
  return StoredTableDefinition::new_program_table(type, std::nullopt, 0);
}

// The cases with two conflicts fix the order of the checks: table type, then alignments, then type
// names, then widths. Changing that order changes which error a caller sees.
TEST(TableOpenChecks, FirstConflictInOrder) {
  const TypeName str = TypeName::internal("&str");
  const TypeName bytes = bytes_type_name();
  // Same text as the expected key type but another classification, so a comparison by name alone
  // would miss it.
  const TypeName user_str{TypeClassification::UserDefined, "&str", std::nullopt};
  struct Case {
    std::string what;
    StoredTableDefinition stored;
    TableType open_as;
    std::optional<TableError> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"matching", program(), TableType::Normal, std::nullopt});
  cases.push_back({"opened as multimap", program(), TableType::Multimap,
                   TableError(TableError::TableIsNotMultimap{"records_v1"})});
  cases.push_back({"stored multimap", program(TableType::Multimap), TableType::Normal,
                   TableError(TableError::TableIsMultimap{"records_v1"})});
  {
    // Table type is checked before a bad alignment.
    auto d = program(TableType::Multimap);
    d.key_alignment = 2;
    cases.push_back({"type before alignment", d, TableType::Normal, TableError(TableError::TableIsMultimap{"records_v1"})});
  }
  {
    // A key alignment of 2 is reported with the stored key type before any name is compared.
    auto d = program();
    d.key_alignment = 2;
    d.fixed_key_width = 4;
    // The key type is wrong as well, yet the error reports the alignment and carries this stored
    // type with its alignment 2 and width 4.
    d.key_type = TypeName::internal("u32");
    cases.push_back({"key alignment", d, TableType::Normal,
                     TableError(TableError::TypeDefinitionChanged{TypeName::internal("u32"), 2, 4})});
  }
  {
    auto d = program();
    d.value_alignment = 8;
    cases.push_back({"value alignment", d, TableType::Normal,
                     TableError(TableError::TypeDefinitionChanged{bytes, 8, std::nullopt})});
  }
  {
    auto d = program();
    d.key_type = user_str;
    cases.push_back({"key classification", d, TableType::Normal,
                     TableError(TableError::TableTypeMismatch{"records_v1", user_str, bytes})});
  }
  {
    auto d = program();
    // The trailing space makes a different name: names are compared exactly, without trimming.
    d.value_type = TypeName::internal("&[u8] ");
    d.fixed_key_width = 8;  // names are compared before widths
    cases.push_back({"value name", d, TableType::Normal,
                     TableError(TableError::TableTypeMismatch{"records_v1", str, TypeName::internal("&[u8] ")})});
  }
  {
    auto d = program();
    d.fixed_key_width = 8;
    // Both widths conflict and the key's is the one reported, with the stored alignment 1 and
    // width 8.
    d.fixed_value_width = 3;
    cases.push_back({"key width", d, TableType::Normal, TableError(TableError::TypeDefinitionChanged{str, 1, 8})});
  }
  {
    auto d = program();
    // A stored width of 0 conflicts with an expected type that has no fixed width; zero is not
    // treated as absent.
    d.fixed_value_width = 0;
    cases.push_back({"value width", d, TableType::Normal, TableError(TableError::TypeDefinitionChanged{bytes, 1, 0})});
  }
  {
    auto d = program();
    d.key_type.legacy_classification = TypeClassification::Internal2;  // never compared
    cases.push_back({"legacy classification", d, TableType::Normal, std::nullopt});
  }
  for (const auto& c : cases) {
    auto r = check_table_for_open(c.stored, c.open_as, program_table_types(), "records_v1");
    if (!c.expected) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.expected) << c.what << ": " << r.error().debug_string();
    }
  }
  auto not_multimap = check_table_for_open(program(), TableType::Multimap, program_table_types(), "records_v1");
  EXPECT_EQ(not_multimap.error().to_string(), "records_v1 is not a multimap table");
}

TEST(TableOpenChecks, SystemTablesAgainstTheirRows) {
  auto schema = system_table_schema("allocator_state");
  ASSERT_TRUE(schema);
  // The table type and both alignments keep their defaults, which the first check below accepts
  // for a normal table.
  StoredTableDefinition d;
  d.key_type = TypeName::internal("kelb::AllocatorStateKey");
  d.fixed_key_width = 5;
  d.value_type = bytes_type_name();
  EXPECT_TRUE(check_table_for_open(d, TableType::Normal, system_table_types(*schema), "allocator_state"));
  // Only the width differs from the schema now, so the check gets past the names and reports the
  // key type with its stored width.
  d.fixed_key_width = 4;
  auto r = check_table_for_open(d, TableType::Normal, system_table_types(*schema), "allocator_state");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Current definition of kelb::AllocatorStateKey does not match stored definition (width=Some(4), alignment=1)");

  auto page_lists = system_table_types(*system_table_schema("system_pages_unreachable"));
  // The stored width is still 4 here, but this table expects other type names, and names are
  // compared first. The message therefore shows the stored types, not the width.
  r = check_table_for_open(d, TableType::Normal, page_lists, "system_pages_unreachable");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "system_pages_unreachable is of type Table<kelb::AllocatorStateKey, &[u8]>");
}

TEST(StoredTableDefinitionDeathTest, WidthsBeyondThirtyTwoBitsStop) {
  // The threadsafe style runs the test binary anew for the dying statement instead of continuing
  // in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto d = program();
  // 2^32 is the first value that needs a 33rd bit; cut to 32 bits it would be stored as 0, which
  // is a valid width.
  d.fixed_value_width = uint64_t{1} << 32;
  EXPECT_DEATH(d.to_bytes(), "fixed value width 4294967296 does not fit 32 bits");
  // Starts from a fresh definition so the oversized value width can't be what stops the process
  // this time.
  d = program();
  d.key_alignment = uint64_t{1} << 40;
  EXPECT_DEATH(d.to_bytes(), "key alignment");
}

}  // namespace
}  // namespace kelb
