// The removal iterator over page-list trees built by insert on the in-memory page store: it
// hands out exactly the model's entries below the end key, in order, and leaves the rest; a
// partial iteration removes exactly what it handed out; handed-out bytes survive the rewrite of
// their leaf; an error at any fetch or allocation is reported once, then PreviousIo, with the
// write transaction poisoned; page accounting holds throughout.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/extract_if.hpp"
#include "support/page_list_bed.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::page_list_key;
using testing::PageListBed;
using testing::str;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Drains the iterator; the guards are all read after the last step, when every leaf they
// came from has been rewritten.
Entries drain(ExtractIf& it) {
  std::vector<PairGuard> guards;
  for (;;) {
    auto next = it.next();
    // EXPECT is used because gtest's fatal assertions only compile in functions that return void.
    // An error is therefore recorded as a failure here, and the next line ends the loop, so the
    // caller still gets the entries handed out before it.
    EXPECT_TRUE(next.has_value()) << (next ? "" : next.error().to_string());
    if (!next || !*next) break;
    guards.push_back(std::move(**next));
  }
  Entries out;
  for (auto& g : guards) out.emplace_back(str(g.key.value()), str(g.value.value()));
  return out;
}

// Moves the model's entries below `end` out of it.
Entries take_below(testing::PageListModel& model, const std::string& end) {
  Entries out;
  // lower_bound gives the first key not less than `end`, so an entry whose key equals `end` stays
  // in the model, just as the iterator must leave it in the tree. The copy has to come before the
  // erase, which destroys the entries.
  auto stop = model.lower_bound(end);
  for (auto i = model.begin(); i != stop; ++i) out.emplace_back(i->first, i->second);
  model.erase(model.begin(), stop);
  return out;
}

struct RandomCase {
  uint32_t page_size;
  int entries;
  bool committed;  // the tree's pages were written by an earlier commit
  bool huge;       // some values are larger than a page
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of RandomCase.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const RandomCase& c, std::ostream* os) {
  *os << "page " << c.page_size << ", " << c.entries << " entries" << (c.committed ? ", committed" : "")
      << (c.huge ? ", huge values" : "");
}

class ExtractIfRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(ExtractIfRandom, YieldsTheModelsEntriesBelowTheEndKeyAndRemovesThem) {
  const RandomCase c = GetParam();
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Seed and page size fix the whole run, so a failure repeats: seed 1 with 256-byte pages
    // starts the generator at 8175.
    std::mt19937 rng(seed * 7919 + c.page_size);
    PageListBed t(c.page_size);
    t.fill(rng, c.entries, c.huge);
    if (c.committed) t.bed.commit();
    // Rounds of removal with rising end keys, the last one past every key.
    for (uint64_t end_transaction : {uint64_t(1 + rng() % 20), uint64_t(21 + rng() % 30), uint64_t(100)}) {
      // The first two ends lie in 1 to 20 and 21 to 50, so every round works on the tree the
      // previous one left. The braced list evaluates its elements from left to right, which keeps
      // the two draws in a fixed order.
      std::string end = page_list_key(end_transaction, 0);
      // The model is cut before the tree is, so the comparison made while the iterator is still
      // alive already expects the shortened tree.
      Entries want = take_below(t.model, end);
      Entries got;
      {
        ExtractIf it(*t.bed.tree, b(end));
        got = drain(it);
        EXPECT_EQ(it.progress(), ExtractIf::Progress::Finished);
        // The tree is up to date before the iterator is released.
        t.expect_matches_model();
      }
      EXPECT_TRUE(got == want) << "handed out " << got.size() << ", expected " << want.size();
      EXPECT_FALSE(t.bed.txn->poisoned());
      t.expect_matches_model();
    }
    // The last round takes whatever is left, and a tree with no entries has no root at all rather
    // than an empty leaf.
    EXPECT_FALSE(t.bed.tree->root().has_value());
    t.bed.commit();
    EXPECT_TRUE(t.check(true).ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, ExtractIfRandom,
                         ::testing::Values(RandomCase{256, 300, false, false},
                                           RandomCase{512, 600, true, false},
                                           RandomCase{512, 400, false, true},
                                           RandomCase{1024, 800, true, true},
                                           RandomCase{4096, 1500, true, false},
                                           RandomCase{4096, 200, false, false}));

TEST(ExtractIf, PartialIterationThenReleaseRemovesExactlyWhatWasHandedOut) {
  // 0 covers an iterator that is built and released without a single step.
  for (int taken : {0, 1, 2, 7, 40, 133}) {
    for (bool committed : {false, true}) {
      SCOPED_TRACE("taken " + std::to_string(taken) + (committed ? " committed" : ""));
      std::mt19937 rng(taken * 31 + committed);
      PageListBed t(512);
      t.fill(rng, 400);
      if (committed) t.bed.commit();
      Entries got;
      {
        // The iterator is not driven to its end. Leaving this block destroys it, and by then the
        // tree must hold everything that was not handed out, including the rest of a leaf it had
        // only partly consumed.
        ExtractIf it(*t.bed.tree, b(page_list_key(50, 0)));
        for (int i = 0; i < taken; ++i) {
          auto next = it.next();
          // The filled tree must have at least 133 entries below the end key, or the largest count
          // stops here.
          ASSERT_TRUE(next.has_value() && next->has_value());
          got.emplace_back(str((*next)->key.value()), str((*next)->value.value()));
        }
      }
      Entries want(t.model.begin(), t.model.end());
      // Cuts the model's full list down to its first `taken` entries, so both the number and the
      // order are compared.
      want.resize(taken);
      EXPECT_TRUE(got == want);
      for (auto& [key, value] : got) t.model.erase(key);
      EXPECT_FALSE(t.bed.txn->poisoned());
      t.expect_matches_model();
    }
  }
}

TEST(ExtractIf, EmptyTreeAnswersNoneWithoutReadingAPage) {
  PageListBed t(512);
  // Reset after the bed is built, so that only the iterator's own page traffic is counted.
  t.bed.store->reset_counters();
  ExtractIf it(*t.bed.tree, b(page_list_key(10, 0)));
  for (int i = 0; i < 3; ++i) {
    auto next = it.next();
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value());
  }
  // Released by hand before the counters are read, so that the work of releasing is counted too.
  it.release();
  EXPECT_EQ(t.bed.store->fetches(), 0u);
  EXPECT_EQ(t.bed.store->allocations(), 0u);
  EXPECT_FALSE(t.bed.tree->root().has_value());
}

TEST(ExtractIf, EndKeyAtOrBelowTheFirstKeyChangesNothing) {
  std::mt19937 rng(5);
  PageListBed t(512);
  // The first key is (5, 1). The three end keys tried below are that key itself, the one just
  // under it and one far below, and since the end is excluded none of them selects an entry.
  for (uint64_t tx = 5; tx < 60; ++tx) t.put(page_list_key(tx, 1), std::string(rng() % 90, 'v'));
  auto root = t.bed.commit();
  for (const std::string& end : {page_list_key(5, 1), page_list_key(5, 0), page_list_key(0, 0)}) {
    t.bed.store->reset_counters();
    {
      ExtractIf it(*t.bed.tree, b(end));
      auto next = it.next();
      ASSERT_TRUE(next.has_value());
      EXPECT_FALSE(next->has_value());
    }
    EXPECT_EQ(t.bed.store->allocations(), 0u);
    ASSERT_TRUE(t.bed.tree->root().has_value());
    // The same page number and checksum as at the commit show that the root was not rewritten,
    // which an equal set of entries alone would not prove.
    EXPECT_EQ(t.bed.tree->root()->root, root->root);
    EXPECT_EQ(t.bed.tree->root()->checksum, root->checksum);
    EXPECT_EQ(t.bed.tree->root()->length, root->length);
    EXPECT_TRUE(t.bed.txn->freed_pages().empty());
  }
}

