/*
 * Checks that lists of page numbers are cut into records of system tables, and that a page
 * manager's allocator state can be saved in a system table and loaded again. The page-list tests
 * put numbers on a transaction's freed list, let store_page_list drain it into records, and read
 * the table back through an iterator and a tree checker. The catalogue is handed the same freed
 * list as the test, so pages released while the trees are written land among those to be recorded.
 * The allocator tests save the state, finish the catalogue to obtain a root, and load from that
 * root. The last test runs on one page manager over a memory file, where saving the state itself
 * takes pages from the allocators being saved.
 */
#include "kelb/system_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "kelb/tree_store/btree_iters.hpp"
#include "kelb/tree_store/system_trees.hpp"
#include "kelb/tree_store/btree_visit.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "support/memory_backend.hpp"
#include "support/memory_page_store.hpp"
#include "support/system_catalogue_bed.hpp"
#include "support/test_scale.hpp"
#include "support/btree_fixture.hpp"
#include "support/tree_checker.hpp"

namespace kelb {
namespace {

using testing::CatalogueBed;
using testing::MemoryPageStore;

constexpr TransactionId T = 7;

TreeFormat page_list_format() { return page_list_tree_format(); }

// Page indexes run upward from `first`, so the numbers are distinct and a test can tell from an
// index where an entry stood in the list. The third component cycles 0, 1, 2 so that entries of
// different orders are covered: pages_from(10, 4) has indexes 10 to 13 with orders 0, 1, 2, 0.
std::vector<PageNumber> pages_from(uint32_t first, uint32_t count, uint32_t region = 1) {
  std::vector<PageNumber> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(PageNumber(region, first + i, uint8_t(i % 3)));
  return out;
}

struct Record {
  TransactionIdWithPagination key;
  // Byte length of the stored value, kept beside the decoded pages because a record has its
  // table's full size however few entries it holds.
  size_t length;
  std::vector<PageNumber> pages;
};

// A write transaction over the in-memory store with its system catalogue.
struct Bed {
  explicit Bed(uint32_t page_size = 4096) : store(std::make_shared<MemoryPageStore>(page_size)) { begin(); }

  // Starts a transaction from the last committed root with a new freed list. The list is shared
  // with the catalogue, so whatever the test appends and whatever the catalogue frees are drained
  // by the same store_page_list call.
  void begin() {
    freed = std::make_shared<WriteTransactionState>();
    catalogue.emplace(catalogue_root, store, freed);
    // The lambda holds its own reference to the store instead of capturing `this`.
    catalogue->allocation_counter = [s = store] { return s->allocations(); };
  }
  // The new root has to be assigned before begin(), which opens the next catalogue from it. A
  // failed finish returns from here early, so the root stays at the previous commit and no new
  // transaction is begun.
  void commit() {
    auto root = catalogue->finish();
    ASSERT_TRUE(root.has_value()) << root.error();
    catalogue_root = *root;
    store->commit(freed->take_freed_pages());
    begin();
  }

  // An absent table and a failed lookup both come back as nullopt, but the failed lookup also
  // marks the test as failed.
  std::optional<StoredTableDefinition> definition(std::string_view name) {
    auto d = catalogue->table_definition(name);
    EXPECT_TRUE(d.has_value()) << d.error();
    return d ? *d : std::nullopt;
  }

  // Every record of a page-list table, in key order.
  std::vector<Record> records(std::string_view name) {
    std::vector<Record> out;
    auto d = definition(name);
    // A table that is missing, or that is defined but has no tree yet, reads as having no records.
    if (!d || !d->table_root) return out;
    RangeIter it = RangeIter::new_full(d->table_root->root, page_list_format(), store, 0);
    while (true) {
      auto pair = it.next();
      EXPECT_TRUE(pair.has_value()) << pair.error();
      if (!pair || !*pair) break;
      auto key = TransactionIdWithPagination::from_bytes((*pair)->key.value());
      auto pages = PageList::from_bytes((*pair)->value.value());
      EXPECT_TRUE(key && pages);
      out.push_back({*key, (*pair)->value.value().size(), *pages});
    }
    return out;
  }

  // Keys are decoded and compared with the key type's own ordering, not as raw strings, since that
  // is the order the tree must keep. A missing table is checked as an empty tree.
  testing::CheckedTree check(std::string_view name) {
    auto d = definition(name);
    testing::TreeChecker checker(*store, 16, std::nullopt, [](const std::string& a, const std::string& b) {
      return TransactionIdWithPagination::compare(testing::b(a), testing::b(b));
    });
    return checker.check(d ? d->table_root : std::nullopt, true);
  }

