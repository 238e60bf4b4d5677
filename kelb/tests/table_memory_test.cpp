#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelb/tree_store/page_store/lru_cache.hpp"
#include "kelb/tree_store/page_store/table_memory.hpp"

namespace kelb {
namespace {

constexpr size_t CHUNK = size_t{2} << 20;

// The flags of the mapping that holds `address`, from /proc/self/smaps; empty when none does.
std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}

TEST(TableMemoryTest, TablesOfEverySizeAreWholeAlignedAndOnHugePageMemory) {
  // Sizes a cache asks for (a slot's size times a power of two), the smallest taken here, one
  // that fills half a chunk, and larger ones that get mappings of their own.
  const size_t sizes[] = {TABLE_MEMORY_MIN_BYTES, 40 * 512, 40 * 4096, CHUNK / 2, CHUNK / 2 + 64, 40 << 16, 3 * CHUNK};
  std::vector<std::pair<uint8_t*, size_t>> taken;
  for (size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    auto* memory = static_cast<uint8_t*>(take_table_memory(bytes));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 64, 0u);
    // Every byte is usable and no two tables overlap.
    std::memset(memory, static_cast<int>(taken.size() + 1), bytes);
    EXPECT_NE(mapping_flags(memory).find(" hg"), std::string::npos) << mapping_flags(memory);
    taken.emplace_back(memory, bytes);
  }
  for (size_t i = 0; i < taken.size(); ++i) {
    const auto [memory, bytes] = taken[i];
    for (size_t at : {size_t{0}, bytes / 2, bytes - 1}) EXPECT_EQ(memory[at], i + 1);
    give_table_memory(memory, bytes);
  }
}

TEST(TableMemoryTest, ATableGivenBackServesTheNextOfItsSizeAndGrowthStaysBounded) {
  const size_t bytes = 40 * 1024;
  void* first = take_table_memory(bytes);
  ASSERT_NE(first, nullptr);
  give_table_memory(first, bytes);
  void* again = take_table_memory(bytes);
  EXPECT_EQ(again, first);
  give_table_memory(again, bytes);

  // Many caches growing their tables by doubling, as the shards of a filling cache do, then
  // doing it all over again: the second round takes nothing new, and the memory held stays
  // within about twice the tables held at the end.
  const size_t before = table_memory_held();
  size_t largest_set = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<void*, size_t>> tables(64, {nullptr, 0});
    size_t held_now = 0;
    for (size_t slots = 512; slots <= 8192; slots *= 2) {
      for (auto& [memory, size] : tables) {
        void* grown = take_table_memory(40 * slots);
        ASSERT_NE(grown, nullptr);
        std::memset(grown, 1, 40 * slots);
        if (memory != nullptr) {
          give_table_memory(memory, size);
          held_now -= size;
        }
        memory = grown;
        size = 40 * slots;
        held_now += size;
      }
    }
    largest_set = std::max(largest_set, held_now);
    const size_t after_round = table_memory_held();
    if (round == 1) {
      EXPECT_LE(after_round - before, 2 * largest_set + 2 * CHUNK);
    }
    for (auto& [memory, size] : tables) give_table_memory(memory, size);
    if (round == 0) {
      // Kept for the next round, which reuses all of it.
      const size_t kept = table_memory_held();
      EXPECT_GE(kept - before, largest_set);
    }
  }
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
  EXPECT_NE(mapping_flags(large.peek(0)).find(" hg"), std::string::npos);
  // A table of a few slots stays with the C++ allocator: a chunk for every small cache would
  // hold far more memory than its entries.
  EXPECT_EQ(mapping_flags(small.peek(0)).find(" hg"), std::string::npos);
}

}  // namespace
}  // namespace kelb