TEST(ExtractIf, TheEndKeyIsExcludedAndARangeMayEndInsideALeaf) {
  for (uint32_t page_size : {512u, 4096u}) {
    PageListBed t(page_size);
    for (uint64_t tx = 1; tx <= 40; ++tx) {
      for (uint64_t p = 0; p < 3; ++p) t.put(page_list_key(tx, p), std::string(10 + tx, 'x'));
    }
    t.bed.commit();
    // The end falls between entries of one transaction: (17, 0) is removed while (17, 1) and (17,
    // 2) stay. That takes 16 * 3 + 1 = 49 of the 120 entries.
    const std::string end = page_list_key(17, 1);
    Entries want = take_below(t.model, end);
    {
      ExtractIf it(*t.bed.tree, b(end));
      EXPECT_TRUE(drain(it) == want);
    }
    ASSERT_EQ(t.model.begin()->first, end);
    t.expect_matches_model();
  }
}

TEST(ExtractIf, ASingleLeafRootIsRewrittenAloneOrEmptied) {
  struct Case {
    int entries;
    uint64_t end_transaction;
    size_t left;
  };
  // Keys run from 1 to `entries`. With {5, 3, 3} keys 1 and 2 go and 3, 4, 5 stay; with {8, 8, 1}
  // only key 8 stays; an end of 100 empties the leaf.
  for (Case c : {Case{5, 3, 3}, Case{5, 100, 0}, Case{1, 100, 0}, Case{8, 8, 1}}) {
    PageListBed t(4096);
    // Each entry gets its own letter, so a value that ended up under the wrong key in the
    // rewritten leaf would be noticed.
    for (int i = 1; i <= c.entries; ++i) t.put(page_list_key(i, 0), std::string(20, char('a' + i)));
    t.bed.commit();
    {
      ExtractIf it(*t.bed.tree, b(page_list_key(c.end_transaction, 0)));
      Entries got = drain(it);
      // The subtraction is done in size_t, which holds as long as `left` is not above `entries`;
      // otherwise it would wrap to a huge number.
      EXPECT_EQ(got.size(), c.entries - c.left);
    }
    take_below(t.model, page_list_key(c.end_transaction, 0));
    EXPECT_EQ(t.model.size(), c.left);
    t.expect_matches_model();
    EXPECT_EQ(t.bed.tree->root().has_value(), c.left > 0);
  }
}

TEST(ExtractIf, RejectedEntriesAreSteppedOverAndStay) {
  std::mt19937 rng(11);
  PageListBed t(512);
  t.fill(rng, 300);
  t.bed.commit();
  const std::string end = page_list_key(45, 0);
  Entries want;
  // Splits the model the way the predicate splits the tree: even-sized values below the end are
  // wanted, odd-sized ones stay. Erasing invalidates `i`, so the loop goes on from the iterator
  // that erase returns.
  for (auto i = t.model.begin(); i != t.model.lower_bound(end);) {
    if (i->second.size() % 2 == 0) {
      want.emplace_back(i->first, i->second);
      i = t.model.erase(i);
    } else {
      ++i;
    }
  }
  {
    ExtractIf it(*t.bed.tree, b(end), [](Bytes, Bytes value) { return value.size() % 2 == 0; });
    EXPECT_TRUE(drain(it) == want);
  }
  t.expect_matches_model();
}

// Runs the whole iteration with one injected fault: the fault is reported once, then only
// PreviousIo; entries before it are the model's first ones; the transaction is poisoned.
void expect_fault_reported_once(PageListBed& t, const std::string& end, const Entries& want) {
  // The iterator lives only inside this helper, so it is already released when the caller rolls
  // the transaction back.
  ExtractIf it(*t.bed.tree, b(end));
  size_t handed = 0;
  int errors = 0;
  // The bound keeps an iterator that never ends from hanging the test.
  for (int step = 0; step < 10000; ++step) {
    auto next = it.next();
    if (!next) {
      ++errors;
      EXPECT_TRUE(next.error().is<StorageError::Io>()) << next.error().to_string();
      break;
    }
    // Ending with none leaves `errors` at 0, so a fault that was swallowed fails the check after
    // the loop instead of passing as a short iteration.
    if (!*next) break;
    ASSERT_LT(handed, want.size());
    EXPECT_EQ(str((*next)->key.value()), want[handed].first);
    EXPECT_EQ(str((*next)->value.value()), want[handed].second);
    ++handed;
  }
  // A fatal assertion returns from this helper only; the caller carries on with its rollback and
  // the next fault.
  ASSERT_EQ(errors, 1) << "the injected fault was not reported";
  for (int i = 0; i < 2; ++i) {
    auto again = it.next();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is<StorageError::PreviousIo>());
  }
  EXPECT_EQ(it.progress(), ExtractIf::Progress::Failed);
  EXPECT_TRUE(t.bed.txn->poisoned());
}

