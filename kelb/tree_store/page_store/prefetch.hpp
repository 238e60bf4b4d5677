// Loading memory ahead of its use: hints that change nothing a program can see.
#pragma once

#include <cstdint>

namespace kelb {

// How far a prefetch of a cached page reaches (see `CachedFile::prefetch`).
enum class PrefetchReach : uint8_t { Slot, Page };

// Starts loading the line that holds `p`; never faults, whatever `p` points at. GCC deletes a
// loop whose only statements are __builtin_prefetch calls (it takes them for code without
// effects in a loop it may assume finite), so on x86-64 the instruction is written out.
inline void prefetch_line(const uint8_t* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*p));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace kelb
