// How the file grows under a steady load: once past the doubling limit it stays close to the
// pages in use, whatever the size the load started from, and the pages a commit replaced are
// used again by the commits after it rather than added to the end.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kelb
