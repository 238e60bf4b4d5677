// Two databases take the same seeded random writes, one keeping the pages of a large rewrite in
// its read cache and one not: inserts, overwrites and removals in transactions from a few pairs to
// several times the write buffer (a small budget), committed or aborted, with reopens. Both
// always read what the model holds, their files stay byte for byte the same (the cache decides
// where a page is read from, never what is written), and the integrity check passes. The plain
// side is turned off through the default every cached file opened later starts with.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "kelb/database_internals.hpp"
#include "kelb/db.hpp"
#include "kelb/integrity.hpp"
#include "kelb/testing.hpp"
#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "support/database_model.hpp"
#include "support/memory_backend.hpp"

namespace kelb {
namespace {

using testing::MemoryBackend;
using testing::MemoryFile;

constexpr uint64_t CACHE = uint64_t{40} << 20;  // the write buffer holds 20 MiB
const std::string TABLE = "t";

struct Side {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::optional<Database> db;
  bool keep;

  // Opened by `open`, whose assertions end only `open` itself: callers wrap it (and `reopen`) in
  // ASSERT_NO_FATAL_FAILURE.
  explicit Side(bool keep_rewrites) : keep(keep_rewrites) {}
  void open() {
    // The plain side is opened with the process-wide default off (as the benchmark's switch
    // does) and keeps no rewrite through it alone; the default goes back on for the next store.
    CachedFile::set_keep_rewritten_pages_default(keep);
    auto opened = DatabaseBuilder().set_cache_size(CACHE).open_backend(std::make_unique<MemoryBackend>(file), true);
    CachedFile::set_keep_rewritten_pages_default(true);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db.emplace(std::move(*opened));
  }
  void reopen() {
    Database::release_handle(std::move(*db));
    db.reset();
    open();
  }
  CachedFile& storage() { return detail::DatabaseInternals::page_manager(*db)->storage(); }
};

std::string key_of(uint64_t n) { return "key-" + std::to_string(n * 7919 % 100003); }
std::string value_of(std::mt19937_64& rng) {
  const uint64_t cls = rng() % 10;
  const size_t length = cls < 6 ? 100 + rng() % 900 : cls < 9 ? 1000 + rng() % 2500 : 5000 + rng() % 6000;
  return std::string(length, static_cast<char>('a' + rng() % 26));
}

TEST(RewriteCache, KeepingRewrittenPagesChangesNothingButWhereTheyAreRead) {
  for (uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Side kept(true);
    Side plain(false);
    ASSERT_NO_FATAL_FAILURE(kept.open());
    ASSERT_NO_FATAL_FAILURE(plain.open());
    std::map<std::string, std::string> model;
    bool any_kept = false;
    bool any_spilled = false;
    for (int step = 0; step < 14; ++step) {
      SCOPED_TRACE(step);
      // Mostly large transactions, so that their flushes are large ones; some beyond the write
      // buffer.
      const uint64_t pick = rng() % 8;
      const uint64_t ops = pick < 2 ? 1 + rng() % 50 : pick < 7 ? 1500 + rng() % 3000 : 12000 + rng() % 4000;
      const bool abort = rng() % 5 == 0;
      testing::KeySteps ordered;
      const uint64_t key_space = 1 + model.size() + ops / 4;
      for (uint64_t i = 0; i < ops; ++i) {
        const std::string key = key_of(rng() % key_space);
        std::optional<std::string> value;
        if (rng() % 6 != 0) value = value_of(rng);
        ordered.emplace_back(key, value);
      }
      for (Side* side : {&kept, &plain}) {
        const uint64_t writes = side->file->counters.writes.load();
        auto txn = side->db->begin_write();
        ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
        ASSERT_NO_FATAL_FAILURE(testing::apply_steps(*txn, TABLE, ordered));
        // Pages written before the commit: the write was larger than the write buffer.
        any_spilled = any_spilled || side->file->counters.writes.load() > writes;
        if (abort) {
          ASSERT_TRUE(txn->abort().has_value());
        } else {
          ASSERT_TRUE(txn->commit().has_value());
        }
      }
      if (!abort) {
        for (const auto& [key, value] : ordered) {
          if (value) {
            model[key] = *value;
          } else {
            model.erase(key);
          }
        }
      }
      // A rewrite keeps the pages it changed once only up to an eighth of the budget, so the
      // margin that shows a kept flush is half of that.
      any_kept = any_kept || kept.storage().read_cache_bytes() > plain.storage().read_cache_bytes() + CACHE / 16;
      ASSERT_EQ(kept.file->snapshot(), plain.file->snapshot());
      if (rng() % 4 == 0) {
        ASSERT_NO_FATAL_FAILURE(kept.reopen());
        ASSERT_NO_FATAL_FAILURE(plain.reopen());
      }
      for (Side* side : {&kept, &plain}) {
        auto read = testing::read_table(*side->db, TABLE);
        if (model.empty() && !read) continue;
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->size(), model.size());
        ASSERT_TRUE(*read == model) << (side->keep ? "kept" : "plain");
      }
    }
    // The runs did reach the cases they are about.
    EXPECT_TRUE(any_kept);
    EXPECT_TRUE(any_spilled);
    for (Side* side : {&kept, &plain}) {
      auto checked = check_integrity(*side->db);
      ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
      EXPECT_TRUE(*checked);
      ASSERT_NO_FATAL_FAILURE(side->reopen());
      auto read = testing::read_table(*side->db, TABLE);
      ASSERT_TRUE(read.has_value());
      EXPECT_TRUE(*read == model);
    }
    EXPECT_EQ(kept.file->snapshot(), plain.file->snapshot());
  }
}

// A batch of random overwrites over a tree whose pages already fill more of the read cache than
// a rewrite keeps of pages changed once: the branches it copied and then changed in place for
// key after key, and the leaves that took a run of consecutive keys, are kept by its flush.
// Such pages stay lent to the write between their changes, which the write buffer never sees.
TEST(RewriteCache, ARewriteKeepsThePagesItChangedWhileLent) {
  constexpr uint64_t BUDGET = uint64_t{32} << 20;  // the write buffer holds 16 MiB
  constexpr uint64_t RECORDS = 30'000;
  auto file = std::make_shared<MemoryFile>();
  auto opened = DatabaseBuilder().set_cache_size(BUDGET).open_backend(std::make_unique<MemoryBackend>(file), true);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Database db = std::move(*opened);
  CachedFile& storage = detail::DatabaseInternals::page_manager(db)->storage();
  auto key = [](uint64_t n) { return fmt::format("key-{:08}", n); };
  testing::KeySteps load;
  for (uint64_t n = 0; n < RECORDS; ++n) load.emplace_back(key(n), std::string(300, 'a'));
  auto commit = [&](const testing::KeySteps& steps) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
    ASSERT_NO_FATAL_FAILURE(testing::apply_steps(*txn, TABLE, steps));
    ASSERT_TRUE(txn->commit().has_value());
  };
  ASSERT_NO_FATAL_FAILURE(commit(load));
  // Reading the whole table caches its pages: more than a rewrite keeps of pages changed once.
  ASSERT_TRUE(testing::read_table(db, TABLE).has_value());
  ASSERT_GT(storage.read_cache_bytes(), BUDGET / CachedFile::REWRITE_KEEP_ONCE_DIVISOR);

