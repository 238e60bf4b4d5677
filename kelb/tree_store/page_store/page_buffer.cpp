#include "kelb/tree_store/page_store/page_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "kelb/error.hpp"
#include "kelb/tree_store/page_store/block_pool.hpp"

namespace kelb {

namespace {
std::atomic<const PageBlockMemory*> block_memory{nullptr};
// Blocks out from the test switch's memory: one given back after the switch changed would go
// where it did not come from (a pool would read a chunk's header that is none).
std::atomic<size_t> switched_out{0};
}  // namespace

void set_page_block_memory(const PageBlockMemory* memory) {
  KELB_ASSERT(switched_out.load(std::memory_order_relaxed) == 0 && "page blocks out when the switch changes");
  // Nor may a pool's block go to the switch's memory.
  KELB_ASSERT((memory == nullptr || BlockPoolTable::process().blocks_out() == 0) &&
              "page blocks out when the switch changes");
  block_memory.store(memory, std::memory_order_relaxed);
}

// Where a block's memory comes from and goes to.
struct PageBlocks {
  static constexpr std::align_val_t ALIGNMENT{PageBytes::HEADER_BYTES};
  // The shared count is placed right after the header's own fields.
  static constexpr size_t COUNT_OFFSET = 16;
  static constexpr size_t COUNT_SPACE = PageBytes::HEADER_BYTES - COUNT_OFFSET;
  static_assert(sizeof(PageBytes) <= COUNT_OFFSET);

  static void* count_space(PageBytes* bytes) { return reinterpret_cast<std::byte*>(bytes) + COUNT_OFFSET; }

  // A block of the C allocator has room to start its header on a line of its own: an aligned
  // allocation would split a chunk of the allocator's free lists for each block and give the
  // pieces back, work the heap of a large write repeats for every page it adds. A pool's block
  // starts on a line and needs none, except in the sanitizer build, where the room after the
  // bytes is kept unreadable so that a read past a page's end is reported instead of reading
  // the next block.
  static constexpr size_t ROOM = static_cast<size_t>(ALIGNMENT) - alignof(std::max_align_t);
#if defined(__SANITIZE_ADDRESS__)
  static constexpr size_t POOLED_ROOM = ROOM;
#else
  static constexpr size_t POOLED_ROOM = 0;
#endif
  static PageBytes* place(void* raw, size_t length, bool zeroed) {
    constexpr size_t align = static_cast<size_t>(ALIGNMENT);
    const auto address = reinterpret_cast<uintptr_t>(raw);
    const size_t lead = (align - address % align) % align;
    // Only an allocation less aligned than the C allocator's guarantee could lead further.
    KELB_ASSERT(lead <= ROOM);
    auto* bytes = ::new (static_cast<std::byte*>(raw) + lead) PageBytes(length);
    bytes->zeroed_block_ = zeroed;
    bytes->lead_ = static_cast<uint8_t>(lead);
#if defined(__SANITIZE_ADDRESS__)
    // The room left after the bytes is not the page's: a read past the page's end is reported.
    ASAN_POISON_MEMORY_REGION(bytes->data() + length, ROOM - lead);
#endif
    return bytes;
  }
  static void* raw_of(PageBytes* bytes) { return reinterpret_cast<std::byte*>(bytes) - bytes->lead_; }

  static PageBytes* take(size_t length, SpareBuffers* spares) {
    void* raw = nullptr;
    if (spares != nullptr && length == spares->page_size) {
      std::lock_guard lock(spares->mutex_);
      if (!spares->blocks_.empty()) {
        raw = spares->blocks_.back();
        spares->blocks_.pop_back();
      }
    }
    if (raw == nullptr) raw = allocate(length, false);
    if (raw == nullptr) throw std::bad_alloc();
    return place(raw, length, false);
  }

  // A zeroed block of `length` bytes from the C allocator's zeroed allocation.
  static PageBytes* take_zeroed(size_t length) {
    void* raw = allocate(length, true);
    if (raw == nullptr) throw std::bad_alloc();
    return place(raw, length, true);
  }

  // The bytes a block of a buffer of `length` bytes takes, header and room for its lead included.
  static size_t block_bytes(size_t length) { return PageBytes::HEADER_BYTES + length + ROOM; }
  static size_t pooled_bytes(size_t length) { return PageBytes::HEADER_BYTES + length + POOLED_ROOM; }

  static void release(PageBytes* bytes, SpareBuffers* spares) noexcept {
    void* raw = raw_of(bytes);
    if (!bytes->zeroed_block_ && spares != nullptr && bytes->size() == spares->page_size) {
      std::lock_guard lock(spares->mutex_);
      // The capacity is reserved, so this never allocates.
      if (spares->blocks_.size() < spares->limit) {
        spares->blocks_.push_back(raw);
        return;
      }
    }
    free(raw, bytes->size(), bytes->zeroed_block_);
  }