  std::shared_ptr<MemoryPageStore> store;
  std::shared_ptr<WriteTransactionState> freed;
  std::optional<BtreeHeader> catalogue_root;
  std::optional<CatalogueBed> catalogue;
};

// Appends the pages to the transaction's own freed list before storing, so they are recorded
// together with anything the catalogue has already put there. The status of the call is returned
// and `written` is passed through for the caller to examine.
Status store(Bed& bed, std::vector<PageNumber> pages, TransactionId id, bool& written,
             const UnpersistedCollector* collector = nullptr) {
  bed.freed->append_freed(pages);
  return store_page_list(*bed.catalogue, SYSTEM_PAGES_UNREACHABLE_TABLE, *bed.freed, id, collector, written);
}

// Falls back to the full error text for other kinds of error, so a failed comparison shows what
// really happened.
std::string corrupted_text(const StorageError& e) {
  const auto* c = e.get_if<StorageError::Corrupted>();
  return c ? c->message : e.to_string();
}

// Cutting n entries takes them from the tail without reversing them. With 5 pages and n = 2,
// `keep` is 3: entries 3 and 4 are returned in that order and entries 0 to 2 stay. Asking for more
// than the list holds, as with 9 of 5, returns the whole list and leaves it empty.
TEST(FreedPageList, CutsItsLastEntriesInListOrder) {
  struct Case {
    uint32_t size;
    size_t n;
  };
  for (const Case& c : std::vector<Case>{{0, 3}, {5, 0}, {5, 2}, {5, 5}, {5, 9}}) {
    SCOPED_TRACE(std::to_string(c.size) + " cut " + std::to_string(c.n));
    WriteTransactionState list;
    std::vector<PageNumber> pages = pages_from(0, c.size);
    std::vector<PageNumber> copy = pages;
    list.append_freed(copy);
    EXPECT_EQ(list.freed_empty(), c.size == 0);
    // Both values are unsigned, so 5 - 9 would wrap to a huge number without this comparison.
    size_t keep = c.size > c.n ? c.size - c.n : 0;
    EXPECT_EQ(list.take_last_freed(c.n), std::vector<PageNumber>(pages.begin() + ptrdiff_t(keep), pages.end()));
    EXPECT_EQ(list.freed_pages(), std::vector<PageNumber>(pages.begin(), pages.begin() + ptrdiff_t(keep)));
    EXPECT_EQ(list.freed_empty(), keep == 0);
  }
}

// With nothing to record, the table still has to appear in the catalogue, with no root and length
// 0, while `written` stays false.
TEST(StorePageList, EmptyListWritesNoRecordButStillWritesTheDefinition) {
  Bed bed;
  bool written = false;
  ASSERT_TRUE(store(bed, {}, T, written));
  EXPECT_FALSE(written);
  auto d = bed.definition(SYSTEM_PAGES_UNREACHABLE_TABLE);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, new_page_list_definition(TableType::Normal, std::nullopt, 0));
  EXPECT_EQ(d->key_type, TypeName::internal("kelb::TransactionIdWithPagination"));
  EXPECT_EQ(d->fixed_key_width, 16u);
  EXPECT_EQ(d->value_type, TypeName::internal("kelb::PageList"));
  EXPECT_EQ(d->fixed_value_width, std::nullopt);
  EXPECT_EQ(bed.catalogue->overwrites, 1);
  EXPECT_TRUE(bed.catalogue->faults.empty());
}

// The list is consumed from its tail, so record 0 holds the last entries and the highest-numbered
// record the short remainder from the front. For 450 pages at 200 per record, record 0 covers
// positions 250 to 449, record 1 covers 50 to 249 and record 2 covers 0 to 49. The counts around
// 200 and 400 pin down that a full record is not followed by an empty one.
TEST(StorePageList, CutsTheListFromItsEndIntoRecordsOfTheTablesSize) {
  struct Case {
    std::string_view table;
    uint32_t pages;
    std::vector<size_t> counts;
    // Two bytes of count plus eight per entry at full capacity: 2 + 200 * 8 = 1602 for the system
    // table and 2 + 400 * 8 = 3202 for the data tables. A record with a single entry has the same
    // size.
    size_t record_size;
  };
  const std::vector<Case> cases = {
      {SYSTEM_PAGES_UNREACHABLE_TABLE, 1, {1}, 1602},
      {SYSTEM_PAGES_UNREACHABLE_TABLE, 199, {199}, 1602},
      {SYSTEM_PAGES_UNREACHABLE_TABLE, 200, {200}, 1602},
      {SYSTEM_PAGES_UNREACHABLE_TABLE, 201, {200, 1}, 1602},
      {SYSTEM_PAGES_UNREACHABLE_TABLE, 450, {200, 200, 50}, 1602},
      {DATA_PAGES_UNREACHABLE_TABLE, 450, {400, 50}, 3202},
      {DATA_PAGES_UNREACHABLE_TABLE, 800, {400, 400}, 3202},
      {DATA_PAGES_ALLOCATED_TABLE, 401, {400, 1}, 3202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.pages));
    Bed bed;
    std::vector<PageNumber> list = pages_from(10, c.pages);
    bool written = false;
    WriteTransactionState data_list;
    std::vector<PageNumber> copy = list;
    // The system table is fed from the list the catalogue itself frees into, while the data tables
    // get a separate list, so system pages released during the write do not mix with data pages.
    WriteTransactionState& source = c.table == SYSTEM_PAGES_UNREACHABLE_TABLE ? *bed.freed : data_list;
    source.append_freed(copy);
    ASSERT_TRUE(store_page_list(*bed.catalogue, c.table, source, T, nullptr, written));
    EXPECT_TRUE(source.freed_pages().empty());
    EXPECT_TRUE(written);
    auto records = bed.records(c.table);
    ASSERT_EQ(records.size(), c.counts.size());
    // Exclusive end of the part not yet matched to a record; it moves towards the front by one
    // record's count per step.
    size_t end = list.size();
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].key, (TransactionIdWithPagination{T, i}));
      EXPECT_EQ(records[i].length, c.record_size);
      ASSERT_EQ(records[i].pages.size(), c.counts[i]);
      // Record i holds the entries just before those of record i - 1, in list order.
      std::vector<PageNumber> expected(list.begin() + ptrdiff_t(end - c.counts[i]), list.begin() + ptrdiff_t(end));
      EXPECT_EQ(records[i].pages, expected);
      end -= c.counts[i];
    }
    auto d = bed.definition(c.table);
    ASSERT_TRUE(d && d->table_root);
    EXPECT_EQ(d->table_length, c.counts.size());
    // A tree may carry a placeholder checksum while it is being changed, but the definition
    // written to the catalogue must hold the computed one.
    EXPECT_NE(d->table_root->checksum, DEFERRED_CHECKSUM);
    auto checked = bed.check(c.table);
    EXPECT_TRUE(checked.ok()) << checked.report();
    EXPECT_TRUE(bed.catalogue->faults.empty()) << bed.catalogue->faults.front();
  }
}