  std::mt19937_64 rng(7);
  testing::KeySteps batch;
  for (uint64_t i = 0; i < 3'000; ++i) batch.emplace_back(key(rng() % RECORDS), std::string(300, 'b'));
  // Consecutive keys: their leaves change many times, each after the first in place.
  constexpr uint64_t RUN_START = 10'000;
  constexpr uint64_t RUN = 200;
  for (uint64_t n = RUN_START; n < RUN_START + RUN; ++n) batch.emplace_back(key(n), std::string(300, 'c'));
  const std::vector<uint8_t> before = file->snapshot();
  ASSERT_NO_FATAL_FAILURE(commit(batch));
  const std::vector<uint8_t> after = file->snapshot();
  // The batch is a large rewrite: its flush is beyond a large one.
  const uint64_t ps = Database::DEFAULT_PAGE_SIZE;
  uint64_t written = 0;
  std::vector<uint64_t> branches;
  for (uint64_t at = ps; at + ps <= after.size(); at += ps) {
    if (at + ps <= before.size() && std::equal(after.begin() + at, after.begin() + at + ps, before.begin() + at))
      continue;
    ++written;
    if (after[at] == BRANCH_PAGE) branches.push_back(at);
  }
  ASSERT_GT(written * ps, CachedFile::LARGE_FLUSH_BYTES);
  ASSERT_GT(branches.size(), 2u);
  for (uint64_t at : branches) EXPECT_TRUE(storage.holds_clean(at)) << at;

  // The run's leaves are read from memory: a read of the run's keys reads nothing from the file
  // (opening the table reads the catalogue, which the batch changed once).
  auto read = db.begin_read();
  ASSERT_TRUE(read.has_value());
  auto table = read->open_table(TABLE);
  ASSERT_TRUE(table.has_value());
  const uint64_t reads = file->counters.reads.load();
  for (uint64_t n = RUN_START; n < RUN_START + RUN; ++n) {
    auto got = table->get(key(n));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
  }
  EXPECT_EQ(file->counters.reads.load(), reads);
}

// A reader of the commit before a rewrite keeps the pages it reads: the commit that stopped
// using them frees them only once no reader sees an older commit, so their clean copies stay and
// the reader finds its old records in memory. Once the reader ends, the next durable commit
// frees them and their copies leave the read cache.
TEST(RewriteCache, PagesALiveReaderUsesKeepTheirCopiesUntilItEnds) {
  constexpr uint64_t BUDGET = uint64_t{32} << 20;
  constexpr uint64_t RECORDS = 2'000;
  constexpr size_t VALUE = 300;
  auto file = std::make_shared<MemoryFile>();
  auto opened = DatabaseBuilder().set_cache_size(BUDGET).open_backend(std::make_unique<MemoryBackend>(file), true);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Database db = std::move(*opened);
  CachedFile& storage = detail::DatabaseInternals::page_manager(db)->storage();
  const uint64_t ps = Database::DEFAULT_PAGE_SIZE;
  auto key = [](uint64_t n) { return fmt::format("key-{:08}", n); };
  auto commit = [&](const testing::KeySteps& steps) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
    ASSERT_NO_FATAL_FAILURE(testing::apply_steps(*txn, TABLE, steps));
    ASSERT_TRUE(txn->commit().has_value());
  };
  auto fill_all = [&](char fill) {
    testing::KeySteps steps;
    for (uint64_t n = 0; n < RECORDS; ++n) steps.emplace_back(key(n), std::string(VALUE, fill));
    return steps;
  };
  ASSERT_NO_FATAL_FAILURE(commit(fill_all('a')));

