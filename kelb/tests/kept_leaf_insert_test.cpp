// Inserts into the leaf the previous insert changed in place skip the descent. Random sequences
// of write transactions run twice, with those inserts on and turned off, must give the same file
// bytes after every commit and the same answers to every read, and the answers must be those of
// a model: the kept leaf follows splits, removals, other tables' writes, pages written out ahead
// of the commit, held value guards, aborts and readers of older commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "kelb/tests/support/memory_page_manager.hpp"

namespace kelb {
namespace {

using Model = std::map<std::string, std::map<std::string, std::string>>;  // table -> key -> value

struct Case {
  uint64_t seed;
  uint64_t page_size;
  uint64_t cache_size;  // small: the write buffer writes pages out ahead of the commit
  int transactions;
};

struct Outcome {
  std::vector<std::vector<uint8_t>> files;  // the file after each commit
  std::vector<std::string> reads;           // every answer read, in order
  uint64_t kept_inserts = 0;                // inserts the kept leaf took
};

const char* const TABLES[] = {"left", "right", "third"};

std::string text(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// Sets the process-wide switch for one scope and turns it back on when the scope ends, also when
// a failed assertion leaves the scope early, so that later tests run with it on.
class KeptLeafInsertsSwitch {
 public:
  explicit KeptLeafInsertsSwitch(bool on) { set_kept_leaf_inserts(on); }
  ~KeptLeafInsertsSwitch() { set_kept_leaf_inserts(true); }
  KeptLeafInsertsSwitch(const KeptLeafInsertsSwitch&) = delete;
  KeptLeafInsertsSwitch& operator=(const KeptLeafInsertsSwitch&) = delete;
};

class Runner {
 public:
  explicit Runner(const Case& c) : case_(c), rng_(c.seed) {}

  void run(bool kept, Outcome& out) {
    KeptLeafInsertsSwitch kept_switch(kept);
    const uint64_t before = kept_leaf_insert_count();
    auto file = std::make_shared<testing::MemoryFile>();
    auto db = DatabaseBuilder()
                  .set_page_size(case_.page_size)
                  .set_cache_size(case_.cache_size)
                  .open_backend(std::make_unique<testing::MemoryBackend>(file), true);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    Model committed;
    std::optional<ReadTransaction> reader;
    Model reader_sees;
    uint64_t counter = 0;
    for (int t = 0; t < case_.transactions; ++t) {
      SCOPED_TRACE("transaction " + std::to_string(t));
      if (!reader || chance(30)) {
        auto r = db->begin_read();
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        reader.emplace(std::move(*r));
        reader_sees = committed;
      }
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
      Model model = committed;
      {
        std::vector<Table> tables;
        for (const char* name : TABLES) {
          auto table = txn->open_table(name);
          ASSERT_TRUE(table.has_value()) << table.error().to_string();
          tables.push_back(std::move(*table));
        }
        // Now and then a transaction far larger than the write buffer.
        const int ops = chance(25) ? 1200 : int(below(150));
        std::optional<AccessGuard> held;
        for (int op = 0; op < ops; ++op) {
          const size_t ti = chance(70) ? 0 : below(3);
          Table& table = tables[ti];
          auto& rows = model[TABLES[ti]];
          const uint64_t pick = below(100);
          if (pick < 55) {
            // A run of ascending keys, the kept leaf's case; runs of several tables interleave.
            const int run = 1 + int(below(16));
            for (int i = 0; i < run; ++i) {
              const std::string key = "k" + std::to_string(100000000 + counter++);
              ASSERT_NO_FATAL_FAILURE(insert(table, rows, key, value(), out));
            }
          } else if (pick < 70) {
            ASSERT_NO_FATAL_FAILURE(insert(table, rows, random_key(), value(), out));
          } else if (pick < 80 && !rows.empty()) {
            // An overwrite, of the same length or not.
            auto it = std::next(rows.begin(), long(below(rows.size())));
            std::string v = chance(50) ? std::string(it->second.size(), char('a' + below(26))) : value();
            ASSERT_NO_FATAL_FAILURE(insert(table, rows, it->first, v, out));
          } else if (pick < 90 && !rows.empty()) {
            // Removals, now and then of a run of neighbours, often the last ones, where the
            // ascending runs' leaf lies (merges free it, and other tables' pages may take its
            // place).
            auto it = chance(50) ? std::prev(rows.end(), long(1 + below(std::min<size_t>(rows.size(), 80))))
                                 : std::next(rows.begin(), long(below(rows.size())));
            for (int n = chance(30) ? int(below(60)) : 1; n > 0 && it != rows.end(); --n) {
              const std::string key = it->first;
              ++it;
              auto removed = table.remove(key);
              ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
              ASSERT_TRUE(removed->has_value());
              out.reads.push_back(text((*removed)->value()));
              rows.erase(key);
            }
          } else if (pick < 95 && !rows.empty()) {
            // A value guard held across later inserts: its leaf may not be changed in place.
            auto it = std::next(rows.begin(), long(below(rows.size())));
            auto got = table.get(it->first);
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            ASSERT_TRUE(got->has_value());
            ASSERT_EQ(text((*got)->value()), it->second);
            out.reads.push_back(text((*got)->value()));
            if (chance(50)) {
              held = std::move(*got);
            } else {
              held.reset();
            }
          } else if (!rows.empty()) {
            ASSERT_NO_FATAL_FAILURE(read_some(table, rows, out));
          }
        }
        held.reset();
        for (size_t ti = 0; ti < tables.size(); ++ti) {
          ASSERT_NO_FATAL_FAILURE(read_range(tables[ti], model[TABLES[ti]], out));
        }
      }
      if (chance(20)) {
        auto aborted = txn->abort();
        ASSERT_TRUE(aborted.has_value()) << aborted.error().to_string();
      } else {
        auto c = txn->commit();
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        committed = model;
        out.files.push_back(file->snapshot());
      }
      // The reader still sees the commit it began with.
      ASSERT_NO_FATAL_FAILURE(check_reader(*reader, reader_sees, out));
    }
    out.kept_inserts = kept_leaf_insert_count() - before;
  }

 private:
  bool chance(uint64_t percent) { return below(100) < percent; }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string random_key() {
    std::string k = "k1" + std::to_string(below(100000000));
    if (chance(30)) k += std::string(below(20), char('a' + below(26)));
    return k;
  }
  std::string value() {
    const uint64_t pick = below(100);
    const uint64_t length = pick < 5 ? 0 : pick < 92 ? 1 + below(60) : 200 + below(case_.page_size);
    return std::string(length, char('a' + below(26)));
  }

  void insert(Table& table, std::map<std::string, std::string>& rows, const std::string& key, const std::string& v,
              Outcome& out) {
    auto previous = table.insert(key, v);
    ASSERT_TRUE(previous.has_value()) << previous.error().to_string();
    auto it = rows.find(key);
    ASSERT_EQ(previous->has_value(), it != rows.end()) << key;
    if (it != rows.end()) {
      ASSERT_EQ(text((*previous)->value()), it->second);
      out.reads.push_back(text((*previous)->value()));
    }
    rows[key] = v;
  }

  void read_range(const Table& table, const std::map<std::string, std::string>& rows, Outcome& out) {
    ASSERT_EQ(table.len(), rows.size());
    auto range = table.range(OwnedBound::unbounded(), OwnedBound::unbounded());
    ASSERT_TRUE(range.has_value()) << range.error().to_string();
    auto expected = rows.begin();
    for (;;) {
      auto next = range->next();
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      if (!*next) break;
      ASSERT_NE(expected, rows.end());
      ASSERT_EQ(text((*next)->key.value()), expected->first);
      ASSERT_EQ(text((*next)->value.value()), expected->second);
      ++expected;
    }
    ASSERT_EQ(expected, rows.end());
    out.reads.push_back(std::to_string(rows.size()));
  }

  // Up to twenty entries from a stored key on, as a range of the writer reads them.
  void read_some(const Table& table, const std::map<std::string, std::string>& rows, Outcome& out) {
    auto expected = std::next(rows.begin(), long(below(rows.size())));
    auto range = table.range_from(expected->first);
    ASSERT_TRUE(range.has_value()) << range.error().to_string();
    for (int i = 0; i < 20 && expected != rows.end(); ++i, ++expected) {
      auto next = range->next();
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      ASSERT_TRUE(next->has_value());
      ASSERT_EQ(text((*next)->key.value()), expected->first);
      ASSERT_EQ(text((*next)->value.value()), expected->second);
      out.reads.push_back(expected->second);
    }
  }

  void check_reader(const ReadTransaction& reader, const Model& sees, Outcome& out) {
    for (const char* name : TABLES) {
      auto table = reader.open_table(name);
      auto it = sees.find(name);
      if (!table) {
        ASSERT_TRUE(it == sees.end()) << table.error().to_string();
        continue;
      }
      const size_t expected = it == sees.end() ? 0 : it->second.size();
      ASSERT_EQ(table->len(), expected);
      if (expected == 0) continue;
      // A few point reads of the old commit.
      for (int i = 0; i < 5; ++i) {
        auto row = std::next(it->second.begin(), long(below(expected)));
        auto got = table->get(row->first);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_TRUE(got->has_value());
        ASSERT_EQ(text((*got)->value()), row->second);
        out.reads.push_back(row->second);
      }
    }
  }

  Case case_;
  std::mt19937_64 rng_;
};

// One tree over the real page store in one write transaction, whose source counts page changes.
struct EdgeBed {
  std::shared_ptr<PageManager> pm;
  std::shared_ptr<WritePageSource> source;
  std::optional<MutableBtree> tree;
  EdgeBed() {
    pm = testing::open_memory_page_manager(std::make_shared<testing::MemoryFile>(), 1024, 1 << 20);
    pm->init_empty_allocator_state();
    source = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), PageTracker::tracking());
    tree.emplace(std::nullopt, TreeFormat{}, source, std::make_shared<WriteTransactionState>());
  }
  void put(const std::string& key, size_t value_length = 40) {
    auto r = tree->insert(as_bytes(key), as_bytes(std::string(value_length, 'v')));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // The bytes of every page reached from the finalised root, in walk order.
  std::vector<std::vector<uint8_t>> pages() {
    std::vector<std::vector<uint8_t>> out;
    auto root = tree->finalize_root();
    EXPECT_TRUE(root.has_value());
    if (!root || !*root) return out;
    std::vector<PageNumber> todo{(*root)->root};
    while (!todo.empty()) {
      auto page = source->get_page(todo.back(), 0);
      todo.pop_back();
      EXPECT_TRUE(page.has_value());
      if (!page) return out;
      out.emplace_back(page->bytes().begin(), page->bytes().end());
      if (page->bytes()[0] != BRANCH_PAGE) continue;
      auto view = BranchPageView::make(page->bytes(), std::nullopt);
      for (uint32_t i = 0; i <= view->num_keys(); ++i) todo.push_back(*view->child_page(i));
    }
    return out;
  }
};

std::string key_at(int i) { return "k" + std::to_string(10000 + 2 * i); }

// Keys at the edges of a kept leaf's range: the kept leaf takes exactly the keys of its range,
// and the tree is the one the descent builds.
TEST(KeptLeafInserts, KeysAtTheEdgesOfTheKeptRangeGoWhereADescentPutsThem) {
  enum Tree { EMPTY, ONE_LEAF, TWO_LEAVES };
  enum Probe { AT_SEPARATOR, ABOVE_SEPARATOR, BELOW_FIRST, ABOVE_LAST };
  struct EdgeCase {
    Tree tree;
    bool prime_left;
    Probe probe;
    bool kept;
  };
  const EdgeCase cases[] = {
      {TWO_LEAVES, true, AT_SEPARATOR, true},     {TWO_LEAVES, true, ABOVE_SEPARATOR, false},
      {TWO_LEAVES, false, AT_SEPARATOR, false},   {TWO_LEAVES, false, ABOVE_SEPARATOR, true},
      {TWO_LEAVES, true, BELOW_FIRST, true},      {TWO_LEAVES, false, BELOW_FIRST, false},
      {TWO_LEAVES, false, ABOVE_LAST, true},      {TWO_LEAVES, true, ABOVE_LAST, false},
      {ONE_LEAF, true, BELOW_FIRST, true},        {ONE_LEAF, true, ABOVE_LAST, true},
      {EMPTY, true, BELOW_FIRST, false},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tree " << c.tree << " left " << c.prime_left << " probe " << c.probe);
    std::vector<std::vector<uint8_t>> made[2];
    uint64_t moved[2] = {0, 0};
    for (int on = 0; on < 2; ++on) {
      KeptLeafInsertsSwitch kept_switch(on == 1);
      EdgeBed bed;
      int n = 0;
      std::string separator;
      if (c.tree == ONE_LEAF) {
        for (; n < 4; ++n) ASSERT_NO_FATAL_FAILURE(bed.put(key_at(n)));
      } else if (c.tree == TWO_LEAVES) {
        for (;; ++n) {
          ASSERT_NO_FATAL_FAILURE(bed.put(key_at(n)));
          auto root = bed.source->get_page(bed.tree->root()->root, 0);
          ASSERT_TRUE(root.has_value());
          if (root->bytes()[0] != BRANCH_PAGE) continue;
          auto view = BranchPageView::make(root->bytes(), std::nullopt);
          ASSERT_TRUE(view.has_value());
          ASSERT_EQ(view->num_keys(), 1u);
          separator = std::string(reinterpret_cast<const char*>(view->key(0)->data()), view->key(0)->size());
          ++n;
          break;
        }
      }
      std::string probe;
      switch (c.probe) {
        case AT_SEPARATOR: probe = separator; break;
        case ABOVE_SEPARATOR: probe = separator + std::string(1, '\0'); break;
        case BELOW_FIRST: probe = "a"; break;
        case ABOVE_LAST: probe = "z"; break;
      }
      // A shorter value for the first or last key changes its leaf in place and keeps it, with room
      // left for the probe (an ascending load leaves the first leaf full).
      if (c.tree != EMPTY) {
        ASSERT_NO_FATAL_FAILURE(bed.put(c.prime_left ? key_at(0) : key_at(n - 1), 0));
      }
      const uint64_t before = kept_leaf_insert_count();
      ASSERT_NO_FATAL_FAILURE(bed.put(probe));
      moved[on] = kept_leaf_insert_count() - before;
      made[on] = bed.pages();
    }
    EXPECT_EQ(moved[0], 0u);
    EXPECT_EQ(moved[1], c.kept ? 1u : 0u);
    EXPECT_TRUE(made[0] == made[1]);
    EXPECT_FALSE(made[1].empty());
  }
}

TEST(KeptLeafInserts, RandomSequencesGiveTheSameFilesAndReadsWithAndWithoutThem) {
  const Case cases[] = {
      {1, 1024, 256 << 10, 16},
      {2, 1024, 96 << 10, 16},
      {3, 4096, 256 << 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    Outcome with, without;
    {
      SCOPED_TRACE("kept leaf inserts on");
      ASSERT_NO_FATAL_FAILURE(Runner(c).run(true, with));
    }
    {
      SCOPED_TRACE("kept leaf inserts off");
      ASSERT_NO_FATAL_FAILURE(Runner(c).run(false, without));
    }
    // The sequences went through the kept leaf, and only with it on.
    EXPECT_GT(with.kept_inserts, 1000u);
    EXPECT_EQ(without.kept_inserts, 0u);
    ASSERT_EQ(with.files.size(), without.files.size());
    ASSERT_GT(with.files.size(), 5u);
    for (size_t i = 0; i < with.files.size(); ++i) {
      ASSERT_TRUE(with.files[i] == without.files[i]) << "the files differ after commit " << i;
    }
    EXPECT_TRUE(with.reads == without.reads);
  }
}

}  // namespace
}  // namespace kelb