// Spells out the stored bytes by hand instead of going through PageList, so a change that alters
// encoder and decoder together is still caught, even though the two would agree with each other.
TEST(StorePageList, GoldenRecordBytes) {
  Bed bed;
  bool written = false;
  const std::vector<PageNumber> list = {PageNumber(0, 5, 0), PageNumber(2, 1, 3)};
  ASSERT_TRUE(store(bed, list, T, written));
  auto d = bed.definition(SYSTEM_PAGES_UNREACHABLE_TABLE);
  ASSERT_TRUE(d && d->table_root);
  auto tree = Btree::open(d->table_root, page_list_format(), 0, bed.store);
  ASSERT_TRUE(tree);
  auto key = TransactionIdWithPagination{T, 0}.to_bytes();
  auto value = tree->get(key);
  ASSERT_TRUE(value && *value);
  // The full record size filled with zeros: the space after the last entry must be zero as well,
  // because the comparison covers all 1602 bytes.
  std::vector<uint8_t> expected(1602, 0);
  expected[0] = 2;
  // A page number packs its order from bit 59, its region from bit 20 and its index in the low
  // bits. Region 2, index 1, order 3 gives 0x1800000000200001, stored with the low byte first as
  // 01 00 20 00 00 00 00 18.
  const uint64_t first = 5, second = (uint64_t{3} << 59) | (uint64_t{2} << 20) | 1;
  for (int i = 0; i < 8; ++i) {
    expected[2 + i] = uint8_t(first >> (8 * i));
    expected[10 + i] = uint8_t(second >> (8 * i));
  }
  auto bytes = (*value)->value();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
}

// Storing twice under one transaction must not overwrite its earlier records. The 250 pages of
// transaction 9 take paginations 0 and 1, so the later call for 9, made after a commit, has to
// continue at 2. Records of the neighbouring transactions 8 and 10 must not influence that number.
TEST(StorePageList, ContinuesAfterTheGreatestPaginationOfItsTransaction) {
  Bed bed;
  bool written = false;
  ASSERT_TRUE(store(bed, pages_from(0, 250), 9, written));
  ASSERT_TRUE(store(bed, pages_from(1000, 5), 8, written));
  bed.commit();
  ASSERT_TRUE(store(bed, pages_from(2000, 10), 9, written));
  ASSERT_TRUE(store(bed, pages_from(3000, 1), 10, written));
  // The largest id has no successor, so a search for its greatest pagination cannot use id + 1 as
  // the upper bound: the sum would wrap to 0. The second call must still find pagination 0 and
  // write 1.
  ASSERT_TRUE(store(bed, pages_from(4000, 1), UINT64_MAX, written));
  ASSERT_TRUE(store(bed, pages_from(4100, 1), UINT64_MAX, written));
  std::vector<TransactionIdWithPagination> keys;
  for (const auto& r : bed.records(SYSTEM_PAGES_UNREACHABLE_TABLE)) keys.push_back(r.key);
  // Keys sort by transaction id first and by pagination within it, so 8 comes before 9 although it
  // was stored later.
  EXPECT_EQ(keys, (std::vector<TransactionIdWithPagination>{
                      {8, 0}, {9, 0}, {9, 1}, {9, 2}, {10, 0}, {UINT64_MAX, 0}, {UINT64_MAX, 1}}));
  auto checked = bed.check(SYSTEM_PAGES_UNREACHABLE_TABLE);
  EXPECT_TRUE(checked.ok()) << checked.report();
}

