#include "kelb/tree_store/page_store/huge_mapping.hpp"

#include <sys/mman.h>

#include <cstdint>

#include "kelb/error.hpp"

namespace kelb {

void* map_huge_aligned(size_t bytes) {
  // The room for one more boundary's worth is mapped, and the ends beyond the boundary are
  // unmapped.
  constexpr size_t ALIGN = HUGE_MAPPING_ALIGN;
  // A size off the boundary would leave the end beyond it mapped, and one within a boundary of
  // the address space's end would wrap the room.
  KELB_ASSERT(bytes != 0 && bytes % ALIGN == 0 && bytes <= SIZE_MAX - ALIGN);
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
