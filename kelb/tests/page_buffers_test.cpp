// Page buffers are recycled without being cleared: whatever a buffer held before, a page handed
// out must show the file's bytes (reads, writable copies) or zeros (new pages), never the bytes
// of an earlier page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "kelb/tree_store/page_store/cached_file.hpp"
#include "support/memory_backend.hpp"

namespace kelb {
namespace {

using testing::MemoryBackend;
using testing::MemoryFile;

constexpr uint64_t PS = 4096;
constexpr uint8_t STALE = 0xEE;

struct Fixture {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::unique_ptr<CachedFile> cf;

  Fixture() {
    file->bytes.resize(64 * PS);
    // Every byte differs from its neighbours, so a buffer filled only in part shows.
    for (size_t i = 0; i < file->bytes.size(); ++i) file->bytes[i] = static_cast<uint8_t>(i * 7 + i / PS);
    cf = std::make_unique<CachedFile>(std::make_unique<MemoryBackend>(file), PS, 1 << 20);
  }

  // Leaves `count` single-page buffers full of STALE bytes on the spare list: pages 40.. are
  // written, flushed into the read cache, then dropped from it.
  void leave_stale_spares(uint64_t count) {
    for (uint64_t p = 40; p < 40 + count; ++p) {
      auto w = cf->writable_page(p * PS, PS, true).value();
      std::fill(w.mem().begin(), w.mem().end(), STALE);
    }
    ASSERT_TRUE(cf->flush().has_value());
    cf->invalidate_all();
  }

