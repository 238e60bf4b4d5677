// Memory for the slot tables of the page caches, on huge pages. A look-up of a page reads one
// slot of a table spread over megabytes, which on 4 KiB memory pages misses the address
// translation as well as the line (a scan's prefetch of the next slots stalled on the walk).
// Tables of at least `TABLE_MEMORY_MIN_BYTES` come from 2 MiB chunks the system is asked to
// back with huge pages, larger ones than half a chunk from mappings of their own; a table given
// back is kept for the next table of its size, so the memory held stays within about twice the
// largest set of tables held at once.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace kelb {

inline constexpr size_t TABLE_MEMORY_MIN_BYTES = size_t{16} << 10;

// `bytes` (at least TABLE_MEMORY_MIN_BYTES) on a 64-byte line, its bytes left as they are; null
// when the system has no memory for it.
void* take_table_memory(size_t bytes);
// Gives back memory `take_table_memory` handed out for the same `bytes`.
void give_table_memory(void* memory, size_t bytes) noexcept;
// The bytes of table memory held (handed out or kept for reuse), for tests.
size_t table_memory_held();

// A container allocator that takes large arrays from the table memory and the rest from the
// C++ allocator.
template <class T>
struct TableAllocator {
  using value_type = T;

  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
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
