#include "kelb/tree_store/page_store/huge_mapping.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

void* map_chunk() { return map_huge_aligned(HUGE_MAPPING_ALIGN); }

// Writes a zero into the chunk's first byte: the fault backs the whole chunk when the system
// gives it a huge page. Without one it backs only the first memory page, as the block pool's own
// first write would, so that the memory pages a chunk never uses still take no memory.
void touch(void* chunk) { *static_cast<volatile unsigned char*>(chunk) = 0; }

}  // namespace

HugeChunkReserve& HugeChunkReserve::process() {
  static HugeChunkReserve* const reserve = new HugeChunkReserve();
  return *reserve;
}

HugeChunkReserve::HugeChunkReserve(size_t depth, MapChunk map) : depth_(depth), map_(map != nullptr ? map : map_chunk) {
  KELB_ASSERT(depth > 0);
  ready_.reserve(depth);
}

HugeChunkReserve::~HugeChunkReserve() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (void* chunk : ready_) ::munmap(chunk, HUGE_MAPPING_ALIGN);
}

void* HugeChunkReserve::take() {
  // A child forked while the thread held the lock would wait on it for good, and no thread makes
  // up what a child takes: a child maps its own chunks.
  const pid_t owner = owner_.load(std::memory_order_acquire);
  if (owner != 0 && owner != ::getpid()) return nullptr;
  void* chunk = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      owner_.store(::getpid(), std::memory_order_release);
      try {
        thread_ = std::thread([this] { run(); });
      } catch (...) {
        // Without a thread the reserve stays empty and every caller maps its own chunk.
      }
    }
    if (!ready_.empty()) {
      chunk = ready_.back();
      ready_.pop_back();
    }
    failed_ = false;
  }
  wanted_.notify_one();
  return chunk;
}

size_t HugeChunkReserve::ready() {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

bool HugeChunkReserve::wait_ready(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return filled_.wait_for(lock, timeout, [&] { return ready_.size() >= n; });
}

bool HugeChunkReserve::started() {
  std::lock_guard lock(mutex_);
  return started_;
}

bool HugeChunkReserve::holds(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::lock_guard lock(mutex_);
  return std::any_of(ready_.begin(), ready_.end(), [&](void* chunk) {
    const auto start = reinterpret_cast<uintptr_t>(chunk);
    return start <= at && at - start < HUGE_MAPPING_ALIGN;
  });
}

void HugeChunkReserve::run() {
  ::pthread_setname_np(::pthread_self(), "kelb-chunks");
  std::unique_lock lock(mutex_);
  for (;;) {
    wanted_.wait(lock, [&] { return stopping_ || (!failed_ && ready_.size() < depth_); });
    if (stopping_) return;
    // Mapped and touched without the lock: a take meanwhile is answered at once.
    lock.unlock();
    void* chunk = map_();
    if (chunk != nullptr) touch(chunk);
    lock.lock();
    if (chunk == nullptr) {
      failed_ = true;
      continue;
    }
    ready_.push_back(chunk);
    filled_.notify_all();
  }
}

void* take_huge_chunk() {
  if (void* chunk = HugeChunkReserve::process().take()) return chunk;
  return map_huge_aligned(HUGE_MAPPING_ALIGN);
}

}  // namespace kelb
