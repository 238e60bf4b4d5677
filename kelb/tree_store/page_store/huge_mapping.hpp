// Anonymous memory on a 2 MiB boundary that the system is asked to back with huge pages: the
// block pool's chunks and the table memory's chunks and large tables come from here. A block or
// table finds its chunk by clearing the low bits of its address, and one address translation
// then covers a whole chunk.
#pragma once

#include <cstddef>

namespace kelb {

inline constexpr size_t HUGE_MAPPING_ALIGN = size_t{2} << 20;

// `bytes` (a non-zero multiple of HUGE_MAPPING_ALIGN, at most the address space less one more
// HUGE_MAPPING_ALIGN), readable and writable, zero, starting on a boundary of HUGE_MAPPING_ALIGN
// and advised for huge pages; null when the system has no memory for it. Given back with munmap
// of the same `bytes`.
void* map_huge_aligned(size_t bytes);

}  // namespace kelb
