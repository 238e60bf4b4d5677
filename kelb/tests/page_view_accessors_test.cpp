// The page views' per-entry accessors, which searches and scans call per step, against a plain
// decoder of the page layout on pages built by the tree's own builder and then damaged at random;
// and a forward scan that meets a damaged entry in the middle of a leaf.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "support/btree_fixture.hpp"
#include "support/memory_page_store.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::MemoryPageStore;
using testing::str;
using testing::TreeBed;

uint64_t le32(const std::vector<uint8_t>& page, uint64_t at) {
  return uint64_t(page[at]) | uint64_t(page[at + 1]) << 8 | uint64_t(page[at + 2]) << 16 | uint64_t(page[at + 3]) << 24;
}

// A leaf holds: type, reserved, u16 count n; n key end offsets (variable keys only); n value end
// offsets (variable values only); the keys back to back; the values back to back. An entry is
// readable when its four offsets run in order from the end of the tables to the end of the page.
std::optional<EntryRanges> decode_leaf_entry(const std::vector<uint8_t>& page, TreeWidths w, uint32_t i) {
  const uint64_t n = uint64_t(page[2]) | uint64_t(page[3]) << 8;
  const uint64_t key_table = w.key ? 0 : 4 * n, value_table = w.value ? 0 : 4 * n;
  const uint64_t data = 4 + key_table + value_table;
  if (i >= n || data > page.size()) return std::nullopt;
  auto key_end = [&](uint64_t j) { return w.key ? data + (j + 1) * *w.key : le32(page, 4 + 4 * j); };
  const uint64_t values = key_end(n - 1);
  auto value_end = [&](uint64_t j) { return w.value ? values + (j + 1) * *w.value : le32(page, 4 + key_table + 4 * j); };
  EntryRanges r{i == 0 ? data : key_end(i - 1), key_end(i), i == 0 ? values : value_end(i - 1), value_end(i)};
  if (r.key_start < data || r.key_start > r.key_end || r.key_end > r.value_start || r.value_start > r.value_end ||
      r.value_end > page.size()) {
    return std::nullopt;
  }
  return r;
}

// A branch holds: type, reserved, u16 key count n, n + 1 child checksums (16 bytes) and child
// page numbers (8 bytes) from byte 8, then n key end offsets (variable keys only), then the keys.
std::optional<std::pair<uint64_t, uint64_t>> decode_branch_key(const std::vector<uint8_t>& page,
                                                              std::optional<uint32_t> width, uint32_t i) {
  const uint64_t n = uint64_t(page[2]) | uint64_t(page[3]) << 8;
  if (i >= n) return std::nullopt;
  const uint64_t table = 8 + 24 * (n + 1);
  const uint64_t keys = table + (width ? 0 : 4 * n);
  uint64_t s = keys, e = 0;
  if (width) {
    s = keys + uint64_t(i) * *width;
    e = s + *width;
  } else {
    if (table + 4 * (uint64_t(i) + 1) > page.size()) return std::nullopt;
    e = le32(page, table + 4 * uint64_t(i));
    if (i > 0) s = le32(page, table + 4 * (uint64_t(i) - 1));
  }
  if (s < keys || s > e || e > page.size()) return std::nullopt;
  return std::pair{s, e};
}

struct WidthCase {
  const char* name;
  TreeWidths widths;
};

const WidthCase WIDTHS[] = {
    {"variable keys and values", TreeWidths{}},
    {"fixed keys, variable values", TreeWidths{6u, std::nullopt}},
    {"variable keys, fixed values", TreeWidths{std::nullopt, 5u}},
    {"fixed keys and values", TreeWidths{6u, 5u}},
};

std::string key_for(TreeWidths w, uint32_t i, std::mt19937& rng) {
  return w.key ? fmt::format("k{:05}", i) : fmt::format("k{:05}{}", i, std::string(rng() % 9, 'x'));
}
std::string value_for(TreeWidths w, uint32_t i, std::mt19937& rng) {
  return w.value ? fmt::format("v{:04}", i % 10000) : std::string(rng() % 23, char('a' + i % 26));
}

