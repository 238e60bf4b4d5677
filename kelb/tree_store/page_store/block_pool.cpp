#include "kelb/tree_store/page_store/block_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <new>

#include "kelb/error.hpp"
#include "kelb/tree_store/page_store/huge_mapping.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// Blocks out of a chunk are invisible to the address sanitizer's allocator: the pool marks free
// blocks and the room after each block's bytes as unreadable itself, so that a read past a
// page's end is still reported.
#define KELB_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KELB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
// A block out is readable from its first byte on, a block given back is not.
#define KELB_GIVEN_BACK(p) (__asan_address_is_poisoned(p) != 0)
// The leak checker looks for pointers in a chunk as in the C allocator's blocks: what only a
// block out points to (a page buffer's spares through its count) is not reported as leaked.
#define KELB_LEAK_ROOT(p, n) __lsan_register_root_region((p), (n))
#define KELB_LEAK_UNROOT(p, n) __lsan_unregister_root_region((p), (n))
#else
#define KELB_POISON(p, n) ((void)(p), (void)(n))
#define KELB_UNPOISON(p, n) ((void)(p), (void)(n))
#define KELB_GIVEN_BACK(p) ((void)(p), false)
#define KELB_LEAK_ROOT(p, n) ((void)(p), (void)(n))
#define KELB_LEAK_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace kelb {

namespace {

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Where a chunk's stack of blocks given back starts, past its fields.
constexpr size_t CHUNK_FIELDS = 48;

}  // namespace

// At the start of every chunk, followed by the stack of the blocks given back (their indices)
// and a bit per block set while it is given back. Free blocks hold nothing, so that the memory
// pages that only free blocks overlap can go back to the system.
struct BlockPool::Chunk {
  enum : uint8_t { NONE, DENSE, SPARSE };

  BlockPool* pool;
  Chunk* prev = nullptr;  // in one of the pool's lists of chunks with a block to spare
  Chunk* next = nullptr;
  uint32_t fresh = 0;     // blocks never handed out start at this index
  uint32_t used = 0;      // blocks out (and held back)
  uint32_t free_count = 0;  // blocks on the stack, taken first
  uint8_t list = NONE;
  // The memory pages of the chunk's free blocks are given back to the system, and those of each
  // block given back from now on (since the chunk became sparse, until it is half full again).
  bool trimmed = false;

  std::byte* base() { return reinterpret_cast<std::byte*>(this); }
  uint16_t* stack() { return reinterpret_cast<uint16_t*>(base() + CHUNK_FIELDS); }
  uint64_t* bits() { return reinterpret_cast<uint64_t*>(base() + CHUNK_FIELDS + (2 * pool->slots_ + 7) / 8 * 8); }
  bool given_back(size_t i) { return (bits()[i / 64] >> (i % 64) & 1) != 0; }
  void flip(size_t i) { bits()[i / 64] ^= uint64_t{1} << (i % 64); }
  bool full() const { return free_count == 0 && fresh == pool->slots_; }
};

namespace {

size_t memory_page() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

size_t header_bytes(size_t slots) {
  return round_up(CHUNK_FIELDS + (2 * slots + 7) / 8 * 8 + (slots + 63) / 64 * 8, BlockPool::LINE);
}

// As many blocks as fit after a header with room for them: the header's size for a first guess
// is an upper bound, so the fewer blocks it leaves room for fit as well.
size_t slots_for(size_t stride) {
  const size_t guess = (BlockPool::CHUNK_BYTES - header_bytes(0)) / stride;
  return (BlockPool::CHUNK_BYTES - header_bytes(guess)) / stride;
}

// A chunk on a boundary of its own size: a block finds its chunk by clearing the low bits of
// its address.
void* map_chunk() {
  static_assert(BlockPool::CHUNK_BYTES == HUGE_MAPPING_ALIGN);
  void* chunk = take_huge_chunk();
  if (chunk != nullptr) KELB_LEAK_ROOT(chunk, BlockPool::CHUNK_BYTES);
  return chunk;
}

void unmap_chunk(void* raw) noexcept {
  // Memory mapped again later must not keep this chunk's marks.
  KELB_UNPOISON(raw, BlockPool::CHUNK_BYTES);
  KELB_LEAK_UNROOT(raw, BlockPool::CHUNK_BYTES);
  ::munmap(raw, BlockPool::CHUNK_BYTES);
}

}  // namespace

