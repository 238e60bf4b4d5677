// Anonymous memory on a 2 MiB boundary that the system is asked to back with huge pages: the
// block pool's chunks and the table memory's chunks and large tables come from here. A block or
// table finds its chunk by clearing the low bits of its address, and one address translation
// then covers a whole chunk.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kelb {

inline constexpr size_t HUGE_MAPPING_ALIGN = size_t{2} << 20;

// `bytes` (a non-zero multiple of HUGE_MAPPING_ALIGN, at most the address space less one more
// HUGE_MAPPING_ALIGN), readable and writable, zero, starting on a boundary of HUGE_MAPPING_ALIGN
// and advised for huge pages; null when the system has no memory for it. Given back with munmap
// of the same `bytes`.
void* map_huge_aligned(size_t bytes);

// Chunks of HUGE_MAPPING_ALIGN bytes mapped as `map_huge_aligned` maps them and touched ahead of
// need, by a thread of the reserve's own. The first touch of a huge page is where the system
// finds and clears its memory, and on a virtual machine that hands freed memory back to its
// host, it also has the host back the page again: several milliseconds a chunk, several times
// what the same memory costs in small pages. Taken from the reserve, that wait falls on the
// reserve's thread instead of on a write that needs a page. The price: a process that took one
// chunk holds up to `DEPTH` more (8 MiB) from then on, which no pool counts as its own.
class HugeChunkReserve {
 public:
  using MapChunk = void* (*)();
  static constexpr size_t DEPTH = 4;

  // The process's reserve: made on first use and never destroyed, since chunks are taken until
  // the process ends.
  static HugeChunkReserve& process();

  // Holds up to `depth` chunks from `map` (a chunk as `map_huge_aligned(HUGE_MAPPING_ALIGN)`
  // gives, or null). Its thread starts at the first `take`, so a reserve never asked holds
  // nothing.
  explicit HugeChunkReserve(size_t depth = DEPTH, MapChunk map = nullptr);
  // Stops the thread and unmaps the chunks still held.
  ~HugeChunkReserve();
  HugeChunkReserve(const HugeChunkReserve&) = delete;
  HugeChunkReserve& operator=(const HugeChunkReserve&) = delete;

  // A chunk ready in the reserve, or null when none is (the caller maps its own); either way the
  // reserve makes up what it lacks. The chunk is the caller's, given back with munmap.
  void* take();

  // For tests: the chunks ready now, a wait until at least `n` are (false when the time runs
  // out first), whether the thread was started, and whether a chunk held covers `address`.
  size_t ready();
  bool wait_ready(size_t n, std::chrono::milliseconds timeout);
  bool started();
  bool holds(const void* address);

 private:
  void run();

  const size_t depth_;
  const MapChunk map_;
  std::mutex mutex_;
  std::condition_variable wanted_;  // the thread waits for room, or to stop
  std::condition_variable filled_;  // tests wait for chunks
  std::vector<void*> ready_;
  bool started_ = false;
  // The last mapping failed: the thread maps again only after the next take, so that a system
  // out of memory is not asked again and again.
  bool failed_ = false;
  bool stopping_ = false;
  std::atomic<pid_t> owner_{0};  // the process whose thread fills the reserve, once started
  std::thread thread_;
};

// A chunk of HUGE_MAPPING_ALIGN bytes from the process's reserve, or mapped here when none is
// ready; null when the system has no memory for it. Given back with munmap.
void* take_huge_chunk();

}  // namespace kelb