  std::vector<uint64_t> leaves;
  std::vector<uint8_t> old_file;
  {
    auto reader = db.begin_read();
    ASSERT_TRUE(reader.has_value());
    auto table = reader->open_table(TABLE);
    ASSERT_TRUE(table.has_value());
    auto scan = [&] {
      uint64_t seen = 0;
      auto range = table->range(OwnedBound::unbounded(), OwnedBound::unbounded());
      for (;;) {
        auto next = range.next();
        ASSERT_TRUE(next.has_value()) << next.error().to_string();
        if (!*next) break;
        auto v = (*next)->value.value();
        ASSERT_EQ(std::string(v.begin(), v.end()), std::string(VALUE, 'a'));
        ++seen;
      }
      EXPECT_EQ(seen, RECORDS);
    };
    storage.invalidate_all();
    ASSERT_NO_FATAL_FAILURE(scan());
    // The table's leaves the reader read: pages holding its records' values.
    old_file = file->snapshot();
    const std::string value(VALUE, 'a');
    for (uint64_t at = ps; at + ps <= old_file.size(); at += ps) {
      auto page = std::span(old_file).subspan(at, ps);
      if (page[0] != LEAF_PAGE || std::search(page.begin(), page.end(), value.begin(), value.end()) == page.end())
        continue;
      ASSERT_TRUE(storage.holds_clean(at)) << at;
      leaves.push_back(at);
    }
    ASSERT_GT(leaves.size(), 20u);

    // A durable commit rewrites every record: each leaf the reader uses is replaced.
    ASSERT_NO_FATAL_FAILURE(commit(fill_all('b')));
    // The commit's release of the pages no reader sees is written but not synced, and
    // `holds_clean` answers yes for every page while such a commit is buffered: flush it first.
    ASSERT_TRUE(storage.flush().has_value());
    ASSERT_FALSE(storage.has_committed_pages_buffered());
    for (uint64_t at : leaves) EXPECT_TRUE(storage.holds_clean(at)) << at;
    const uint64_t reads = file->counters.reads.load();
    ASSERT_NO_FATAL_FAILURE(scan());
    EXPECT_EQ(file->counters.reads.load(), reads);
    auto latest = testing::read_table(db, TABLE);
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->size(), RECORDS);
    EXPECT_EQ(latest->at(key(RECORDS / 2)), std::string(VALUE, 'b'));
  }

  // With the reader gone, the next durable commit frees the replaced leaves.
  ASSERT_NO_FATAL_FAILURE(commit({{key(0), std::string(VALUE, 'c')}}));
  ASSERT_TRUE(storage.flush().has_value());
  ASSERT_FALSE(storage.has_committed_pages_buffered());
  const std::vector<uint8_t> new_file = file->snapshot();
  uint64_t gone = 0;
  for (uint64_t at : leaves) {
    // A leaf whose place the commits since have taken again holds their page instead.
    if (!std::equal(old_file.begin() + at, old_file.begin() + at + ps, new_file.begin() + at)) continue;
    EXPECT_FALSE(storage.holds_clean(at)) << at;
    ++gone;
  }
  EXPECT_GT(gone, leaves.size() / 2);
}

}  // namespace
}  // namespace kelb