BlockPool::BlockPool(size_t bytes, size_t hold_back)
    : bytes_(bytes),
      stride_(round_up(bytes, LINE)),
      slots_(slots_for(round_up(bytes, LINE))),
      first_(header_bytes(slots_)),
      sparse_below_(std::max<size_t>(1, slots_ / 4)),
      hold_back_(hold_back),
      held_(hold_back > 0 ? std::make_unique<void*[]>(hold_back) : nullptr) {
  KELB_ASSERT(bytes != 0 && bytes <= MAX_BLOCK_BYTES);
  KELB_ASSERT(slots_ <= UINT16_MAX + size_t{1});
  static_assert(sizeof(Chunk) <= CHUNK_FIELDS);
}

BlockPool* BlockPool::for_size(size_t bytes) { return BlockPoolTable::process().for_size(bytes); }

BlockPoolTable& BlockPoolTable::process() {
  // Never deleted: a block may be given back during the process's exit.
  static BlockPoolTable* const table = new BlockPoolTable();
  return *table;
}

BlockPoolTable::~BlockPoolTable() {
  for (auto& slot : pools_) delete slot.load(std::memory_order_relaxed);
}

BlockPool* BlockPoolTable::find(size_t bytes, std::memory_order order) {
  for (auto& slot : pools_) {
    BlockPool* pool = slot.load(order);
    if (pool == nullptr) break;
    if (pool->block_bytes() == bytes) return pool;
  }
  return nullptr;
}

BlockPool* BlockPoolTable::for_size(size_t bytes) {
  if (BlockPool* pool = find(bytes, std::memory_order_acquire)) return pool;
  // A full table stays full: a size without a pool has none for good.
  if (full_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mutex_);
  if (BlockPool* pool = find(bytes, std::memory_order_relaxed)) return pool;
  for (auto& slot : pools_) {
    if (slot.load(std::memory_order_relaxed) != nullptr) continue;
    auto* pool = new BlockPool(bytes);
    slot.store(pool, std::memory_order_release);
    return pool;
  }
  full_.store(true, std::memory_order_release);
  return nullptr;
}

size_t BlockPoolTable::blocks_out() {
  size_t out = 0;
  for (auto& slot : pools_) {
    if (BlockPool* pool = slot.load(std::memory_order_acquire)) out += pool->blocks_out();
  }
  return out;
}

// Maps and sets up a chunk; the pool's lock is not held, since the system's call and the first
// touch of the chunk's memory take long.
BlockPool::Chunk* BlockPool::new_chunk() {
  void* raw = map_chunk();
  if (raw == nullptr) return nullptr;
  KELB_POISON(static_cast<std::byte*>(raw) + first_, CHUNK_BYTES - first_);
  auto* chunk = ::new (raw) Chunk{};
  chunk->pool = this;
  return chunk;
}

void BlockPool::unlink(Chunk* chunk) noexcept {
  if (chunk->list == Chunk::NONE) return;
  Chunk*& head = chunk->list == Chunk::DENSE ? dense_ : sparse_;
  if (chunk->prev != nullptr) chunk->prev->next = chunk->next;
  else head = chunk->next;
  if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
  chunk->prev = chunk->next = nullptr;
  chunk->list = Chunk::NONE;
}

// Puts the chunk in the list its blocks out call for, at the front when it moves.
void BlockPool::relist(Chunk* chunk) noexcept {
  const uint8_t list = chunk->full() ? Chunk::NONE : chunk->used >= sparse_below_ ? Chunk::DENSE : Chunk::SPARSE;
  if (chunk->list == list) return;
  unlink(chunk);
  if (list == Chunk::NONE) return;
  Chunk*& head = list == Chunk::DENSE ? dense_ : sparse_;
  chunk->next = head;
  if (head != nullptr) head->prev = chunk;
  head = chunk;
  chunk->list = list;
}

