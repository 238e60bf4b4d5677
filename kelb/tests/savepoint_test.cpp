/*
 * Checks the fixed 50-byte savepoint record byte by byte, then the functions that read savepoints
 * back from system tables, then how a commit's changes reach the transaction tracker. The record
 * tests compare against bytes put together by hand, so the layout is pinned independently of the
 * code that writes it. The table tests write a real tree and its definition through a test bed
 * into an in-memory page store, then read them back through the catalogue. Expected failures are
 * compared by their text, so rewording an error message breaks these tests.
 */
#include "kelb/savepoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kelb/system_tables.hpp"
#include "kelb/transaction_tracker.hpp"
#include "support/memory_page_store.hpp"
#include "support/system_catalogue_bed.hpp"

namespace kelb {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives the low n bytes of v, least significant first: le(258) is 2, 1 and then six zeros. n must
// not exceed 8, because a larger shift of a 64-bit value is undefined.
Bytes le(uint64_t v, int n = 8) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Builds the record by offset: version at 0, savepoint id at 1, transaction id at 9, root flag at
// 17, page number at 18, checksum at 26 (low half first) and length at 42. That makes 1 + 8 + 8 +
// 1 + 8 + 16 + 8 = 50 bytes. Other tests patch offsets 0 and 17 of this result, so a change of
// layout must be carried into them.
Bytes golden_with_root() {
  Bytes b = {3};
  for (auto part : {le(9), le(0x0102030405), Bytes{1}, le((uint64_t{1} << 59) | (uint64_t{4} << 20) | 7),
                    le(0xCAFE), le(0xBEEF), le(12)}) {
    b.insert(b.end(), part.begin(), part.end());
  }
  return b;
}

TEST(SerializedSavepoint, GoldenRecordWithRoot) {
  SerializedSavepoint s;
  s.savepoint_id = 9;
  s.transaction_id = 0x0102030405;
  // The packed page number in the golden bytes holds these arguments as 4 at bit 20, 7 in the
  // lowest bits and 1 at bit 59. The version is left at its default, which the golden record
  // expects to be 3.
  s.root = BtreeHeader{PageNumber(4, 7, 1), (Checksum{0xBEEF} << 64) | 0xCAFE, 12};
  const auto bytes = s.to_bytes();
  ASSERT_EQ(bytes.size(), 50u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), golden_with_root());
  auto back = savepoint_from_bytes(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SerializedSavepoint, AbsentRootIgnoresItsBytes) {
  Bytes b = golden_with_root();
  b[17] = 0;  // the root bytes behind it stay as they are
  auto back = savepoint_from_bytes(b);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->version, 3);
  EXPECT_EQ(back->savepoint_id, 9u);
  EXPECT_EQ(back->transaction_id, 0x0102030405u);
  EXPECT_FALSE(back->root);
  // A record without a root keeps its full size: the flag at 17 and the 32 bytes after it are
  // written as zeros.
  SerializedSavepoint no_root{3, 1, 2, std::nullopt};
  auto written = no_root.to_bytes();
  EXPECT_TRUE(std::all_of(written.begin() + 17, written.end(), [](uint8_t x) { return x == 0; }));
}

// Each case is a valid record with one thing changed, apart from the empty one and the last. Both
// the error kind and its full text are checked.
TEST(SerializedSavepoint, MalformedRecords) {
  auto with = [](size_t at, uint8_t v) {
    Bytes b = golden_with_root();
    b[at] = v;
    return b;
  };
  Bytes short_one = golden_with_root();
  short_one.pop_back();
  Bytes long_one = golden_with_root();
  long_one.push_back(0);
  struct Case {
    Bytes bytes;
    std::string display;
  };
  const std::vector<Case> cases = {
      {short_one, "DB corrupted: Corrupted savepoint record"},
      {long_one, "DB corrupted: Corrupted savepoint record"},
      {{}, "DB corrupted: Corrupted savepoint record"},
      {with(0, 2), "DB corrupted: Unsupported savepoint version: 2"},
      {with(0, 255), "DB corrupted: Unsupported savepoint version: 255"},
      {with(17, 2), "DB corrupted: Corrupted savepoint record"},
      // The length is checked before the version.
      {Bytes(49, 2), "DB corrupted: Corrupted savepoint record"},
  };
  for (const auto& c : cases) {
    auto r = savepoint_from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.display;
    EXPECT_TRUE(r.error().is<StorageError::Corrupted>());
    EXPECT_EQ(r.error().to_string(), c.display);
  }
}

// ---- reading the savepoint tables ----

struct SavepointBed {
  SavepointBed()
      : store(std::make_shared<testing::MemoryPageStore>(1024)),
        freed(std::make_shared<WriteTransactionState>()),
        catalogue(std::nullopt, store, freed) {}

