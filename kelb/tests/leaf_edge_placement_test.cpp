// A new pair at the first or last place of a leaf that cannot take it, where the split would
// leave the pair alone on its side, gets a leaf of its own and the full leaf stays where it is,
// byte for byte; where the split would not leave it alone the leaf is rebuilt as before. Random
// sequences of inserts, overwrites and removals of small and large values across commits and
// reopens read the same with this placement on and off, and both files pass the integrity check.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelb/db.hpp"
#include "kelb/table.hpp"
#include "kelb/testing.hpp"
#include "kelb/tree_store/btree_mutator.hpp"
#include "support/btree_fixture.hpp"
#include "support/memory_backend.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::MemoryBackend;
using testing::MemoryFile;
using testing::TreeBed;

constexpr uint32_t PS = 4096;

// Restores the placement to on however a test ends.
struct Placement {
  explicit Placement(bool on) { set_edge_placement(on); }
  ~Placement() { set_edge_placement(true); }
};

// The leaf that holds `key`, found by reading every leaf the tree reaches.
std::optional<PageNumber> leaf_of(TreeBed& bed, PageNumber page, const std::string& key) {
  auto raw = bed.store->raw(page);
  if (raw[0] == LEAF_PAGE) {
    auto view = LeafPageView::make(raw, bed.format.widths);
    for (uint32_t i = 0; i < view->num_pairs(); ++i) {
      if (testing::str(*view->key(i)) == key) return page;
    }
    return std::nullopt;
  }
  auto view = BranchPageView::make(raw, bed.format.widths.key);
  for (uint32_t c = 0; c < view->count_children(); ++c) {
    if (auto found = leaf_of(bed, *view->child_page(c), key)) return found;
  }
  return std::nullopt;
}

TEST(LeafEdgePlacementTest, CommittedLeafStaysWhenTheSplitWouldLeaveTheNewPairAlone) {
  struct Case {
    const char* name;
    // Committed before the insert, in one transaction; the leaf holding `watched` is observed.
    std::map<std::string, size_t> committed;
    std::string watched;
    std::string new_key;
    size_t new_size;
    bool kept;  // with the placement on; off, only a lone entry of a page or more stays
    bool kept_when_off;
  };
  const std::vector<Case> cases = {
      {"before a lone entry under a page", {{"m", 3000}}, "m", "c", 2000, true, false},
      {"after a lone entry, off the right edge", {{"apple", 3000}, {"melon", 3000}}, "apple", "banana", 2000,
       true, false},
      {"after a large entry that ends a leaf of two", {{"a", 300}, {"bb", 3000}, {"xx", 3000}}, "bb", "c", 900,
       true, false},
      {"a large pair before a leaf of two", {{"k", 300}, {"l", 2500}}, "k", "b", 3000, true, false},
      {"before a lone entry of two pages", {{"m", 7000}}, "m", "c", 100, true, true},
      {"at the edge of a leaf of many small entries", {{"d", 200}, {"e", 200}, {"f", 200}, {"g", 200},
       {"h", 200}, {"i", 200}, {"j", 200}, {"k", 200}, {"l", 200}, {"m", 200}, {"n", 200}, {"o", 200},
       {"p", 200}, {"q", 200}, {"r", 200}, {"s", 200}, {"t", 200}, {"u", 200}, {"v", 200}}, "d", "a", 300,
       false, false},
      {"in the middle of a leaf beside a large entry", {{"a", 300}, {"c", 3000}}, "c", "b", 900, false, false},
  };
  for (const Case& c : cases) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (on ? ", placement on" : ", placement off"));
      Placement placement(on);
      TreeBed bed(PS);
      std::map<std::string, std::string> model;
      for (const auto& [key, size] : c.committed) {
        std::string value(size, static_cast<char>('A' + key[0] % 26));
        bed.put(key, value);
        model[key] = value;
      }
      auto committed = bed.commit();
      ASSERT_TRUE(committed.has_value());
      auto leaf = leaf_of(bed, committed->root, c.watched);
      ASSERT_TRUE(leaf.has_value());
      auto raw = bed.store->raw(*leaf);
      const std::vector<uint8_t> before(raw.begin(), raw.end());

      const std::string value(c.new_size, 'n');
      bed.put(c.new_key, value);
      model[c.new_key] = value;
      auto now = leaf_of(bed, bed.tree->root()->root, c.watched);
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(*now == *leaf, on ? c.kept : c.kept_when_off);
      EXPECT_FALSE(bed.store->uncommitted(*leaf));
      auto after = bed.store->raw(*leaf);
      EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin(), after.end()))
          << "the committed leaf changed";
      if (*now == *leaf) {
        // Only the new pair was written: a leaf of its own and the parent above both.
        auto single = leaf_of(bed, bed.tree->root()->root, c.new_key);
        ASSERT_TRUE(single.has_value());
        EXPECT_NE(*single, *leaf);
        EXPECT_EQ(LeafPageView::make(bed.store->raw(*single), bed.format.widths)->num_pairs(), 1u);
      }

      auto checked = bed.check();
      EXPECT_TRUE(checked.ok()) << checked.report();
      std::vector<std::pair<std::string, std::string>> expected(model.begin(), model.end());
      EXPECT_EQ(checked.entries, expected);
      auto finalized = bed.commit();
      ASSERT_TRUE(finalized.has_value());
      auto final_check = bed.check(true);
      EXPECT_TRUE(final_check.ok()) << final_check.report();
    }
  }
}

