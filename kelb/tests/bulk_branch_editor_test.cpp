// A split child taken into a branch in place: the bytes must be exactly those a builder writes
// for the grown content, at every position, for fixed and variable key widths; and a branch
// that would not fit, or that a builder would split, is left untouched.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelb/tree_store/btree_builders.hpp"
#include "support/memory_page_store.hpp"

namespace kelb {
namespace {

using testing::MemoryPageStore;

struct Content {
  std::vector<std::pair<PageNumber, Checksum>> children;
  std::vector<std::vector<uint8_t>> keys;
};

// The bytes a builder writes for `content`, over a whole page of `page_size`.
std::vector<uint8_t> built(MemoryPageStore& store, const Content& c, std::optional<uint32_t> key_width) {
  BranchPageBuilder builder(store, c.children.size(), key_width);
  for (size_t i = 0; i < c.children.size(); ++i) {
    builder.push_child(c.children[i].first, c.children[i].second);
    if (i < c.keys.size()) builder.push_key(c.keys[i]);
  }
  auto page = std::move(builder).build();
  EXPECT_TRUE(page.has_value());
  std::vector<uint8_t> out(page->bytes().begin(), page->bytes().end());
  const PageNumber number = page->number();
  page->release();
  store.free(number);
  return out;
}

Content random_content(std::mt19937& rng, size_t keys, std::optional<uint32_t> key_width) {
  Content c;
  for (size_t i = 0; i <= keys; ++i) {
    c.children.emplace_back(PageNumber(0, uint32_t(rng() % 100000), 0),
                            make_checksum(rng() | (uint64_t(rng()) << 32), rng()));
    if (i == keys) break;
    std::vector<uint8_t> key(key_width ? *key_width : 1 + rng() % 30);
    for (auto& byte : key) byte = uint8_t(rng());
    c.keys.push_back(std::move(key));
  }
  return c;
}

TEST(BulkBranchEditorTest, SplitChildInPlaceGivesTheBuiltBytes) {
  struct Case {
    std::optional<uint32_t> key_width;
    size_t keys;
    size_t separator;  // bytes of the new key (variable widths)
  };
  const Case cases[] = {
      {std::nullopt, 1, 5}, {std::nullopt, 2, 1}, {std::nullopt, 7, 40}, {std::nullopt, 30, 0},
      {8u, 1, 8},           {8u, 6, 8},           {40u, 25, 40},
  };
  std::mt19937 rng(7);
  for (const Case& k : cases) {
    for (size_t index = 0; index <= k.keys; ++index) {
      SCOPED_TRACE(::testing::Message() << "width " << (k.key_width ? int(*k.key_width) : -1) << " keys "
                                        << k.keys << " index " << index);
      MemoryPageStore store(4096);
      Content before = random_content(rng, k.keys, k.key_width);
      std::vector<uint8_t> page = built(store, before, k.key_width);

      std::vector<uint8_t> separator(k.separator);
      for (auto& byte : separator) byte = uint8_t(rng());
      const PageNumber left(1, 11, 0), right(1, 12, 0);
      const Checksum left_sum = make_checksum(0x1111, 0x2222), right_sum = make_checksum(0x3333, 0x4444);
      Content after = before;
      after.children[index] = {left, left_sum};
      after.children.insert(after.children.begin() + std::ptrdiff_t(index) + 1, {right, right_sum});
      after.keys.insert(after.keys.begin() + std::ptrdiff_t(index), separator);

      ASSERT_TRUE(BranchPageEditor(page).insert_split_child(uint32_t(index), left, left_sum, separator, right,
                                                            right_sum, k.key_width, 4096));
      EXPECT_EQ(page, built(store, after, k.key_width));
    }
  }
}

TEST(BulkBranchEditorTest, RefusesWhatABuilderWouldSplitOrWhatDoesNotFit) {
  std::mt19937 rng(11);
  MemoryPageStore store(4096);
  // Fixed 30-byte keys: 32 + 54 bytes a key; 75 keys take 4082 bytes, 76 take 4136.
  auto fill = [&](size_t keys) {
    Content c = random_content(rng, keys, 30u);
    return std::pair{c, built(store, c, 30u)};
  };
  std::vector<uint8_t> key(30, 0x5a);
  const PageNumber left(1, 1, 0), right(1, 2, 0);
  {
    auto [content, page] = fill(74);
    EXPECT_TRUE(BranchPageEditor(page).insert_split_child(0, left, 1, key, right, 2, 30u, 4096));
  }
  {
    auto [content, page] = fill(75);
    const std::vector<uint8_t> before = page;
    // Beyond the page memory.
    EXPECT_FALSE(BranchPageEditor(page).insert_split_child(75, left, 1, key, right, 2, 30u, 4096));
    EXPECT_EQ(page, before);
    // Within a larger run but beyond the page size a builder splits at.
    std::vector<uint8_t> run(8192, 0);
    std::copy(page.begin(), page.end(), run.begin());
    EXPECT_FALSE(BranchPageEditor(run).insert_split_child(3, left, 1, key, right, 2, 30u, 4096));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), run.begin()));
    // The same run with the run's size as the split limit takes it.
    EXPECT_TRUE(BranchPageEditor(run).insert_split_child(3, left, 1, key, right, 2, 30u, 8192));
    EXPECT_EQ(load_u16(run.data() + 2), 76);
  }
}

}  // namespace
}  // namespace kelb
