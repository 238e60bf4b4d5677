#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelb/tree_store/page_store/huge_mapping.hpp"
#include "support/memory_mappings.hpp"

namespace kelb {
namespace {

constexpr size_t ALIGN = HUGE_MAPPING_ALIGN;

using testing::given_back_to_system;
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
    EXPECT_TRUE(given_back_to_system(memory));
    EXPECT_TRUE(given_back_to_system(memory + bytes));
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
  // A reserve making up chunks meanwhile would add to the figure.
  if (HugeChunkReserve::process().started()) {
    ASSERT_TRUE(HugeChunkReserve::process().wait_ready(HugeChunkReserve::DEPTH, std::chrono::seconds(10)));
  }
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

// Whether the chunk's first memory page is backed now (touched), from mincore.
bool first_page_resident(void* chunk) {
  unsigned char in = 0;
  return ::mincore(chunk, static_cast<size_t>(::sysconf(_SC_PAGESIZE)), &in) == 0 && (in & 1) != 0;
}

// A mapper for reserves under test: maps as the engine does, counts its calls and remembers what
// it handed out; or fails every time.
struct Mapper {
  static inline std::atomic<int> calls{0};
  static inline std::mutex mutex;
  static inline std::vector<void*> mapped;
  static void reset() {
    calls = 0;
    std::lock_guard lock(mutex);
    mapped.clear();
  }
  static void* map() {
    ++calls;
    void* chunk = map_huge_aligned(ALIGN);
    std::lock_guard lock(mutex);
    mapped.push_back(chunk);
    return chunk;
  }
  static void* fail() {
    ++calls;
    return nullptr;
  }
};

// The reserve's first take, which finds nothing ready and starts its thread, and the wait until
// the reserve holds `depth` chunks.
void start_and_fill(HugeChunkReserve& reserve, size_t depth) {
  EXPECT_EQ(reserve.take(), nullptr);
  ASSERT_TRUE(reserve.wait_ready(depth, std::chrono::seconds(10)));
}

bool wait_for_calls(int n) {
  for (int i = 0; i < 1000 && Mapper::calls.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Mapper::calls.load() >= n;
}

// A reserve maps nothing before its first take, which finds nothing ready; then it holds its
// depth of chunks, each aligned, zero, touched (backed from its first page on) and advised for
// huge pages, hands them out, and makes up what was taken.
TEST(HugeChunkReserveTest, HoldsItsDepthOfTouchedChunksFromTheFirstTakeOn) {
  constexpr size_t DEPTH = 3;
  Mapper::reset();
  const bool advice = huge_page_advice_visible();
  HugeChunkReserve reserve(DEPTH, Mapper::map);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Mapper::calls.load(), 0);
  ASSERT_NO_FATAL_FAILURE(start_and_fill(reserve, DEPTH));
  std::vector<uint8_t*> taken;
  for (size_t i = 0; i < DEPTH; ++i) {
    auto* chunk = static_cast<uint8_t*>(reserve.take());
    ASSERT_NE(chunk, nullptr);
    taken.push_back(chunk);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk) % ALIGN, 0u);
    EXPECT_TRUE(first_page_resident(chunk));
    bool zero = true;
    for (size_t at = 0; at < ALIGN; at += 512) zero = zero && chunk[at] == 0 && chunk[at + 511] == 0;
    EXPECT_TRUE(zero);
    if (advice) {
      EXPECT_NE(mapping_flags(chunk).find(" hg"), std::string::npos);
    }
  }
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
  // What was taken is made up again, and never beyond the depth.
  ASSERT_TRUE(reserve.wait_ready(DEPTH, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reserve.ready(), DEPTH);
  EXPECT_EQ(Mapper::calls.load(), static_cast<int>(2 * DEPTH));
  for (uint8_t* chunk : taken) ASSERT_EQ(::munmap(chunk, ALIGN), 0);
}

// A system out of memory is asked once per take, not again and again by the reserve's thread;
// the takes meanwhile find nothing, and their callers map their own chunks.
TEST(HugeChunkReserveTest, AFailedMappingIsTriedAgainOnlyAfterTheNextTake) {
  Mapper::reset();
  HugeChunkReserve reserve(2, Mapper::fail);
  for (int take = 1; take <= 3; ++take) {
    SCOPED_TRACE(take);
    EXPECT_EQ(reserve.take(), nullptr);
    ASSERT_TRUE(wait_for_calls(take));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Mapper::calls.load(), take);
    EXPECT_EQ(reserve.ready(), 0u);
  }
}

// A child forked from a process whose reserve runs maps its own chunks: it takes none of the
// parent's, and does not wait for a lock that the parent's thread may have held at the fork.
TEST(HugeChunkReserveTest, AForkedChildTakesNothingFromTheReserve) {
  Mapper::reset();
  HugeChunkReserve reserve(2, Mapper::map);
  ASSERT_NO_FATAL_FAILURE(start_and_fill(reserve, 2));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a child stuck on the lock ends by the signal, and the check below fails
    ::_exit(reserve.take() == nullptr && reserve.take() == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child took a chunk of the parent's reserve";
  EXPECT_EQ(reserve.ready(), 2u);
}

// A reserve destroyed gives back the chunks it still holds, and its thread stops.
TEST(HugeChunkReserveTest, DestroyingItUnmapsTheChunksItHolds) {
  Mapper::reset();
  {
    HugeChunkReserve reserve(2, Mapper::map);
    ASSERT_NO_FATAL_FAILURE(start_and_fill(reserve, 2));
  }
  std::lock_guard lock(Mapper::mutex);
  ASSERT_EQ(Mapper::mapped.size(), 2u);
  for (void* chunk : Mapper::mapped) EXPECT_TRUE(given_back_to_system(chunk));
}

// The engine's chunks come from the process's reserve once it is running: ready chunks are
// handed out, and with none ready a chunk is mapped on the spot.
TEST(HugeChunkReserveTest, TakeHugeChunkGivesAlignedZeroChunks) {
  std::vector<uint8_t*> chunks;
  for (size_t i = 0; i < 2 * HugeChunkReserve::DEPTH + 1; ++i) {
    auto* chunk = static_cast<uint8_t*>(take_huge_chunk());
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk) % ALIGN, 0u);
    EXPECT_EQ(chunk[0], 0);
    EXPECT_EQ(chunk[ALIGN - 1], 0);
    chunk[ALIGN - 1] = 1;
    chunks.push_back(chunk);
  }
  ASSERT_TRUE(HugeChunkReserve::process().wait_ready(1, std::chrono::seconds(10)));
  for (uint8_t* chunk : chunks) ASSERT_EQ(::munmap(chunk, ALIGN), 0);
}

}  // namespace
}  // namespace kelb
