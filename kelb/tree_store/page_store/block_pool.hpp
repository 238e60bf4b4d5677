// A pool of memory blocks of one size, carved out of 2 MiB chunks that the system is asked to
// back with huge pages. A block taken is the caller's until it is given back. Blocks are taken
// from chunks with many blocks out before sparse ones, so that sparse chunks drain; a chunk
// whose blocks are all back goes back to the system, except one per pool kept for the next
// blocks, and the memory pages of a sparse chunk that hold only free blocks go back at once,
// so that a few blocks left out do not hold their chunks' memory.
//
// Page buffers come from here: a cache of a few hundred thousand pages in blocks of the C
// allocator spans as many 4 KiB pages of memory, and a read of a cold page then misses the
// address translation as well as the bytes. One translation covers a chunk of about 500 pages.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kelb {

class BlockPool {
 public:
  static constexpr size_t CHUNK_BYTES = size_t{2} << 20;
  // Blocks start on lines of 64 bytes; no block is larger than this (a chunk holds at least 63).
  static constexpr size_t MAX_BLOCK_BYTES = size_t{32} << 10;
  static constexpr size_t LINE = 64;

  // The process's pool for blocks of `bytes` (at most MAX_BLOCK_BYTES): the pool of
  // `BlockPoolTable::process()`, made on first use and never destroyed, since blocks may outlive
  // every other object. Null once MAX_POOLS pools of other sizes exist (a process using many
  // page sizes): blocks of a size without a pool come from elsewhere, and since pools are never
  // removed, a size that had none when its block was made has none when the block is given back.
  static constexpr size_t MAX_POOLS = 32;
  static BlockPool* for_size(size_t bytes);

  // A block of the pool's size on a 64-byte line, or null when the system has no memory for a
  // new chunk. Its bytes are left as they are (zero when fresh from the system).
  void* take();
  // Gives back a block this pool handed out. A block given back twice stops the process (in the
  // sanitizer build).
  void give(void* block) noexcept;

  size_t block_bytes() const { return bytes_; }
  size_t blocks_per_chunk() const { return slots_; }
  // The chunks held and the blocks out at the moment (for tests and figures).
  size_t chunks();
  size_t blocks_out();
  // A chunk holds fewer blocks out than this when it is sparse.
  size_t sparse_below() const { return sparse_below_; }

  // In the sanitizer build, blocks given back are held back, unreadable, for this many later
  // gives before they are taken again, so that a read of a block after its holder gave it back
  // is reported instead of reading the next holder's bytes. Elsewhere none is held back.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr size_t HOLD_BACK = 4096;
#else
  static constexpr size_t HOLD_BACK = 0;
#endif
  explicit BlockPool(size_t bytes, size_t hold_back = HOLD_BACK);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

 private:
  struct Chunk;
  Chunk* new_chunk();
  void unlink(Chunk* chunk) noexcept;
  void relist(Chunk* chunk) noexcept;
  Chunk* put_back(void* block) noexcept;
  void discard_free_pages(Chunk* chunk, size_t first_block, size_t end_block) noexcept;

  const size_t bytes_;   // asked for
  const size_t stride_;  // between blocks: `bytes_` rounded up to a line
  const size_t slots_;   // blocks per chunk
  const size_t first_;   // offset of the first block in a chunk, past the chunk's header
  const size_t sparse_below_;
  std::mutex mutex_;
  // Chunks with a block to spare: those with many blocks out, and the sparse ones.
  Chunk* dense_ = nullptr;
  Chunk* sparse_ = nullptr;
  size_t chunks_ = 0;
  size_t empty_chunks_ = 0;  // chunks with no block out (at most one is kept)
  size_t out_ = 0;
  // Blocks given back and not yet put back in their chunks, oldest at `held_first_`.
  const size_t hold_back_;
  std::unique_ptr<void*[]> held_;
  size_t held_first_ = 0;
  size_t held_count_ = 0;
};

// Pools found by size, up to MAX_POOLS of them, each made on first use and kept as long as the
// table. Finding a pool takes no lock once it exists, nor once the table is full.
class BlockPoolTable {
 public:
  BlockPoolTable() = default;
  ~BlockPoolTable();
  BlockPoolTable(const BlockPoolTable&) = delete;
  BlockPoolTable& operator=(const BlockPoolTable&) = delete;

  // The pool for blocks of `bytes`, or null when the table is full of pools of other sizes.
  BlockPool* for_size(size_t bytes);
  // The blocks out of all the table's pools.
  size_t blocks_out();

  // The process's table, never destroyed.
  static BlockPoolTable& process();

 private:
  BlockPool* find(size_t bytes, std::memory_order order);

  std::array<std::atomic<BlockPool*>, BlockPool::MAX_POOLS> pools_{};
  std::atomic<bool> full_{false};
  std::mutex mutex_;
};

}  // namespace kelb
