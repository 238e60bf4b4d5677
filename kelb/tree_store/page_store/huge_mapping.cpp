#include "kelb/tree_store/page_store/huge_mapping.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace kelb {

void* map_huge_aligned(size_t bytes) {
  // The room for one more boundary's worth is mapped, and the ends beyond the boundary are
  // unmapped.
  constexpr size_t ALIGN = HUGE_MAPPING_ALIGN;
  void* raw = ::mmap(nullptr, bytes + ALIGN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + ALIGN - 1) & ~(uintptr_t{ALIGN} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + bytes + ALIGN;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  void* memory = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the memory works the same on small ones.
  (void)::madvise(memory, bytes, MADV_HUGEPAGE);
  return memory;
}

}  // namespace kelb
