#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kelb/tree_store/page_store/lru_cache.hpp"
#include "kelb/tree_store/page_store/table_memory.hpp"
#include "support/memory_mappings.hpp"

namespace kelb {
namespace {

constexpr size_t CHUNK = size_t{2} << 20;

using testing::given_back_to_system;
using testing::huge_page_advice_visible;
using testing::is_mapped;
using testing::mapping_flags;

struct Table {
  uint8_t* memory;
  size_t bytes;
};

// Fails when two of `tables` share a byte.
void expect_apart(std::vector<Table> tables) {
  std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.memory < b.memory; });
  for (size_t i = 1; i < tables.size(); ++i) {
    EXPECT_LE(tables[i - 1].memory + tables[i - 1].bytes, tables[i].memory) << "tables " << i - 1 << " and " << i;
  }
}

TEST(TableMemoryTest, TablesOfEverySizeAreWholeAlignedAndOnHugePageMemory) {
  TableMemory pool;
  // Sizes a cache asks for (a slot's size times a power of two), the smallest taken here, one
  // that fills half a chunk, and larger ones that get mappings of their own.
  const size_t sizes[] = {TABLE_MEMORY_MIN_BYTES, 40 * 512, 40 * 4096, CHUNK / 2, CHUNK / 2 + 64, 40 << 16, 3 * CHUNK};
  std::vector<Table> taken;
  std::vector<std::string> flags;
  for (size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    auto* memory = static_cast<uint8_t*>(pool.take(bytes));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 64, 0u);
    // Every byte is usable and no two tables overlap.
    std::memset(memory, static_cast<int>(taken.size() + 1), bytes);
    flags.push_back(mapping_flags(memory));
    taken.push_back({memory, bytes});
  }
  expect_apart(taken);
  for (size_t i = 0; i < taken.size(); ++i) {
    const auto [memory, bytes] = taken[i];
    for (size_t at : {size_t{0}, bytes / 2, bytes - 1}) EXPECT_EQ(memory[at], i + 1);
    pool.give(memory, bytes);
  }
  EXPECT_EQ(pool.held(), 0u);
  // A size whose rounding to chunks would overflow is refused, not wrapped to a small one.
  EXPECT_EQ(pool.take(std::numeric_limits<size_t>::max() - 10), nullptr);
  EXPECT_EQ(pool.take(std::numeric_limits<size_t>::max() - 3 * CHUNK), nullptr);

  if (!huge_page_advice_visible()) GTEST_SKIP() << "huge page advice not visible in /proc/self/smaps";
  for (size_t i = 0; i < flags.size(); ++i) EXPECT_NE(flags[i].find(" hg"), std::string::npos) << sizes[i] << ": " << flags[i];
}

TEST(TableMemoryTest, ATableGivenBackServesTheNextOfItsSizeAndGrowthStaysBounded) {
  TableMemory pool;
  const size_t bytes = 40 * 1024;
  // A neighbour keeps the chunk in use, so the table given back waits in it for the next take.
  void* neighbour = pool.take(bytes);
  void* first = pool.take(bytes);
  ASSERT_NE(first, nullptr);
  pool.give(first, bytes);
  void* again = pool.take(bytes);
  EXPECT_EQ(again, first);
  pool.give(again, bytes);
  pool.give(neighbour, bytes);
  EXPECT_EQ(pool.held(), 0u);

  // Many caches growing their tables by doubling, as the shards of a filling cache do, twice
  // over: the memory held stays within about twice the tables held at the end, and goes back to
  // the system with them.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<void*, size_t>> tables(64, {nullptr, 0});
    size_t held_now = 0;
    for (size_t slots = 512; slots <= 8192; slots *= 2) {
      for (auto& [memory, size] : tables) {
        void* grown = pool.take(40 * slots);
        ASSERT_NE(grown, nullptr);
        std::memset(grown, 1, 40 * slots);
        if (memory != nullptr) {
          pool.give(memory, size);
          held_now -= size;
        }
        memory = grown;
        size = 40 * slots;
        held_now += size;
      }
    }
    EXPECT_LE(pool.held(), 2 * held_now + 2 * CHUNK);
    for (auto& [memory, size] : tables) pool.give(memory, size);
    EXPECT_EQ(pool.held(), 0u);
  }
}