// The same placement for a leaf of this transaction that is full: it keeps its page too.
TEST(LeafEdgePlacementTest, LeafOfThisTransactionKeepsItsPage) {
  TreeBed bed(PS);
  bed.put("m", std::string(3000, 'm'));
  auto leaf = leaf_of(bed, bed.tree->root()->root, "m");
  ASSERT_TRUE(leaf.has_value());
  ASSERT_TRUE(bed.store->uncommitted(*leaf));
  bed.put("c", std::string(2000, 'c'));
  EXPECT_EQ(leaf_of(bed, bed.tree->root()->root, "m"), leaf);
  EXPECT_EQ(bed.get("m"), std::string(3000, 'm'));
  EXPECT_EQ(bed.get("c"), std::string(2000, 'c'));
  auto checked = bed.check();
  EXPECT_TRUE(checked.ok()) << checked.report();
}

// A committed leaf whose bytes were damaged still refuses a new pair at its first and at its
// last place, with the placement on as off: the new pair's leaf would take its keys into the
// parent unchecked. The middle leaf is off the right edge, so its last place is not an append.
TEST(LeafEdgePlacementTest, DamagedCommittedLeafRefusesAnInsertAtItsEdges) {
  // Sizes at which the split would leave the new pair alone on its side.
  const std::vector<std::pair<std::string, size_t>> edges = {{"kb", 3000}, {"mb", 2000}};
  for (const auto& [key, size] : edges) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(::testing::Message() << key << (on ? ", placement on" : ", placement off"));
      Placement placement(on);
      TreeBed bed(PS);
      bed.put("apple", std::string(3000, 'a'));
      bed.put("kiwi", std::string(1500, 'k'));
      bed.put("mango", std::string(2400, 'm'));
      bed.put("melon", std::string(3000, 'n'));
      auto committed = bed.commit();
      ASSERT_TRUE(committed.has_value());
      auto leaf = leaf_of(bed, committed->root, "kiwi");
      ASSERT_TRUE(leaf.has_value());
      ASSERT_EQ(leaf_of(bed, committed->root, "mango"), leaf);
      ASSERT_NE(leaf_of(bed, committed->root, "apple"), leaf);
      ASSERT_NE(leaf_of(bed, committed->root, "melon"), leaf);
      auto raw = bed.store->raw(*leaf);
      auto range = LeafPageView::make(raw, bed.format.widths)->value_range(0);
      ASSERT_TRUE(range.has_value());
      raw[range->first] ^= 0x55;

      auto put = bed.tree->insert(b(key), b(std::string(size, 'x')));
      EXPECT_FALSE(put.has_value()) << "the insert beside the damaged leaf succeeded";
      if (put) continue;
      EXPECT_NE(put.error().to_string().find("corrupted"), std::string::npos) << put.error().to_string();
    }
  }
}

