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
#include <condition_variable>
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

// Chunks made ready ahead of need on a thread of their own: mapped, advised, and with their
// first byte written, so that the system's zeroing of a fresh chunk (2 MiB of it at once when it
// backs the chunk with a huge page) and the fault are not paid by the thread that takes the
// chunk, most often a write adding pages. Without a huge page only the first memory page is in,
// as it would be after the take. The thread starts at the first chunk taken and from then on
// keeps READY chunks waiting, making one for each taken, so that a process whose pools stop
// growing holds that much memory beyond them and no more. Without the thread (it could not be
// started, or in a child made by fork, which takes the chunks its parent had waiting first)
// chunks are made at the take, as they are whenever none waits.
class ReadyChunks {
 public:
  static constexpr size_t READY = 2;

  // The process's, made at load and never destroyed, as its thread runs until the process ends.
  static ReadyChunks& process();
  // Tests make their own, never destroyed either.
  ReadyChunks();
  // A chunk: a ready one when there is one, else one mapped now (and the thread is asked for
  // more). Its bytes are zero. Null when the system has no memory for it.
  void* take();
  // Gives a chunk taken back to the system.
  static void unmap(void* chunk) noexcept;
  // The chunks waiting, and the chunks taken so far that were made at their take, not ahead
  // (for tests).
  size_t waiting();
  size_t made_at_take();
  // For tests: the thread fails to start, or its maps fail while `maps` is set.
  void fail_for_test(bool start, bool maps);

  ReadyChunks(const ReadyChunks&) = delete;
  ReadyChunks& operator=(const ReadyChunks&) = delete;

 private:
  void run();
  void before_fork() noexcept;
  void after_fork_in_parent() noexcept;
  void after_fork_in_child() noexcept;

  static ReadyChunks* const process_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<void*, READY> ready_{};
  size_t count_ = 0;
  uint64_t takes_ = 0;        // chunks taken, for the thread to try again after a failed map
  size_t made_at_take_ = 0;
  bool started_ = false;
  bool failed_ = false;       // no thread: every chunk is made at its take
  bool fail_start_ = false;
  std::atomic<bool> fail_maps_{false};
  // The chunk the thread is making, out of the lock: a child made by fork unmaps it.
  std::atomic<void*> making_{nullptr};
  ReadyChunks* next_ = nullptr;  // the one made before, for the handlers of a fork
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
