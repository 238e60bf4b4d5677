/*
 * Checks the in-memory records of allocated and freed pages: a page set split into shards, a
 * tracker that collects pages until it is closed, and the bookkeeping of pages that belong to
 * non-durable transactions. The set and the tracker stop the process when a page is added twice;
 * those cases run as death tests, whose child process leaves the parent's objects as they were.
 * The last group drives several collections that must agree with each other: claiming a page has
 * to remove it from each one that holds it, and an empty page set must leave no transaction entry
 * behind.
 */
#include "kelb/tree_store/page_store/page_allocator.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace kelb {
namespace {

// The arguments run region, index, order, so p(2, 0, 4) is region 2, index 0, order 4.
PageNumber p(uint32_t region, uint32_t index, uint8_t order = 0) { return PageNumber(region, index, order); }

// Sorting frees the comparisons from the iteration order of PageSet; expected lists are therefore
// written in ascending order, region before index.
std::vector<PageNumber> sorted(const PageSet& s) {
  std::vector<PageNumber> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ShardedPageSet, ShardFollowsTheIndexOnly) {
  // Indexes 5 and 69 lie 64 apart and share shard 5, and neither the region nor the order moves a
  // page to another shard.
  EXPECT_EQ(ShardedPageSet::shard_of(p(0, 5)), 5u);
  EXPECT_EQ(ShardedPageSet::shard_of(p(1, 5)), 5u);
  EXPECT_EQ(ShardedPageSet::shard_of(p(0, 69)), 5u);
  EXPECT_EQ(ShardedPageSet::shard_of(p(0, 6)), 6u);
  EXPECT_EQ(ShardedPageSet::shard_of(p(0, 5, 3)), 5u);
}

TEST(ShardedPageSet, InsertRemoveTakeAll) {
  ShardedPageSet set;
  // Three of these pages, p(0, 5), p(1, 5) and p(0, 69), fall into shard 5, so the set must also
  // tell pages apart within one shard.
  for (PageNumber page : {p(0, 5), p(1, 5), p(0, 69), p(0, 6), p(2, 0, 4)}) set.insert(page);
  EXPECT_EQ(set.size(), 5u);
  EXPECT_TRUE(set.contains(p(1, 5)));
  EXPECT_FALSE(set.contains(p(1, 5, 1)));  // the order is part of the page
  EXPECT_TRUE(set.remove(p(1, 5)));
  EXPECT_FALSE(set.remove(p(1, 5)));
  EXPECT_DEATH(set.insert(p(0, 69)), "assertion failed");
  EXPECT_EQ(sorted(set.take_all()), (std::vector<PageNumber>{p(0, 5), p(0, 6), p(0, 69), p(2, 0, 4)}));
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(set.take_all().empty());
}

// A copy holds exactly the pages of the set when they fit the limit, and is refused when one
// more page than the limit is there, whichever shard it lies in.
TEST(ShardedPageSet, CopiesItsPagesWithinALimit) {
  ShardedPageSet set;
  std::vector<PageNumber> none;
  EXPECT_TRUE(set.copy_to(none, 0));
  EXPECT_TRUE(none.empty());
  std::vector<PageNumber> pages{p(0, 5), p(1, 5), p(0, 69), p(0, 6), p(2, 0, 4), p(0, 63)};
  for (PageNumber page : pages) set.insert(page);
  // Six pages went in and one comes out, so the limit of 5 below is an exact fit and 4 is one too
  // few.
  EXPECT_TRUE(set.remove(p(0, 6)));
  std::vector<PageNumber> expected{p(0, 5), p(0, 63), p(0, 69), p(1, 5), p(2, 0, 4)};
  std::vector<PageNumber> out{p(7, 7)};  // what the caller held stays in front
  ASSERT_TRUE(set.copy_to(out, 5));
  EXPECT_EQ(out.front(), p(7, 7));
  out.erase(out.begin());
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, expected);
  std::vector<PageNumber> refused{p(7, 7)};
  EXPECT_FALSE(set.copy_to(refused, 4));
  EXPECT_EQ(sorted(set.take_all()), expected);  // the set itself is unchanged by either
}

