// Program table handles over the in-memory page store: writes seen by the same handle, the final
// state reported when a write handle is released, size limits, ranges that outlive their table,
// and read-only tables over a committed root.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/table.hpp"
#include "support/btree_fixture.hpp"
#include "support/memory_page_store.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::MemoryPageStore;
using testing::str;

// One release report as the closer received it. The name is an owned copy, so it stays readable
// after the table handle that passed the view is gone.
struct Closed {
  std::string name;
  std::optional<BtreeHeader> root;
  uint64_t length;
};

// Keeps the reports in arrival order, so a test can check how many there were as well as what they
// said.
class RecordingCloser : public TableCloser {
 public:
  void close_table(std::string_view name, const std::optional<BtreeHeader>& root, uint64_t length) override {
    closed.push_back({std::string(name), root, length});
  }
  std::vector<Closed> closed;
};

// Holds what a table handle needs from its surroundings and keeps it alive beyond the handle, so
// tests can look at the store, the state and the reports after a release.
struct TableBed {
  TableBed() : store(std::make_shared<MemoryPageStore>(512)), closer(std::make_shared<RecordingCloser>()) {}

  Table open(std::string name, std::optional<BtreeHeader> root = std::nullopt) {
    // Each open gets a new state and replaces the previous one in the bed, while the store and
    // closer are shared. A commit must therefore come before the next open, or it would take the
    // freed pages of the wrong table.
    state = std::make_shared<WriteTransactionState>();
    return Table(std::move(name), root, store, state, guard, closer);
  }

  // Finalises a write table's root the way a commit does and makes its pages committed.
  std::optional<BtreeHeader> commit(const std::optional<BtreeHeader>& root) {
    // Finalising comes first because it works on the tree's pages in the store; only then does the
    // store commit, along with the pages the transaction freed. The returned header, not the one
    // passed in, is the root to open afterwards.
    RawMutableBtree raw(root, TreeFormat::program_table().widths, store);
    auto header = raw.finalize_root();
    EXPECT_TRUE(header.has_value());
    store->commit(state->take_freed_pages());
    return header ? *header : std::nullopt;
  }

  std::shared_ptr<MemoryPageStore> store;
  std::shared_ptr<RecordingCloser> closer;
  std::shared_ptr<WriteTransactionState> state;
  // Only the identity and use count of the guard matter to the tests; the number it holds is not
  // read.
  std::shared_ptr<const void> guard = std::make_shared<int>(7);
};

// Each step has two layers: the outer one says whether the read succeeded, the inner one whether
// there was an entry. A failed read is recorded as a test failure and also ends the loop, so an
// error can't make it spin.
std::vector<std::pair<std::string, std::string>> drain(TableRange& range) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto next = range.next();
    EXPECT_TRUE(next.has_value());
    if (!next || !*next) break;
    out.emplace_back(str((*next)->key.value()), str((*next)->value.value()));
  }
  return out;
}

TEST(Table, InsertGetReplaceAndLengthSeenBeforeRelease) {
  TableBed bed;
  Table table = bed.open("records_v1");
  EXPECT_EQ(table.name(), "records_v1");
  EXPECT_TRUE(table.is_empty());

  auto first = table.insert("k1", "v1");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(table.insert("k2", "v2").has_value());
  // Replacing answers the old value and must not count as a new entry: three inserts leave a
  // length of 2.
  auto replaced = table.insert("k1", "v1-new");
  ASSERT_TRUE(replaced.has_value());
  ASSERT_TRUE(replaced->has_value());
  EXPECT_EQ(str((*replaced)->value()), "v1");
  EXPECT_EQ(table.len(), 2u);

  auto got = table.get("k1");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(str((*got)->value()), "v1-new");
  auto missing = table.get("k3");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(Table, ReleaseReportsFinalRootAndLengthOnce) {
  TableBed bed;
  std::optional<BtreeHeader> root;
  {
    Table table = bed.open("t");
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(table.insert("key" + std::to_string(i), std::string(40, 'x')).has_value());
    // Taken before the move, because the handle no longer owns the table afterwards.
    root = table.root();
    // A moved-from handle reports nothing; only the last owner does.
    Table moved(std::move(table));
    EXPECT_TRUE(bed.closer->closed.empty());
  }
  // Both handles have been destroyed by now, the new owner first and the moved-from one after it,
  // yet there is one report.
  ASSERT_EQ(bed.closer->closed.size(), 1u);
  EXPECT_EQ(bed.closer->closed[0].name, "t");
  EXPECT_EQ(bed.closer->closed[0].root, root);
  EXPECT_EQ(bed.closer->closed[0].length, 50u);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->length, 50u);
}

