#include "kelb/tree_store/page_store/table_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <limits>

#include "kelb/error.hpp"
#include "kelb/tree_store/page_store/huge_mapping.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Pool memory not handed out is unreadable, so that a read of a table after it was given back,
// or past a table into bytes not carved yet, is reported.
#define KELB_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KELB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KELB_POISON(p, n) ((void)(p), (void)(n))
#define KELB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kelb {

namespace {

constexpr size_t CHUNK_BYTES = HUGE_MAPPING_ALIGN;
constexpr size_t LINE = 64;
// Larger requests would overflow the rounding and the mapping's extra chunk (map_huge_aligned).
constexpr size_t MAX_BYTES = std::numeric_limits<size_t>::max() - 2 * CHUNK_BYTES;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

uintptr_t chunk_of(const void* memory) { return reinterpret_cast<uintptr_t>(memory) & ~(uintptr_t{CHUNK_BYTES} - 1); }

void unmap(void* memory, size_t bytes) noexcept {
  // Memory mapped here later must not start out unreadable to the sanitizer.
  KELB_UNPOISON(memory, bytes);
  ::munmap(memory, bytes);
}

}  // namespace

TableMemory::~TableMemory() {
  for (const auto& [start, chunk] : chunks_) unmap(reinterpret_cast<void*>(start), CHUNK_BYTES);
}

void* TableMemory::take(size_t bytes) {
  if (bytes > MAX_BYTES) return nullptr;
  bytes = round_up(bytes, LINE);
  if (bytes > CHUNK_BYTES / 2) {
    const size_t mapped = round_up(bytes, CHUNK_BYTES);
    void* memory = map_huge_aligned(mapped);
    if (memory == nullptr) return nullptr;
    std::lock_guard lock(mutex_);
    held_ += mapped;
    return memory;
  }
  return take_small(bytes);
}

void* TableMemory::take_small(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (void* memory = take_small_locked(bytes)) return memory;
  }
  // A new chunk is mapped outside the lock, so that other caches' takes and gives do not wait
  // for the system; a thread that made room meanwhile is served first.
  void* chunk = take_huge_chunk();
  if (chunk == nullptr) return nullptr;
  KELB_POISON(chunk, CHUNK_BYTES);
  std::unique_lock lock(mutex_);
  void* memory = take_small_locked(bytes);
  if (memory == nullptr) {
    try {
      chunks_.emplace(reinterpret_cast<uintptr_t>(chunk), Chunk{});
      current_ = reinterpret_cast<uintptr_t>(chunk);
      held_ += CHUNK_BYTES;
      return take_small_locked(bytes);
    } catch (...) {
      // No room to remember the chunk: it goes back.
    }
  }
  lock.unlock();
  unmap(chunk, CHUNK_BYTES);
  return memory;
}

void* TableMemory::take_small_locked(size_t bytes) {
  if (auto it = spare_.find(bytes); it != spare_.end() && !it->second.empty()) {
    void* memory = it->second.back();
    it->second.pop_back();
    ++chunks_.at(chunk_of(memory)).live;
    KELB_UNPOISON(memory, bytes);
    return memory;
  }
  // The rest of an earlier chunk too small for a table stays uncarved (less than half a chunk)
  // until the chunk goes back with its last table.
  if (current_ == 0) return nullptr;
  Chunk& chunk = chunks_.at(current_);
  if (CHUNK_BYTES - chunk.used < bytes) return nullptr;
  void* memory = reinterpret_cast<void*>(current_ + chunk.used);
  chunk.used += bytes;
  ++chunk.live;
  KELB_UNPOISON(memory, bytes);
  return memory;
}

void TableMemory::give(void* memory, size_t bytes) noexcept {
  bytes = round_up(bytes, LINE);
  if (bytes > CHUNK_BYTES / 2) {
    const size_t mapped = round_up(bytes, CHUNK_BYTES);
    unmap(memory, mapped);
    std::lock_guard lock(mutex_);
    held_ -= mapped;
    return;
  }
  KELB_POISON(memory, bytes);
  const uintptr_t start = chunk_of(memory);
  {
    std::lock_guard lock(mutex_);
    auto it = chunks_.find(start);
    KELB_ASSERT(it != chunks_.end() && it->second.live > 0);
    if (--it->second.live > 0) {
      try {
        spare_[bytes].push_back(memory);
      } catch (...) {
        // No room to remember it: the bytes stay unused until their chunk goes back.
      }
      return;
    }
    // The chunk's last table in use: its spare tables leave the lists and it goes back.
    chunks_.erase(it);
    if (current_ == start) current_ = 0;
    for (auto& [size, tables] : spare_) {
      std::erase_if(tables, [start](void* table) { return chunk_of(table) == start; });
    }
    held_ -= CHUNK_BYTES;
  }
  unmap(reinterpret_cast<void*>(start), CHUNK_BYTES);
}

size_t TableMemory::held() {
  std::lock_guard lock(mutex_);
  return held_;
}

#if defined(__SANITIZE_ADDRESS__)

void* take_table_memory(size_t bytes) { return ::operator new(bytes, std::align_val_t{LINE}, std::nothrow); }

void give_table_memory(void* memory, size_t bytes) noexcept { ::operator delete(memory, bytes, std::align_val_t{LINE}); }

#else

namespace {

TableMemory& process_table_memory() {
  // Never deleted: a cache's table may be given back during the process's exit.
  static TableMemory* const memory = new TableMemory();
  return *memory;
}

}  // namespace

void* take_table_memory(size_t bytes) { return process_table_memory().take(bytes); }

void give_table_memory(void* memory, size_t bytes) noexcept { process_table_memory().give(memory, bytes); }

#endif

}  // namespace kelb
