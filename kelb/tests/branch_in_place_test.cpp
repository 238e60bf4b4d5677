// A branch this transaction wrote takes a split child's new key in place, when nobody else holds
// it and the grown content fits its page, and ends up byte for byte as a rebuilt branch would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include <fmt/format.h>

#include "kelb/tree_store/btree_builders.hpp"
#include "support/btree_fixture.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::TreeBed;

// The page a builder writes for the branch's children and keys, compared with the branch over
// its whole run: same used bytes, zeros after them.
void expect_built_form(TreeBed& bed, PageNumber branch_page) {
  auto raw = bed.store->raw(branch_page);
  auto view = BranchPageView::make(raw, std::nullopt);
  ASSERT_TRUE(view.has_value());
  BranchPageBuilder builder(*bed.store, view->count_children(), std::nullopt);
  ASSERT_TRUE(builder.push_all(*view, branch_page).has_value());
  auto rebuilt = std::move(builder).build();
  ASSERT_TRUE(rebuilt.has_value());
  std::vector<uint8_t> fresh(rebuilt->bytes().begin(), rebuilt->bytes().end());
  const PageNumber scratch = rebuilt->number();
  rebuilt->release();
  bed.store->free(scratch);
  const uint64_t used = *view->total_length();
  ASSERT_LE(used, fresh.size());
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(used), fresh.begin()));
  EXPECT_TRUE(std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(used), raw.end(), [](uint8_t x) { return x == 0; }));
}

// Random inserts in one transaction: leaves split under a root branch of this transaction, which
// keeps its page number until it must split itself, and always reads as a rebuilt branch.
TEST(BranchInPlaceTest, RootBranchOfThisTransactionKeepsItsPage) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    TreeBed bed(4096);
    std::mt19937 rng(seed);
    std::map<std::string, std::string> model;
    size_t grown_in_place = 0;
    for (int i = 0; i < 400; ++i) {
      std::string key = fmt::format("k{:06}", rng() % 100000);
      std::string value(200 + rng() % 200, static_cast<char>('a' + i % 26));
      auto before = bed.tree->root();
      uint32_t keys_before = 0;
      if (before && bed.store->raw(before->root)[0] == BRANCH_PAGE)
        keys_before = BranchPageView::make(bed.store->raw(before->root), std::nullopt)->num_keys();
      bed.put(key, value);
      model[key] = value;
      auto after = bed.tree->root();
      if (keys_before > 0 && after->root == before->root) {
        auto view = BranchPageView::make(bed.store->raw(after->root), std::nullopt);
        if (view->num_keys() == keys_before + 1) {
          ++grown_in_place;
          expect_built_form(bed, after->root);
        }
      }
    }
    // Leaves split under the root branch many times; it took each new key in place.
    EXPECT_GT(grown_in_place, 20u) << "seed " << seed;
    auto checked = bed.check();
    ASSERT_TRUE(checked.ok()) << checked.report();
    for (auto& [k, v] : model) EXPECT_EQ(bed.get(k), v) << k;
    auto committed = bed.commit();
    ASSERT_TRUE(committed.has_value());
    auto verified = bed.tree->view()->verify_checksums();
    ASSERT_TRUE(verified.has_value());
    EXPECT_TRUE(*verified);
  }
}

// A committed branch is never written: a child split under it rebuilds it on a new page, and the
// committed page keeps its bytes.
TEST(BranchInPlaceTest, CommittedBranchIsRebuiltElsewhere) {
  TreeBed bed(256);
  for (int i = 0; i < 40; ++i) bed.put(fmt::format("key{:05}", i * 10), "0123456789");
  auto committed = bed.commit();
  ASSERT_TRUE(committed.has_value());
  ASSERT_EQ(bed.store->raw(committed->root)[0], BRANCH_PAGE);
  std::vector<uint8_t> before(bed.store->raw(committed->root).begin(), bed.store->raw(committed->root).end());
  // Fill the leaf of key00105 until it splits.
  for (int i = 1; i < 10; ++i) bed.put(fmt::format("key{:05}", 100 + i), "0123456789");
  auto root = bed.tree->root();
  EXPECT_NE(root->root, committed->root);
  auto now = bed.store->raw(committed->root);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
  auto checked = bed.check();
  EXPECT_TRUE(checked.ok()) << checked.report();
  expect_built_form(bed, root->root);
}

}  // namespace
}  // namespace kelb