TEST(Table, ReleaseOfAnEmptyTableReportsNoRoot) {
  TableBed bed;
  { Table table = bed.open("empty"); }
  ASSERT_EQ(bed.closer->closed.size(), 1u);
  EXPECT_FALSE(bed.closer->closed[0].root.has_value());
  EXPECT_EQ(bed.closer->closed[0].length, 0u);
}

// The first two cases break the limit on a single key or value and report that one length: the
// pair's sum, 0xC0000002, would still be allowed. In the third each part is allowed, but
// 0x80000000 + 0x70000001 = 0xF0000001 is one past the limit for a pair, so the sum is reported.
TEST(Table, OversizedKeysAndValuesAreRefusedBeforeAnyPageIsTouched) {
  // The sizes are checked before the bytes are read, so spans larger than their memory are
  // never dereferenced.
  static const uint8_t byte = 0;
  const char* text = "k";
  struct Case {
    uint64_t key_length;
    uint64_t value_length;
    uint64_t reported;
  };
  const Case cases[] = {
      {1, 0xC0000001ull, 0xC0000001ull},
      {0xC0000001ull, 1, 0xC0000001ull},
      {0x80000000ull, 0x70000001ull, 0xF0000001ull},
  };
  for (const Case& c : cases) {
    TableBed bed;
    Table table = bed.open("t");
    auto r = table.insert(std::string_view(text, c.key_length), Bytes(&byte, c.value_length));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::value_too_large(c.reported));
    // The refusal has to come before any side effect: no page allocated or fetched, and the
    // transaction still usable for other writes.
    EXPECT_EQ(bed.store->allocations(), 0u);
    EXPECT_EQ(bed.store->fetches(), 0u);
    EXPECT_FALSE(bed.state->poisoned());
  }
  // Right at the limits the check passes (nothing is inserted here: the pair is too large to
  // build, which a separate error reports).
  EXPECT_TRUE(check_program_table_sizes(0x80000000ull, 0x70000000ull).has_value());
}

TEST(Table, RangesMatchAnOrderedModelAndOutliveTheTable) {
  TableBed bed;
  std::map<std::string, std::string> model;
  std::optional<TableRange> kept;
  {
    Table table = bed.open("t");
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
      // 300 draws from 500 possible keys repeat some of them, so replacement is exercised too; the
      // map assignment below follows the same rule of the last value winning.
      std::string key = "k" + std::to_string(rng() % 500);
      std::string value(rng() % 60, char('a' + rng() % 26));
      ASSERT_TRUE(table.insert(key, value).has_value());
      model[key] = value;
    }
    struct Case {
      OwnedBound::Kind start_kind;
      std::string start;
      OwnedBound::Kind end_kind;
      std::string end;
    };
    using K = OwnedBound::Kind;
    // Bounds compare as byte strings, not numbers: "k2" up to "k3" takes in k2, k20 to k29 and
    // k200 to k299. The range with its start after its end and the one starting at "zz", past the
    // last key, must come out empty and not fail.
    const Case cases[] = {
        {K::Unbounded, "", K::Unbounded, ""}, {K::Included, "k2", K::Excluded, "k3"},
        {K::Excluded, "k2", K::Included, "k3"}, {K::Included, "k3", K::Included, "k2"},
        {K::Included, "zz", K::Unbounded, ""},
    };
    auto bound = [](K kind, const std::string& key) {
      switch (kind) {
        case K::Included: return OwnedBound::included(b(key));
        case K::Excluded: return OwnedBound::excluded(b(key));
        case K::Unbounded: break;
      }
      return OwnedBound::unbounded();
    };
    for (const Case& c : cases) {
      std::vector<std::pair<std::string, std::string>> expected;
      for (auto& [k, v] : model) {
        // The model applies the bounds by plain string comparison, independent of how the tree
        // seeks to its start.
        bool after_start = c.start_kind == K::Unbounded || (c.start_kind == K::Included ? k >= c.start : k > c.start);
        bool before_end = c.end_kind == K::Unbounded || (c.end_kind == K::Included ? k <= c.end : k < c.end);
        if (after_start && before_end) expected.emplace_back(k, v);
      }
      auto range = table.range(bound(c.start_kind, c.start), bound(c.end_kind, c.end));
      ASSERT_TRUE(range.has_value());
      EXPECT_EQ(drain(*range), expected) << c.start << ".." << c.end;
    }
    auto from = table.range_from("k4");
    ASSERT_TRUE(from.has_value());
    // lower_bound includes an equal key, so this also checks that range_from takes its start as
    // inclusive.
    std::vector<std::pair<std::string, std::string>> tail(model.lower_bound("k4"), model.end());
    EXPECT_EQ(drain(*from), tail);

    auto whole = table.range_from("");
    ASSERT_TRUE(whole.has_value());
    // Moved out of the block so that the range is still there once the table handle has been
    // released.
    kept.emplace(std::move(*whole));
  }
  // The table handle is gone; the range keeps the transaction's guard and still reads.
  EXPECT_EQ(kept->transaction_guard(), bed.guard);
  std::vector<std::pair<std::string, std::string>> all(model.begin(), model.end());
  EXPECT_EQ(drain(*kept), all);
}