TEST(K1ReadViews, LeafAccessorsMatchTheLayoutOnBuiltAndDamagedPages) {
  for (const WidthCase& c : WIDTHS) {
    SCOPED_TRACE(c.name);
    MemoryPageStore store(1024);
    std::mt19937 rng(2024);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (uint32_t i = 0; i < 20; ++i) pairs.emplace_back(key_for(c.widths, i, rng), value_for(c.widths, i, rng));
    LeafPageBuilder builder(store, pairs.size(), c.widths);
    for (auto& [k, v] : pairs) builder.push(b(k), b(v));
    auto built = std::move(builder).build();
    ASSERT_TRUE(built.has_value());
    const std::vector<uint8_t> pristine(built->bytes().begin(), built->bytes().end());

    auto view = LeafPageView::make(pristine, c.widths);
    ASSERT_TRUE(view.has_value());
    ASSERT_EQ(view->num_pairs(), pairs.size());
    for (uint32_t i = 0; i < pairs.size(); ++i) {
      auto entry = view->entry(i);
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(str(entry->first), pairs[i].first);
      EXPECT_EQ(str(entry->second), pairs[i].second);
      EXPECT_EQ(str(*view->key(i)), pairs[i].first);
    }

    // Damage the count, the offset tables and the first data bytes; also cut the page short.
    const size_t header = 4 + c.widths.per_entry() * pairs.size() + 8;
    int readable = 0, unreadable = 0;
    for (int round = 0; round < 3000; ++round) {
      std::vector<uint8_t> page = pristine;
      for (int n = 0; n < 1 + round % 3; ++n) page[2 + rng() % (header - 2)] = uint8_t(rng());
      if (round % 7 == 0) page.resize(4 + rng() % (page.size() - 4));
      auto damaged = LeafPageView::make(page, c.widths);
      ASSERT_TRUE(damaged.has_value());
      for (uint32_t i = 0; i < damaged->num_pairs() + 2 && i < 64; ++i) {
        auto want = decode_leaf_entry(page, c.widths, i);
        auto got = damaged->entry_ranges(i);
        ASSERT_EQ(got, want) << "round " << round << " entry " << i;
        if (want) {
          ++readable;
          ASSERT_TRUE(damaged->key(i).has_value());
          EXPECT_EQ(damaged->key(i)->data(), page.data() + want->key_start);
          EXPECT_EQ(damaged->key(i)->size(), want->key_end - want->key_start);
          auto entry = damaged->entry(i);
          ASSERT_TRUE(entry.has_value());
          EXPECT_EQ(entry->second.data(), page.data() + want->value_start);
        } else {
          ++unreadable;
          EXPECT_FALSE(damaged->entry(i).has_value());
        }
      }
    }
    EXPECT_GT(readable, 1000);
    EXPECT_GT(unreadable, 1000);
  }
}

