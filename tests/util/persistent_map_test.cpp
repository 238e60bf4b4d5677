/*
 * Tests a sorted map whose copies behave as independent values, by editing maps and comparing
 * their contents with fixed lists or with a std::map model. Two contents overloads bring both
 * kinds of map into the same list of pairs, so order, keys and values are compared at once.
 * Wherever edits or bulk building could harm the inner layout, check_structure is called as well.
 * The longer tests keep copies while the source goes on changing, in one thread and in several,
 * and then require that the copies or the shared source still hold what they held.
 */
#include "util/persistent_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

namespace trelm {
namespace {

using Map = PersistentMap<int>;

std::vector<std::pair<std::string, int>> contents(const Map& map) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [k, v] : map) out.emplace_back(k, v);
  return out;
}

std::vector<std::pair<std::string, int>> contents(const std::map<std::string, int>& model) {
  return {model.begin(), model.end()};
}

TEST(PersistentMap, IteratesInByteOrder) {
  Map map;
  // The keys show that bytes are compared as unsigned values: 0xc3 comes after 0x7f, where a
  // signed char would put it first. The dot is 0x2e and the slash 0x2f, so a.txt falls between a
  // and a/b. The empty key is valid and comes first.
  for (std::string key : {"a/b", "a.txt", "a", "B", "b", "\xc3\xa9", "\x7f", "", "a/b/c", "ab"}) map.insert(key, 0);
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "a.txt", "a/b", "a/b/c", "ab", "b", "\x7f", "\xc3\xa9"}));
}

TEST(PersistentMap, FindInsertReplaceErase) {
  Map map;
  EXPECT_EQ(map.find("x"), nullptr);
  EXPECT_FALSE(map.erase("x"));
  EXPECT_TRUE(map.insert("x", 1));
  // The return value says whether the key is new, not whether anything was stored: a repeated key
  // gives false and still takes the new value.
  EXPECT_FALSE(map.insert("x", 2));
  ASSERT_NE(map.find("x"), nullptr);
  EXPECT_EQ(*map.find("x"), 2);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.erase("x"));
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
}

TEST(PersistentMap, CopiesAreUnaffectedByEditsToTheOriginal) {
  Map original;
  for (int i = 0; i < 2000; ++i) original.insert("k" + std::to_string(i), i);
  Map copy = original;
  const auto before = contents(copy);
  // The two loops overlap on multiples of 15, so the original sees removals, replaced values and
  // keys put back after removal. For instance k15 is erased and then returns with -15.
  for (int i = 0; i < 2000; i += 3) original.erase("k" + std::to_string(i));
  for (int i = 0; i < 2000; i += 5) original.insert("k" + std::to_string(i), -i);
  original.insert("new", 7);
  EXPECT_EQ(contents(copy), before);
  EXPECT_EQ(copy.size(), 2000u);
  EXPECT_EQ(*copy.find("k3"), 3);
  EXPECT_EQ(copy.find("new"), nullptr);
  // And the other way round.
  Map second = original;
  const auto original_now = contents(original);
  // The first loop removed k3 from the original, so this adds a key to the copy, while k1 is still
  // present and is removed. Neither may show in the original.
  second.insert("k3", 99);
  second.erase("k1");
  EXPECT_EQ(contents(original), original_now);
  EXPECT_TRUE(copy.check_structure());
  EXPECT_TRUE(original.check_structure());
  EXPECT_TRUE(second.check_structure());
}

TEST(PersistentMap, BuildsFromSortedInputWithAValidShape) {
  // The sizes include the empty map and neighbours such as 15 and 16, 32 and 33, or 1024 and 1025,
  // where a change in the built shape is likely to show.
  for (std::size_t n : {0u, 1u, 15u, 16u, 32u, 33u, 100u, 1024u, 1025u, 33000u}) {
    std::vector<std::pair<std::string, int>> entries;
    std::map<std::string, int> model;
    for (std::size_t i = 0; i < n; ++i) {
      char key[32];
      // Zero padding to eight digits makes byte order the same as numeric order, so the entries
      // are sorted as they are made.
      std::snprintf(key, sizeof key, "%08zu", i);
      entries.emplace_back(key, static_cast<int>(i));
      model.emplace(key, static_cast<int>(i));
    }
    Map map = Map::from_sorted(entries);
    EXPECT_EQ(map.size(), n);
    EXPECT_TRUE(map.check_structure()) << n;
    EXPECT_EQ(contents(map), contents(model)) << n;
    if (n > 0) {
      // A bulk-built map takes edits like any other.
      map.insert("00000000x", 1);
      map.erase("00000000");
      EXPECT_TRUE(map.check_structure()) << n;
    }
  }
  // Unsorted input and repeated keys still give the right map; the later duplicate wins.
  Map unsorted = Map::from_sorted({{"b", 1}, {"a", 2}, {"b", 3}});
  EXPECT_EQ(contents(unsorted), (std::vector<std::pair<std::string, int>>{{"a", 2}, {"b", 3}}));
  EXPECT_TRUE(unsorted.check_structure());
}