// The list is cut into chunks before unpersisted pages are taken out, and the gaps are not
// refilled from the next chunk. With 250 pages and the limit at 240, record 0 covers indexes 50 to
// 249 and loses ten of them, leaving 190, while record 1 keeps its 50.
TEST(StorePageList, UnpersistedPagesGoToTheCollector) {
  struct Case {
    uint32_t pages;
    uint32_t unpersisted_from;  // pages with an index at or above this are unpersisted
    std::vector<size_t> counts;
    // Tells whether some page number went into a record, not whether a record exists: the case
    // with 50 unpersisted pages creates an empty record and still expects false.
    bool written;
  };
  const std::vector<Case> cases = {
      {300, 100, {0, 100}, true},   // the first record (the last 200) is all unpersisted
      {50, 0, {0}, false},          // nothing written, the record still exists
      {250, 240, {190, 50}, true},  // mixed inside one record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages);
    Bed bed;
    std::vector<PageNumber> list = pages_from(0, c.pages);
    std::vector<PageNumber> collected;
    UnpersistedCollector collector{[&](PageNumber p) { return p.page_index >= c.unpersisted_from; }, &collected};
    bool written = false;
    ASSERT_TRUE(store(bed, list, T, written, &collector));
    EXPECT_EQ(written, c.written);
    auto records = bed.records(SYSTEM_PAGES_UNREACHABLE_TABLE);
    ASSERT_EQ(records.size(), c.counts.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].pages.size(), c.counts[i]) << i;
    // The collector gets the unpersisted pages chunk by chunk from the end, each chunk in list order.
    std::vector<PageNumber> expected;
    // Repeats the cut into chunks of 200 from the end. For 300 pages the ranges are 100 to 299,
    // then 0 to 99.
    for (size_t end = list.size(); end > 0;) {
      size_t begin = end > 200 ? end - 200 : 0;
      for (size_t i = begin; i < end; ++i) {
        if (list[i].page_index >= c.unpersisted_from) expected.push_back(list[i]);
      }
      end = begin;
    }
    EXPECT_EQ(collected, expected);
  }
}

// Writing into a committed page-list tree copies its pages; the committed pages it stops using
// join the list being written and are recorded by the same call.
TEST(StorePageList, RecordsThePagesItsOwnTreeFrees) {
  Bed bed(1024);  // small pages: 100 records need a multi-level tree
  bool written = false;
  ASSERT_TRUE(store(bed, pages_from(0, 100 * 200), 1, written));
  // The first tree has to be committed, because changing pages that belong to a committed tree is
  // what makes the next store copy them and free the old ones.
  bed.commit();
  auto before = bed.check(SYSTEM_PAGES_UNREACHABLE_TABLE);
  ASSERT_TRUE(before.ok()) << before.report();
  // The catalogue's pages are captured now, before the second store changes its tree; they are
  // needed later to work out which of them were dropped.
  testing::TreeChecker catalogue_checker(*bed.store, std::nullopt, std::nullopt);
  auto catalogue_before = catalogue_checker.check(bed.catalogue->tree().root(), true);

  const std::vector<PageNumber> extra = {PageNumber(3, 1, 0), PageNumber(3, 2, 0), PageNumber(3, 3, 0)};
  ASSERT_TRUE(store(bed, extra, 2, written));
  // Writing records adds freed pages to the very list being drained, so an empty list here shows
  // that the call went on until those were recorded too.
  EXPECT_TRUE(bed.freed->freed_pages().empty());
  auto after = bed.check(SYSTEM_PAGES_UNREACHABLE_TABLE);
  ASSERT_TRUE(after.ok()) << after.report();

  // A set, because the test cares about which pages were recorded for transaction 2 and not about
  // their order.
  std::set<PageNumber> recorded;
  for (const auto& r : bed.records(SYSTEM_PAGES_UNREACHABLE_TABLE)) {
    if (r.key.transaction_id == 2) recorded.insert(r.pages.begin(), r.pages.end());
  }
  // The catalogue is a system tree too: the committed pages it stopped using are recorded.
  auto catalogue_after = catalogue_checker.check(bed.catalogue->tree().root(), false);
  // The expectation comes from comparing trees, independently of the freed list: besides the three
  // extra pages, a page counts as freed when the old tree reached it and the new one does not.
  std::set<PageNumber> expected(extra.begin(), extra.end());
  for (PageNumber p : before.pages) {
    if (!after.pages.contains(p)) expected.insert(p);
  }
  for (PageNumber p : catalogue_before.pages) {
    if (!catalogue_after.pages.contains(p)) expected.insert(p);
  }
  EXPECT_GT(expected.size(), extra.size());  // the insert did copy committed pages
  EXPECT_EQ(recorded, expected);
}

// Each case starts from a valid definition, spoils one field and stores it beforehand, so that
// store_page_list meets an existing table it cannot use. The mismatch must come back as an error,
// with `written` left false.
TEST(StorePageList, ADefinitionThatDoesNotFitIsReportedAsCorruption) {
  struct Case {
    const char* what;
    std::function<void(StoredTableDefinition&)> damage;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"key width", [](auto& d) { d.fixed_key_width = 8; },
       "Internal error. System table is corrupted: "},
      {"multimap", [](auto& d) { d.table_type = TableType::Multimap; },
       "Internal error. System table is corrupted: "},
      {"key type", [](auto& d) { d.key_type = TypeName::internal("kelb::SavepointId"); },
       "Internal error. System table is corrupted: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bed bed;
    auto d = new_page_list_definition(TableType::Normal, std::nullopt, 0);
    c.damage(d);
    ASSERT_TRUE(bed.catalogue->insert_table_definition(SYSTEM_PAGES_UNREACHABLE_TABLE, d));
    bool written = false;
    auto r = store(bed, pages_from(0, 3), T, written);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so this checks the prefix. The size check
    // after it requires some detail to follow that prefix.
    EXPECT_EQ(corrupted_text(r.error()).rfind(c.expected_prefix, 0), 0u) << corrupted_text(r.error());
    EXPECT_GT(corrupted_text(r.error()).size(), c.expected_prefix.size());
    EXPECT_FALSE(written);
  }
}