void* BlockPool::take() {
  std::unique_lock lock(mutex_);
  // The chunks with the most blocks out first: sparse ones drain and go back to the system.
  Chunk* chunk = dense_ != nullptr ? dense_ : sparse_;
  if (chunk == nullptr) {
    lock.unlock();
    Chunk* fresh = new_chunk();
    lock.lock();
    if (fresh == nullptr) return nullptr;
    ++chunks_;
    ++empty_chunks_;
    relist(fresh);
    // Another thread's new chunk or blocks given back meanwhile are as good.
    chunk = dense_ != nullptr ? dense_ : sparse_;
  }
  const size_t index = chunk->free_count > 0 ? chunk->stack()[--chunk->free_count] : chunk->fresh++;
  // A block from the stack was given back; a fresh one never was.
  if (chunk->given_back(index)) chunk->flip(index);
  if (chunk->used++ == 0) --empty_chunks_;
  ++out_;
  if (chunk->trimmed && chunk->used >= slots_ / 2) chunk->trimmed = false;
  relist(chunk);
  std::byte* block = chunk->base() + first_ + index * stride_;
  KELB_UNPOISON(block, bytes_);
  return block;
}

void BlockPool::give(void* block) noexcept {
  auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{CHUNK_BYTES} - 1));
  KELB_ASSERT(chunk->pool == this);
  Chunk* gone = nullptr;
  {
    std::lock_guard lock(mutex_);
    KELB_ASSERT(!KELB_GIVEN_BACK(block) && "block given back twice");
    KELB_POISON(block, bytes_);
    --out_;
    if (hold_back_ == 0) {
      gone = put_back(block);
    } else {
      // The oldest block held back makes room for this one.
      if (held_count_ == hold_back_) {
        gone = put_back(held_[held_first_]);
        held_first_ = (held_first_ + 1) % hold_back_;
        --held_count_;
      }
      held_[(held_first_ + held_count_) % hold_back_] = block;
      ++held_count_;
    }
  }
  if (gone != nullptr) unmap_chunk(gone);
}

// Returns the chunk when it is to go back to the system, out of the lists and counts already.
BlockPool::Chunk* BlockPool::put_back(void* block) noexcept {
  auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{CHUNK_BYTES} - 1));
  const size_t offset = static_cast<size_t>(static_cast<std::byte*>(block) - chunk->base()) - first_;
  const size_t index = offset / stride_;
  KELB_ASSERT(offset % stride_ == 0 && index < chunk->fresh && chunk->used > 0);
  KELB_ASSERT(!chunk->given_back(index) && "block given back twice");
  chunk->flip(index);
  chunk->stack()[chunk->free_count++] = static_cast<uint16_t>(index);
  // One empty chunk stays for the next blocks, so that a cache hovering at a chunk's boundary
  // does not map and unmap one at every page; its memory pages went back when it became sparse.
  if (--chunk->used == 0 && ++empty_chunks_ > 1) {
    unlink(chunk);
    --chunks_;
    --empty_chunks_;
    chunk->~Chunk();
    return chunk;
  }
  if (chunk->trimmed) {
    discard_free_pages(chunk, index, index + 1);
  } else if (chunk->used < sparse_below_) {
    chunk->trimmed = true;
    discard_free_pages(chunk, 0, chunk->fresh);
  }
  relist(chunk);
  return nullptr;
}

// Gives back to the system the memory pages overlapping blocks [first_block, end_block) that
// only free blocks overlap: their bytes read as zero when taken again. Done under the pool's
// lock, since a block taken meanwhile would lose what its holder writes.
void BlockPool::discard_free_pages(Chunk* chunk, size_t first_block, size_t end_block) noexcept {
  const size_t MEMORY_PAGE = memory_page();
  const size_t header_end = round_up(first_, MEMORY_PAGE);
  const size_t lo = std::max((first_ + first_block * stride_) / MEMORY_PAGE * MEMORY_PAGE, header_end);
  const size_t hi = std::min(round_up(first_ + end_block * stride_, MEMORY_PAGE), CHUNK_BYTES);
  size_t run = lo;  // start of the pages found free and not yet given back
  auto flush = [&](size_t until) {
    if (until > run) (void)::madvise(chunk->base() + run, until - run, MADV_DONTNEED);
  };
  for (size_t page = lo; page < hi; page += MEMORY_PAGE) {
    const size_t last = std::min((page + MEMORY_PAGE - 1 - first_) / stride_ + 1, size_t{chunk->fresh});
    bool free = true;
    for (size_t b = (page - first_) / stride_; b < last && free; ++b) free = chunk->given_back(b);
    if (!free) {
      flush(page);
      run = page + MEMORY_PAGE;
    }
  }
  flush(hi);
}

size_t BlockPool::chunks() {
  std::lock_guard lock(mutex_);
  return chunks_;
}

size_t BlockPool::blocks_out() {
  std::lock_guard lock(mutex_);
  return out_;
}

}  // namespace kelb