TEST(ExtractIf, AnErrorAtAnyFetchOrAllocationIsReportedOnceThenPreviousIo) {
  std::mt19937 rng(23);
  PageListBed t(256);
  t.fill(rng, 700);
  auto committed = t.bed.commit();
  const std::string end = page_list_key(40, 0);
  // Only a copy is cut. The bed's own model keeps describing the committed tree, which is what the
  // checks after each rollback compare with.
  testing::PageListModel after = t.model;
  const Entries want = take_below(after, end);

  // A clean run counts the fetches and allocations to fail.
  t.bed.store->reset_counters();
  {
    ExtractIf it(*t.bed.tree, b(end));
    ASSERT_TRUE(drain(it) == want);
  }
  // Read after the block, so the counts include what releasing the iterator costs.
  const uint64_t fetches = t.bed.store->fetches();
  const uint64_t allocations = t.bed.store->allocations();
  // Without these minimums the loops below could run few or no times and still pass.
  ASSERT_GT(fetches, 10u);
  ASSERT_GT(allocations, 3u);
  t.bed.rollback(committed);

  for (int kind = 0; kind < 2; ++kind) {
    const uint64_t count = kind == 0 ? fetches : allocations;
    for (uint64_t at = 1; at <= count; ++at) {
      SCOPED_TRACE((kind == 0 ? "fetch " : "allocation ") + std::to_string(at));
      // The clean run was counted from a reset as well, so position `at` refers to the same call
      // in both runs.
      t.bed.store->reset_counters();
      if (kind == 0) {
        t.bed.store->fail_fetch_at(at);
      } else {
        t.bed.store->fail_allocation_at(at);
      }
      expect_fault_reported_once(t, end, want);
      t.bed.store->reset_counters();
      // Puts back the committed tree, so the next fault meets the same sequence of calls the clean
      // run made.
      t.bed.rollback(committed);
      // The committed tree is whole again.
      if (at % 16 == 1) t.expect_matches_model();
    }
  }
  // The loop compares the whole tree only at positions 1, 17, 33 and so on; this covers what the
  // later rollbacks left.
  t.expect_matches_model();
}

TEST(ExtractIf, AnErrorOverPagesOfTheOpenTransactionIsReportedOnceAndLosesNoPage) {
  // The tree was written by the open transaction: rewrites free its pages at once. After the
  // fault and a rollback every page is back in the store, none freed twice.
  auto fresh = [] {
    auto t = std::make_unique<PageListBed>(256);
    std::mt19937 rng(29);
    t->fill(rng, 500);
    return t;
  };
  const std::string end = page_list_key(45, 0);
  uint64_t fetches = 0, allocations = 0;
  Entries want;
  {
    auto t = fresh();
    testing::PageListModel after = t->model;
    want = take_below(after, end);
    t->bed.store->reset_counters();
    ExtractIf it(*t->bed.tree, b(end));
    ASSERT_TRUE(drain(it) == want);
    fetches = t->bed.store->fetches();
    allocations = t->bed.store->allocations();
  }
  for (int kind = 0; kind < 2; ++kind) {
    const uint64_t count = kind == 0 ? fetches : allocations;
    // Every position needs a whole new tree, so only the odd ones are tried.
    for (uint64_t at = 1; at <= count; at += 2) {
      SCOPED_TRACE((kind == 0 ? "fetch " : "allocation ") + std::to_string(at));
      auto t = fresh();
      t->bed.store->reset_counters();
      if (kind == 0) {
        t->bed.store->fail_fetch_at(at);
      } else {
        t->bed.store->fail_allocation_at(at);
      }
      expect_fault_reported_once(*t, end, want);
      t->bed.store->reset_counters();
      // There is no commit to return to, so the store must end up empty. A page lost by the failed
      // rewrite would keep the count above zero.
      t->bed.rollback(std::nullopt);
      EXPECT_EQ(t->bed.store->page_count(), 0u);
      EXPECT_TRUE(t->bed.store->bad_frees().empty());
    }
  }
}

