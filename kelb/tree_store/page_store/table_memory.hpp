// Memory for the slot tables of the page caches, on huge pages. A look-up of a page reads one
// slot of a table spread over megabytes, which on 4 KiB memory pages misses the address
// translation as well as the line (a scan's prefetch of the next slots stalled on the walk).
// Tables of at least `TABLE_MEMORY_MIN_BYTES` come from 2 MiB chunks the system is asked to
// back with huge pages, larger ones than half a chunk from mappings of their own. A table given
// back serves the next table of its size while its chunk holds another table in use; a chunk
// whose last table in use is given back goes back to the system. So the memory held is the
// chunks that hold at least one table in use (at most one chunk per such table) and the large
// tables in use, and nothing once every table is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace kelb {

inline constexpr size_t TABLE_MEMORY_MIN_BYTES = size_t{16} << 10;

// A pool of table memory. The process has one for its caches; tests make their own.
class TableMemory {
 public:
  TableMemory() = default;
  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;
  // Unmaps what is left; every table must have been given back.
  ~TableMemory();

  // `bytes` (at least TABLE_MEMORY_MIN_BYTES) on a 64-byte line, its bytes left as they are;
  // null when the system has no memory for it.
  void* take(size_t bytes);
  // Gives back memory `take` handed out for the same `bytes`.
  void give(void* memory, size_t bytes) noexcept;
  // The bytes mapped (tables in use, tables kept for reuse and the uncarved rest of chunks).
  size_t held();

 private:
  struct Chunk {
    size_t used = 0;  // bytes carved from its start
    size_t live = 0;  // tables carved from it and not given back
  };

  void* take_small(size_t bytes);
  void* take_small_locked(size_t bytes);

  std::mutex mutex_;
  // Keyed by the chunk's start, which is aligned to its size, so a table finds its chunk by
  // rounding its address down.
  std::unordered_map<uintptr_t, Chunk> chunks_;
  uintptr_t current_ = 0;  // the chunk being carved, 0 when none
  size_t held_ = 0;
  std::unordered_map<size_t, std::vector<void*>> spare_;
};

// The caches' table memory. Under AddressSanitizer it comes from the C++ allocator instead of
// the process's pool: the allocator's guard zones around each block and its quarantine of freed
// blocks report an overflow into the next table and a read of a replaced one, which tables cut
// back to back and reused at once would hide.
void* take_table_memory(size_t bytes);
void give_table_memory(void* memory, size_t bytes) noexcept;

// A container allocator that takes large arrays from the table memory and the rest from the
// C++ allocator.
template <class T>
struct TableAllocator {
  using value_type = T;

  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    // Tables are handed out on a 64-byte line and no more.
    static_assert(alignof(T) <= 64);
    const size_t bytes = n * sizeof(T);
    if (bytes < TABLE_MEMORY_MIN_BYTES) return std::allocator<T>{}.allocate(n);
    void* memory = take_table_memory(bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < TABLE_MEMORY_MIN_BYTES) {
      std::allocator<T>{}.deallocate(p, n);
    } else {
      give_table_memory(p, bytes);
    }
  }
  template <class U>
  bool operator==(const TableAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kelb
