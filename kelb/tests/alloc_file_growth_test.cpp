// How the file grows under a steady load: once past the doubling limit it stays close to the
// pages in use, whatever the size the load started from, and the pages a commit replaced are
// used again by the commits after it rather than added to the end.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include <fmt/format.h>

#include "kelb/compaction.hpp"
#include "kelb/tests/support/database_image.hpp"
#include "support/test_scale.hpp"
#include "support/txn_fixture.hpp"

namespace kelb {
namespace {

using testing::TxnDb;

std::string key_of(int i) { return "key" + std::to_string(1000000 + i); }

// Loads `batches` commits of `per_batch` new keys, the keys of all batches interleaved so that
// every commit rewrites leaves all over the tree. `before_commit` runs once a batch is in,
// `after_commit` once it is committed.
template <class Before, class After>
void load(TxnDb& db, int batches, int per_batch, size_t value_size, Before before_commit, After after_commit) {
  const std::string value(value_size, 'v');
  for (int b = 0; b < batches; ++b) {
    auto txn = db.begin_write();
    {
      auto table = txn.open_table("t");
      ASSERT_TRUE(table.has_value());
      for (int i = 0; i < per_batch; ++i) {
        ASSERT_TRUE(table->insert(key_of(i * batches + b), value).has_value());
      }
    }
    before_commit();
    ASSERT_TRUE(txn.commit().has_value());
    after_commit();
  }
}

TEST(LoadFileLength, StaysCloseToThePagesInUseWhateverSizeTheLoadStartsFrom) {
  // A few starting sizes: a doubling file ends anywhere between once and twice what it holds,
  // depending on where its last doubling fell.
  for (int head_start : {0, 1900}) {
    SCOPED_TRACE(head_start);
    TxnDb db;
    const auto nothing = [] {};
    if (head_start > 0) {
      load(db, 1, head_start, 3000, nothing, nothing);
      auto txn = db.begin_write();
      {
        auto table = txn.open_table("t");
        ASSERT_TRUE(table.has_value());
        for (int i = 0; i < head_start; ++i) ASSERT_TRUE(table->remove(key_of(i)).has_value());
      }
      ASSERT_TRUE(txn.commit().has_value());
    }
    const uint64_t page = db.page_size;
    // The most pages held at once: by a transaction whose new pages are in, before its commit
    // frees the ones it replaced.
    uint64_t peak_pages = 0;
    uint64_t worst_percent = 0;
    // Checked from the first growth of a file of GROWTH_DOUBLING_BYTES or more on: a smaller one
    // still doubles.
    bool past_doubling = false;
    uint64_t length = db.file_length();
    load(
        db, 48, 600, 700, [&] { peak_pages = std::max(peak_pages, db.pm->count_allocated_pages()); },
        [&] {
          const uint64_t grown = db.file_length();
          if (grown > length && length >= GROWTH_DOUBLING_BYTES) past_doubling = true;
          length = grown;
          if (past_doubling) worst_percent = std::max(worst_percent, grown * 100 / (peak_pages * page));
        });
    ASSERT_TRUE(past_doubling) << "the load must grow a file past the doubling limit";
    // An eighth more than the most pages ever held, plus the header and what the commit itself
    // adds (catalogue and header pages).
    EXPECT_LE(worst_percent, 115u);
  }
}

// Bytes of the file that no page in use takes, from the statistics a write transaction gives.
uint64_t unused_bytes(Database& db, uint64_t file_length) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn.has_value());
  if (!txn) return 0;
  auto stats = txn->stats();
  EXPECT_TRUE(stats.has_value());
  EXPECT_TRUE(txn->abort().has_value());
  if (!stats) return 0;
  const uint64_t used = stats->allocated_page_count * stats->page_size;
  return file_length > used ? file_length - used : 0;
}

// Compaction leaves the file with (nearly) no free page. The commits of the next session then
// grow it by about what they need: a growth by the file's own rule (doubling below 16 MiB, an
// eighth above) would leave that much free at once, and the next compaction would find it
// reclaimable again.
TEST(LoadFileLength, AFileLeftWithoutFreePagesGrowsByWhatItsNextCommitsNeed) {
  auto file = std::make_shared<testing::MemoryFile>();
  {
    auto db = testing::open_memory(file);
    ASSERT_TRUE(db.has_value());
    std::mt19937_64 rng(test::test_seed(7));
    for (int batch = 0; batch < 6; ++batch) {
      std::map<std::string, std::string> records;
      for (int i = 0; i < 500; ++i) records.emplace(fmt::format("{:016x}", rng()), std::string(500 + rng() % 3000, 'v'));
      testing::commit_records(*db, "t", records);
    }
    auto compacted = db->compact();
    ASSERT_TRUE(compacted.has_value());
  }
  const uint64_t compacted_length = file->snapshot().size();
  ASSERT_GT(compacted_length, uint64_t{4} << 20) << "a file the old rule would double";
  auto db = testing::open_memory(file);
  ASSERT_TRUE(db.has_value());
  ASSERT_LE(unused_bytes(*db, compacted_length), compacted_length / 100) << "compaction left the file full";
  for (int i = 0; i < 3; ++i) testing::commit_records(*db, "t", {{fmt::format("new{}", i), std::string(2000, 'n')}});
  const uint64_t length = file->snapshot().size();
  EXPECT_LE(length - compacted_length, 3 * GROWTH_FIRST_STEP_BYTES);
  EXPECT_LE(unused_bytes(*db, length), length / 20);
}

}  // namespace
}  // namespace kelb