TEST(ShardedPageSet, ConcurrentCopiesDoNotLoseInserts) {
  ShardedPageSet set;
  std::vector<std::thread> threads;
  // Each thread works in a region of its own but on the same indexes, so the threads meet in the
  // same shards without ever touching the same page. Each inserts 2000 pages and removes the 1000
  // even ones, which leaves 1000 per thread.
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&set, t] {
      for (uint32_t i = 0; i < 2000; ++i) set.insert(p(t, i));
      for (uint32_t i = 0; i < 2000; i += 2) EXPECT_TRUE(set.remove(p(t, i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(set.size(), 4u * 1000u);
}

// Look-ups against a model through rounds of inserts, removes, take_all and clear: sparse rounds
// (most look-ups end at a clear filter bit) and dense ones (filter bits shared by many pages,
// and pages removed while their bit stays set); reinserting after emptying finds the page.
TEST(ShardedPageSet, LookUpsAgreeWithAModel) {
  ShardedPageSet set;
  std::set<PageNumber> model;
  // The fixed seed repeats the same sequence of operations on each run, so a mismatch can be
  // reproduced.
  std::mt19937 rng(7);
  std::vector<PageNumber> universe;
  // This gives 12000 distinct pages, with order 1 at indexes divisible by 3 and order 0 elsewhere.
  for (uint32_t region = 0; region < 3; ++region)
    for (uint32_t index = 0; index < 4000; ++index) universe.push_back(p(region, index, index % 3 == 0 ? 1 : 0));
  for (size_t inserts : {50u, 9000u, 300u, 11000u}) {
    std::shuffle(universe.begin(), universe.end(), rng);
    for (size_t i = 0; i < inserts; ++i) {
      // Pages left from a small round are still present in the next one, as 50 and 300 do not
      // empty the set. The model filters them out first, because inserting a page that is already
      // there stops the process.
      if (model.insert(universe[i]).second) set.insert(universe[i]);
    }
    for (size_t i = 0; i < inserts / 3; ++i) {
      // The draw can hit the same page twice; the second remove must then return false, just as
      // the model's erase returns 0.
      PageNumber page = universe[rng() % inserts];
      EXPECT_EQ(set.remove(page), model.erase(page) == 1);
    }
    size_t mismatches = 0;
    for (PageNumber page : universe) mismatches += set.contains(page) != (model.count(page) == 1);
    ASSERT_EQ(mismatches, 0u) << inserts << " inserts";
    if (inserts == 9000) {
      EXPECT_EQ(set.take_all().size(), model.size());
    }
    if (inserts == 11000) set.clear();
    // This holds for the rounds of 9000 and 11000, which have just emptied the set by take_all and
    // by clear. The model has to be emptied with it, or the next round would skip inserts of pages
    // that are no longer in the set.
    if (inserts > 1000) {
      model.clear();
      EXPECT_EQ(set.size(), 0u);
      for (PageNumber page : universe) ASSERT_FALSE(set.contains(page));
    }
  }
}

TEST(PageTracker, RecordsWhileTrackingAndClosesOnce) {
  auto tracker = PageTracker::tracking();
  EXPECT_TRUE(tracker->is_empty());
  tracker->insert(p(0, 1));
  tracker->insert(p(0, 2));
  tracker->remove(p(0, 1));
  EXPECT_FALSE(tracker->is_empty());
  Result<PageSet> pages = tracker->close();
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(sorted(*pages), (std::vector<PageNumber>{p(0, 2)}));
  EXPECT_TRUE(tracker->is_empty());  // closed
  EXPECT_DEATH(tracker->insert(p(0, 3)), "Page tracker is closed");
  EXPECT_DEATH(tracker->remove(p(0, 2)), "Page tracker is closed");
  EXPECT_DEATH((void)tracker->close(), "Page tracker is closed");
}

TEST(PageTracker, RecordingFaults) {
  auto tracker = PageTracker::tracking();
  // While tracking, a page may be inserted only when it is not recorded and removed only when it
  // is.
  tracker->insert(p(0, 1));
  EXPECT_DEATH(tracker->insert(p(0, 1)), "assertion failed");
  EXPECT_DEATH(tracker->remove(p(0, 9)), "assertion failed");
}

TEST(PageTracker, NotTrackingAndResetTrackers) {
  auto idle = PageTracker::not_tracking();
  idle->insert(p(0, 1));  // inactive: ignored
  idle->remove(p(0, 7));
  EXPECT_TRUE(idle->is_empty());
  Result<PageSet> none = idle->close();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Closing activated it: even a tracker that never tracked now refuses changes.
  EXPECT_DEATH(idle->insert(p(0, 1)), "Page tracker is closed");

  auto tracker = PageTracker::tracking();
  tracker->insert(p(0, 1));
  // A reset drops the recorded pages and also ends the tracking, which is why removing the unknown
  // p(0, 5) below passes without an assertion.
  tracker->reset();
  EXPECT_TRUE(tracker->is_empty());
  tracker->insert(p(0, 1));  // inactive after the reset
  tracker->remove(p(0, 5));
  EXPECT_TRUE(tracker->is_empty());

  // A tracker made closed behaves like one that close() has finished with: it still answers
  // is_empty but refuses changes.
  auto in_place = PageTracker::closed();
  EXPECT_TRUE(in_place->is_empty());
  EXPECT_DEATH(in_place->insert(p(0, 1)), "Page tracker is closed");
}

TEST(NonDurablePages, ClaimRemovesThePageEverywhere) {
  NonDurablePages nd;
  nd.add_unpersisted({p(0, 1), p(0, 2), p(0, 3)});
  // The three pages cover different mixes: p(0, 1) is in every collection, p(0, 2) has a
  // transaction but is not in this set, and p(0, 3) is in this set but has no transaction.
  nd.add_non_durable_allocations({p(0, 1), p(0, 3)});
  nd.record_non_durable_allocations(7, {p(0, 1), p(0, 2)});
  EXPECT_TRUE(nd.claim_unpersisted(p(0, 1)));
  EXPECT_FALSE(nd.is_unpersisted(p(0, 1)));
  EXPECT_FALSE(nd.non_durable_allocations().contains(p(0, 1)));
  EXPECT_FALSE(nd.allocation_txn().contains(p(0, 1)));
  EXPECT_EQ(sorted(nd.allocations_by_transaction().at(7)), (std::vector<PageNumber>{p(0, 2)}));
  EXPECT_TRUE(nd.claim_unpersisted(p(0, 2)));
  EXPECT_FALSE(nd.allocations_by_transaction().contains(7));  // an emptied set is dropped
  // Unpersisted without an allocation_txn entry: only the two sets change.
  EXPECT_TRUE(nd.claim_unpersisted(p(0, 3)));
  EXPECT_TRUE(nd.unpersisted().empty());
  EXPECT_TRUE(nd.non_durable_allocations().empty());
  EXPECT_FALSE(nd.claim_unpersisted(p(0, 3)));
}

TEST(NonDurablePages, RecordingNothingLeavesNoEntry) {
  NonDurablePages nd;
  nd.record_non_durable_allocations(4, {});
  EXPECT_TRUE(nd.allocations_by_transaction().empty());
  // The repeated page counts once, and it can be looked up both ways: from the transaction to its
  // pages and from the page to its transaction.
  nd.record_non_durable_allocations(4, {p(0, 1), p(0, 1)});
  EXPECT_EQ(nd.allocations_by_transaction().at(4).size(), 1u);
  EXPECT_EQ(nd.allocation_txn().at(p(0, 1)), 4u);
  std::map<TransactionId, PageSet> taken = nd.reset_allocation_txn();
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_TRUE(nd.allocation_txn().empty());
  EXPECT_TRUE(nd.allocations_by_transaction().empty());
}

TEST(NonDurablePages, PendingFrees) {
  NonDurablePages nd;
  nd.append_pending_frees(3, {p(0, 3)});
  nd.append_pending_frees(5, {p(0, 5)});
  nd.append_pending_frees(7, {p(0, 7)});
  nd.append_pending_frees(5, {p(1, 5)});
  nd.append_pending_frees(9, {});
  EXPECT_FALSE(nd.pending_frees().contains(9));
  // The snapshot goes by ascending transaction, so the two appends for 5 come out together
  // although 7 was added between them.
  EXPECT_EQ(nd.pending_frees_snapshot(), (std::vector<PageNumber>{p(0, 3), p(0, 5), p(1, 5), p(0, 7)}));
  // Entries up to and including 5 are kept and the later one, 7, is dropped.
  nd.discard_pending_frees_through(5);
  EXPECT_EQ(nd.pending_frees_snapshot(), (std::vector<PageNumber>{p(0, 3), p(0, 5), p(1, 5)}));
  nd.append_pending_frees(4, {p(0, 4)});
  nd.append_pending_frees(6, {p(0, 6)});
  nd.append_pending_frees(7, {p(0, 7)});
  // The range includes its start but not its end: 4, 5 and 6 are taken, while 3 and 7 stay.
  auto taken = nd.take_pending_frees_in_range(4, 7);
  std::vector<TransactionId> ids;
  for (const auto& [t, pages] : taken) ids.push_back(t);
  EXPECT_EQ(ids, (std::vector<TransactionId>{4, 5, 6}));
  EXPECT_EQ(nd.pending_frees_snapshot(), (std::vector<PageNumber>{p(0, 3), p(0, 7)}));
  EXPECT_TRUE(nd.take_pending_frees_in_range(7, 7).empty());
  nd.store_pending_frees(6, {p(0, 6)});
  nd.store_pending_frees(4, {});
  EXPECT_TRUE(nd.pending_frees().contains(6));
  EXPECT_FALSE(nd.pending_frees().contains(4));
  // Transactions 3, 6 and 7 are left, since storing the empty set for 4 made no entry.
  EXPECT_EQ(nd.take_pending_frees().size(), 3u);
  EXPECT_TRUE(nd.pending_frees().empty());
}

TEST(NonDurablePages, ClearEmptiesEverything) {
  NonDurablePages nd;
  nd.add_unpersisted({p(0, 1)});
  nd.add_non_durable_allocations({p(0, 1)});
  nd.record_non_durable_allocations(2, {p(0, 1)});
  nd.append_pending_frees(2, {p(0, 9)});
  nd.clear();
  EXPECT_TRUE(nd.unpersisted().empty());
  EXPECT_TRUE(nd.non_durable_allocations().empty());
  EXPECT_TRUE(nd.allocation_txn().empty());
  EXPECT_TRUE(nd.allocations_by_transaction().empty());
  EXPECT_TRUE(nd.pending_frees().empty());
}

}  // namespace
}  // namespace kelb