  // Blocks of a page or a short run come from the pool of their size, whose chunks a few
  // address translations cover; larger ones, the zeroed ones (all large) and sizes left
  // without a pool, from the C allocator. Which one a block came from follows from the length
  // of its buffer, so its release finds it.
  static BlockPool* pool_for(size_t length, bool zeroed) {
    if (zeroed || pooled_bytes(length) > BlockPool::MAX_BLOCK_BYTES) return nullptr;
    return BlockPool::for_size(pooled_bytes(length));
  }
  static void* allocate(size_t length, bool zeroed) {
    if (const PageBlockMemory* memory = block_memory.load(std::memory_order_relaxed)) {
      void* raw = memory->allocate(block_bytes(length), zeroed);
      if (raw != nullptr) switched_out.fetch_add(1, std::memory_order_relaxed);
      return raw;
    }
    if (BlockPool* pool = pool_for(length, zeroed)) return pool->take();
    return zeroed ? std::calloc(1, block_bytes(length)) : std::malloc(block_bytes(length));
  }
  static void free(void* raw, size_t length, bool zeroed) noexcept {
    if (const PageBlockMemory* memory = block_memory.load(std::memory_order_relaxed)) {
      switched_out.fetch_sub(1, std::memory_order_relaxed);
      memory->release(raw);
      return;
    }
    if (BlockPool* pool = pool_for(length, zeroed)) {
      pool->give(raw);
      return;
    }
    std::free(raw);
  }

  static bool count_inside(const PageBytes* bytes) { return bytes->count_inside_; }
  static void set_count_inside(PageBytes* bytes) { bytes->count_inside_ = true; }
};

namespace {

// Places the buffer's shared count in its own block. The block is released when the count is:
// after the last holder has let go.
template <class T>
struct CountAllocator {
  using value_type = T;

  PageBytes* block;
  std::shared_ptr<SpareBuffers> spares;

  CountAllocator(PageBytes* b, std::shared_ptr<SpareBuffers> s) noexcept : block(b), spares(std::move(s)) {}
  template <class U>
  CountAllocator(const CountAllocator<U>& o) noexcept : block(o.block), spares(o.spares) {}

  T* allocate(size_t n) {
    if (n == 1 && sizeof(T) <= PageBlocks::COUNT_SPACE && alignof(T) <= alignof(std::max_align_t)) {
      PageBlocks::set_count_inside(block);
      return static_cast<T*>(PageBlocks::count_space(block));
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (static_cast<void*>(p) == PageBlocks::count_space(block)) {
      PageBlocks::release(block, spares.get());
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const CountAllocator<U>& o) const noexcept {
    return block == o.block;
  }
};

// Runs when the last holder lets go. A block that holds its count goes with the count instead.
struct ReleaseUncounted {
  void operator()(PageBytes* bytes) const noexcept {
    if (!PageBlocks::count_inside(bytes)) PageBlocks::release(bytes, nullptr);
  }
};

}  // namespace

SpareBuffers::SpareBuffers(size_t page_size_, uint64_t cache_size)
    : page_size(page_size_),
      limit(std::max<size_t>(16, std::max<uint64_t>(uint64_t{4} << 20, cache_size / 8) /
                                     std::max<size_t>(page_size_, 1))) {
  blocks_.reserve(limit);
}

SpareBuffers::~SpareBuffers() {
  for (void* raw : blocks_) PageBlocks::free(raw, page_size, false);
}

void SpareBuffers::trim(uint64_t keep_bytes) {
  const size_t keep = static_cast<size_t>(keep_bytes / std::max<size_t>(page_size, 1));
  std::lock_guard lock(mutex_);
  while (blocks_.size() > keep) {
    PageBlocks::free(blocks_.back(), page_size, false);
    blocks_.pop_back();
  }
}

size_t SpareBuffers::size() {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

size_t page_block_bytes(size_t length) { return PageBlocks::pooled_bytes(length); }

PageBuffer make_page_buffer(size_t length, bool zero, const std::shared_ptr<SpareBuffers>& spares) {
  PageBytes* bytes = nullptr;
  if (zero && length >= ZEROED_BLOCK_BYTES) {
    bytes = PageBlocks::take_zeroed(length);
  } else {
    bytes = PageBlocks::take(length, spares.get());
    if (zero) std::memset(bytes->data(), 0, length);
  }
  // Should placing the count fail, the deleter sees a block without its count and frees it.
  return PageBuffer(bytes, ReleaseUncounted{}, CountAllocator<PageBytes>(bytes, spares));
}

}  // namespace kelb