  bool matches_file(std::span<const uint8_t> bytes, uint64_t offset) {
    auto disk = file->snapshot();
    return std::equal(bytes.begin(), bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(offset));
  }
};

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(PageBuffersTest, NewPagesAreZeroEvenFromRecycledBuffers) {
  Fixture f;
  f.leave_stale_spares(8);
  for (uint64_t p = 2; p < 12; ++p) {
    auto w = f.cf->writable_page(p * PS, PS, true).value();
    EXPECT_TRUE(all_zero(w.mem())) << "page " << p;
  }
  // What reaches the file is the zeros as well.
  ASSERT_TRUE(f.cf->flush().has_value());
  auto disk = f.file->snapshot();
  EXPECT_TRUE(all_zero(std::span<const uint8_t>(disk).subspan(2 * PS, 10 * PS)));
}

TEST(PageBuffersTest, ReadsAndWritableCopiesShowTheFileBytes) {
  struct Case {
    uint64_t page;
    uint64_t pages;
    bool writable;
  };
  const Case cases[] = {{3, 1, false}, {4, 1, true}, {8, 2, false}, {12, 2, true}, {16, 4, false}, {24, 8, true}};
  Fixture f;
  f.leave_stale_spares(8);
  for (const Case& c : cases) {
    const uint64_t offset = c.page * PS;
    const uint64_t length = c.pages * PS;
    if (c.writable) {
      auto w = f.cf->writable_page(offset, length, false).value();
      ASSERT_EQ(w.length(), length);
      EXPECT_TRUE(f.matches_file(w.mem(), offset)) << "writable page " << c.page << " of " << c.pages;
    } else {
      PageBuffer b = f.cf->read_page(offset, length, ReadHint::None).value();
      ASSERT_EQ(b->size(), length);
      EXPECT_TRUE(f.matches_file(*b, offset)) << "read page " << c.page << " of " << c.pages;
    }
  }
}

TEST(PageBuffersTest, NewMultiPageRunsAreZero) {
  Fixture f;
  for (uint64_t pages : {2, 4, 8}) {
    const uint64_t offset = (28 + pages * 3 / 2) * PS;  // pages 31-32, 34-37, 40-47
    // Read first, so the run's old bytes were in memory once.
    (void)f.cf->read_page(offset, pages * PS, ReadHint::None).value();
    auto w = f.cf->writable_page(offset, pages * PS, true);
    ASSERT_TRUE(w.has_value());
    // A cached run of the same size lends its buffer, but not its bytes: the run may have been
    // freed since it was cached, and a new run starts as zeros.
    EXPECT_TRUE(all_zero(w->mem())) << pages << " pages, cached";
  }
  for (uint64_t pages : {2, 4}) {
    const uint64_t offset = (48 + pages) * PS;
    auto w = f.cf->writable_page(offset, pages * PS, true).value();
    EXPECT_TRUE(all_zero(w.mem())) << pages << " pages";
  }
}

// Buffers made directly: a block dropped by its last holder serves the next single page (its
// bytes zeroed when asked); other lengths are never pooled; a hold outlives both the buffer's
// other holders and the spares. Leaks and stray accesses show under the sanitizers.
TEST(PageBuffersTest, BlocksAreRecycledAndOutliveTheirPool) {
  auto spares = std::make_shared<SpareBuffers>(PS, 0);
  const uint8_t* first = nullptr;
  {
    PageBuffer b = make_page_buffer(PS, false, spares);
    ASSERT_EQ(b->size(), PS);
    std::fill(b->begin(), b->end(), STALE);
    first = b->data();
  }
  PageBuffer again = make_page_buffer(PS, true, spares);
  EXPECT_EQ(again->data(), first) << "a dropped single-page block is used again";
  EXPECT_TRUE(all_zero(*again));

  struct Case {
    size_t length;
    bool zero;
  };
  for (Case c : {Case{0, true}, Case{1, true}, Case{3 * PS, true}, Case{PS / 2, false}, Case{5 * PS, false}}) {
    PageBuffer b = make_page_buffer(c.length, c.zero, spares);
    ASSERT_EQ(b->size(), c.length);
    EXPECT_EQ(b->empty(), c.length == 0);
    EXPECT_EQ(static_cast<size_t>(b->end() - b->begin()), c.length);
    if (c.zero) {
      EXPECT_TRUE(all_zero(*b)) << c.length;
    }
    std::fill(b->begin(), b->end(), STALE);
  }

  // More blocks than the pool keeps, all dropped at once: the surplus is freed.
  {
    std::vector<PageBuffer> many;
    for (size_t i = 0; i < spares->limit + 8; ++i) many.push_back(make_page_buffer(PS, false, spares));
  }

  std::shared_ptr<const uint8_t> alias(again, again->data());
  again.reset();
  spares.reset();
  EXPECT_TRUE(all_zero({alias.get(), PS})) << "an aliasing hold keeps the block and its bytes";
}

// Every buffer's bytes start a line of their own, as the header before them does, whatever the
// C allocator's block started at: new and recycled single pages, runs, and the zeroed blocks of
// large runs; and each is given back whole (the sanitizer build checks the frees).
TEST(PageBuffersTest, BytesStartOnALineOfTheirOwn) {
  auto spares = std::make_shared<SpareBuffers>(PS, 0);
  const auto on_line = [](const PageBuffer& b) {
    return reinterpret_cast<uintptr_t>(b->data()) % PageBytes::HEADER_BYTES == 0;
  };
  struct Case {
    size_t length;
    bool zero;
  };
  const Case cases[] = {{PS, false}, {PS, true}, {1, false}, {100, true}, {3 * PS, false},
                        {ZEROED_BLOCK_BYTES, true}, {ZEROED_BLOCK_BYTES + 1, true}, {ZEROED_BLOCK_BYTES, false}};
  for (int round = 0; round < 3; ++round) {
    // Odd-sized allocations between rounds move where the C allocator's next blocks start.
    std::vector<std::unique_ptr<char[]>> shifts;
    for (size_t i = 0; i < 7; ++i) shifts.emplace_back(new char[16 * (i + round) + 8]);
    std::vector<PageBuffer> held;
    for (const Case c : cases) {
      SCOPED_TRACE(::testing::Message() << round << " " << c.length << " " << c.zero);
      PageBuffer b = make_page_buffer(c.length, c.zero, spares);
      ASSERT_EQ(b->size(), c.length);
      EXPECT_TRUE(on_line(b));
      if (c.zero) {
        EXPECT_TRUE(all_zero(*b));
      }
      std::fill(b->begin(), b->end(), STALE);
      held.push_back(std::move(b));
    }
    // Dropped: the single pages go to the spares and come back on the next round.
  }
}

// Page block memory that hands out each block at a set distance past a line boundary inside a
// larger allocation, and checks that each comes back exactly as it was handed out.
struct ShiftedBlocks {
  static inline size_t shift = 0;
  static inline std::map<void*, void*> out;  // what was handed out, to its allocation
  static inline size_t unknown = 0;          // releases of something never handed out

