#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kelb/tree_store/page_store/huge_mapping.hpp"
#include "support/memory_mappings.hpp"

namespace kelb {
namespace {

constexpr size_t ALIGN = HUGE_MAPPING_ALIGN;

using testing::huge_page_advice_visible;
using testing::is_mapped;
using testing::mapping_flags;

// The block pool's chunk, a table chunk and large tables of several chunks: each is aligned,
// zero, writable to its last byte and advised for huge pages, and the room mapped beyond its
// end to find the boundary is gone (the mapping always over-reaches the end by part of a
// boundary's worth, so a byte past the end is left mapped only if that trim is lost).
TEST(HugeMappingTest, MappingsAreAlignedZeroWholeAndTrimmed) {
  const bool advice = huge_page_advice_visible();
  for (size_t chunks : {1, 2, 3, 8}) {
    SCOPED_TRACE(chunks);
    const size_t bytes = chunks * ALIGN;
    auto* memory = static_cast<uint8_t*>(map_huge_aligned(bytes));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % ALIGN, 0u);
    bool zero = true;
    for (size_t at = 0; at < bytes; at += 4096) zero = zero && memory[at] == 0 && memory[at + 4095] == 0;
    EXPECT_TRUE(zero);
    std::memset(memory, 0x5a, bytes);
    EXPECT_EQ(memory[bytes - 1], 0x5a);
    if (advice) {
      EXPECT_NE(mapping_flags(memory).find(" hg"), std::string::npos);
      EXPECT_NE(mapping_flags(memory + bytes - 1).find(" hg"), std::string::npos);
    }
    ASSERT_EQ(::munmap(memory, bytes), 0);
    EXPECT_FALSE(is_mapped(memory));
    EXPECT_FALSE(is_mapped(memory + bytes));
  }
}

}  // namespace
}  // namespace kelb
