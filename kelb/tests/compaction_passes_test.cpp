// How compaction places pages: a thinned file ends with every live page packed below its end
// and no free page left, whatever the spread of the data; passes limited to a few candidates
// still get there; the value trees of a multimap table move with their table and read back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelb/compaction.hpp"
#include "kelb/database_internals.hpp"
#include "kelb/db.hpp"
#include "kelb/integrity.hpp"
#include "kelb/repair.hpp"
#include "kelb/tests/support/database_image.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/transactions.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/multimap_btree.hpp"
#include "kelb/tree_store/table_tree.hpp"

namespace kelb {
namespace {

using detail::DatabaseInternals;
using testing::MemoryFile;
using Records = std::map<std::string, std::string>;

// The shape of a thinned database: records loaded in batches into `tables` tables, values of
// `min_value` to `max_value` bytes, then all but one record in `keep_every` deleted.
struct Shape {
  const char* name;
  int tables;
  int records;
  size_t min_value;
  size_t max_value;
  int keep_every;
};

// Loads and thins; answers what each table holds afterwards.
std::map<std::string, Records> fill_then_thin(Database& db, const Shape& shape) {
  std::mt19937_64 rng(uint64_t(shape.records) * 131 + uint64_t(shape.keep_every));
  std::map<std::string, Records> kept;
  for (int t = 0; t < shape.tables; ++t) {
    const std::string table = fmt::format("table-{}", t);
    std::vector<std::string> doomed;
    for (int start = 0; start < shape.records; start += 400) {
      Records batch;
      for (int i = start; i < std::min(shape.records, start + 400); ++i) {
        std::string key = fmt::format("{:016x}", rng());
        std::string value = testing::value_of_key(key, shape.min_value + rng() % (shape.max_value - shape.min_value + 1));
        if (i % shape.keep_every == 0) {
          kept[table][key] = value;
        } else {
          doomed.push_back(key);
        }
        batch.emplace(std::move(key), std::move(value));
      }
      testing::commit_records(db, table, batch);
    }
    testing::remove_records(db, table, doomed);
  }
  return kept;
}

std::map<std::string, Records> dump(Database& db, int tables) {
  std::map<std::string, Records> out;
  for (int t = 0; t < tables; ++t) {
    const std::string table = fmt::format("table-{}", t);
    auto records = testing::read_table(db, table);
    if (records) out.emplace(table, std::move(*records));
  }
  return out;
}

void expect_consistent(Database& db) {
  auto consistent = check_integrity(db);
  ASSERT_TRUE(consistent.has_value()) << consistent.error().to_string();
  EXPECT_TRUE(*consistent);
}

// Small pages only: every live page then fits a free place of its order, so nothing free may
// stay behind. Pages of several orders can leave holes that no page fits.
TEST(CompactionPasses, EveryLivePageEndsPackedBelowTheEndOfTheFile) {
  const Shape shapes[] = {
      {"one table, most records gone", 1, 4000, 100, 700, 10},
      {"two tables, every other record gone", 2, 2500, 50, 300, 2},
      {"three tables, tiny values", 3, 3000, 8, 40, 5},
      {"one in forty left", 1, 8000, 200, 900, 40},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto file = std::make_shared<MemoryFile>();
    auto db = testing::open_memory(file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    const auto kept = fill_then_thin(*db, shape);
    ASSERT_EQ(dump(*db, shape.tables), kept);
    const uint64_t before = file->snapshot().size();

    auto moved = compact(*db);
    ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(DatabaseInternals::page_manager(*db)->count_free_pages(), 0u);
    EXPECT_LT(file->snapshot().size(), before);
    EXPECT_EQ(dump(*db, shape.tables), kept);
    expect_consistent(*db);

    // Nothing is left to move, and the file reopens with the same records.
    auto again = compact(*db);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_FALSE(*again);
    Database::release_handle(std::move(*db));
    auto reopened = testing::open_memory(file, {}, false);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    EXPECT_EQ(dump(*reopened, shape.tables), kept);
  }
}

// Values of one to several pages: runs of several orders move too, and the file still shrinks.
TEST(CompactionPasses, RunsOfSeveralPagesMoveAndReadBack) {
  const Shape shape{"large values", 2, 600, 3000, 20000, 4};
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  const auto kept = fill_then_thin(*db, shape);
  const uint64_t before = file->snapshot().size();
  auto moved = compact(*db);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_TRUE(*moved);
  EXPECT_LT(file->snapshot().size() * 2, before);
  EXPECT_EQ(dump(*db, shape.tables), kept);
  expect_consistent(*db);
}

// Runs relocation passes by hand, each considering only `cap` pages, until one moves nothing.
// Answers how many passes moved pages.
int compact_with_cap(Database& db, size_t cap) {
  int moving = 0;
  for (int pass = 0; pass < 10000; ++pass) {
    auto txn = DatabaseInternals::begin_write(db, nullptr, true);
    EXPECT_TRUE(txn.has_value());
    if (!txn) return moving;
    txn->settings().record_allocator_state = false;
    auto moved = compact_relocate_pass(*txn, cap);
    EXPECT_TRUE(moved.has_value()) << moved.error().to_string();
    if (!moved) return moving;
    if (*moved) {
      auto committed = txn->commit();
      EXPECT_TRUE(committed.has_value()) << committed.error().to_string();
      ++moving;
    } else {
      EXPECT_TRUE(txn->abort().has_value());
    }
    auto flushed = flush_unreachable_pages(db);
    EXPECT_TRUE(flushed.has_value()) << flushed.error().to_string();
    if (!*moved) return moving;
  }
  ADD_FAILURE() << "passes never settled";
  return moving;
}

// The same thinned file compacted with every page a candidate and with a handful per pass:
// both end packed with the same records; the first settles in a few passes, the second needs
// many more.
TEST(CompactionPasses, AFewPassesSettleAndACapSpreadsTheWorkOverMore) {
  const Shape shape{"spread out", 2, 3000, 100, 700, 6};
  std::vector<uint8_t> image;
  std::map<std::string, Records> kept;
  {
    auto file = std::make_shared<MemoryFile>();
    auto db = testing::open_memory(file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    kept = fill_then_thin(*db, shape);
    Database::release_handle(std::move(*db));
    image = file->snapshot();
  }
  std::map<size_t, int> passes;
  for (size_t cap : {COMPACTION_CANDIDATE_CAP, size_t{8}}) {
    SCOPED_TRACE(fmt::format("cap {}", cap));
    auto db = testing::open_memory(testing::file_from_image(image), {}, false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE(flush_unreachable_pages(*db).has_value());
    ASSERT_GT(DatabaseInternals::page_manager(*db)->count_free_pages(), 100u);
    passes[cap] = compact_with_cap(*db, cap);
    EXPECT_EQ(DatabaseInternals::page_manager(*db)->count_free_pages(), 0u);
    EXPECT_EQ(dump(*db, shape.tables), kept);
    expect_consistent(*db);
  }
  EXPECT_GE(passes[COMPACTION_CANDIDATE_CAP], 1);
  EXPECT_LE(passes[COMPACTION_CANDIDATE_CAP], 3);
  EXPECT_GT(passes[8], 3 * passes[COMPACTION_CANDIDATE_CAP]);
}

// ---- multimap tables ----

const TreeFormat VALUE_TREE{TreeWidths{std::nullopt, 0u}};

std::string multimap_key(int k) { return fmt::format("key-{:04}", k); }
std::string multimap_value(int k, int v) { return fmt::format("value-{:04}-{:05}-{}", k, v, std::string(40, 'v')); }

// A multimap table of `keys` keys whose values (`values` each) sit in value trees of their own.
Status add_multimap_table(WriteTransaction& txn, const std::string& name, int keys, int values) {
  auto done = txn.with_catalogues([&](WriteTransaction::MaintenanceAccess& access) -> Result<bool> {
    auto created = access.data.get_or_create_table(name, TableType::Multimap);
    if (!created) return std::unexpected(StorageError::corrupted(created.error().to_string()));
    auto source = access.data.tree().page_source();
    // Every page here is new, so nothing committed is freed on the way.
    auto state = std::make_shared<WriteTransactionState>();
    MutableBtree outer(std::nullopt, TreeFormat{}, source, state);
    for (int k = 0; k < keys; ++k) {
      MutableBtree tree(std::nullopt, VALUE_TREE, source, state);
      for (int v = 0; v < values; ++v) {
        const std::string value = multimap_value(k, v);
        KELB_TRY_VOID(tree.insert(as_bytes(value), {}));
      }
      const std::string key = multimap_key(k);
      KELB_TRY_VOID(outer.insert(as_bytes(key), subtree_value(*tree.root())));
    }
    access.data.stage_table_update(name, outer.root(), uint64_t(keys) * uint64_t(values));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// The committed pages of the table, and a check that every key still finds every value.
std::set<PageNumber> check_multimap_table(Database& db, const std::string& name, int keys, int values) {
  std::set<PageNumber> pages;
  auto source = committed_page_source(DatabaseInternals::page_manager(db));
  auto definition = lookup_table_definition(source, DatabaseInternals::page_manager(db)->latest_data_root(), name);
  EXPECT_TRUE(definition.has_value() && definition->has_value());
  if (!definition || !*definition) return pages;
  EXPECT_EQ((*definition)->table_length, uint64_t(keys) * uint64_t(values));
  auto visited = visit_table_pages(**definition, source, 1, [&](std::span<const PageNumber> path) -> Status {
    pages.insert(path.back());
    return {};
  });
  EXPECT_TRUE(visited.has_value()) << visited.error().to_string();
  auto outer = Btree::open((*definition)->table_root, TreeFormat{}, 1, source);
  EXPECT_TRUE(outer.has_value());
  if (!outer) return pages;
  for (int k = 0; k < keys; ++k) {
    const std::string key = multimap_key(k);
    auto found = outer->get(as_bytes(key));
    EXPECT_TRUE(found.has_value() && found->has_value()) << key;
    if (!found || !*found) continue;
    auto header = multimap_subtree((*found)->value());
    EXPECT_TRUE(header.has_value()) << key;
    if (!header) continue;
    auto tree = Btree::open(*header, VALUE_TREE, 1, source);
    EXPECT_TRUE(tree.has_value());
    if (!tree) continue;
    for (int v = 0; v < values; ++v) {
      const std::string value = multimap_value(k, v);
      auto got = tree->get(as_bytes(value));
      EXPECT_TRUE(got.has_value() && got->has_value()) << value;
    }
  }
  return pages;
}

TEST(CompactionPasses, MultimapValueTreesMoveWithTheirTable) {
  const int keys = 30, values = 120;
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // Records first, the multimap table after them, then most records deleted: the multimap's
  // pages are the highest in the file.
  const Shape shape{"below the multimap", 1, 3000, 200, 600, 20};
  std::mt19937_64 rng(7);
  Records all;
  for (int i = 0; i < shape.records; ++i) {
    std::string key = fmt::format("{:016x}", rng());
    all.emplace(key, testing::value_of_key(key, shape.min_value + rng() % (shape.max_value - shape.min_value)));
  }
  testing::commit_records(*db, "table-0", all);
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    auto added = add_multimap_table(*txn, "multi", keys, values);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    ASSERT_TRUE(txn->commit().has_value());
  }
  std::vector<std::string> doomed;
  Records kept;
  int i = 0;
  for (const auto& [k, v] : all) {
    if (i++ % shape.keep_every == 0) {
      kept.emplace(k, v);
    } else {
      doomed.push_back(k);
    }
  }
  testing::remove_records(*db, "table-0", doomed);
  const std::set<PageNumber> before = check_multimap_table(*db, "multi", keys, values);
  ASSERT_GT(before.size(), size_t(keys));

  auto moved = compact(*db);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_TRUE(*moved);
  const std::set<PageNumber> after = check_multimap_table(*db, "multi", keys, values);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_NE(after, before) << "the multimap's pages did not move";
  EXPECT_EQ(testing::read_table(*db, "table-0"), kept);
  EXPECT_EQ(DatabaseInternals::page_manager(*db)->count_free_pages(), 0u);
  expect_consistent(*db);
}

}  // namespace
}  // namespace kelb