TEST(TableMemoryTest, MemoryHeldGoesBackDownBetweenPhasesOfSizes) {
  TableMemory pool;
  // Phases as databases opened and closed in turn leave them: many small tables, then a few
  // large ones while some small ones stay, then none.
  struct Phase {
    size_t bytes;
    int count;
    int kept;  // of them, held on through the later phases
  };
  const Phase phases[] = {{TABLE_MEMORY_MIN_BYTES, 300, 2}, {40 * 4096, 40, 1}, {40 << 14, 8, 0}, {40 << 16, 3, 1}};
  std::vector<Table> kept;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.bytes);
    std::vector<Table> tables;
    for (int i = 0; i < phase.count; ++i) {
      auto* memory = static_cast<uint8_t*>(pool.take(phase.bytes));
      ASSERT_NE(memory, nullptr);
      std::memset(memory, 7, phase.bytes);
      tables.push_back({memory, phase.bytes});
    }
    size_t live = 0;
    for (const Table& table : tables) live += table.bytes;
    EXPECT_GE(pool.held(), live);
    // The tables not kept go back: what stays held is at most a chunk for each table kept, and
    // every chunk left without a table in use is unmapped.
    for (int i = 0; i < phase.count; ++i) {
      if (i < phase.kept) {
        kept.push_back(tables[i]);
      } else {
        pool.give(tables[i].memory, tables[i].bytes);
      }
    }
    size_t bound = 0;
    for (const Table& table : kept) bound += std::max(CHUNK, (table.bytes + CHUNK - 1) / CHUNK * CHUNK);
    EXPECT_LE(pool.held(), bound);
    for (int i = phase.kept; i < phase.count; ++i) {
      const uintptr_t chunk = reinterpret_cast<uintptr_t>(tables[i].memory) & ~(uintptr_t{CHUNK} - 1);
      const bool shares_a_kept_chunk = std::any_of(kept.begin(), kept.end(), [&](const Table& k) {
        return (reinterpret_cast<uintptr_t>(k.memory) & ~(uintptr_t{CHUNK} - 1)) == chunk;
      });
      if (!shares_a_kept_chunk) {
        EXPECT_TRUE(given_back_to_system(tables[i].memory)) << i;
      }
    }
  }
  for (const Table& table : kept) {
    EXPECT_EQ(table.memory[0], 7);
    EXPECT_EQ(table.memory[table.bytes - 1], 7);
    pool.give(table.memory, table.bytes);
  }
  EXPECT_EQ(pool.held(), 0u);
  for (const Table& table : kept) EXPECT_TRUE(given_back_to_system(table.memory));
}

TEST(TableMemoryTest, ALargeTableIsUnmappedWhenGivenBack) {
  TableMemory pool;
  for (size_t bytes : {CHUNK / 2 + 64, CHUNK, 3 * CHUNK + 100}) {
    SCOPED_TRACE(bytes);
    auto* memory = static_cast<uint8_t*>(pool.take(bytes));
    ASSERT_NE(memory, nullptr);
    memory[bytes - 1] = 1;
    EXPECT_TRUE(is_mapped(memory));
    EXPECT_TRUE(is_mapped(memory + bytes - 1));
    pool.give(memory, bytes);
    EXPECT_TRUE(given_back_to_system(memory));
    EXPECT_TRUE(given_back_to_system(memory + bytes - 1));
    EXPECT_EQ(pool.held(), 0u);
  }
}

