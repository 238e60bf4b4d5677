// The block pools that page buffers come from: blocks are distinct, on lines, inside chunks on
// chunk boundaries, and keep their bytes while out; blocks given back are taken again before a
// new chunk is made, so the chunks held follow the most blocks ever out, and a pool with no
// block out keeps one chunk.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kelb/tree_store/page_store/block_pool.hpp"
#include "kelb/tree_store/page_store/page_buffer.hpp"
#include "support/memory_mappings.hpp"

namespace kelb {
namespace {

struct Held {
  std::byte* block;
  uint8_t fill;
};

// Each block is filled with a byte of its own when taken and checked when given back: blocks
// that overlapped, or a free list written into a block that is out, would show.
void check_and_give(BlockPool& pool, const Held& h) {
  const std::byte want{h.fill};
  const std::byte* begin = h.block;
  const std::byte* end = begin + pool.block_bytes();
  const std::byte* wrong = std::find_if(begin, end, [&](std::byte b) { return b != want; });
  ASSERT_EQ(wrong, end) << "byte " << (wrong - h.block) << " of a block changed while it was out";
  pool.give(h.block);
}

Held take_filled(BlockPool& pool, uint8_t fill) {
  auto* block = static_cast<std::byte*>(pool.take());
  EXPECT_NE(block, nullptr);
  std::memset(block, fill, pool.block_bytes());
  return {block, fill};
}

TEST(BlockPoolTest, RandomTakesAndGivesKeepBlocksApartAndChunksBounded) {
  // A page block with its header and room, a small one, and the largest pooled size.
  for (const size_t bytes : {size_t{4096 + 64 + 48}, size_t{200}, BlockPool::MAX_BLOCK_BYTES}) {
    SCOPED_TRACE(bytes);
    // No block held back: the bookkeeping of chunks is what is checked.
    BlockPool pool(bytes, 0);
    const size_t per_chunk = pool.blocks_per_chunk();
    ASSERT_GE(per_chunk, 63u);
    std::mt19937_64 rng(bytes);
    std::vector<Held> held;
    size_t peak = 0;
    uint8_t fill = 1;
    const size_t wave = 3 * per_chunk;
    for (size_t step = 0; step < 4 * wave; ++step) {
      // Waves: mostly takes for a while, then mostly gives, so the count of blocks out crosses
      // a chunk's worth up and down and leaves chunks half used.
      const bool growing = (step / wave) % 2 == 0;
      const bool take = held.empty() || std::uniform_int_distribution<int>(0, 9)(rng) < (growing ? 8 : 2);
      if (take) {
        held.push_back(take_filled(pool, fill));
        fill = static_cast<uint8_t>(fill % 250 + 1);
        const auto address = reinterpret_cast<uintptr_t>(held.back().block);
        ASSERT_EQ(address % BlockPool::LINE, 0u);
        // Inside its chunk, past the chunk's header.
        const uintptr_t in_chunk = address % BlockPool::CHUNK_BYTES;
        ASSERT_GT(in_chunk, 0u);
        ASSERT_LE(in_chunk + bytes, BlockPool::CHUNK_BYTES);
      } else {
        const size_t i = std::uniform_int_distribution<size_t>(0, held.size() - 1)(rng);
        ASSERT_NO_FATAL_FAILURE(check_and_give(pool, held[i]));
        held[i] = held.back();
        held.pop_back();
      }
      peak = std::max(peak, held.size());
      ASSERT_EQ(pool.blocks_out(), held.size());
      // A chunk is made only when every chunk is full, and at most one empty chunk is kept.
      ASSERT_LE(pool.chunks(), (peak + per_chunk - 1) / per_chunk + 1);
    }
    ASSERT_GT(peak, per_chunk);
    std::set<std::byte*> distinct;
    for (const Held& h : held) distinct.insert(h.block);
    EXPECT_EQ(distinct.size(), held.size());
    for (const Held& h : held) ASSERT_NO_FATAL_FAILURE(check_and_give(pool, h));
    EXPECT_EQ(pool.blocks_out(), 0u);
    EXPECT_EQ(pool.chunks(), 1u);
  }
}

TEST(BlockPoolTest, BlocksGivenBackAreTakenBeforeANewChunk) {
  BlockPool pool(4096 + 64 + 48, 0);
  const size_t per_chunk = pool.blocks_per_chunk();
  std::vector<void*> blocks;
  for (size_t i = 0; i < 2 * per_chunk; ++i) blocks.push_back(pool.take());
  EXPECT_EQ(pool.chunks(), 2u);
  // Every other block back: both chunks have room, and taking as many again makes no chunk.
  std::set<void*> given;
  for (size_t i = 0; i < blocks.size(); i += 2) {
    pool.give(blocks[i]);
    given.insert(blocks[i]);
  }
  for (size_t i = 0; i < given.size(); ++i) {
    void* again = pool.take();
    EXPECT_EQ(given.count(again), 1u);
    blocks[2 * i] = again;
  }
  EXPECT_EQ(pool.chunks(), 2u);
  // All back: one chunk stays.
  for (void* b : blocks) pool.give(b);
  EXPECT_EQ(pool.chunks(), 1u);
  EXPECT_EQ(pool.blocks_out(), 0u);
}

uintptr_t chunk_of(const void* block) {
  return reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{BlockPool::CHUNK_BYTES} - 1);
}

// The bytes of the chunks' memory pages the system holds for them.
size_t resident_bytes(const std::set<uintptr_t>& chunks) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(BlockPool::CHUNK_BYTES / page);
  size_t bytes = 0;
  for (const uintptr_t chunk : chunks) {
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(chunk), BlockPool::CHUNK_BYTES, in.data()), 0);
    for (const unsigned char c : in) bytes += (c & 1) * page;
  }
  return bytes;
}

