// A finalisation that has asked about more pages than the transaction wrote takes the list of
// them once and answers the rest itself; a source that cannot list them is asked about every
// child. Both must give the same trees, byte for byte, through random changes and commits.
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/btree_fixture.hpp"

namespace kelb::testing {
namespace {

// The bytes of every page reachable from the tree, by page number.
std::map<PageNumber, std::vector<uint8_t>> reachable_bytes(TreeBed& bed) {
  auto checked = bed.check(true);
  EXPECT_TRUE(checked.ok()) << checked.report();
  std::map<PageNumber, std::vector<uint8_t>> out;
  for (PageNumber page : checked.pages) {
    auto bytes = bed.store->raw(page);
    out[page] = std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  return out;
}

TEST(FinalizeListing, ListedAndAskedPagesFinaliseTheSameTrees) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    TreeBed listed(512);
    TreeBed asked(512);
    listed.store->set_lists_uncommitted(true);
    std::map<std::string, std::string> model;
    std::mt19937 rng(seed);
    for (int round = 0; round < 14; ++round) {
      // From a handful of changes (fewer questions than the first listing needs) to hundreds.
      const size_t changes = round % 4 == 0 ? 1 + rng() % 4 : 20 + rng() % 400;
      // Both take the same reads from here to their commit; only `listed` is read after it.
      const uint64_t listed_fetches = listed.store->fetches(), asked_fetches = asked.store->fetches();
      for (size_t i = 0; i < changes; ++i) {
        std::string key = fmt::format("{:06}", rng() % 4000);
        if (rng() % 5 == 0) {
          ASSERT_TRUE(listed.tree->remove(b(key)).has_value());
          ASSERT_TRUE(asked.tree->remove(b(key)).has_value());
          model.erase(key);
        } else {
          std::string value(1 + rng() % 70, static_cast<char>('a' + rng() % 26));
          listed.put(key, value);
          asked.put(key, value);
          model[key] = value;
        }
      }
      if (round % 3 == 1) {
        // Finalised ahead of the commit, then changed a little more: the commit's finalisation
        // meets slots that already hold real checksums beside fresh placeholders.
        auto early_listed = listed.tree->finalize_root();
        auto early_asked = asked.tree->finalize_root();
        ASSERT_TRUE(early_listed.has_value() && early_asked.has_value());
        EXPECT_EQ(*early_listed, *early_asked);
        std::string key = fmt::format("{:06}", rng() % 4000);
        listed.put(key, "again");
        asked.put(key, "again");
        model[key] = "again";
      }
      auto root_listed = listed.commit();
      auto root_asked = asked.commit();
      ASSERT_EQ(root_listed, root_asked) << "round " << round;
      // Equal trees do not show a listing that answers "written" for a committed page: its
      // subtree is hashed again to the same checksums. The pages read show it.
      ASSERT_EQ(listed.store->fetches() - listed_fetches, asked.store->fetches() - asked_fetches) << "round " << round;
      ASSERT_EQ(reachable_bytes(listed), reachable_bytes(asked)) << "round " << round;
      auto view = listed.tree->view();
      EXPECT_EQ(view->verify_checksums(), true);
      for (const auto& [key, value] : model) ASSERT_EQ(listed.get(key), value) << key;
      for (int i = 0; i < 20; ++i) {
        std::string key = fmt::format("{:06}", 4000 + rng() % 100);
        EXPECT_EQ(listed.get(key), std::nullopt);
      }
    }
    ASSERT_FALSE(model.empty());
    // The listing was taken, and refused while the transaction had written more pages than the
    // finalisation had asked about.
    EXPECT_GT(listed.store->listings_given(), 0u);
    EXPECT_GT(listed.store->listings_asked(), listed.store->listings_given());
    EXPECT_EQ(asked.store->listings_given(), 0u);
    EXPECT_TRUE(listed.store->bad_frees().empty());
  }
}

}  // namespace
}  // namespace kelb::testing