  // Writes a system table holding `entries` and its definition (with `types` changed as asked).
  void write_table(std::string_view name, TreeFormat format, const std::vector<std::pair<Bytes, Bytes>>& entries,
                   const std::function<void(StoredTableDefinition&)>& change = nullptr) {
    // The tree is finalized before the definition is filled in, because the definition needs its
    // root and length. A failed ASSERT here leaves this function but not the calling test.
    MutableBtree tree(std::nullopt, format, store, freed);
    for (const auto& [k, v] : entries) ASSERT_TRUE(tree.insert(k, v));
    auto root = tree.finalize_root();
    ASSERT_TRUE(root);
    auto schema = system_table_schema(name);
    ASSERT_TRUE(schema);
    auto types = system_table_types(*schema);
    StoredTableDefinition d;
    d.table_root = *root;
    // A tree without entries may have no root, and its length is then recorded as 0.
    d.table_length = *root ? (*root)->length : 0;
    d.fixed_key_width = types.fixed_key_width;
    d.fixed_value_width = types.fixed_value_width;
    d.key_type = types.key_type;
    d.value_type = types.value_type;
    // Runs last, so a test can spoil a definition that is otherwise correct while the tree beneath
    // it stays well formed.
    if (change) change(d);
    ASSERT_TRUE(catalogue.insert_table_definition(name, d));
  }

  // Members are initialized in the order of declaration, so store and freed must stay above
  // catalogue, which is constructed from them.
  std::shared_ptr<testing::MemoryPageStore> store;
  std::shared_ptr<WriteTransactionState> freed;
  testing::CatalogueBed catalogue;
};

// Values have no fixed width here, which lets a test store records of 49 or 51 bytes and leaves
// the length check to the record reader.
const TreeFormat SAVEPOINTS_FORMAT{TreeWidths{8, std::nullopt}, KeyOrder::U64};
// Keys are zero bytes wide and all compare equal, so this table has room for a single entry.
const TreeFormat NEXT_ID_FORMAT{TreeWidths{0, 8}, KeyOrder::AllEqual};

Bytes record(SavepointId id, TransactionId txn) {
  SerializedSavepoint s;
  s.savepoint_id = id;
  s.transaction_id = txn;
  auto b = s.to_bytes();
  return Bytes(b.begin(), b.end());
}

// Gives the bare message of a corruption error, without the "DB corrupted: " that to_string puts
// before it. Another kind of error gives its full text, so a comparison that fails shows what
// really came back.
std::string corrupted_text(const StorageError& e) {
  const auto* c = e.get_if<StorageError::Corrupted>();
  return c ? c->message : e.to_string();
}

TEST(SavepointTables, AbsentTablesGiveNothing) {
  SavepointBed bed;
  auto next = read_next_savepoint_id(bed.catalogue);
  ASSERT_TRUE(next) << next.error();
  // The call succeeds and the optional inside is empty: an absent table is not an error.
  EXPECT_FALSE(*next);
  auto all = read_persistent_savepoints(bed.catalogue);
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->empty());
  auto root = persistent_savepoints_root(bed.catalogue);
  ASSERT_TRUE(root);
  EXPECT_FALSE(*root);

  // Loading them leaves a tracker as it was.
  auto tracker = TransactionTracker::create(5);
  tracker->raise_next_savepoint_id(3);
  // Taken after the raise, so the comparison below shows that loading does not put the next id
  // back.
  auto before = tracker->snapshot();
  ASSERT_TRUE(load_persistent_savepoints(bed.catalogue, *tracker));
  EXPECT_EQ(tracker->snapshot().next_savepoint_id, before.next_savepoint_id);
  EXPECT_TRUE(tracker->snapshot().valid_savepoints.empty());
}

TEST(SavepointTables, NextSavepointId) {
  struct Case {
    const char* what;
    std::vector<std::pair<Bytes, Bytes>> entries;
    std::optional<SavepointId> expected;
    std::string error;
  };
  // An existing table without an entry reads like an absent one. The value with the top bit set
  // shows that the id keeps all 64 bits.
  const std::vector<Case> cases = {
      {"no entry", {}, std::nullopt, ""},
      {"42", {{Bytes{}, le(42)}}, 42, ""},
      {"top bit", {{Bytes{}, le(uint64_t{1} << 63)}}, uint64_t{1} << 63, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SavepointBed bed;
    bed.write_table(NEXT_SAVEPOINT_ID_TABLE, NEXT_ID_FORMAT, c.entries);
    auto next = read_next_savepoint_id(bed.catalogue);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, c.expected);
  }
  // A definition that does not give the value its fixed width of 8 does not fit the table.
  SavepointBed bed;
  bed.write_table(NEXT_SAVEPOINT_ID_TABLE, NEXT_ID_FORMAT, {{Bytes{}, le(1)}},
                  [](auto& d) { d.fixed_value_width = std::nullopt; });
  auto next = read_next_savepoint_id(bed.catalogue);
  ASSERT_FALSE(next);
  // rfind with position 0 tests for a prefix, since the rest of the message is not fixed here.
  EXPECT_EQ(corrupted_text(next.error()).rfind("Internal error. System table is corrupted: ", 0), 0u)
      << corrupted_text(next.error());
}