TEST(ExtractIf, APoisonedTransactionIsRefused) {
  PageListBed t(512);
  for (uint64_t tx = 1; tx < 30; ++tx) t.put(page_list_key(tx, 0), "x");
  // The failure comes before the iterator exists, so its first step already answers PreviousIo and
  // no original error is reported.
  t.bed.txn->poison();
  ExtractIf it(*t.bed.tree, b(page_list_key(20, 0)));
  auto next = it.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().is<StorageError::PreviousIo>());
  it.release();
  // Keys 1 to 29 were put in. Keys 1 to 19 lie below the end key, yet none of them is gone.
  EXPECT_EQ(t.bed.tree->root()->length, 29u);
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// Damaged committed pages: every step answers an entry, none or an error (then PreviousIo),
// never a crash or a read outside a page; rolling back restores the tree.
TEST(ExtractIf, DamagedPagesGiveErrorsNotCrashes) {
  std::mt19937 rng(91);
  PageListBed t(256);
  t.fill(rng, 220);
  auto committed = t.bed.commit();
  auto tree_pages = t.check(true).pages;
  std::vector<PageNumber> pages(tree_pages.begin(), tree_pages.end());
  int errors = 0;
  for (int round = 0; round < 400; ++round) {
    PageNumber victim = pages[rng() % pages.size()];
    // `bytes` is a view into the store, so writing through it damages the page in place. `saved`
    // is a separate copy that undoes the damage after the round.
    auto bytes = t.bed.store->raw(victim);
    std::vector<uint8_t> saved(bytes.begin(), bytes.end());
    // The first of the three bytes lands in the first 64 bytes of the page, where the damage is
    // more likely to hit its type and counts; the other two fall in the first 256.
    for (int n = 0; n < 3; ++n) bytes[rng() % std::min<size_t>(bytes.size(), n == 0 ? 64 : 256)] = uint8_t(rng());
    {
      ExtractIf it(*t.bed.tree, b(page_list_key(1 + rng() % 70, 0)));
      bool failed = false;
      int step = 0;
      // Entries that are handed out have their key and value read as well, so a damaged length or
      // offset is exercised and not just carried along. After an error one more step is taken to
      // see PreviousIo.
      for (; step < 2000; ++step) {
        auto got = it.next();
        if (failed) {
          ASSERT_FALSE(got.has_value());
          ASSERT_TRUE(got.error().is<StorageError::PreviousIo>());
          break;
        }
        if (!got) {
          failed = true;
          ++errors;
          EXPECT_TRUE(t.bed.txn->poisoned());
        } else if (!*got) {
          break;
        } else {
          (void)str((**got).key.value());
          (void)str((**got).value.value());
        }
      }
      // Each regular way out breaks with `step` below 2000, so reaching the bound means the
      // iterator kept answering.
      ASSERT_LT(step, 2000) << "the iterator did not come to an end";
    }
    t.bed.rollback(committed);
    std::copy(saved.begin(), saved.end(), bytes.begin());
  }
  // A round need not fail: the damage may lie in a page the range does not reach, or may leave a
  // readable page. Only the total is checked.
  EXPECT_GT(errors, 30);
  t.expect_matches_model();
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// A child slot of a leaves' parent that names another branch: the leaf reached after a run was
// joined lies under another parent. The iterator answers Corrupted, never stops the process.
TEST(ExtractIf, AChildSlotNamingABranchIsCorruption) {
  PageListBed t(256);
  // Key and value take 46 bytes, so a 256-byte leaf holds at most 5 entries and 120 of them need
  // at least 24 leaves. That gives the two levels of branches asserted below.
  for (uint64_t tx = 1; tx <= 120; ++tx) t.put(page_list_key(tx, 0), std::string(30, 'v'));
  auto committed = t.bed.commit();
  auto root_bytes = t.bed.store->raw(committed->root);
  ASSERT_EQ(root_bytes[0], BRANCH_PAGE);
  auto root_view = *BranchPageView::make(root_bytes, 16);
  ASSERT_GE(root_view.num_keys(), 1u);
  const PageNumber first = *root_view.child_page(0), second = *root_view.child_page(1);
  ASSERT_EQ(t.bed.store->raw(first)[0], BRANCH_PAGE);
  auto first_bytes = t.bed.store->raw(first);
  const uint64_t n = load_u16(first_bytes.data() + 2);
  ASSERT_GE(n, 1u);
  // Overwrites the page number of child 1, which exists because a branch with n keys has n + 1
  // children. Page numbers take 8 bytes, so the last 8 steps over child 0; with n = 2 the write
  // goes to byte 64.
  store_u64(first_bytes.data() + 24 + 16 * n + 8, pack_page_number(second));

  // The end lies past all 120 keys, so the iteration cannot stop before it comes to the changed
  // slot.
  ExtractIf it(*t.bed.tree, b(page_list_key(1000, 0)));
  std::optional<StorageError> error;
  for (int step = 0; step < 1000 && !error; ++step) {
    auto got = it.next();
    if (!got) error = got.error();
    else if (!*got) break;
  }
  // Reaching the end without an error fails here, since it would mean the misplaced branch went
  // unnoticed.
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->is<StorageError::Corrupted>()) << error->to_string();
  EXPECT_TRUE(t.bed.txn->poisoned());
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// `branches` single-key branch pages above one page-list leaf, each naming the page below as
// both children.
PageNumber chain(testing::MemoryPageStore& store, int branches) {
  const std::string key = page_list_key(1, 0), separator = page_list_key(5, 0);
  LeafPageBuilder leaf(store, 1, TreeWidths{16, std::nullopt});
  leaf.push(b(key), b("deep"));
  PageNumber below = std::move(*std::move(leaf).build()).number();
  // Sharing one page between both children keeps the tree at one page per level, so 128 branches
  // and the leaf take 129 pages. The first build result feeds the next level up, and the topmost
  // page is returned.
  for (int i = 0; i < branches; ++i) {
    BranchPageBuilder branch(store, 2, 16);
    branch.push_child(below, DEFERRED_CHECKSUM);
    branch.push_key(b(separator));
    branch.push_child(below, DEFERRED_CHECKSUM);
    below = std::move(*std::move(branch).build()).number();
  }
  return below;
}

TEST(ExtractIf, AtMostOneHundredTwentyEightBranchPagesAboveALeaf) {
  for (int branches : {128, 129}) {
    SCOPED_TRACE(branches);
    PageListBed t(256);
    const PageNumber root = chain(*t.bed.store, branches);
    // The checksum stays deferred because this tree is never finalised or committed.
    t.bed.tree->set_root(BtreeHeader{root, DEFERRED_CHECKSUM, 1});
    ExtractIf it(*t.bed.tree, b(page_list_key(3, 0)));
    auto first = it.next();
    if (branches == 128) {
      ASSERT_TRUE(first.has_value() && first->has_value());
      EXPECT_EQ(str((*first)->key.value()), page_list_key(1, 0));
      // One entry is enough to show that the depth is accepted. Going on would meet the same pages
      // again through the second children.
      continue;
    }
    // With 129 branches the very first step fails, before any entry is handed out.
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().to_string(), "DB corrupted: Btree exceeded maximum depth");
    auto again = it.next();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is<StorageError::PreviousIo>());
    EXPECT_TRUE(t.bed.txn->poisoned());
  }
}

}  // namespace
}  // namespace kelb