// A block is taken from a chunk with many blocks out before a sparse one, even when the sparse
// one had a block given back last: sparse chunks drain instead of being refilled.
TEST(BlockPoolTest, TakesComeFromAChunkWithManyBlocksOut) {
  BlockPool pool(4096 + 64, 0);
  const size_t per_chunk = pool.blocks_per_chunk();
  std::vector<void*> blocks;
  for (size_t i = 0; i < 2 * per_chunk; ++i) blocks.push_back(pool.take());
  const uintptr_t dense = chunk_of(blocks[0]);
  ASSERT_NE(chunk_of(blocks[per_chunk]), dense);
  pool.give(blocks[0]);
  // All but a few of the second chunk's blocks back, last.
  for (size_t i = per_chunk; i + 4 < 2 * per_chunk; ++i) pool.give(blocks[i]);
  for (int round = 0; round < 3; ++round) {
    void* again = pool.take();
    EXPECT_EQ(chunk_of(again), dense);
    pool.give(again);
  }
  for (size_t i = 1; i < per_chunk; ++i) pool.give(blocks[i]);
  for (size_t i = 2 * per_chunk - 4; i < 2 * per_chunk; ++i) pool.give(blocks[i]);
  EXPECT_EQ(pool.chunks(), 1u);
}

// Once a chunk is sparse, the memory pages only its free blocks overlap go back to the system:
// a few blocks left out of many chunks' worth hold a few pages each, not their chunks, and the
// empty chunk kept holds little more than its header. The blocks out keep their bytes, also
// when the blocks around them are taken again, filled and given back.
TEST(BlockPoolTest, SparseChunksGiveTheirMemoryBack) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // A page block, a run's, and a small block, many to a memory page.
  for (const size_t bytes : {size_t{4096 + 64}, size_t{3 * 4096 + 64}, size_t{200}}) {
    SCOPED_TRACE(bytes);
    BlockPool pool(bytes, 0);
    constexpr size_t CHUNKS = 8;
    constexpr size_t KEEP_EVERY = 97;
    // Room for a chunk's header, and the memory pages a block overlaps.
    const size_t header_room = size_t{32} << 10;
    const size_t block_room = ((bytes + page - 1) / page + 1) * page;
    std::vector<Held> held;
    std::set<uintptr_t> chunks;
    for (size_t i = 0; i < CHUNKS * pool.blocks_per_chunk(); ++i) {
      held.push_back(take_filled(pool, static_cast<uint8_t>(i % 250 + 1)));
      chunks.insert(chunk_of(held.back().block));
    }
    ASSERT_EQ(chunks.size(), CHUNKS);
    ASSERT_GT(resident_bytes(chunks), CHUNKS * BlockPool::CHUNK_BYTES / 2);
    std::vector<Held> kept;
    for (size_t i = 0; i < held.size(); ++i) {
      if (i % KEEP_EVERY == 0) kept.push_back(held[i]);
      else ASSERT_NO_FATAL_FAILURE(check_and_give(pool, held[i]));
    }
    EXPECT_EQ(pool.chunks(), CHUNKS);
    EXPECT_LE(resident_bytes(chunks), CHUNKS * header_room + kept.size() * block_room);
    // Blocks taken again from the sparse chunks, filled, and every other one given back.
    std::vector<Held> again;
    for (size_t i = 0; i < 2 * kept.size(); ++i) again.push_back(take_filled(pool, static_cast<uint8_t>(251 + i % 4)));
    for (size_t i = 0; i < again.size(); i += 2) ASSERT_NO_FATAL_FAILURE(check_and_give(pool, again[i]));
    for (size_t i = 1; i < again.size(); i += 2) ASSERT_NO_FATAL_FAILURE(check_and_give(pool, again[i]));
    for (const Held& h : kept) ASSERT_NO_FATAL_FAILURE(check_and_give(pool, h));
    EXPECT_EQ(pool.blocks_out(), 0u);
    EXPECT_EQ(pool.chunks(), 1u);
    std::set<uintptr_t> left;
    for (const uintptr_t c : chunks) {
      // The chunks given back to the system are no longer mapped.
      if (!testing::given_back_to_system(reinterpret_cast<void*>(c))) left.insert(c);
    }
    EXPECT_EQ(left.size(), 1u);
    EXPECT_LE(resident_bytes(left), header_room);
  }
}

