// Storage failures during inserts and finalisation, and damaged pages met by lookups, inserts,
// finalisation and verification.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "support/btree_fixture.hpp"
#include "support/tree_fault_sweep.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::CommittedTreeScenario;
using testing::key_of;
using testing::MemoryPageStore;
using testing::str;
using testing::TreeBed;

// A committed tree of a few levels, and a batch of inserts that splits leaves and branches.
CommittedTreeScenario fault_scenario() {
  return CommittedTreeScenario(120, [](TreeBed& bed) {
    for (int i = 0; i < 120; ++i) bed.put(key_of(i * 2), std::string(12, 'v'));
  });
}

auto insert_batch(CommittedTreeScenario& s) {
  return [&s](int i) {
    std::string key = i % 2 ? key_of(i * 6 + 1) : key_of(i * 6);
    return s.bed.tree->insert(b(key), b(std::string(i % 3 ? 20 : 12, 'w')));
  };
}
constexpr int INSERTS = 40;

// Every read of a tree whose transaction is poisoned: each must answer PreviousIo.
void expect_reads_refused(const MutableBtree& tree) {
  std::vector<std::pair<std::string, StorageError>> refused;
  auto keep = [&](std::string what, const auto& result) {
    if (result.has_value()) {
      ADD_FAILURE() << what << " read a tree whose transaction is poisoned";
    } else {
      refused.emplace_back(std::move(what), result.error());
    }
  };
  keep("view", tree.view());
  keep("get", tree.get(b(key_of(2))));
  keep("last", tree.last());
  keep("range", range(tree, b(key_of(0)), b(key_of(999))));
  keep("iter", iter(tree));
  keep("table_range", table_range(tree, OwnedBound::unbounded(), OwnedBound::unbounded()));
  keep("table_range_from", table_range_from(tree, key_of(10)));
  for (auto& [what, error] : refused) {
    EXPECT_TRUE(error.is<StorageError::PreviousIo>()) << what << ": " << error.to_string();
  }
}

void check_every_failure_point(bool allocations) {
  CommittedTreeScenario s = fault_scenario();
  auto check_failed = [&](int) {
    // The failed insert gave no page back, so no page the root record names is free or was
    // handed out again; only a leaf edited in place before the failure may make the entry
    // count differ.
    EXPECT_EQ(s.bed.store->frees(), s.frees_before_failure);
    auto after = s.bed.check();
    for (auto& problem : after.problems) EXPECT_EQ(problem.rfind("header counts", 0), 0u) << problem;
  };
  auto refused = [&] {
    auto answer = s.bed.tree->insert(b("zzz"), b("1"));
    expect_reads_refused(*s.bed.tree);
    return answer;
  };
  testing::check_every_failure_point(s, allocations, 20, INSERTS, insert_batch(s), check_failed, refused);
}

TEST(BtreeFaults, EveryAllocationFailureIsReturnedAndPoisons) { check_every_failure_point(true); }

TEST(BtreeFaults, EveryFetchFailureIsReturnedAndPoisons) { check_every_failure_point(false); }

TEST(BtreeFaults, FinalisationFetchFailureIsReturnedAndPoisons) {
  CommittedTreeScenario s = fault_scenario();
  std::optional<BtreeHeader> ignored;
  ASSERT_EQ(s.run_batch(INSERTS, insert_batch(s), ignored), std::nullopt);
  auto root = s.bed.tree->root();
  s.bed.store->reset_counters();
  s.bed.store->fail_fetch_at(3);
  auto header = s.bed.tree->finalize_root();
  ASSERT_FALSE(header.has_value());
  EXPECT_TRUE(s.bed.txn->poisoned());
  EXPECT_EQ(s.bed.tree->root(), root);
  s.expect_committed_intact();
}

// Damage committed pages at random and drive every reader and writer over them: each answers
// a value, none, or an error, and never reads outside a page (the sanitizers watch).
TEST(BtreeFaults, DamagedPagesNeverCrashViewsLookupsInsertsOrVerification) {
  TreeBed bed(256);
  std::mt19937 build_rng(11);
  for (int i = 0; i < 160; ++i) bed.put(key_of(int(build_rng() % 1000)), std::string(build_rng() % 30, 'v'));
  auto committed = bed.commit();
  auto tree_pages = bed.check(true).pages;
  std::vector<PageNumber> pages(tree_pages.begin(), tree_pages.end());
  std::mt19937 rng(1234);
  int answered = 0, refused = 0;
  for (int round = 0; round < 1500; ++round) {
    auto damaged = testing::damage_random_page(*bed.store, pages, rng);
    auto view = Btree::open(committed, TreeFormat{}, 1, bed.store);
    ASSERT_TRUE(view.has_value());
    for (int q = 0; q < 8; ++q) {
      auto got = view->get(b(key_of(int(rng() % 1000))));
      got ? ++answered : ++refused;
      if (got && *got) (void)str((*got)->value());
    }
    auto last = view->last();
    if (last && *last) (void)str((*last)->key.value());
    auto verified = view->verify_checksums();
    if (verified && damaged.changed()) {
      EXPECT_FALSE(*verified) << "damage went unnoticed on " << damaged.page.to_string();
    }

    // Writers: copies of damaged pages must be refused or rebuilt, never trusted blindly.
    for (int q = 0; q < 4; ++q) {
      std::string value(rng() % 200, 'n');
      auto r = bed.tree->insert(b(key_of(int(rng() % 1000))), b(value));
      if (!r) break;
    }
    (void)bed.tree->finalize_root();
    bed.rollback(committed);
    damaged.restore();
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(bed.check(true).ok());
}

}  // namespace
}  // namespace kelb