TEST(StorePageList, AllocationFailureIsReturned) {
  Bed bed;
  // The failure point is counted from the current total, so allocations made while the bed was set
  // up do not shift it.
  bed.store->fail_allocation_at(bed.store->allocations() + 2);
  bool written = false;
  auto r = store(bed, pages_from(0, 3), T, written);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get_if<StorageError::Io>()) << r.error();
}

// store_page_list requires that no table update is still staged in the catalogue. Breaking that
// precondition ends the process instead of returning an error, and the pattern accepts either of
// two names in the message.
TEST(StorePageList, PendingTableUpdatesStopTheProcess) {
  Bed bed;
  bed.catalogue->stage_table_update(DATA_PAGES_UNREACHABLE_TABLE, std::nullopt, 0, false);
  bool written = false;
  EXPECT_DEATH((void)store(bed, pages_from(0, 3), T, written), "pending_table_updates|has_pending_table_updates");
}

// Follows a page-list table through its whole life: looking up the root of a missing table yields
// nothing and creates nothing, opening it writes the definition at once, and the root of the
// changed tree reaches the catalogue when the handle goes out of scope.
TEST(PageListTable, OpenCreatesWritesAndStagesItsRoot) {
  Bed bed;
  auto root = page_list_table_root(*bed.catalogue, DATA_PAGES_UNREACHABLE_TABLE);
  ASSERT_TRUE(root);
  EXPECT_FALSE(*root);
  EXPECT_FALSE(bed.definition(DATA_PAGES_UNREACHABLE_TABLE));
  {
    auto table = open_page_list_table(*bed.catalogue, DATA_PAGES_UNREACHABLE_TABLE);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(bed.definition(DATA_PAGES_UNREACHABLE_TABLE), new_page_list_definition(TableType::Normal, std::nullopt, 0));
    std::vector<PageNumber> list = pages_from(0, 450);
    bool written = false;
    // Records are numbered from the given pagination 0, and the result is the first number left
    // unused. At 400 entries per record, 450 pages make records 0 and 1, so 2 is returned.
    auto next = write_page_list_records(table->tree(), T, 0, PageList::DATA_RECORD_ENTRIES, list, nullptr, written);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, 2u);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(written);
  }
  // Released: the new root is staged and seen through the catalogue.
  EXPECT_TRUE(bed.catalogue->has_pending_table_updates());
  root = page_list_table_root(*bed.catalogue, DATA_PAGES_UNREACHABLE_TABLE);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->length, 2u);
  auto records = bed.records(DATA_PAGES_UNREACHABLE_TABLE);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].length, 3202u);
  EXPECT_EQ(records[0].pages.size(), 400u);
  EXPECT_EQ(records[1].pages, pages_from(0, 50));
  // The staged root goes into the catalogue before the commit. Reading it again afterwards shows
  // that the length survived and that the checksum has been computed.
  ASSERT_TRUE(bed.catalogue->flush());
  bed.commit();
  root = page_list_table_root(*bed.catalogue, DATA_PAGES_UNREACHABLE_TABLE);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->length, 2u);
  EXPECT_NE((*root)->checksum, DEFERRED_CHECKSUM);
}

// The error has to name the types found in the stored definition, not those the program wanted.
// Opening the table and merely looking up its root must report the same text.
TEST(PageListTable, WrongStoredTypesAreReportedWithTheTableErrorText) {
  Bed bed;
  auto d = new_page_list_definition(TableType::Normal, std::nullopt, 0);
  d.key_type = TypeName::internal("&str");
  ASSERT_TRUE(bed.catalogue->insert_table_definition(DATA_PAGES_ALLOCATED_TABLE, d));
  TableError expected = TableError::TableTypeMismatch{std::string(DATA_PAGES_ALLOCATED_TABLE), d.key_type, d.value_type};
  const std::string text = "Internal error. System table is corrupted: " + expected.to_string();
  auto opened = open_page_list_table(*bed.catalogue, DATA_PAGES_ALLOCATED_TABLE);
  ASSERT_FALSE(opened);
  EXPECT_EQ(corrupted_text(opened.error()), text);
  auto root = page_list_table_root(*bed.catalogue, DATA_PAGES_ALLOCATED_TABLE);
  ASSERT_FALSE(root);
  EXPECT_EQ(corrupted_text(root.error()), text);
}

// ---- the allocator state ----

TreeFormat allocator_state_format() { return allocator_state_tree_format(); }

// Throws on failure because gtest's ASSERT macros can be used only in functions returning void.
// The allocator state is initialised explicitly after opening; without a region size, the option
// is left unset.
std::shared_ptr<PageManager> memory_page_manager(std::optional<uint64_t> region_size = std::nullopt) {
  PageManager::OpenOptions o;
  o.create_if_empty = true;
  o.page_size = 4096;
  o.cache_size = 1 << 24;
  o.region_size = region_size;
  auto r = PageManager::open(std::make_unique<testing::MemoryBackend>(), o);
  if (!r) throw std::runtime_error(r.error().to_string());
  (*r)->init_empty_allocator_state();
  return *r;
}

