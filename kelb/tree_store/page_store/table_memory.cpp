#include "kelb/tree_store/page_store/table_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// Table memory given back is unreadable until it is handed out again, so that a read of a table
// after it was replaced is reported; the tables hold the caches' only references to some page
// buffers, so the leak checker looks for pointers in the chunks as in the C allocator's blocks.
#define KELB_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KELB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define KELB_LEAK_ROOT(p, n) __lsan_register_root_region((p), (n))
#define KELB_LEAK_UNROOT(p, n) __lsan_unregister_root_region((p), (n))
#else
#define KELB_POISON(p, n) ((void)(p), (void)(n))
#define KELB_UNPOISON(p, n) ((void)(p), (void)(n))
#define KELB_LEAK_ROOT(p, n) ((void)(p), (void)(n))
#define KELB_LEAK_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace kelb {

namespace {

constexpr size_t CHUNK_BYTES = size_t{2} << 20;
constexpr size_t LINE = 64;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// `bytes` (a multiple of the chunk size) on a boundary of the chunk size, advised for huge
// pages: twice the room is mapped and the ends beyond the boundary are unmapped.
void* map_aligned(size_t bytes) {
  void* raw = ::mmap(nullptr, bytes + CHUNK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + CHUNK_BYTES - 1) & ~(uintptr_t{CHUNK_BYTES} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + bytes + CHUNK_BYTES;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  void* memory = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the tables work the same on small ones.
  (void)::madvise(memory, bytes, MADV_HUGEPAGE);
  KELB_LEAK_ROOT(memory, bytes);
  return memory;
}

void unmap(void* memory, size_t bytes) noexcept {
  KELB_UNPOISON(memory, bytes);
  KELB_LEAK_UNROOT(memory, bytes);
  ::munmap(memory, bytes);
}

// Tables of up to half a chunk share chunks, carved in turn; a table given back waits for the
// next one of its size (the caches ask for few sizes: a slot's size times a power of two).
// Chunks are never given back: the memory they hold is about the largest set of tables held.
class TableMemory {
 public:
  void* take(size_t bytes) {
    bytes = round_up(bytes, LINE);
    if (bytes > CHUNK_BYTES / 2) {
      void* memory = map_aligned(round_up(bytes, CHUNK_BYTES));
      if (memory == nullptr) return nullptr;
      std::lock_guard lock(mutex_);
      held_ += round_up(bytes, CHUNK_BYTES);
      return memory;
    }
    std::lock_guard lock(mutex_);
    if (auto it = spare_.find(bytes); it != spare_.end() && !it->second.empty()) {
      void* memory = it->second.back();
      it->second.pop_back();
      KELB_UNPOISON(memory, bytes);
      return memory;
    }
    if (chunk_ == nullptr || CHUNK_BYTES - used_ < bytes) {
      void* chunk = map_aligned(CHUNK_BYTES);
      if (chunk == nullptr) return nullptr;
      KELB_POISON(chunk, CHUNK_BYTES);
      held_ += CHUNK_BYTES;
      chunk_ = static_cast<std::byte*>(chunk);
      used_ = 0;
    }
    void* memory = chunk_ + used_;
    used_ += bytes;
    KELB_UNPOISON(memory, bytes);
    return memory;
  }

  void give(void* memory, size_t bytes) noexcept {
    bytes = round_up(bytes, LINE);
    if (bytes > CHUNK_BYTES / 2) {
      unmap(memory, round_up(bytes, CHUNK_BYTES));
      std::lock_guard lock(mutex_);
      held_ -= round_up(bytes, CHUNK_BYTES);
      return;
    }
    KELB_POISON(memory, bytes);
    std::lock_guard lock(mutex_);
    try {
      spare_[bytes].push_back(memory);
    } catch (...) {
      // No room to remember it: the bytes stay held by their chunk and unused.
    }
  }

  size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::byte* chunk_ = nullptr;
  size_t used_ = 0;
  size_t held_ = 0;
  std::unordered_map<size_t, std::vector<void*>> spare_;
};

TableMemory& process_table_memory() {
  // Never deleted: a cache's table may be given back during the process's exit.
  static TableMemory* const memory = new TableMemory();
  return *memory;
}

}  // namespace

void* take_table_memory(size_t bytes) { return process_table_memory().take(bytes); }

void give_table_memory(void* memory, size_t bytes) noexcept { process_table_memory().give(memory, bytes); }

size_t table_memory_held() { return process_table_memory().held(); }

}  // namespace kelb
