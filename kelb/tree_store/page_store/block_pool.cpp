#include "kelb/tree_store/page_store/block_pool.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <new>

#include "kelb/error.hpp"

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

// At the start of every chunk; free blocks are linked through their first bytes.
struct BlockPool::Chunk {
  BlockPool* pool;
  Chunk* prev = nullptr;  // in the pool's list of chunks with a block to spare
  Chunk* next = nullptr;
  void* free = nullptr;   // blocks given back, to be taken first
  size_t fresh = 0;       // blocks never handed out start at this index
  size_t used = 0;        // blocks out
  bool listed = false;    // in the pool's list

  std::byte* base() { return reinterpret_cast<std::byte*>(this); }
  bool full() const { return free == nullptr && fresh == pool->slots_; }
};

namespace {

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A chunk on a boundary of its own size: a block finds its chunk by clearing the low bits of
// its address. Twice the size is mapped and the ends beyond the boundary are unmapped.
void* map_chunk() {
  constexpr size_t SIZE = BlockPool::CHUNK_BYTES;
  void* raw = ::mmap(nullptr, 2 * SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + SIZE - 1) & ~(uintptr_t{SIZE} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + 2 * SIZE;
  if (end > aligned + SIZE) ::munmap(reinterpret_cast<void*>(aligned + SIZE), end - (aligned + SIZE));
  void* chunk = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the chunk works the same on small ones.
  (void)::madvise(chunk, SIZE, MADV_HUGEPAGE);
  KELB_LEAK_ROOT(chunk, SIZE);
  return chunk;
}

std::array<std::atomic<BlockPool*>, BlockPool::MAX_POOLS> pools{};
std::mutex pools_mutex;

}  // namespace

BlockPool::BlockPool(size_t bytes, size_t hold_back)
    : bytes_(bytes),
      stride_(round_up(bytes, LINE)),
      first_(round_up(sizeof(Chunk), LINE)),
      slots_((CHUNK_BYTES - round_up(sizeof(Chunk), LINE)) / round_up(bytes, LINE)),
      hold_back_(hold_back),
      held_(hold_back > 0 ? std::make_unique<void*[]>(hold_back) : nullptr) {
  KELB_ASSERT(bytes != 0 && bytes <= MAX_BLOCK_BYTES);
}

BlockPool* BlockPool::for_size(size_t bytes) {
  for (auto& slot : pools) {
    BlockPool* pool = slot.load(std::memory_order_acquire);
    if (pool == nullptr) break;
    if (pool->bytes_ == bytes) return pool;
  }
  std::lock_guard lock(pools_mutex);
  for (auto& slot : pools) {
    BlockPool* pool = slot.load(std::memory_order_relaxed);
    if (pool != nullptr && pool->bytes_ == bytes) return pool;
    if (pool == nullptr) {
      // Never deleted: a block may be given back during the process's exit.
      pool = new BlockPool(bytes);
      slot.store(pool, std::memory_order_release);
      return pool;
    }
  }
  return nullptr;
}

BlockPool::Chunk* BlockPool::new_chunk() {
  void* raw = map_chunk();
  if (raw == nullptr) return nullptr;
  KELB_POISON(static_cast<std::byte*>(raw) + first_, CHUNK_BYTES - first_);
  auto* chunk = ::new (raw) Chunk{};
  chunk->pool = this;
  ++chunks_;
  ++empty_chunks_;
  return chunk;
}

void BlockPool::release_chunk(Chunk* chunk) noexcept {
  unlink(chunk);
  --chunks_;
  --empty_chunks_;
  void* raw = chunk;
  chunk->~Chunk();
  // Memory mapped again later must not keep this chunk's marks.
  KELB_UNPOISON(raw, CHUNK_BYTES);
  KELB_LEAK_UNROOT(raw, CHUNK_BYTES);
  ::munmap(raw, CHUNK_BYTES);
}

void BlockPool::unlink(Chunk* chunk) noexcept {
  if (!chunk->listed) return;
  if (chunk->prev != nullptr) chunk->prev->next = chunk->next;
  else partial_ = chunk->next;
  if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
  chunk->prev = chunk->next = nullptr;
  chunk->listed = false;
}

void BlockPool::push_partial(Chunk* chunk) noexcept {
  chunk->prev = nullptr;
  chunk->next = partial_;
  if (partial_ != nullptr) partial_->prev = chunk;
  partial_ = chunk;
  chunk->listed = true;
}

void* BlockPool::take() {
  std::lock_guard lock(mutex_);
  Chunk* chunk = partial_;
  if (chunk == nullptr) {
    chunk = new_chunk();
    if (chunk == nullptr) return nullptr;
    push_partial(chunk);
  }
  std::byte* block = nullptr;
  if (chunk->free != nullptr) {
    block = static_cast<std::byte*>(chunk->free);
    KELB_UNPOISON(block, sizeof(void*));
    chunk->free = *reinterpret_cast<void**>(block);
  } else {
    block = chunk->base() + first_ + chunk->fresh * stride_;
    ++chunk->fresh;
  }
  if (chunk->used++ == 0) --empty_chunks_;
  ++out_;
  if (chunk->full()) unlink(chunk);
  KELB_UNPOISON(block, bytes_);
  return block;
}

void BlockPool::give(void* block) noexcept {
  auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{CHUNK_BYTES} - 1));
  std::lock_guard lock(mutex_);
  KELB_ASSERT(chunk->pool == this);
  KELB_ASSERT(!KELB_GIVEN_BACK(block) && "block given back twice");
  KELB_POISON(block, bytes_);
  --out_;
  if (hold_back_ == 0) {
    put_back(block);
    return;
  }
  // The oldest block held back makes room for this one.
  if (held_count_ == hold_back_) {
    put_back(held_[held_first_]);
    held_first_ = (held_first_ + 1) % hold_back_;
    --held_count_;
  }
  held_[(held_first_ + held_count_) % hold_back_] = block;
  ++held_count_;
}

void BlockPool::put_back(void* block) noexcept {
  auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{CHUNK_BYTES} - 1));
  KELB_ASSERT(chunk->pool == this && chunk->used > 0);
  const bool was_full = chunk->full();
  KELB_UNPOISON(block, sizeof(void*));
  *static_cast<void**>(block) = chunk->free;
  KELB_POISON(block, sizeof(void*));
  chunk->free = block;
  if (was_full) push_partial(chunk);
  if (--chunk->used > 0) return;
  ++empty_chunks_;
  // One empty chunk stays for the next blocks, so that a cache hovering at a chunk's boundary
  // does not map and unmap one at every page.
  if (empty_chunks_ > 1) release_chunk(chunk);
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