  static void* allocate(size_t bytes, bool zeroed) {
    constexpr size_t LINE = PageBytes::HEADER_BYTES;
    auto* block = static_cast<std::byte*>(zeroed ? std::calloc(1, bytes + 2 * LINE) : std::malloc(bytes + 2 * LINE));
    if (block == nullptr) return nullptr;
    const auto address = reinterpret_cast<uintptr_t>(block);
    std::byte* raw = block + (LINE - address % LINE) % LINE + shift;
    out.emplace(raw, block);
    return raw;
  }
  static void release(void* raw) {
    auto found = out.find(raw);
    if (found == out.end()) {
      ++unknown;
      return;
    }
    std::free(found->second);
    out.erase(found);
  }
  static constexpr PageBlockMemory MEMORY{&ShiftedBlocks::allocate, &ShiftedBlocks::release};
};

// The C allocator's plain allocation may start a block anywhere on its own alignment, which the
// sanitizer build's allocator never does for these sizes: blocks handed out 16, 32 and 48 bytes
// past a line still start their bytes on a line, and every block, new, zeroed, recycled through
// the spares or freed when they are full, goes back as the allocation it came as.
TEST(PageBuffersTest, BlocksOffALineGoBackAsTheyCame) {
  struct Reset {
    ~Reset() { set_page_block_memory(nullptr); }
  } reset;
  set_page_block_memory(&ShiftedBlocks::MEMORY);
  ShiftedBlocks::unknown = 0;
  for (const size_t shift : {16u, 32u, 48u, 0u}) {
    SCOPED_TRACE(shift);
    ShiftedBlocks::shift = shift;
    {
      auto spares = std::make_shared<SpareBuffers>(PS, 0);
      for (int round = 0; round < 3; ++round) {
        std::vector<PageBuffer> held;
        // More single pages than the spares keep, a run, a small zeroed one and a large zeroed one.
        for (size_t i = 0; i < spares->limit + 4; ++i) held.push_back(make_page_buffer(PS, i % 2 == 0, spares));
        held.push_back(make_page_buffer(3 * PS, false, spares));
        held.push_back(make_page_buffer(100, true, spares));
        held.push_back(make_page_buffer(ZEROED_BLOCK_BYTES, true, spares));
        for (const PageBuffer& b : held) {
          ASSERT_EQ(reinterpret_cast<uintptr_t>(b->data()) % PageBytes::HEADER_BYTES, 0u);
          std::fill(b->begin(), b->end(), STALE);
        }
        // An aliasing hold outlives the buffer's own.
        std::shared_ptr<const uint8_t> alias(held.front(), held.front()->data());
        held.clear();
        EXPECT_EQ(*alias, STALE);
      }
      EXPECT_EQ(spares->size(), spares->limit);
      spares->trim(2 * PS);
      EXPECT_EQ(spares->size(), 2u);
    }
    EXPECT_EQ(ShiftedBlocks::unknown, 0u);
    EXPECT_TRUE(ShiftedBlocks::out.empty()) << ShiftedBlocks::out.size() << " blocks not given back";
  }
}

// A block whose start leads its line further than the room kept for it would put its bytes past
// its end: that stops the process.
TEST(PageBuffersTest, ABlockBeyondTheRoomForItsLeadIsRefused) {
  struct Reset {
    ~Reset() { set_page_block_memory(nullptr); }
  } reset;
  set_page_block_memory(&ShiftedBlocks::MEMORY);
  ShiftedBlocks::shift = 8;
  EXPECT_DEATH(make_page_buffer(PS, false, nullptr), "lead <= ROOM");
}

// A block still out when the switch changes would go back where it did not come from (a block
// of the switch's memory to a pool, which would read a chunk's header that is none, or a pool's
// block to the switch's memory): either change stops the process.
TEST(PageBuffersTest, ChangingTheSwitchWithABlockOutStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ShiftedBlocks::shift = 0;
  EXPECT_DEATH(
      {
        set_page_block_memory(&ShiftedBlocks::MEMORY);
        PageBuffer b = make_page_buffer(PS, false, nullptr);
        set_page_block_memory(nullptr);
      },
      "page blocks out when the switch changes");
  EXPECT_DEATH(
      {
        PageBuffer b = make_page_buffer(PS, false, nullptr);
        set_page_block_memory(&ShiftedBlocks::MEMORY);
      },
      "page blocks out when the switch changes");
}

}  // namespace
}  // namespace kelb