// Two databases take the same random operations, one with the placement and one without; after
// every commit both read what a map of the same operations holds, and so do both reopened files,
// which also pass the integrity check.
class Side {
 public:
  explicit Side(bool placement) : placement_(placement) { open(true); }

  void open(bool create) {
    db_.reset();
    auto opened = DatabaseBuilder().open_backend(std::make_unique<MemoryBackend>(file_), create);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db_.emplace(std::move(*opened));
  }

  // One transaction of steps: a value inserts, none removes. Committed, or dropped unless `commit`.
  void apply(const std::vector<std::pair<std::string, std::optional<std::string>>>& steps, bool commit) {
    Placement placement(placement_);
    auto txn = db_->begin_write();
    ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
    {
      auto table = txn->open_table("t");
      ASSERT_TRUE(table.has_value()) << table.error().to_string();
      for (const auto& [key, value] : steps) {
        if (value) {
          auto put = table->insert(key, *value);
          ASSERT_TRUE(put.has_value()) << put.error().to_string();
        } else {
          auto removed = table->remove(key);
          ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
        }
      }
    }
    if (commit) {
      auto done = txn->commit();
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
    } else {
      auto done = txn->abort();
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
    }
  }

  std::map<std::string, std::string> read() {
    auto table = testing::read_table(*db_, "t");
    return table ? *table : std::map<std::string, std::string>{};
  }

  void expect_whole() {
    auto checked = db_->check_integrity();
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_TRUE(*checked) << "the integrity check repaired something";
  }

 private:
  bool placement_;
  std::shared_ptr<MemoryFile> file_ = std::make_shared<MemoryFile>();
  std::optional<Database> db_;
};

TEST(LeafEdgePlacementTest, RandomOperationsReadTheSameWithAndWithoutThePlacement) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // Small values share leaves; values near a page split beside each other; values of several
    // pages take runs of their own.
    auto value_of = [&](uint32_t round) {
      const uint32_t kind = pick(3);
      const size_t size = kind == 0 ? 1 + pick(300) : kind == 1 ? 1500 + pick(2500) : 4097 + pick(12000);
      return std::string(size, static_cast<char>('a' + (round + size) % 26));
    };
    Side on(true), off(false);
    std::map<std::string, std::string> model;
    for (uint32_t round = 0; round < 60; ++round) {
      std::vector<std::pair<std::string, std::optional<std::string>>> steps;
      std::map<std::string, std::string> next = model;
      const uint32_t count = 1 + pick(12);
      for (uint32_t s = 0; s < count; ++s) {
        std::string key = fmt::format("{:08x}", (rng() % 400) * 2654435761u);
        if (pick(5) == 0) {
          steps.emplace_back(key, std::nullopt);
          next.erase(key);
        } else {
          std::string value = value_of(round);
          steps.emplace_back(key, value);
          next[key] = value;
        }
      }
      const bool commit = pick(8) != 0;
      on.apply(steps, commit);
      off.apply(steps, commit);
      if (commit) model = std::move(next);
      ASSERT_EQ(on.read(), model) << "round " << round;
      ASSERT_EQ(off.read(), model) << "round " << round;
      if (round % 15 == 14) {
        on.open(false);
        off.open(false);
        ASSERT_EQ(on.read(), model) << "reopened, round " << round;
        ASSERT_EQ(off.read(), model) << "reopened, round " << round;
      }
    }
    on.expect_whole();
    off.expect_whole();
    on.open(false);
    off.open(false);
    EXPECT_EQ(on.read(), model);
    EXPECT_EQ(off.read(), model);
    on.expect_whole();
    off.expect_whole();
  }
}

}  // namespace
}  // namespace kelb