// A page manager with several regions and some pages in use, committed as transaction `id`.
std::shared_ptr<PageManager> busy_page_manager(TransactionId id) {
  // Regions of 64 pages are small enough for the allocations below to spill over. The 150 requests
  // cycle through 1, 2 and 4 pages, which makes 50 * 7 = 350 pages, more than five regions could
  // hold.
  auto pm = memory_page_manager(uint64_t{64} * 4096);
  for (int i = 0; i < 150; ++i) {
    auto page = pm->allocate_from_regions(4096u << (i % 3), false);
    if (!page) throw std::runtime_error(page.error().to_string());
  }
  auto committed = pm->commit(std::nullopt, std::nullopt, id, false, ShrinkPolicy::Never);
  if (!committed) throw std::runtime_error(committed.error().to_string());
  return pm;
}

// Covers a full cycle on separate stores: the state of `pm` is written into the bed's tables,
// checked record by record, wiped from `pm` and loaded back. The id passed to the save equals the
// id `pm` was committed with, which is what makes the saved state current when it is loaded.
TEST(SaveAllocatorState, WritesTheRecordsAndReadsThemBackAtOpen) {
  Bed bed;
  auto pm = busy_page_manager(5);
  const uint64_t regions = pm->current_layout().num_regions();
  ASSERT_GT(regions, 1u);
  // System pages freed earlier in the transaction are recorded on the way.
  const std::vector<PageNumber> freed = {PageNumber(0, 9, 0), PageNumber(0, 12, 1)};
  std::vector<PageNumber> copy = freed;
  bed.freed->append_freed(copy);

  ASSERT_TRUE(save_allocator_state(*bed.catalogue, *pm, 5));
  EXPECT_TRUE(bed.catalogue->faults.empty()) << bed.catalogue->faults.front();
  EXPECT_TRUE(bed.freed->freed_pages().empty());
  auto recorded = bed.records(SYSTEM_PAGES_UNREACHABLE_TABLE);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].key, (TransactionIdWithPagination{5, 0}));
  EXPECT_EQ(recorded[0].pages, freed);

  auto d = bed.definition(ALLOCATOR_STATE_TABLE);
  ASSERT_TRUE(d && d->table_root);
  auto expected = new_allocator_state_definition();
  expected.table_root = d->table_root;
  // One record per region, plus one for the tracker and one for the transaction id.
  expected.table_length = regions + 2;
  EXPECT_EQ(*d, expected);
  EXPECT_EQ(d->key_type, TypeName::internal("kelb::AllocatorStateKey"));
  EXPECT_EQ(d->fixed_key_width, 5u);
  EXPECT_EQ(d->value_type, TypeName::internal("&[u8]"));
  EXPECT_NE(d->table_root->checksum, DEFERRED_CHECKSUM);

  // Keys: every region in order, then the tracker, then the transaction (holding its id).
  std::vector<std::vector<uint8_t>> keys;
  std::vector<uint8_t> transaction_value;
  RangeIter it = RangeIter::new_full(d->table_root->root, allocator_state_format(), bed.store, 0);
  while (auto pair = it.next().value()) {
    keys.emplace_back(pair->key.value().begin(), pair->key.value().end());
    // The 5 is the leading byte of the transaction record's key; that the transaction id in this
    // test is also 5 is a coincidence. The value is the id as eight bytes, low byte first.
    if (pair->key.value()[0] == 5) transaction_value.assign(pair->value.value().begin(), pair->value.value().end());
  }
  std::vector<std::vector<uint8_t>> expected_keys;
  for (uint32_t r = 0; r < regions; ++r) {
    auto k = AllocatorStateKey::of_region(r).to_bytes();
    expected_keys.emplace_back(k.begin(), k.end());
  }
  for (auto k : {AllocatorStateKey::tracker().to_bytes(), AllocatorStateKey::transaction_id().to_bytes()}) {
    expected_keys.emplace_back(k.begin(), k.end());
  }
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(transaction_value, (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}));

  auto catalogue_root = bed.catalogue->finish();
  ASSERT_TRUE(catalogue_root);
  // The fingerprint and the page count are taken before the state is invalidated, since afterwards
  // there is nothing left to compare the loaded state with.
  const Fingerprint saved = pm->allocator_state_hash();
  const uint64_t allocated = pm->count_allocated_pages();
  pm->invalidate_allocator_state();
  auto loaded = load_saved_allocator_state(*pm, bed.store, *catalogue_root, 0);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(*loaded);
  EXPECT_FALSE(pm->allocator_state_invalidated());
  EXPECT_EQ(pm->allocator_state_hash(), saved);
  EXPECT_EQ(pm->count_allocated_pages(), allocated);

  // The next commit makes the saved state stale: it is not used.
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, 6, false, ShrinkPolicy::Never));
  loaded = load_saved_allocator_state(*pm, bed.store, *catalogue_root, 0);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(*loaded);
}

