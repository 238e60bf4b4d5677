// A new pair at the first or last place of a leaf that cannot take it, where the split would
// leave the pair alone on its side, gets a leaf of its own and the full leaf stays where it is,
// byte for byte; where the split would not leave it alone the leaf is rebuilt as before. Random
// sequences of inserts, overwrites and removals of small and large values across commits and
// reopens read the same with this placement on and off, and both files pass the integrity check.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/database_model.hpp"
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
      bed.store->reset_counters();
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
        EXPECT_EQ(bed.store->allocations(), 2u);
      } else {
        // The leaf was rebuilt into two beside the new parent.
        EXPECT_EQ(bed.store->allocations(), 3u);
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

// The tree's shape: every page's run order, every leaf's keys and value sizes, every separator.
void describe(TreeBed& bed, PageNumber page, std::string& out) {
  auto raw = bed.store->raw(page);
  if (raw[0] == LEAF_PAGE) {
    auto view = LeafPageView::make(raw, bed.format.widths);
    out += fmt::format("L{}(", page.page_order);
    for (uint32_t i = 0; i < view->num_pairs(); ++i) {
      auto entry = view->entry(i);
      out += fmt::format("{}:{},", testing::str(entry->first), entry->second.size());
    }
    out += ")";
    return;
  }
  auto view = BranchPageView::make(raw, bed.format.widths.key);
  out += fmt::format("B{}[", page.page_order);
  for (uint32_t c = 0; c < view->count_children(); ++c) {
    if (c > 0) out += "|" + testing::str(*view->key(c - 1)) + "|";
    describe(bed, *view->child_page(c), out);
  }
  out += "]";
}

std::string shape(TreeBed& bed) {
  std::string out;
  if (bed.tree->root()) describe(bed, bed.tree->root()->root, out);
  return out;
}

// An insert (a value), a removal (none), or a commit (an empty key).
using Step = std::pair<std::string, std::optional<std::string>>;

// Two trees take the same steps, one with the placement and one without: after every step both
// have the same shape, and after every commit both pass the integrity check.
void expect_same_shapes(const std::vector<Step>& steps, TreeFormat format = {},
                        testing::KeyCompare order = testing::byte_compare) {
  TreeBed on(PS, format), off(PS, format);
  auto whole = [&](TreeBed& bed) {
    testing::TreeChecker checker(*bed.store, format.widths.key, format.widths.value, order);
    auto checked = checker.check(bed.tree->root(), true);
    EXPECT_TRUE(checked.ok()) << checked.report();
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& [key, value] = steps[i];
    for (bool placement : {true, false}) {
      Placement turned(placement);
      TreeBed& bed = placement ? on : off;
      if (key.empty()) {
        bed.commit();
        whole(bed);
      } else if (value) {
        bed.put(key, *value);
      } else {
        auto removed = bed.tree->remove(b(key));
        ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
      }
    }
    ASSERT_EQ(shape(on), shape(off)) << "step " << i;
  }
}

TEST(LeafEdgePlacementTest, LoadsAndRemovalsGiveTheSameShapeWithAndWithoutThePlacement) {
  std::mt19937 rng(7);
  // Small values, values near a page, values of several pages, and all of these mixed.
  auto size_of = [&](int kind) -> size_t {
    return kind == 0 ? 1 + rng() % 60 : kind == 1 ? 1000 + rng() % 3000 : kind == 2 ? 4097 + rng() % 9000 : 1 + rng() % 6000;
  };
  for (int kind = 0; kind < 4; ++kind) {
    const std::string name = fmt::format("value kind {}", kind);
    std::vector<Step> ascending, descending, random, inner;
    for (int i = 0; i < 150; ++i) ascending.emplace_back(fmt::format("k{:04d}", i), std::string(size_of(kind), 'a'));
    for (int i = 150; i-- > 0;) descending.emplace_back(fmt::format("k{:04d}", i), std::string(size_of(kind), 'd'));
    for (int i = 0; i < 150; ++i) {
      random.emplace_back(fmt::format("k{:04d}", rng() % 80), std::string(size_of(kind), 'r'));
      if (rng() % 5 == 0) random.emplace_back(fmt::format("k{:04d}", rng() % 80), std::nullopt);
      if (rng() % 20 == 0) random.emplace_back("", std::nullopt);
    }
    // Between two committed keys: every insert lands at the last place of a leaf off the right edge.
    inner = {{"a", std::string(10, 'x')}, {"z", std::string(10, 'x')}, {"", std::nullopt}};
    for (int i = 0; i < 150; ++i) inner.emplace_back(fmt::format("m{:04d}", i), std::string(size_of(kind), 'm'));
    // Then every key removed in random order, committing now and then, which merges the leaves.
    auto then_removed = [&](std::vector<Step> steps) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : steps) {
        if (!key.empty() && value) keys.push_back(key);
      }
      std::shuffle(keys.begin(), keys.end(), rng);
      steps.emplace_back("", std::nullopt);
      for (size_t i = 0; i < keys.size(); ++i) {
        steps.emplace_back(keys[i], std::nullopt);
        if (i % 25 == 0) steps.emplace_back("", std::nullopt);
      }
      steps.emplace_back("", std::nullopt);
      return steps;
    };
    for (const auto& [what, steps] : std::vector<std::pair<const char*, std::vector<Step>>>{
             {"ascending", ascending}, {"descending", descending}, {"random", random}, {"inner", inner}}) {
      SCOPED_TRACE(::testing::Message() << name << ", " << what);
      expect_same_shapes(then_removed(steps));
    }
  }
  // A leaf whose value shrank in place keeps its longer run; a new pair at its edge then rebuilds it.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "shrunk value, " << (commit ? "committed" : "this transaction"));
    std::vector<Step> steps = {{"m", std::string(6000, 'm')}, {"m", std::string(3000, 'm')}};
    if (commit) steps.emplace_back("", std::nullopt);
    steps.emplace_back("c", std::string(2000, 'c'));
    steps.emplace_back("", std::nullopt);
    expect_same_shapes(steps);
  }
}

TEST(LeafEdgePlacementTest, FixedWidthKeysGiveTheSameShapeWithAndWithoutThePlacement) {
  TreeFormat format;
  format.widths.key = 8;
  format.order = KeyOrder::U64;
  auto numeric = [](const std::string& x, const std::string& y) {
    const uint64_t a = load_u64(reinterpret_cast<const uint8_t*>(x.data()));
    const uint64_t c = load_u64(reinterpret_cast<const uint8_t*>(y.data()));
    return a < c ? -1 : a > c ? 1 : 0;
  };
  std::mt19937 rng(3);
  std::vector<Step> steps;
  for (int i = 0; i < 200; ++i) {
    std::string key(8, '\0');
    store_u64(reinterpret_cast<uint8_t*>(key.data()), rng() % 100);
    steps.emplace_back(key, std::string(1000 + rng() % 3500, 'u'));
    if (i % 37 == 0) steps.emplace_back("", std::nullopt);
  }
  steps.emplace_back("", std::nullopt);
  expect_same_shapes(steps, format, numeric);
}

// Two databases take the same random operations, one with the placement and one without; after
// every commit both pass the integrity check and read what a map of the same operations holds,
// and so do both reopened files.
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
  void apply(const testing::KeySteps& steps, bool commit) {
    Placement placement(placement_);
    auto txn = db_->begin_write();
    ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
    testing::apply_steps(*txn, "t", steps);
    if (::testing::Test::HasFatalFailure()) return;
    if (commit) {
      auto done = txn->commit();
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
      expect_whole();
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