TEST(K1ReadViews, BranchKeysMatchTheLayoutOnBuiltAndDamagedPages) {
  for (std::optional<uint32_t> width : {std::optional<uint32_t>{}, std::optional<uint32_t>{6u}}) {
    SCOPED_TRACE(width ? "fixed keys" : "variable keys");
    MemoryPageStore store(1024);
    std::mt19937 rng(7);
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < 12; ++i) keys.push_back(key_for(TreeWidths{width, std::nullopt}, i, rng));
    BranchPageBuilder builder(store, keys.size(), width);
    for (uint32_t i = 0; i < keys.size(); ++i) builder.push_child(PageNumber(0, i, 0), Checksum(i));
    for (const std::string& k : keys) builder.push_key(b(k));
    builder.push_child(PageNumber(0, uint32_t(keys.size()), 0), Checksum(99));
    auto built = std::move(builder).build();
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    const std::vector<uint8_t> pristine(built->bytes().begin(), built->bytes().end());
    auto view = BranchPageView::make(pristine, width);
    ASSERT_EQ(view->num_keys(), keys.size());
    for (uint32_t i = 0; i < keys.size(); ++i) EXPECT_EQ(str(*view->key(i)), keys[i]);

    const size_t header = 8 + 24 * (keys.size() + 1) + 4 * keys.size() + 8;
    int readable = 0, unreadable = 0;
    for (int round = 0; round < 3000; ++round) {
      std::vector<uint8_t> page = pristine;
      // The count, and mostly the offset table behind the children.
      for (int n = 0; n < 1 + round % 2; ++n) {
        size_t at = rng() % 4 == 0 ? 2 + rng() % 2 : 8 + 24 * (keys.size() + 1) + rng() % (header - 8 - 24 * (keys.size() + 1));
        page[at] = uint8_t(rng());
      }
      if (round % 5 == 0) page.resize(4 + rng() % (page.size() - 4));
      auto damaged = BranchPageView::make(page, width);
      for (uint32_t i = 0; i < damaged->num_keys() + 2 && i < 64; ++i) {
        auto want = decode_branch_key(page, width, i);
        auto got = damaged->key(i);
        ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round << " key " << i;
        if (!want) {
          ++unreadable;
          continue;
        }
        ++readable;
        EXPECT_EQ(got->data(), page.data() + want->first);
        EXPECT_EQ(got->size(), want->second - want->first);
      }
    }
    EXPECT_GT(readable, 1000);
    EXPECT_GT(unreadable, 500);
  }
}

// A forward scan walks a leaf under one hold and yields each entry until the damaged one, then
// reports Corrupted once and PreviousIo for ever, like every other step.
TEST(K1ReadViews, ForwardScanStopsAtADamagedEntryInTheMiddleOfALeaf) {
  TreeBed bed(4096);
  for (int i = 0; i < 60; ++i) bed.put(fmt::format("key-{:03}", i), fmt::format("value-{}", i));
  auto root = bed.commit();
  ASSERT_TRUE(root.has_value());
  auto leaf = bed.store->raw(root->root);
  ASSERT_EQ(leaf[0], LEAF_PAGE);
  // The key end of entry 25 points past the page: entries 25 and 26 are unreadable.
  store_u32(leaf.data() + 4 + 4 * 25, 0xFFFF);
  auto view = Btree::open(root, TreeFormat{}, 0, bed.store);
  ASSERT_TRUE(view.has_value());

  struct Case {
    const char* name;
    OwnedBound start;
    OwnedBound end;
    int first;
  };
  Case cases[] = {
      {"unbounded", OwnedBound::unbounded(), OwnedBound::unbounded(), 0},
      {"from key 10 to beyond", OwnedBound::included(b("key-010")), OwnedBound::excluded(b("key-999")), 10},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto iter = range(*view, std::move(c.start), std::move(c.end));
    std::vector<AccessGuard> kept_values;
    for (int i = c.first; i < 25; ++i) {
      auto got = iter.next();
      ASSERT_TRUE(got.has_value() && got->has_value()) << i;
      EXPECT_EQ(str((*got)->key.value()), fmt::format("key-{:03}", i));
      kept_values.push_back(std::move((*got)->value));
    }
    auto bad = iter.next();
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is<StorageError::Corrupted>()) << bad.error().to_string();
    auto after = iter.next();
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().is<StorageError::PreviousIo>());
    iter.finish();
    // The values handed out stay readable after the range let go of the leaf.
    for (size_t j = 0; j < kept_values.size(); ++j) {
      EXPECT_EQ(str(kept_values[j].value()), fmt::format("value-{}", c.first + int(j)));
    }
  }

  // A scan stops at the first entry beyond its end bound (here key 24), so the damaged entry
  // after it is never read.
  auto short_iter = range(*view, OwnedBound::included(b("key-020")), OwnedBound::included(b("key-023")));
  int yielded = 0;
  for (;;) {
    auto got = short_iter.next();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    if (!*got) break;
    ++yielded;
  }
  EXPECT_EQ(yielded, 4);
}

}  // namespace
}  // namespace kelb