// A storage error at any allocation or page fetch of the save is returned (and never leaves a
// half-written table behind as if it had succeeded).
TEST(SaveAllocatorState, StorageErrorsAreReturned) {
  int failed = 0;
  for (int kind = 0; kind < 2; ++kind) {
    for (uint64_t nth = 1; nth <= 12; ++nth) {
      SCOPED_TRACE(std::string(kind == 0 ? "allocation " : "fetch ") + std::to_string(nth));
      Bed bed;
      auto pm = busy_page_manager(5);
      // More pages than fit into one system record, so the save also has to write page-list
      // records in which a fault can strike.
      std::vector<PageNumber> freed = pages_from(0, 250);
      bed.freed->append_freed(freed);
      if (kind == 0) bed.store->fail_allocation_at(bed.store->allocations() + nth);
      else bed.store->fail_fetch_at(bed.store->fetches() + nth);
      auto r = save_allocator_state(*bed.catalogue, *pm, 5);
      if (r) {
        // Fewer operations than nth: the save went through untouched by the fault.
        auto d = bed.definition(ALLOCATOR_STATE_TABLE);
        ASSERT_TRUE(d && d->table_root);
        continue;
      }
      ++failed;
      // PreviousIo is accepted as well, because the error that surfaces may come from an operation
      // attempted after the injected fault.
      EXPECT_TRUE(r.error().get_if<StorageError::Io>() || r.error().get_if<StorageError::PreviousIo>()) << r.error();
    }
  }
  // A run whose fault was not reached passes without testing an error, so at least 16 of the 24
  // runs must really fail.
  EXPECT_GE(failed, 16);
}

// Covers two starting points: no catalogue root at all, and the result of finishing a catalogue to
// which no table was added. Both must answer false without an error.
TEST(SaveAllocatorState, NothingSavedMeansNothingLoaded) {
  Bed bed;
  auto pm = busy_page_manager(3);
  for (std::optional<BtreeHeader> root : {std::optional<BtreeHeader>(), bed.catalogue->finish().value()}) {
    auto loaded = load_saved_allocator_state(*pm, bed.store, root, 0);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(*loaded);
  }
}

// The stored key width is 16 where the real one is 5. Unlike the page-list tables, the load
// reports this with the prefix "Unexpected TableError: " and an error that carries the stored
// width.
TEST(SaveAllocatorState, ADefinitionThatDoesNotFitFailsTheLoad) {
  Bed bed;
  auto pm = busy_page_manager(3);
  auto d = new_allocator_state_definition();
  d.fixed_key_width = 16;
  ASSERT_TRUE(bed.catalogue->insert_table_definition(ALLOCATOR_STATE_TABLE, d));
  auto root = bed.catalogue->finish();
  ASSERT_TRUE(root);
  auto loaded = load_saved_allocator_state(*pm, bed.store, *root, 0);
  ASSERT_FALSE(loaded);
  TableError expected = TableError::TypeDefinitionChanged{TypeName::internal("kelb::AllocatorStateKey"), 1, 16};
  EXPECT_EQ(corrupted_text(loaded.error()), "Unexpected TableError: " + expected.to_string());
}

// The save expects to create the allocator state table itself, so finding one already in the
// catalogue is a broken precondition that stops the process.
TEST(SaveAllocatorState, AnExistingTableStopsTheProcess) {
  Bed bed;
  auto pm = busy_page_manager(3);
  ASSERT_TRUE(bed.catalogue->insert_table_definition(ALLOCATOR_STATE_TABLE, new_allocator_state_definition()));
  EXPECT_DEATH((void)save_allocator_state(*bed.catalogue, *pm, 3), "existing");
}

// ---- the round trip over the real page store ----

// Write transactions of system tables only, over a page manager on a memory file: the tables'
// pages come from the same allocators whose state is saved.
struct StoreBed {
  // The memory file is created first and outlives a single page manager, since open() wraps it in
  // a new backend each time. This is what lets a test reopen the same contents later.
  explicit StoreBed(uint64_t region_pages) : file(std::make_shared<testing::MemoryFile>()) {
    pm = open(true, region_pages);
    pm->init_empty_allocator_state();
    begin();
  }

  std::shared_ptr<PageManager> open(bool create, uint64_t region_pages) {
    PageManager::OpenOptions o;
    o.create_if_empty = create;
    o.page_size = 4096;
    o.cache_size = 1 << 24;
    o.region_size = region_pages * 4096;
    auto r = PageManager::open(std::make_unique<testing::MemoryBackend>(file), o);
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }

