// A new pair that fits a leaf of an earlier commit: the leaf is copied and the pair inserted in
// place. The new page must hold exactly what a builder writes for the grown content (zeros after
// it, whatever the committed page held there), the committed page keeps its bytes, and a damaged
// committed leaf is refused as corrupted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelb/tree_store/btree_builders.hpp"
#include "support/btree_fixture.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::TreeBed;

std::vector<uint8_t> built_leaf(TreeBed& bed, const std::map<std::string, std::string>& content) {
  LeafPageBuilder builder(*bed.store, content.size(), bed.format.widths);
  for (auto& [k, v] : content) builder.push(b(k), b(v));
  auto page = std::move(builder).build();
  EXPECT_TRUE(page.has_value());
  std::vector<uint8_t> out(page->bytes().begin(), page->bytes().end());
  const PageNumber number = page->number();
  page->release();
  bed.store->free(number);
  return out;
}

TEST(BulkLeafCopyInsertTest, CommittedLeafTakesANewPairAsARebuildWould) {
  struct Case {
    std::optional<uint32_t> key_width;
    std::optional<uint32_t> value_width;
    std::string new_key;  // first, inside or last among k10 .. k50
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "k05"}, {std::nullopt, std::nullopt, "k25"}, {std::nullopt, std::nullopt, "k99"},
      {3u, std::nullopt, "k00"},           {3u, std::nullopt, "k35"},           {std::nullopt, 6u, "k45"},
      {3u, 6u, "k15"},                     {3u, 6u, "k60"},
  };
  for (const Case& c : cases) {
    for (bool stale_tail : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.new_key << " key width " << c.key_width.value_or(0) << " value width "
                                        << c.value_width.value_or(0) << " stale tail " << stale_tail);
      TreeFormat format;
      format.widths = TreeWidths{c.key_width, c.value_width};
      TreeBed bed(512, format);
      std::map<std::string, std::string> model;
      for (int i = 10; i <= 50; i += 10) {
        std::string key = fmt::format("k{:02}", i), value = fmt::format("val{:03}", i);
        bed.put(key, value);
        model[key] = value;
      }
      auto committed = bed.commit();
      ASSERT_TRUE(committed.has_value());
      ASSERT_EQ(bed.store->raw(committed->root)[0], LEAF_PAGE);
      auto raw = bed.store->raw(committed->root);
      const uint64_t used = *LeafPageView::make(raw, format.widths)->total_length();
      // Bytes after the used part are outside the checksum: a file may hold anything there.
      if (stale_tail) std::fill(raw.begin() + static_cast<std::ptrdiff_t>(used), raw.end(), uint8_t{0xEE});
      const std::vector<uint8_t> before(raw.begin(), raw.end());

      bed.put(c.new_key, "fresh1");
      model[c.new_key] = "fresh1";
      auto root = bed.tree->root();
      ASSERT_NE(root->root, committed->root);
      auto now = bed.store->raw(root->root);
      EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.end()), built_leaf(bed, model));
      auto old = bed.store->raw(committed->root);
      EXPECT_TRUE(std::equal(before.begin(), before.end(), old.begin()));
      for (auto& [k, v] : model) EXPECT_EQ(bed.get(k), v) << k;
      auto after = bed.commit();
      ASSERT_TRUE(after.has_value());
      auto verified = bed.tree->view()->verify_checksums();
      ASSERT_TRUE(verified.has_value());
      EXPECT_TRUE(*verified);
    }
  }
}

TEST(BulkLeafCopyInsertTest, DamagedCommittedLeafIsCorrupted) {
  TreeBed bed(512);
  for (int i = 10; i <= 50; i += 10) bed.put(fmt::format("k{:02}", i), "value");
  auto committed = bed.commit();
  ASSERT_TRUE(committed.has_value());
  auto raw = bed.store->raw(committed->root);
  // The third key's end offset points past the page.
  store_u32(raw.data() + 4 + 4 * 2, 4000);
  auto r = bed.tree->insert(b("k55"), b("v"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("corrupted"), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace kelb
