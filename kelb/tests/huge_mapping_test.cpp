#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// The address space the process has mapped, from /proc/self/status; 0 when it cannot be read.
size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return size_t(std::stoull(line.substr(7))) << 10;
  }
  return 0;
}

// A mapping's start off the boundary is unmapped too: were it kept, every mapping would leave up
// to a boundary's worth of address space and a memory area behind it after its munmap, which the
// table memory's many maps and unmaps would add up to the system's limit; so would the end past
// it. A fresh mapping lands right below the lowest one, so one small page mapped before each
// round moves where the next round's room starts, and all but at most one round of many start
// off a boundary, unless the system itself places large mappings on one (newer kernels do, and
// there only the end is left to trim).
TEST(HugeMappingTest, MappingsLeaveNoAddressSpaceBehindTheirUnmap) {
  constexpr size_t SMALL = 4096;
  constexpr int ROUNDS = 16;
  std::vector<void*> shifts;
  shifts.reserve(ROUNDS);
  const size_t before = mapped_bytes();
  if (before == 0) GTEST_SKIP() << "/proc/self/status shows no VmSize";
  for (int round = 0; round < ROUNDS; ++round) {
    void* shift = ::mmap(nullptr, SMALL, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shift, MAP_FAILED);
    shifts.push_back(shift);
    for (size_t chunks : {1, 2}) {
      void* memory = map_huge_aligned(chunks * ALIGN);
      ASSERT_NE(memory, nullptr);
      ASSERT_EQ(::munmap(memory, chunks * ALIGN), 0);
    }
  }
  const size_t after = mapped_bytes();
  for (void* shift : shifts) ::munmap(shift, SMALL);
  EXPECT_LE(after, before + ROUNDS * SMALL) << "grew by " << (after - before) << " bytes";
}

}  // namespace
}  // namespace kelb
