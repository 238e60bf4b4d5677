// Test infrastructure: what /proc says of the process's own memory mappings, for the tests of
// memory the engine maps and advises for huge pages.
#pragma once

#include <sys/mman.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "kelb/tree_store/page_store/huge_mapping.hpp"

namespace kelb::testing {

// The flags of the mapping that holds `address`, from /proc/self/smaps; empty when none does.
inline std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}

// Whether /proc shows the advice for huge pages on a mapping given it: without transparent huge
// pages, or without VmFlags in smaps, memory works the same on small pages and the huge page
// checks have nothing to look at.
inline bool huge_page_advice_visible() {
  constexpr size_t BYTES = size_t{2} << 20;
  void* probe = ::mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool visible = ::madvise(probe, BYTES, MADV_HUGEPAGE) == 0 && mapping_flags(probe).find(" hg") != std::string::npos;
  ::munmap(probe, BYTES);
  return visible;
}

inline bool is_mapped(const void* address) { return !mapping_flags(address).empty(); }

// Whether the memory at `address` went back to the system. The process's reserve of huge chunks
// maps chunks on a thread of its own, and the system may place one where memory was just given
// back: the reserve is let fill up first (its thread maps nothing more then), and a chunk it
// holds is not the memory given back.
inline bool given_back_to_system(const void* address) {
  HugeChunkReserve& reserve = HugeChunkReserve::process();
  if (reserve.started()) (void)reserve.wait_ready(HugeChunkReserve::DEPTH, std::chrono::seconds(10));
  return !is_mapped(address) || reserve.holds(address);
}

}  // namespace kelb::testing