TEST(TableMemoryTest, ThreadsTakingAndGivingMixedSizesGetTablesOfTheirOwn) {
  TableMemory pool;
  constexpr int THREADS = 8;
  const size_t sizes[] = {TABLE_MEMORY_MIN_BYTES, 40 * 512, 40 * 1024, 40 * 2048, 40 * 4096, CHUNK / 2 + 64, 40 << 16};
  constexpr size_t SIZE_COUNT = std::size(sizes);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::vector<std::vector<Table>> live(THREADS);
    std::vector<int> damaged(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        const auto stamp = static_cast<uint8_t>(t + 1);
        std::vector<Table>& mine = live[t];
        uint32_t random = 12345u + static_cast<uint32_t>(t);
        for (int step = 0; step < 400; ++step) {
          random = random * 1664525u + 1013904223u;
          if (mine.size() < 6 && (random >> 28) < 10) {
            // Large tables are rarer, as in the caches.
            size_t bytes = sizes[(random >> 8) % SIZE_COUNT];
            if (bytes > CHUNK / 2 && (random >> 20) % 4 != 0) bytes = sizes[0];
            auto* memory = static_cast<uint8_t*>(pool.take(bytes));
            if (memory == nullptr) {
              ++damaged[t];
              continue;
            }
            std::memset(memory, stamp, bytes);
            mine.push_back({memory, bytes});
          } else if (!mine.empty()) {
            const size_t at = (random >> 4) % mine.size();
            const Table table = mine[at];
            if (std::any_of(table.memory, table.memory + table.bytes, [&](uint8_t b) { return b != stamp; })) ++damaged[t];
            pool.give(table.memory, table.bytes);
            mine.erase(mine.begin() + static_cast<ptrdiff_t>(at));
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<Table> all;
    for (int t = 0; t < THREADS; ++t) {
      EXPECT_EQ(damaged[t], 0) << "thread " << t;
      for (const Table& table : live[t]) {
        const auto stamp = static_cast<uint8_t>(t + 1);
        EXPECT_TRUE(std::all_of(table.memory, table.memory + table.bytes, [&](uint8_t b) { return b == stamp; }));
        all.push_back(table);
      }
    }
    expect_apart(all);
    // What stays mapped is the chunks of the tables still in use and the large ones.
    size_t bound = 0;
    for (const Table& table : all) bound += std::max(CHUNK, (table.bytes + CHUNK - 1) / CHUNK * CHUNK);
    EXPECT_LE(pool.held(), bound);
    for (const Table& table : all) pool.give(table.memory, table.bytes);
    EXPECT_EQ(pool.held(), 0u);
  }
}

// The caches' own takes: under AddressSanitizer they are blocks of the C++ allocator, so a write
// past a table and a write into one given back are reported.
TEST(TableMemoryDeathTest, TheSanitizerSeesAnOverflowAndAUseAfterGiving) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only under AddressSanitizer";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t bytes = 20480;
  EXPECT_DEATH(
      {
        auto* a = static_cast<volatile uint8_t*>(take_table_memory(bytes));
        auto* b = static_cast<volatile uint8_t*>(take_table_memory(bytes));
        (void)b;
        a[bytes] = 1;
      },
      "heap-buffer-overflow");
  EXPECT_DEATH(
      {
        auto* a = static_cast<volatile uint8_t*>(take_table_memory(bytes));
        give_table_memory(const_cast<uint8_t*>(a), bytes);
        // Another cache growing to the same size meanwhile.
        void* b = take_table_memory(bytes);
        (void)b;
        a[0] = 1;
      },
      "heap-use-after-free");
#endif
}

TEST(TableMemoryTest, ALargeCacheTableLiesOnHugePageMemoryAndASmallOneDoesNot) {
  LruCache<int> small;
  for (uint64_t i = 0; i < 4; ++i) small.insert(i * 4096, 1, 1);
  LruCache<int> large;
  for (uint64_t i = 0; i < 4000; ++i) large.insert(i * 4096, static_cast<int>(i), 1);
  for (uint64_t i = 0; i < 4000; ++i) {
    const auto* entry = large.peek(i * 4096);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->value, static_cast<int>(i));
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the caches take their tables from the C++ allocator under AddressSanitizer";
#endif
  if (!huge_page_advice_visible()) GTEST_SKIP() << "huge page advice not visible in /proc/self/smaps";
  EXPECT_NE(mapping_flags(large.peek(0)).find(" hg"), std::string::npos);
  // A table of a few slots stays with the C++ allocator: a chunk for every small cache would
  // hold far more memory than its entries.
  EXPECT_EQ(mapping_flags(small.peek(0)).find(" hg"), std::string::npos);
}

}  // namespace
}  // namespace kelb