TEST(SavepointTables, PersistentSavepointsFromTheirRecords) {
  SavepointBed bed;
  // Keys 1..3; the record under key 3 repeats savepoint id 2 and so replaces it.
  bed.write_table(PERSISTENT_SAVEPOINTS_TABLE, SAVEPOINTS_FORMAT,
                  {{le(1), record(1, 10)}, {le(2), record(2, 20)}, {le(3), record(2, 30)}, {le(256), record(9, 90)}});
  auto all = read_persistent_savepoints(bed.catalogue);
  ASSERT_TRUE(all) << all.error();
  // The result is keyed by the savepoint id inside the record and not by the table key: the record
  // under key 256 appears as 9.
  EXPECT_EQ(*all, (std::map<SavepointId, TransactionId>{{1, 10}, {2, 30}, {9, 90}}));

  auto tracker = TransactionTracker::create(100);
  ASSERT_TRUE(load_persistent_savepoints(bed.catalogue, *tracker));
  auto snap = tracker->snapshot();
  EXPECT_EQ(snap.persistent_savepoints, (std::set<SavepointId>{1, 2, 9}));
  EXPECT_EQ(snap.valid_savepoints.at(2).transaction_id, 30u);
}

TEST(SavepointTables, DamagedRecordsAndDefinitions) {
  struct Case {
    const char* what;
    Bytes value;
    std::function<void(StoredTableDefinition&)> change;
    std::string error;
  };
  // A damaged record gives its bare message, while a definition that does not fit also gets the
  // system table prefix.
  Bytes v2 = record(1, 1);
  v2[0] = 2;
  Bytes bad_flag = record(1, 1);
  bad_flag[17] = 2;
  const std::string prefix = "Internal error. System table is corrupted: ";
  TableError mismatch =
      TableError::TableTypeMismatch{std::string(PERSISTENT_SAVEPOINTS_TABLE), TypeName::internal("&str"),
                                    TypeName::internal("kelb::SerializedSavepoint")};
  // The 49 and 51 byte values are filled with 3, the valid version, so the version cannot be what
  // is refused.
  const std::vector<Case> cases = {
      {"49 bytes", Bytes(49, 3), nullptr, "Corrupted savepoint record"},
      {"51 bytes", Bytes(51, 3), nullptr, "Corrupted savepoint record"},
      {"version 2", v2, nullptr, "Unsupported savepoint version: 2"},
      {"root flag 2", bad_flag, nullptr, "Corrupted savepoint record"},
      {"key type", record(1, 1), [](auto& d) { d.key_type = TypeName::internal("&str"); },
       prefix + mismatch.to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SavepointBed bed;
    bed.write_table(PERSISTENT_SAVEPOINTS_TABLE, SAVEPOINTS_FORMAT, {{le(1), c.value}}, c.change);
    auto all = read_persistent_savepoints(bed.catalogue);
    ASSERT_FALSE(all);
    EXPECT_EQ(corrupted_text(all.error()), c.error);
  }
}

TEST(SavepointTables, AStagedRootReplacesTheStoredOne) {
  SavepointBed bed;
  bed.write_table(PERSISTENT_SAVEPOINTS_TABLE, SAVEPOINTS_FORMAT, {{le(1), record(1, 10)}});
  // Stages an empty root over the stored definition without committing. Both readers must then see
  // no savepoints, although the stored definition still points to a tree with one record.
  bed.catalogue.stage_table_update(PERSISTENT_SAVEPOINTS_TABLE, std::nullopt, 0, false);
  auto root = persistent_savepoints_root(bed.catalogue);
  ASSERT_TRUE(root);
  EXPECT_FALSE(*root);
  auto all = read_persistent_savepoints(bed.catalogue);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// Starts from three persistent savepoints and expects a deleted and an invalidated one both to
// leave the persistent and the valid set, with 2 untouched. The change set comes back empty, so
// applying it again would have nothing to do.
TEST(SavepointChanges, AppliedToTheTrackerAndEmptied) {
  auto tracker = TransactionTracker::create(100);
  tracker_register_savepoint(*tracker, {{1, 10}, {2, 20}, {3, 30}});
  SavepointChanges changes;
  changes.deleted = {{1, 10}};
  changes.invalidated = {3};
  changes.created[7] = SerializedSavepoint{};
  savepoint_changes_after_commit(changes, *tracker);
  auto snap = tracker->snapshot();
  EXPECT_EQ(snap.persistent_savepoints, (std::set<SavepointId>{2}));
  EXPECT_FALSE(snap.valid_savepoints.contains(1));
  EXPECT_FALSE(snap.valid_savepoints.contains(3));
  EXPECT_TRUE(snap.valid_savepoints.contains(2));
  EXPECT_FALSE(snap.valid_savepoints.contains(7));  // created ones are not told
  EXPECT_TRUE(changes.deleted.empty());
  EXPECT_TRUE(changes.invalidated.empty());
  EXPECT_TRUE(changes.created.empty());
}

}  // namespace
}  // namespace kelb