TEST(ReadOnlyTable, ReadsACommittedRootAndHoldsTheGuardInItsRanges) {
  TableBed bed;
  std::optional<BtreeHeader> root;
  {
    Table table = bed.open("t");
    // Adding 1000 gives all keys four digits, key1000 to key1119, so byte order and numeric order
    // agree and the row counts below follow by subtraction.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(table.insert("key" + std::to_string(1000 + i), "v" + std::to_string(i)).has_value());
    root = table.root();
  }
  // The write handle is released and the tree finalised before the read-only open, which is given
  // the header returned by the commit.
  root = bed.commit(root);
  ASSERT_TRUE(root.has_value());

  std::shared_ptr<const void> guard = std::make_shared<int>(1);
  std::optional<TableRange> range;
  {
    auto table = ReadOnlyTable::open("t", root, bed.store, guard);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->len(), 120u);
    auto got = table->get("key1005");
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(str((*got)->value()), "v5");
    auto none = table->get("key0");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // The end is excluded, so the rows are key1010, key1011 and key1012.
    auto bounded = table->range(OwnedBound::included(b("key1010")), OwnedBound::excluded(b("key1013")));
    auto rows = drain(bounded);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.front().first, "key1010");
    EXPECT_EQ(rows.back().first, "key1012");
    range.emplace(table->range_from("key1117"));
  }
  // The table is gone, so the second owner counted here is the range. Dropping the range at the
  // end must bring the count back to 1, which shows that nothing else kept the guard.
  EXPECT_GE(guard.use_count(), 2);
  auto rows = drain(*range);
  // From key1117 to the last key, key1119, there are three rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first, "key1117");
  range.reset();
  EXPECT_EQ(guard.use_count(), 1);
}

TEST(ReadOnlyTable, EmptyTableAndRootFetchFailure) {
  TableBed bed;
  // With no root there is nothing to read: lookups find nothing and ranges end at once, and a null
  // guard is accepted.
  auto empty = ReadOnlyTable::open("none", std::nullopt, bed.store, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_empty());
  auto got = empty->get("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  auto all = empty->range_from("");
  EXPECT_TRUE(drain(all).empty());

  std::optional<BtreeHeader> root;
  {
    Table table = bed.open("t");
    ASSERT_TRUE(table.insert("a", "1").has_value());
    root = table.root();
  }
  root = bed.commit(root);
  bed.store->reset_counters();
  // Set after the commit, so the failure hits the open and not the preparation. The error comes
  // from open itself, which shows that the root page is fetched there and not at the first lookup.
  bed.store->fail_fetch_at(1);
  auto failed = ReadOnlyTable::open("t", root, bed.store, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<StorageError::Io>());
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// About a third of the rounds remove and the rest insert, over 400 possible keys, so removals hit
// both present and missing keys. The length is compared after each round, which places a miscount
// at the step that caused it.
TEST(Table, RemoveAnswersTheValueAndKeepsTheRestAgainstAModel) {
  TableBed bed;
  Table table = bed.open("t");
  std::map<std::string, std::string> model;
  std::mt19937 rng(5);
  for (int round = 0; round < 1500; ++round) {
    std::string key = "k" + std::to_string(rng() % 400);
    if (rng() % 3 == 0) {
      auto removed = table.remove(key);
      ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
      auto it = model.find(key);
      // Removing a missing key is a success with no value, not an error.
      ASSERT_EQ(removed->has_value(), it != model.end()) << key;
      if (it != model.end()) {
        EXPECT_EQ(str((*removed)->value()), it->second);
        model.erase(it);
      }
    } else {
      std::string value(rng() % 80, char('a' + rng() % 26));
      ASSERT_TRUE(table.insert(key, value).has_value());
      model[key] = value;
    }
    ASSERT_EQ(table.len(), model.size());
  }
  auto all = table.range_from("");
  ASSERT_TRUE(all.has_value());
  std::vector<std::pair<std::string, std::string>> expected(model.begin(), model.end());
  EXPECT_EQ(drain(*all), expected);
  // Walks the copied list instead of a live range, since the table changes with each removal.
  for (auto& [key, value] : expected) {
    ASSERT_TRUE(table.remove(key).has_value());
  }
  EXPECT_TRUE(table.is_empty());
  // Removing the last entry leaves no root at all, the same state as a table that never held
  // anything.
  EXPECT_FALSE(table.root().has_value());
}

}  // namespace
}  // namespace kelb
