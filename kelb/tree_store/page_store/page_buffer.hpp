// Page buffers: the memory of one page run, shared by the caches, the writer and readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kelb {

// The bytes of one page run, of a length fixed when the buffer is made. This header, the
// buffer's shared count and the bytes are one allocation: the header and the count share the
// line just before the bytes, so taking a hold on a cached page and finding its bytes costs one
// memory access before the bytes themselves, where separate allocations cost three.
class PageBytes {
 public:
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;

  uint8_t* data() noexcept { return reinterpret_cast<uint8_t*>(this) + HEADER_BYTES; }
  const uint8_t* data() const noexcept { return reinterpret_cast<const uint8_t*>(this) + HEADER_BYTES; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  uint8_t& operator[](size_t i) noexcept { return data()[i]; }
  const uint8_t& operator[](size_t i) const noexcept { return data()[i]; }
  uint8_t* begin() noexcept { return data(); }
  uint8_t* end() noexcept { return data() + size_; }
  const uint8_t* begin() const noexcept { return data(); }
  const uint8_t* end() const noexcept { return data() + size_; }

  // The bytes start this far into the allocation, on a line of their own.
  static constexpr size_t HEADER_BYTES = 64;

 private:
  friend struct PageBlocks;
  explicit PageBytes(size_t size) noexcept : size_(size) {}

  size_t size_;
  // Whether the shared count lives in this block (it does whenever it fits): then the block
  // goes when the count does, else when the last holder lets go.
  bool count_inside_ = false;
  // A large block asked for as zeros comes from the C allocator's zeroed allocation (see
  // `make_page_buffer`). Blocks of a page or a short run come from a `BlockPool` of their size,
  // larger ones from the C allocator: `lead_` is how far this header lies into its allocation,
  // so that it starts a line of its own.
  bool zeroed_block_ = false;
  uint8_t lead_ = 0;
};

// A shared, fixed-length page buffer (one file range). Every byte of a buffer handed out is set:
// read from the file, copied, or zero.
using PageBuffer = std::shared_ptr<PageBytes>;

// Single-page blocks whose last holder let go, kept for the next page instead of a new
// allocation each. A commit frees about as many pages as the next one writes, all at once, so
// the list must hold a commit's worth to spare the allocator: bounded by an eighth of the cache
// budget (at least 4 MiB), outside it; shared with the buffers handed out, which may outlive
// the cached file.
class SpareBuffers {
 public:
  SpareBuffers(size_t page_size, uint64_t cache_size);
  ~SpareBuffers();
  SpareBuffers(const SpareBuffers&) = delete;
  SpareBuffers& operator=(const SpareBuffers&) = delete;

  const size_t page_size;
  const size_t limit;

  // Frees the spare blocks beyond `keep_bytes` worth.
  void trim(uint64_t keep_bytes);
  size_t size();

 private:
  friend struct PageBlocks;
  std::mutex mutex_;
  std::vector<void*> blocks_;  // capacity reserved up to `limit`
};

// A test switch: where page blocks' memory comes from; null (the default) is the block pools
// for pages and short runs and the C allocator for the rest.
// A test hands out blocks at chosen distances from a line, which the sanitizer build's C
// allocator never does, to check that every block goes back to it as it came. `allocate` gives
// at least `bytes` bytes, zero when `zeroed`, aligned as the C allocator's plain allocation is.
// Set only while no block is out or spare: a change while one is stops the process.
struct PageBlockMemory {
  void* (*allocate)(size_t bytes, bool zeroed);
  void (*release)(void* raw);
};
void set_page_block_memory(const PageBlockMemory* memory);

// A new buffer of `length` bytes: zero if `zero`, else as they are (for a read or a copy that
// fills them at once). Single-page buffers come from `spares` when it has one and go back to it.
// A zero buffer of at least `ZEROED_BLOCK_BYTES` is not cleared by a pass over it: it comes
// from the C allocator's zeroed allocation, which hands a block that large over as fresh pages
// of the system, zero without being touched. So the part of such a buffer nobody writes (the
// end of a run rounded up far beyond its content) costs no resident memory, even when it is
// written out to the file.
// The bytes of the block of a buffer of `length` bytes when it comes from a pool: the size of
// that pool's blocks.
size_t page_block_bytes(size_t length);

inline constexpr size_t ZEROED_BLOCK_BYTES = size_t{1} << 20;
PageBuffer make_page_buffer(size_t length, bool zero, const std::shared_ptr<SpareBuffers>& spares);

}  // namespace kelb