// Pools are found by size; once the table is full, a size without a pool gets none.
TEST(BlockPoolTest, PoolsAreFoundBySizeUntilTheTableIsFull) {
  BlockPoolTable table;
  BlockPool* a = table.for_size(4096 + 112);
  BlockPool* b = table.for_size(8192 + 112);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a, table.for_size(4096 + 112));
  EXPECT_NE(a, b);
  EXPECT_EQ(a->block_bytes(), 4096u + 112);
  EXPECT_EQ(b->block_bytes(), 8192u + 112);
  size_t made = 2;
  for (size_t bytes = 1000; made < BlockPool::MAX_POOLS; bytes += 8, ++made) ASSERT_NE(table.for_size(bytes), nullptr);
  EXPECT_EQ(table.for_size(30000), nullptr);
  EXPECT_EQ(table.for_size(30000), nullptr);
  EXPECT_EQ(table.for_size(4096 + 112), a);
  EXPECT_EQ(table.for_size(1000 + 8 * (BlockPool::MAX_POOLS - 3)), table.for_size(1000 + 8 * (BlockPool::MAX_POOLS - 3)));
  void* block = a->take();
  EXPECT_EQ(table.blocks_out(), 1u);
  a->give(block);
  EXPECT_EQ(table.blocks_out(), 0u);
}