  // Each transaction gets its own page source, tracker and freed list, and its catalogue starts
  // from the root of the last commit.
  void begin() {
    source = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), PageTracker::tracking());
    freed = std::make_shared<WriteTransactionState>();
    catalogue.emplace(system_root, source, freed);
  }

  // Fills a page-list table with `pages` page numbers of transaction `id` (pages the table
  // never owned: only the tree's own pages matter here).
  void add_records(TransactionId id, uint32_t pages) {
    // A list of its own, so these made-up numbers do not reach `freed`, whose pages are really
    // given back to the page manager at commit.
    WriteTransactionState list;
    std::vector<PageNumber> numbers = pages_from(0, pages, 7);
    list.append_freed(numbers);
    bool written = false;
    auto stored = store_page_list(*catalogue, DATA_PAGES_UNREACHABLE_TABLE, list, id, nullptr, written);
    ASSERT_TRUE(stored) << stored.error();
  }

  // Commits as transaction `id`, saving the allocator state first when asked; answers the
  // allocator state's fingerprint at the moment of the commit.
  Fingerprint commit(TransactionId id, bool save_state, uint32_t* attempts = nullptr) {
    if (save_state) {
      auto saved = save_allocator_state(*catalogue, *pm, id, attempts);
      EXPECT_TRUE(saved) << saved.error();
    }
    auto root = catalogue->finish();
    EXPECT_TRUE(root) << root.error();
    EXPECT_TRUE(catalogue->faults.empty()) << catalogue->faults.front();
    source->return_lent_pages();
    // Taken after the catalogue is finished, because writing it can still allocate pages, and
    // before the old system pages are freed below. A reopened file is expected to load exactly
    // this state.
    Fingerprint state = pm->allocator_state_hash();
    auto committed = pm->commit(std::nullopt, *root, id, true, ShrinkPolicy::Never);
    EXPECT_TRUE(committed) << committed.error();
    system_root = *root;
    // The system pages the transaction stopped using: recorded above, given back now.
    for (PageNumber p : freed->take_freed_pages()) pm->free(p, *PageTracker::not_tracking());
    begin();
    return state;
  }

  // Every page the system catalogue reaches: its own tree and every table's tree.
  std::vector<PageNumber> reachable_pages(const std::shared_ptr<PageSource>& pages) {
    std::vector<PageNumber> out;
    auto walk = [&](std::optional<BtreeHeader> root) {
      if (!root) return;
      PageNumberWalk w(root->root, pages, 1);
      while (auto next = w.next().value()) out.push_back(*next);
    };
    walk(system_root);
    for (auto name : {ALLOCATOR_STATE_TABLE, DATA_PAGES_UNREACHABLE_TABLE, SYSTEM_PAGES_UNREACHABLE_TABLE}) {
      // Looks each table up in the committed catalogue and walks the tree its definition points
      // to. Tables that do not exist yet are skipped, and so are definitions without a root.
      auto catalogue_tree = Btree::open(system_root, TreeFormat::program_table(), 1, pages).value();
      auto record = catalogue_tree.get(as_bytes(name)).value();
      if (!record) continue;
      walk(StoredTableDefinition::from_bytes(record->value()).value().table_root);
    }
    return out;
  }

  std::shared_ptr<testing::MemoryFile> file;
  std::shared_ptr<PageManager> pm;
  std::shared_ptr<WritePageSource> source;
  std::shared_ptr<WriteTransactionState> freed;
  std::optional<BtreeHeader> system_root;
  std::optional<CatalogueBed> catalogue;
};

// The saved state is the state of the file when the commit is written, the tables holding it
// included, and a reopened page manager loads exactly that state. With almost no free page left,
// the save grows the file by a region, so that the records no longer fit and are written again.
TEST(SaveAllocatorState, RoundTripThroughTheRealPageStore) {
  const uint64_t region_pages = 64;
  // One generator serves all rounds, so the sizes in a round depend on the draws made in the
  // rounds before it.
  std::mt19937 rng(static_cast<uint32_t>(test::test_seed(0x5a5a)));
  bool grew_during_a_save = false;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    StoreBed bed(region_pages);
    TransactionId id = 1;
    // A few commits of growing page lists, then one that saves the state.
    const int commits = 1 + int(rng() % 4);
    // `id` moves on with each commit, so after the loop it is the next unused transaction id,
    // which the saving commit then takes.
    for (int c = 0; c < commits; ++c, ++id) {
      bed.add_records(id, 300 + rng() % 3000);
      bed.commit(id, false);
    }
    bed.add_records(id, 100 + rng() % 2000);
    // In odd rounds, fill every region to the last page, so that writing the state's records
    // must add a region.
    while (round % 2 == 1 &&
           (bed.pm->count_free_pages() > 0 || bed.pm->current_layout().trailing_region_layout().has_value())) {
      // Free pages are not the only room: a partial last region can still be extended without
      // adding a region. The loop therefore goes on until no page is free and no partial region
      // remains.
      ASSERT_TRUE(bed.source->allocate(4096));
    }
    // Read after the filling loop, so any later increase comes from the commit that saves the
    // state.
    const uint32_t regions_before = bed.pm->current_layout().num_regions();
    uint32_t attempts = 0;
    const Fingerprint at_commit = bed.commit(id, true, &attempts);
    if (bed.pm->current_layout().num_regions() > regions_before) {
      grew_during_a_save = true;
      EXPECT_GE(attempts, 2u);  // the records of the first attempt were too few
    }

    // Reopen and load the saved state.
    auto reopened = bed.open(false, region_pages);
    auto pages = std::make_shared<ReadPageSource>(reopened);
    auto loaded = load_saved_allocator_state(*reopened, pages, reopened->latest_system_root(), 1);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(reopened->allocator_state_hash(), at_commit);
    // Every page of the system tables, the state's own tree included, is in use in it.
    for (PageNumber p : bed.reachable_pages(pages)) {
      // Marking is expected to be refused because the page is already in use; success would mean
      // that the loaded state had it as free and could hand it out again.
      auto marked = reopened->mark_page_allocated(p);
      ASSERT_FALSE(marked) << p.to_string() << " is free in the loaded state";
    }
  }
  // Without this check the test could pass even if no save ever ran out of room, leaving the
  // repeated attempt untested.
  EXPECT_TRUE(grew_during_a_save);
}

}  // namespace
}  // namespace kelb