// Random inserts and removals against std::map, with snapshots taken along the way that must
// keep their contents to the end.
TEST(PersistentMap, MatchesAModelOverRandomEdits) {
  std::mt19937 rng(20261217);
  // A braced array has no terminating NUL, so its size is exactly the seven characters. Keys of
  // one to four of them allow 2800 different keys, few enough for 40000 steps to meet the same
  // ones often.
  const char alphabet[] = {'a', 'b', '.', '/', 'Z', '\x7f', '\xc3'};
  auto random_key = [&] {
    std::string key;
    std::size_t len = 1 + rng() % 4;
    for (std::size_t i = 0; i < len; ++i) key += alphabet[rng() % sizeof alphabet];
    return key;
  };
  Map map;
  std::map<std::string, int> model;
  std::vector<std::pair<Map, std::map<std::string, int>>> snapshots;
  for (int step = 0; step < 40000; ++step) {
    const std::string key = random_key();
    // Phases that grow and shrink the map so that splits and merges both happen.
    const bool growing = (step / 5000) % 2 == 0;
    if (rng() % 100 < (growing ? 70u : 30u)) {
      const int value = static_cast<int>(rng());
      // The model is changed only after this line, because the expected result depends on whether
      // the key was there before.
      EXPECT_EQ(map.insert(key, value), model.count(key) == 0);
      model[key] = value;
    } else {
      EXPECT_EQ(map.erase(key), model.erase(key) == 1);
    }
    ASSERT_EQ(map.size(), model.size());
    const std::string probe = random_key();
    const int* found = map.find(probe);
    auto it = model.find(probe);
    ASSERT_EQ(found != nullptr, it != model.end());
    if (found) {
      ASSERT_EQ(*found, it->second);
    }
    // The lower bound of the probe, and the walk on from it, match the model's.
    auto bound = map.lower_bound(probe);
    auto model_bound = model.lower_bound(probe);
    // Up to three entries are compared from the bound on, which also tests stepping the iterator
    // from an arbitrary place.
    for (int k = 0; k < 3 && model_bound != model.end(); ++k, ++bound, ++model_bound) {
      ASSERT_NE(bound, map.end()) << probe;
      ASSERT_EQ(bound->first, model_bound->first) << probe;
      ASSERT_EQ(bound->second, model_bound->second) << probe;
    }
    // If the model ran out within those steps, the map's iterator must have reached its end as
    // well and not stand on an extra entry.
    if (model_bound == model.end()) {
      ASSERT_EQ(bound, map.end()) << probe;
    }
    // Full comparisons walk the whole map, so they run only at each 997th step. That still leaves
    // 41 snapshots, spread over growing and shrinking phases.
    if (step % 997 == 0) {
      ASSERT_TRUE(map.check_structure()) << step;
      ASSERT_EQ(contents(map), contents(model)) << step;
      snapshots.emplace_back(map, model);
    }
  }
  EXPECT_EQ(contents(map), contents(model));
  for (const auto& [snapshot, snapshot_model] : snapshots) {
    EXPECT_TRUE(snapshot.check_structure());
    EXPECT_EQ(contents(snapshot), contents(snapshot_model));
  }
}

TEST(PersistentMap, CopiesAreReadAndEditedFromManyThreads) {
  Map shared;
  for (int i = 0; i < 5000; ++i) shared.insert("f" + std::to_string(i), i);
  const auto expected = contents(shared);
  std::vector<std::thread> threads;
  // Each thread writes only its own element. A vector<bool> would pack the flags into shared
  // words, and the writes would then race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      Map mine = shared;  // copying a shared map is a read of it
      for (int i = 0; i < 2000; ++i) {
        mine.insert("t" + std::to_string(t) + "/" + std::to_string(i), i);
        // 7 and 5000 have no common factor, so the 2000 steps of a thread remove 2000 different
        // keys. Its copy ends with 5000 entries again, while the shared map must keep all of its
        // own.
        mine.erase("f" + std::to_string((i * 7 + t) % 5000));
      }
      bool good = contents(shared) == expected && mine.check_structure();
      for (int i = 0; i < 2000; ++i) good = good && *mine.find("t" + std::to_string(t) + "/" + std::to_string(i)) == i;
      ok[t] = good ? 1 : 0;
    });
  }
  // The results may be read only after the joins, which guarantee that the threads have finished
  // and that their writes are visible here.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(contents(shared), expected);
}

}  // namespace
}  // namespace trelm
