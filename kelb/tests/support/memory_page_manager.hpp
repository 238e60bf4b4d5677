// Test infrastructure: a page manager over an in-memory file, created when the file is empty.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "kelb/tree_store/page_store/page_manager.hpp"
#include "support/memory_backend.hpp"

namespace kelb::testing {

inline std::shared_ptr<PageManager> open_memory_page_manager(std::shared_ptr<MemoryFile> file,
                                                             uint64_t page_size, uint64_t cache_size) {
  PageManager::OpenOptions o;
  o.create_if_empty = true;
  o.page_size = page_size;
  o.cache_size = cache_size;
  auto r = PageManager::open(std::make_unique<MemoryBackend>(std::move(file)), o);
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}

}  // namespace kelb::testing