// Once the process's table is full, a page of a size left without a pool still works, through
// the C allocator. Filling the process's table for good is done in a child process of its own.
TEST(BlockPoolTest, PageBuffersOfSizesWithoutAPoolComeFromTheCAllocator) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (size_t bytes = 1000; BlockPool::for_size(bytes) != nullptr; bytes += 8) {
        }
        constexpr size_t LENGTH = 30000 - 112;
        bool ok = BlockPool::for_size(page_block_bytes(LENGTH)) == nullptr;
        auto spares = std::make_shared<SpareBuffers>(LENGTH, 0);
        std::vector<PageBuffer> held;
        for (int i = 0; i < 4; ++i) held.push_back(make_page_buffer(LENGTH, i % 2 == 0, spares));
        for (const PageBuffer& p : held) ok = ok && reinterpret_cast<uintptr_t>(p->data()) % BlockPool::LINE == 0;
        for (const PageBuffer& p : held) std::fill(p->begin(), p->end(), uint8_t{7});
        held.clear();
        spares->trim(0);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Single pages and short runs come from their size's pool and go back to it when the last
// holder lets go; spares hold on to theirs until trimmed.
TEST(BlockPoolTest, PageBuffersComeFromThePools) {
  constexpr size_t PS = 4096;
  auto spares = std::make_shared<SpareBuffers>(PS, 0);
  PageBuffer probe = make_page_buffer(PS, false, nullptr);
  BlockPool* found = BlockPool::for_size(page_block_bytes(PS));
  ASSERT_NE(found, nullptr);
  BlockPool& pool = *found;
  const size_t before = pool.blocks_out() - 1;
  probe.reset();
  EXPECT_EQ(pool.blocks_out(), before);
  {
    std::vector<PageBuffer> held;
    for (int i = 0; i < 10; ++i) held.push_back(make_page_buffer(PS, i % 2 == 0, spares));
    EXPECT_EQ(pool.blocks_out(), before + 10);
    for (const PageBuffer& b : held) EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data()) % BlockPool::LINE, 0u);
    std::shared_ptr<const uint8_t> alias(held[3], held[3]->data());
    held.clear();
    // The spares keep the blocks; the aliased one is still out.
    EXPECT_EQ(pool.blocks_out(), before + 10);
    spares->trim(0);
    EXPECT_EQ(pool.blocks_out(), before + 1);
  }
  EXPECT_EQ(pool.blocks_out(), before + 1);
  spares->trim(0);
  EXPECT_EQ(pool.blocks_out(), before);
  // A run of two pages comes from a pool of its own size.
  PageBuffer run = make_page_buffer(2 * PS, false, nullptr);
  BlockPool* runs = BlockPool::for_size(page_block_bytes(2 * PS));
  ASSERT_NE(runs, nullptr);
  EXPECT_GE(runs->blocks_out(), 1u);
}

// Outside the sanitizer build a pool's block needs no room for a lead: a page's block holds
// as many of them in a chunk as its header and bytes allow.
TEST(BlockPoolTest, APagesPooledBlockIsItsHeaderAndBytes) {
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(page_block_bytes(4096), PageBytes::HEADER_BYTES + 4096 + 48);
#else
  EXPECT_EQ(page_block_bytes(4096), PageBytes::HEADER_BYTES + 4096);
  // With the room, 4,224 bytes to a block, no more than 496 would fit.
  EXPECT_GT(BlockPool(page_block_bytes(4096)).blocks_per_chunk(), 500u);
#endif
}

// Blocks taken on one thread are given back on others while every thread takes and gives, and
// threads that ask at once for a size's first pool all get the same one.
TEST(BlockPoolTest, ThreadsShareAPool) {
  constexpr int THREADS = 8;
  constexpr size_t BLOCKS = 4000;
  BlockPoolTable table;
  std::vector<BlockPool*> found(THREADS);
  std::mutex mutex;
  std::vector<Held> passed;  // taken by one thread, for another to give back
  std::atomic<int> ready{0};
  std::atomic<size_t> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < THREADS) {
      }
      BlockPool* pool = table.for_size(4096 + 64);
      found[t] = pool;
      if (pool == nullptr) return;
      std::mt19937_64 rng(t);
      for (size_t i = 0; i < BLOCKS; ++i) {
        auto* block = static_cast<std::byte*>(pool->take());
        if (block == nullptr) {
          wrong.fetch_add(1);
          continue;
        }
        const auto fill = static_cast<uint8_t>(t * 31 + i % 29 + 1);
        std::memset(block, fill, pool->block_bytes());
        Held other{nullptr, 0};
        {
          std::lock_guard lock(mutex);
          passed.push_back({block, fill});
          if (passed.size() > 64 && rng() % 2 == 0) {
            const size_t at = rng() % passed.size();
            other = passed[at];
            passed[at] = passed.back();
            passed.pop_back();
          }
        }
        if (other.block == nullptr) continue;
        const std::byte want{other.fill};
        for (size_t j = 0; j < pool->block_bytes(); ++j) {
          if (other.block[j] != want) {
            wrong.fetch_add(1);
            break;
          }
        }
        pool->give(other.block);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(found[0], nullptr);
  for (BlockPool* pool : found) EXPECT_EQ(pool, found[0]);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(found[0]->blocks_out(), passed.size());
  for (const Held& h : passed) ASSERT_NO_FATAL_FAILURE(check_and_give(*found[0], h));
  EXPECT_EQ(found[0]->blocks_out(), 0u);
  EXPECT_EQ(table.blocks_out(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer does not see the pools' blocks as allocations of its own: the pool
// marks what lies past a block's bytes, so a read past a page's end is still reported.
TEST(BlockPoolTest, AReadPastAPagesEndIsReported) {
  PageBuffer b = make_page_buffer(4096, true, nullptr);
  const volatile uint8_t* end = b->data() + b->size();
  EXPECT_DEATH((void)*end, "use-after-poison|AddressSanitizer");
}

// A block given back is held back, unreadable, before it is taken again: a read through a stale
// pointer is reported even after further blocks were taken, and the block comes back only once
// the hold-back is full.
TEST(BlockPoolTest, AStaleReadAfterLaterTakesIsReported) {
  BlockPool pool(4096 + 64 + 48);
  auto* block = static_cast<volatile uint8_t*>(pool.take());
  block[100] = 1;
  pool.give(const_cast<uint8_t*>(block));
  std::set<void*> taken;
  for (int i = 0; i < 8; ++i) {
    void* other = pool.take();
    ASSERT_NE(other, static_cast<void*>(const_cast<uint8_t*>(block)));
    taken.insert(other);
  }
  EXPECT_DEATH((void)block[100], "use-after-poison|AddressSanitizer");
  for (void* other : taken) pool.give(other);
  // Each give past the hold-back's length puts the oldest block held back in its chunk again.
  std::vector<void*> churn;
  bool again = false;
  for (size_t i = 0; i < BlockPool::HOLD_BACK + 16 && !again; ++i) {
    void* b = pool.take();
    again = b == static_cast<void*>(const_cast<uint8_t*>(block));
    pool.give(b);
  }
  EXPECT_TRUE(again);
}

// A block given back twice stops the process, even while another block of its chunk is out.
TEST(BlockPoolTest, ABlockGivenBackTwiceStops) {
  BlockPool pool(4096 + 64 + 48);
  void* kept = pool.take();
  void* block = pool.take();
  pool.give(block);
  EXPECT_DEATH(pool.give(block), "given back twice");
  // The same in a pool that holds no block back.
  BlockPool unheld(200, 0);
  void* a = unheld.take();
  void* b = unheld.take();
  unheld.give(a);
  EXPECT_DEATH(unheld.give(a), "given back twice");
  unheld.give(b);
  pool.give(kept);
}

TEST(BlockPoolTest, AReadOfAGivenBackBlockIsReported) {
  BlockPool pool(4096);
  auto* block = static_cast<volatile uint8_t*>(pool.take());
  block[100] = 1;
  pool.give(const_cast<uint8_t*>(block));
  EXPECT_DEATH((void)block[100], "use-after-poison|AddressSanitizer");
}
#endif

}  // namespace
}  // namespace kelb
