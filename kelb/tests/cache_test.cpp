#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "kelb/tree_store/page_store/cached_file.hpp"
#include "kelb/tree_store/page_store/lru_cache.hpp"
#include "support/fault_backend.hpp"
#include "support/memory_backend.hpp"

namespace kelb {
namespace {

using testing::FaultBackend;
using testing::FaultPlan;
using testing::MemoryBackend;
using testing::MemoryFile;

constexpr uint64_t PS = 4096;

struct Fixture {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
  std::unique_ptr<CachedFile> cf;

  explicit Fixture(uint64_t cache_size, uint64_t pages = 64) {
    file->bytes.resize(pages * PS);
    for (uint64_t p = 0; p < pages; ++p) std::fill_n(file->bytes.begin() + p * PS, PS, static_cast<uint8_t>(p));
    cf = std::make_unique<CachedFile>(
        std::make_unique<FaultBackend>(std::make_unique<MemoryBackend>(file), plan), PS, cache_size);
  }
  uint8_t on_disk(uint64_t page) { return file->snapshot()[page * PS]; }
};

TEST(LruCacheTest, SecondChanceOrder) {
  LruCache<int> c;
  c.insert(1, 10, 1);
  c.insert(2, 20, 1);
  c.insert(3, 30, 1);
  c.lookup(1);  // touched: skipped once
  auto a = c.pop_lowest_priority();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->offset, 2u);
  c.lookup(1);  // touched again after being moved back: skipped again
  auto b = c.pop_lowest_priority();
  EXPECT_EQ(b->offset, 3u);
  auto d = c.pop_lowest_priority();
  EXPECT_EQ(d->offset, 1u);
  EXPECT_FALSE(c.pop_lowest_priority());
}

TEST(LruCacheTest, ReplaceKeepsPositionAndRingStaysBounded) {
  LruCache<int> c;
  c.insert(1, 10, 4);
  c.insert(2, 20, 4);
  auto old = c.insert(1, 11, 8);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->first, 10);
  EXPECT_EQ(old->second, 4u);
  EXPECT_EQ(c.pop_lowest_priority()->value, 11);
  for (uint64_t i = 0; i < 1000; ++i) {
    c.insert(100 + i, 0, 1);
    c.remove(100 + i);
  }
  EXPECT_LE(c.ring_size(), 2 * c.size() + 2);
}

// The cache against an ordered map under random inserts, removals (each removal shifts the
// probe runs of the index back), evictions, filtered removals and clears; offsets both dense
// and far apart, so that runs wrap around the end of the index.
TEST(LruCacheTest, RandomOperationsMatchAMap) {
  for (uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    LruCache<int> cache;
    std::map<uint64_t, int> model;
    const uint64_t pages = 1 + rng() % 2000;
    for (int step = 0; step < 5000; ++step) {
      const uint64_t offset = (rng() % pages) * 4096 + (seed % 2 ? (rng() % 3) << 40 : 0);
      const uint64_t op = rng() % 100;
      if (op < 40) {
        cache.insert(offset, step, 1);
        model[offset] = step;
      } else if (op < 60) {
        ASSERT_EQ(cache.remove(offset).has_value(), model.erase(offset) == 1);
      } else if (op < 70) {
        auto popped = cache.pop_lowest_priority();
        ASSERT_EQ(popped.has_value(), !model.empty());
        if (popped) {
          ASSERT_EQ(model.count(popped->offset), 1u);
          EXPECT_EQ(model[popped->offset], popped->value);
          model.erase(popped->offset);
        }
      } else if (op < 71) {
        auto third = [](uint64_t o) { return (o / 4096) % 3 == 0; };
        cache.remove_if([&](uint64_t o, const auto&) { return third(o); });
        std::erase_if(model, [&](const auto& kv) { return third(kv.first); });
      } else if (op == 71 && rng() % 20 == 0) {
        cache.clear();
        model.clear();
      } else {
        const auto* entry = cache.lookup(offset);
        auto it = model.find(offset);
        ASSERT_EQ(entry != nullptr, it != model.end());
        if (entry) {
          EXPECT_EQ(entry->value, it->second);
        }
      }
      ASSERT_EQ(cache.size(), model.size());
    }
    for (const auto& [offset, value] : model) {
      const auto* entry = cache.peek(offset);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->value, value);
    }
  }
}

TEST(CachedFileTest, DirtyReadSeesBufferedContents) {
  Fixture f(1 << 20);
  {
    auto w = f.cf->writable_page(3 * PS, PS, false).value();
    EXPECT_EQ(w.mem()[0], 3);
    w.mem()[0] = 0xAA;
  }
  EXPECT_EQ((*f.cf->read_page(3 * PS, PS, ReadHint::None).value())[0], 0xAA);
  EXPECT_EQ(f.on_disk(3), 3);  // not yet written
  // A second lending returns the same bytes with the change kept.
  auto again = f.cf->writable_page(3 * PS, PS, false).value();
  EXPECT_EQ(again.mem()[0], 0xAA);
}

TEST(CachedFileTest, OverwriteOfUncachedPageReadsNothing) {
  Fixture f(1 << 20);
  uint64_t reads = f.file->counters.reads;
  auto w = f.cf->writable_page(5 * PS, PS, true).value();
  EXPECT_EQ(f.file->counters.reads, reads);
  EXPECT_EQ(std::count(w.mem().begin(), w.mem().end(), 0), static_cast<long>(PS));
}

// A freed run keeps its clean cached copy until the offset is handed out again; the page handed
// out then starts as zeros (or as bytes the caller sets), never as the old copy, whether or not
// a reader still holds that copy.
TEST(CachedFileTest, OverwriteOfACachedPageStartsFromZeros) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held);
    Fixture f(1 << 20);
    PageBuffer copy = f.cf->read_page(6 * PS, PS, ReadHint::Clean).value();
    ASSERT_EQ((*copy)[0], 6);
    if (!held) copy.reset();
    uint64_t reads = f.file->counters.reads;
    {
      auto w = f.cf->writable_page(6 * PS, PS, true).value();
      EXPECT_EQ(f.file->counters.reads, reads);
      EXPECT_EQ(std::count(w.mem().begin(), w.mem().end(), 0), static_cast<long>(PS));
      w.mem()[7] = 0x42;
    }
    if (held) {
      EXPECT_EQ((*copy)[0], 6);
    }
    auto now = f.cf->read_page(6 * PS, PS, ReadHint::None).value();
    EXPECT_EQ((*now)[0], 0);
    EXPECT_EQ((*now)[7], 0x42);
  }
}

TEST(CachedFileTest, WritablePageDoesNotChangeBytesAReaderHolds) {
  Fixture f(1 << 20);
  PageBuffer held = f.cf->read_page(4 * PS, PS, ReadHint::None).value();
  {
    auto w = f.cf->writable_page(4 * PS, PS, false).value();
    w.mem()[0] = 0x55;
  }
  EXPECT_EQ((*held)[0], 4);
  EXPECT_EQ((*f.cf->read_page(4 * PS, PS, ReadHint::None).value())[0], 0x55);
}

TEST(CachedFileTest, FlushWritesSyncsOnceAndCaches) {
  Fixture f(1 << 20);
  uint64_t writes = f.file->counters.writes, syncs = f.file->counters.syncs;
  ASSERT_TRUE(f.cf->flush());
  EXPECT_EQ(f.file->counters.writes, writes);
  EXPECT_EQ(f.file->counters.syncs, syncs + 1);
  for (uint64_t p : {1, 2, 9}) {
    auto w = f.cf->writable_page(p * PS, PS, false).value();
    w.mem()[0] = static_cast<uint8_t>(100 + p);
  }
  ASSERT_TRUE(f.cf->flush());
  EXPECT_EQ(f.file->counters.syncs, syncs + 2);
  EXPECT_EQ(f.on_disk(9), 109);
  EXPECT_EQ(f.cf->write_buffer_bytes(), 0u);
  EXPECT_EQ(f.cf->read_cache_bytes(), 3 * PS);
  uint64_t reads = f.file->counters.reads;
  EXPECT_EQ((*f.cf->read_page(2 * PS, PS, ReadHint::Clean).value())[0], 102);
  EXPECT_EQ(f.file->counters.reads, reads);  // served from the read cache
}

TEST(CachedFileTest, ResizeDropsOnlyPagesBeyondTheEnd) {
  Fixture f(1 << 20, 16);
  for (uint64_t p : {7, 8, 9}) {
    auto w = f.cf->writable_page(p * PS, PS, false).value();
    w.mem()[0] = 0xEE;
  }
  (void)f.cf->read_page(10 * PS, PS, ReadHint::None).value();
  ASSERT_TRUE(f.cf->resize(9 * PS));  // page 8 ends exactly at the new end
  EXPECT_EQ(f.file->snapshot().size(), 9 * PS);
  EXPECT_EQ(f.cf->write_buffer_bytes(), 2 * PS);
  EXPECT_EQ(f.cf->read_cache_bytes(), 0u);
  ASSERT_TRUE(f.cf->flush());
  EXPECT_EQ(f.on_disk(8), 0xEE);
  EXPECT_EQ(f.file->snapshot().size(), 9 * PS);  // the dropped page 9 was not written back
  ASSERT_TRUE(f.cf->resize(12 * PS));
  EXPECT_EQ(f.cf->read_cache_bytes(), 2 * PS);  // growing drops nothing
}

TEST(CachedFileTest, FailedFlushKeepsCachedReadsAndLatchesPreviousIo) {
  Fixture f(1 << 20);
  (void)f.cf->read_page(1 * PS, PS, ReadHint::None).value();
  {
    auto w = f.cf->writable_page(2 * PS, PS, false).value();
    w.mem()[0] = 0x77;
  }
  f.plan->fail_nth(FaultPlan::Op::Write, 1);
  auto r = f.cf->flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Io>());
  EXPECT_TRUE(f.cf->storage().io_failed());
  f.plan->clear();
  // Cached and still-buffered pages are readable; anything needing the file is refused.
  EXPECT_EQ((*f.cf->read_page(1 * PS, PS, ReadHint::None).value())[0], 1);
  EXPECT_EQ((*f.cf->read_page(2 * PS, PS, ReadHint::None).value())[0], 0x77);
  EXPECT_EQ(f.cf->read_page(3 * PS, PS, ReadHint::None).error(), StorageError::previous_io());
  EXPECT_EQ(f.cf->flush().error(), StorageError::previous_io());
  EXPECT_EQ(f.cf->read_direct(0, 10).error(), StorageError::previous_io());
  EXPECT_EQ(f.on_disk(2), 2);
}

TEST(CachedFileTest, FailedSyncFailsFlush) {
  Fixture f(1 << 20);
  f.plan->fail_nth(FaultPlan::Op::Sync, 1);
  EXPECT_TRUE(f.cf->flush().error().is<StorageError::Io>());
  EXPECT_EQ(f.cf->resize(PS).error(), StorageError::previous_io());
}

TEST(CachedFileTest, ReadCacheStaysWithinBudget) {
  const uint64_t budget = 8 * PS;
  Fixture f(budget, 64);
  for (int round = 0; round < 3; ++round) {
    for (uint64_t p = 0; p < 64; ++p) {
      auto b = f.cf->read_page(p * PS, PS, ReadHint::None).value();
      EXPECT_EQ((*b)[0], p);
      EXPECT_LE(f.cf->read_cache_bytes(), budget);
    }
  }
  EXPECT_GT(f.cf->read_cache_bytes(), 0u);
}

TEST(CachedFileTest, WriteBufferSpillsBeyondHalfTheBudget) {
  const uint64_t budget = 8 * PS;
  Fixture f(budget, 64);
  for (uint64_t p = 0; p < 32; ++p) {
    auto w = f.cf->writable_page(p * PS, PS, false).value();
    w.mem()[0] = static_cast<uint8_t>(200 + p % 50);
    EXPECT_LE(f.cf->write_buffer_bytes(), budget / 2);
  }
  // Early pages went to the file to make room; the rest are still buffered.
  EXPECT_EQ(f.on_disk(0), 200);
  ASSERT_TRUE(f.cf->flush());
  for (uint64_t p = 0; p < 32; ++p) EXPECT_EQ(f.on_disk(p), 200 + p % 50);
}

// With a budget far above the limit, the write buffer still holds no more than the limit: the
// earliest pages reach the file before the flush, and the flush writes the rest.
TEST(CachedFileTest, WriteBufferHoldsAtMostItsLimitWhateverTheBudget) {
  const uint64_t limit = CachedFile::WRITE_BUFFER_LIMIT;
  const uint64_t pages = limit / PS + 64;
  Fixture f(16 * limit, pages);
  EXPECT_EQ(f.cf->write_buffer_limit(), limit);
  for (uint64_t p = 0; p < pages; ++p) {
    auto w = f.cf->writable_page(p * PS, PS, true, false).value();
    std::fill(w.mem().begin(), w.mem().end(), static_cast<uint8_t>(p * 7 + 1));
    ASSERT_LE(f.cf->write_buffer_bytes(), limit) << p;
  }
  // At least the pages beyond the limit were written out ahead of the flush.
  uint64_t ahead = 0;
  std::vector<uint8_t> disk = f.file->snapshot();
  for (uint64_t p = 0; p < pages; ++p) ahead += disk[p * PS] == static_cast<uint8_t>(p * 7 + 1) ? 1 : 0;
  EXPECT_GE(ahead, pages - limit / PS);
  // Reading the pages back (as a tree does to finish a commit) gives their bytes without caching
  // those written out, and the flush of a write this large leaves nothing in the read cache.
  for (uint64_t p = 0; p < pages; ++p)
    ASSERT_EQ((*f.cf->read_page(p * PS, PS, ReadHint::None).value())[0], static_cast<uint8_t>(p * 7 + 1)) << p;
  EXPECT_EQ(f.cf->read_cache_bytes(), 0u);
  ASSERT_TRUE(f.cf->flush());
  EXPECT_EQ(f.cf->write_buffer_bytes(), 0u);
  EXPECT_EQ(f.cf->read_cache_bytes(), 0u);
  EXPECT_LE(f.cf->spare_bytes(), CachedFile::LARGE_FLUSH_BYTES / 4);
  disk = f.file->snapshot();
  for (uint64_t p = 0; p < pages; ++p) ASSERT_EQ(disk[p * PS], static_cast<uint8_t>(p * 7 + 1)) << p;
}

// A write that changes again pages it wrote out ahead of the flush gets more room, up to half
// the budget, instead of writing them out a second time; a write that only adds pages keeps the
// base limit, and the flush brings a raised limit back to it.
TEST(CachedFileTest, ChangingWrittenOutPagesRaisesTheLimitUntilTheFlush) {
  const uint64_t base = CachedFile::WRITE_BUFFER_LIMIT;
  struct Case {
    uint64_t budget;
    uint64_t pages;
    bool grows;  // false: the base limit is half the budget already
  };
  for (const Case c : {Case{4 * base, base / PS + 64, true}, Case{16 * PS, 24, false}}) {
    SCOPED_TRACE(c.budget);
    Fixture f(c.budget, c.pages);
    const uint64_t start = f.cf->write_buffer_limit();
    EXPECT_EQ(start, std::min(base, c.budget / 2));
    for (uint64_t p = 0; p < c.pages; ++p) {
      auto w = f.cf->writable_page(p * PS, PS, true, false).value();
      std::fill(w.mem().begin(), w.mem().end(), static_cast<uint8_t>(p * 7 + 1));
    }
    // Only new pages so far: the limit has not moved, and pages beyond it are in the file.
    EXPECT_EQ(f.cf->write_buffer_limit(), start);
    const std::vector<uint8_t> before = f.file->snapshot();
    std::vector<uint64_t> written_out;
    for (uint64_t p = 0; p < c.pages; ++p)
      if (before[p * PS] == static_cast<uint8_t>(p * 7 + 1)) written_out.push_back(p);
    ASSERT_GE(written_out.size(), c.pages - start / PS);
    // Changing every written-out page again: each is read back with its bytes and changed.
    for (uint64_t p : written_out) {
      auto w = f.cf->writable_page(p * PS, PS, false).value();
      ASSERT_EQ(w.mem()[PS - 1], static_cast<uint8_t>(p * 7 + 1)) << p;
      w.mem()[0] = static_cast<uint8_t>(p * 7 + 2);
      ASSERT_LE(f.cf->write_buffer_bytes(), f.cf->write_buffer_limit());
    }
    if (c.grows) {
      // Each change raises the limit by a part of itself, and never past half the budget.
      uint64_t expected = start;
      for (size_t i = 0; i < written_out.size(); ++i)
        expected = std::min(c.budget / 2, expected + std::max(PS, expected / CachedFile::WRITE_LIMIT_GROWTH_DIVISOR));
      EXPECT_EQ(f.cf->write_buffer_limit(), expected);
      EXPECT_EQ(expected, c.budget / 2);
      // The room came from the raised limit: no page went to the file a second time.
      EXPECT_EQ(f.file->snapshot(), before);
    } else {
      EXPECT_EQ(f.cf->write_buffer_limit(), start);
    }
    ASSERT_TRUE(f.cf->flush());
    EXPECT_EQ(f.cf->write_buffer_limit(), start);
    EXPECT_EQ(f.cf->write_buffer_bytes(), 0u);
    const std::vector<uint8_t> after = f.file->snapshot();
    for (uint64_t p = 0; p < c.pages; ++p) {
      const bool changed = std::binary_search(written_out.begin(), written_out.end(), p);
      ASSERT_EQ(after[p * PS], static_cast<uint8_t>(p * 7 + (changed ? 2 : 1))) << p;
    }
  }
}

// A written-out page freed and its offset allocated again is a new page to the write: taking it
// without its old bytes leaves the limit where it was, and the flush writes the new bytes.
TEST(CachedFileTest, NewPagesAtWrittenOutOffsetsKeepTheLimit) {
  const uint64_t base = CachedFile::WRITE_BUFFER_LIMIT;
  const uint64_t pages = base / PS + 64;
  Fixture f(4 * base, pages);
  for (uint64_t p = 0; p < pages; ++p) {
    auto w = f.cf->writable_page(p * PS, PS, true, false).value();
    std::fill(w.mem().begin(), w.mem().end(), static_cast<uint8_t>(p * 7 + 1));
  }
  const std::vector<uint8_t> before = f.file->snapshot();
  std::vector<uint64_t> written_out;
  for (uint64_t p = 0; p < pages; ++p)
    if (before[p * PS] == static_cast<uint8_t>(p * 7 + 1)) written_out.push_back(p);
  ASSERT_GE(written_out.size(), 64u);
  for (uint64_t p : written_out) {
    f.cf->cancel_buffered_write(p * PS);
    auto w = f.cf->writable_page(p * PS, PS, true).value();
    ASSERT_EQ(w.mem()[0], 0) << p;
    w.mem()[0] = static_cast<uint8_t>(p * 7 + 2);
    ASSERT_LE(f.cf->write_buffer_bytes(), base);
  }
  EXPECT_EQ(f.cf->write_buffer_limit(), base);
  ASSERT_TRUE(f.cf->flush());
  const std::vector<uint8_t> after = f.file->snapshot();
  for (uint64_t p = 0; p < pages; ++p) {
    const bool again = std::binary_search(written_out.begin(), written_out.end(), p);
    ASSERT_EQ(after[p * PS], static_cast<uint8_t>(p * 7 + (again ? 2 : 1))) << p;
    ASSERT_EQ(after[p * PS + 1], again ? 0 : static_cast<uint8_t>(p * 7 + 1)) << p;
  }
}

// Random changes over more pages than the write buffer holds, some written out ahead and changed
// again while the limit grows: every read and the file after each flush hold what a buffer
// without any limit would have given.
TEST(CachedFileTest, RandomChangesAcrossTheLimitReadAndFlushAsAPlainBuffer) {
  const uint64_t base = CachedFile::WRITE_BUFFER_LIMIT;
  const uint64_t pages = base / PS + 8192;
  for (uint32_t seed : {7u, 8u}) {
    SCOPED_TRACE(seed);
    Fixture f(4 * base, pages);
    std::mt19937 rng(seed);
    // The first and last byte of each page as a plain buffer would hold them.
    std::vector<uint8_t> model(pages);
    for (uint64_t p = 0; p < pages; ++p) model[p] = static_cast<uint8_t>(p);
    std::vector<bool> written(pages, false);
    bool grew = false;
    for (int round = 0; round < 2; ++round) {
      for (int op = 0; op < 40000; ++op) {
        const uint64_t p = rng() % pages;
        if (rng() % 16 == 0) {
          auto read = f.cf->read_page(p * PS, PS, ReadHint::None);
          ASSERT_TRUE(read.has_value());
          ASSERT_EQ((**read)[0], model[p]) << p;
          ASSERT_EQ((**read)[PS - 1], model[p]) << p;
          continue;
        }
        // A page not changed since the last flush is now and then taken without its old bytes.
        const bool overwrite = !written[p] && rng() % 2 == 0;
        auto w = f.cf->writable_page(p * PS, PS, overwrite);
        ASSERT_TRUE(w.has_value());
        if (!overwrite) {
          ASSERT_EQ(w->mem()[PS - 1], model[p]) << p;
        }
        const auto tag = static_cast<uint8_t>(rng());
        w->mem()[0] = tag;
        w->mem()[PS - 1] = tag;
        model[p] = tag;
        written[p] = true;
        ASSERT_LE(f.cf->write_buffer_bytes(), f.cf->write_buffer_limit());
        grew = grew || f.cf->write_buffer_limit() > base;
      }
      ASSERT_TRUE(f.cf->flush());
      EXPECT_EQ(f.cf->write_buffer_limit(), base);
      const std::vector<uint8_t> disk = f.file->snapshot();
      for (uint64_t p = 0; p < pages; ++p) {
        ASSERT_EQ(disk[p * PS], model[p]) << p;
        ASSERT_EQ(disk[p * PS + PS - 1], model[p]) << p;
      }
      std::fill(written.begin(), written.end(), false);
    }
    // The sequence did reach the case it is about.
    EXPECT_TRUE(grew);
  }
}

// A flush of a bulk write keeps none of its pages in the read cache and gives back its spare
// buffers; a small flush keeps its pages as before.
TEST(CachedFileTest, ALargeFlushLeavesNoPagesCached) {
  struct Case {
    uint64_t pages;
    bool cached;
  };
  const uint64_t large = CachedFile::LARGE_FLUSH_BYTES / PS + 1;
  for (const Case c : {Case{large, false}, Case{CachedFile::LARGE_FLUSH_BYTES / PS, true}, Case{3, true}}) {
    SCOPED_TRACE(c.pages);
    Fixture f(uint64_t{1} << 30, c.pages + 1);
    for (uint64_t p = 1; p <= c.pages; ++p) {
      auto w = f.cf->writable_page(p * PS, PS, true).value();
      w.mem()[0] = static_cast<uint8_t>(p + 3);
    }
    ASSERT_TRUE(f.cf->flush());
    EXPECT_EQ(f.cf->write_buffer_bytes(), 0u);
    EXPECT_EQ(f.cf->read_cache_bytes(), c.cached ? c.pages * PS : 0u);
    if (!c.cached) {
      EXPECT_LE(f.cf->spare_bytes(), CachedFile::LARGE_FLUSH_BYTES / 4);
    }
    // Whether cached or not, every page reads back what was written.
    for (uint64_t p = 1; p <= c.pages; ++p)
      ASSERT_EQ((*f.cf->read_page(p * PS, PS, ReadHint::Clean).value())[0], static_cast<uint8_t>(p + 3)) << p;
  }
}

// A large flush whose write freed committed pages of at least a fraction of what it flushes (a
// batch rewriting a working set) keeps its pages in the read cache, within the budget; one that
// freed less, or wrote pages out ahead of the flush, keeps none; the count starts again after
// each flush and discard.
TEST(CachedFileTest, ALargeFlushOfARewriteKeepsItsPagesCached) {
  const uint64_t pages = CachedFile::LARGE_FLUSH_BYTES / PS + 8;
  const uint64_t enough = pages * PS / CachedFile::REWRITE_FREE_DIVISOR;
  struct Case {
    uint64_t read;   // committed bytes noted as freed before the flush
    uint64_t limit;  // the cache's size, half of which the write buffer holds: small spills
    bool cached;
  };
  const uint64_t big = uint64_t{1} << 30;
  const uint64_t small = 2 * (pages / 2) * PS;  // half of it holds half of the pages
  for (const Case c : {Case{enough, big, true}, Case{enough + PS, big, true}, Case{enough - PS, big, false},
                       Case{0, big, false}, Case{2 * enough, small, false}}) {
    SCOPED_TRACE(::testing::Message() << c.read << " " << c.limit);
    Fixture f(c.limit, pages + 1);
    f.cf->note_committed_free(c.read);
    EXPECT_EQ(f.cf->committed_freed_bytes(), c.read);
    for (uint64_t p = 1; p <= pages; ++p) {
      auto w = f.cf->writable_page(p * PS, PS, true).value();
      w.mem()[0] = static_cast<uint8_t>(p + 5);
    }
    ASSERT_TRUE(f.cf->flush());
    EXPECT_EQ(f.cf->write_buffer_bytes(), 0u);
    EXPECT_EQ(f.cf->committed_freed_bytes(), 0u);
    if (c.cached) {
      EXPECT_EQ(f.cf->read_cache_bytes(), pages * PS);
    } else {
      EXPECT_EQ(f.cf->read_cache_bytes(), 0u);
    }
    for (uint64_t p = 1; p <= pages; ++p)
      ASSERT_EQ((*f.cf->read_page(p * PS, PS, ReadHint::Clean).value())[0], static_cast<uint8_t>(p + 5)) << p;
    // The next large write read nothing: its flush keeps nothing new.
    f.cf->invalidate_all();
    for (uint64_t p = 1; p <= pages; ++p) {
      auto w = f.cf->writable_page(p * PS, PS, true).value();
      w.mem()[0] = static_cast<uint8_t>(p + 6);
    }
    ASSERT_TRUE(f.cf->flush());
    EXPECT_EQ(f.cf->read_cache_bytes(), 0u);
    // A discard forgets the count as well.
    f.cf->note_committed_free(c.read);
    f.cf->discard_write_buffer();
    EXPECT_EQ(f.cf->committed_freed_bytes(), 0u);
  }
}

// Of a large rewrite's flush, the pages the write took for changing again are kept up to the
// budget, and the ones it changed once only while the read cache holds less than a fraction of
// it: an eighth, or half for a rewrite that freed committed pages of nearly all it flushes; a
// small flush keeps every page whatever the read cache holds. Whatever was kept, every page
// reads back what was last written, and only the pages not kept are read from the file.
TEST(CachedFileTest, ARewriteKeepsThePagesItChangedAgain) {
  struct Case {
    uint64_t pages;     // written in one flush
    uint64_t again;     // of them, taken for changing a second time: all, or that many odd ones
    uint64_t cached;    // read-cache bytes before the write, from pages beyond those written
    uint64_t freed;     // committed pages noted as freed by the write, in pages
    bool all_kept;      // every page stays cached
  };
  constexpr uint64_t CACHE = uint64_t{16} << 20;  // the write buffer holds 8 MiB: no spill
  const uint64_t once = CACHE / CachedFile::REWRITE_KEEP_ONCE_DIVISOR;
  const uint64_t half = CACHE / CachedFile::REPLACING_REWRITE_KEEP_DIVISOR;
  const uint64_t large = CachedFile::LARGE_FLUSH_BYTES / PS + 512;
  const uint64_t small = CachedFile::LARGE_FLUSH_BYTES / PS;
  // Freed pages that make the write one that replaces what it writes, and one fewer.
  const uint64_t replacing = large - large / CachedFile::REPLACING_REWRITE_ADDED_DIVISOR;
  for (const Case c : {Case{large, large / 2, 0, large / 2, false}, Case{large, 0, 0, large / 2, false},
                       Case{large, large, 0, large / 2, true}, Case{large, large / 2, once, large / 2, false},
                       Case{small, 0, once + 64 * PS, large / 2, true}, Case{large, 0, 0, large, true},
                       Case{large, 0, 0, replacing, true}, Case{large, 0, 0, replacing - 1, false},
                       Case{large, 0, once, large, true}, Case{large, large / 2, half - 256 * PS, large, false},
                       Case{large, 0, 0, 2 * large, true}}) {
    SCOPED_TRACE(::testing::Message() << c.pages << " " << c.again << " " << c.cached << " " << c.freed);
    const uint64_t beyond = c.cached / PS;
    Fixture f(CACHE, c.pages + beyond + 1);
    for (uint64_t p = 0; p < beyond; ++p) (void)f.cf->read_page((c.pages + 1 + p) * PS, PS, ReadHint::Clean).value();
    ASSERT_EQ(f.cf->read_cache_bytes(), c.cached);
    f.cf->note_committed_free(c.freed * PS);
    const uint64_t limit = c.freed >= replacing ? half : once;
    auto again = [&](uint64_t p) { return c.again == c.pages || (p % 2 == 1 && (p + 1) / 2 <= c.again); };
    for (uint64_t p = 1; p <= c.pages; ++p) {
      auto w = f.cf->writable_page(p * PS, PS, true).value();
      w.mem()[0] = static_cast<uint8_t>(p + 7);
    }
    for (uint64_t p = 1; p <= c.pages; ++p) {
      if (!again(p)) continue;
      auto w = f.cf->writable_page(p * PS, PS, false).value();
      ASSERT_EQ(w.mem()[0], static_cast<uint8_t>(p + 7));
      w.mem()[1] = static_cast<uint8_t>(p + 9);
    }
    ASSERT_TRUE(f.cf->flush());
    ASSERT_EQ(f.cf->write_buffer_bytes(), 0u);
    uint64_t kept_once = 0;
    uint64_t kept_again = 0;
    for (uint64_t p = 1; p <= c.pages; ++p) {
      if (!f.cf->holds_clean(p * PS)) continue;
      ++(again(p) ? kept_again : kept_once);
    }
    uint64_t changed_again = 0;
    for (uint64_t p = 1; p <= c.pages; ++p) changed_again += again(p) ? 1 : 0;
    EXPECT_EQ(kept_again, changed_again);
    if (c.all_kept) {
      EXPECT_EQ(kept_once, c.pages - changed_again);
    } else {
      // Some pages changed once are kept, until the read cache reached the fraction.
      EXPECT_LE(c.cached + kept_once * PS, std::max(limit, c.cached));
      if (c.cached < limit) {
        EXPECT_GT(kept_once, 0u);
      }
      EXPECT_LT(kept_once, c.pages - changed_again);
    }
    EXPECT_EQ(f.cf->read_cache_bytes(), c.cached + (kept_once + kept_again) * PS);
    const uint64_t reads = f.file->counters.reads;
    for (uint64_t p = 1; p <= c.pages; ++p) {
      auto page = f.cf->read_page(p * PS, PS, ReadHint::Clean).value();
      ASSERT_EQ((*page)[0], static_cast<uint8_t>(p + 7)) << p;
      ASSERT_EQ((*page)[1], again(p) ? static_cast<uint8_t>(p + 9) : uint8_t{0}) << p;
    }
    EXPECT_EQ(f.file->counters.reads - reads, c.pages - kept_once - kept_again);
  }
}

// The mark of a page changed again holds whichever way the write buffer took it the second time
// (with committed pages buffered it passes the read cache first) and while its entry moves (the
// shard's table grows as the write goes on, and removals shift later entries back). Reads after
// the write that fill the read cache to the budget leave room for the write buffer's pages, so
// every marked page is kept and the read cache stays within the budget.
TEST(CachedFileTest, ARewriteKeepsMarkedPagesWhereverTheyMoved) {
  struct Case {
    bool committed_buffered;  // the second take goes past the read cache
    bool fill;                // reads after the write try to fill the whole budget
  };
  constexpr uint64_t CACHE = uint64_t{16} << 20;  // the write buffer holds 8 MiB: no spill
  constexpr uint64_t MARKED = 600;                // pages 1..600, written first, then again
  constexpr uint64_t ONCE = 900;                  // pages 601..1500, which grow every shard
  const uint64_t once_limit = CACHE / CachedFile::REWRITE_KEEP_ONCE_DIVISOR;
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << c.committed_buffered << " " << c.fill);
    // Pages beyond those written are read into the read cache: past the limit for pages changed
    // once, or as many as the budget holds.
    const uint64_t beyond = c.fill ? CACHE / PS : (once_limit + PS) / PS;
    const uint64_t first_beyond = MARKED + ONCE + 1;
    Fixture f(CACHE, first_beyond + beyond);
    // A rewrite that adds half of what it writes: the eighth holds for its pages changed once.
    f.cf->note_committed_free((MARKED + ONCE) * PS / 2);
    for (uint64_t p = 1; p <= MARKED; ++p) {
      auto w = f.cf->writable_page(p * PS, PS, true).value();
      w.mem()[0] = static_cast<uint8_t>(p + 3);
    }
    if (c.committed_buffered) f.cf->set_has_committed_pages_buffered();
    for (uint64_t p = 1; p <= MARKED; ++p) {
      auto w = f.cf->writable_page(p * PS, PS, false).value();
      ASSERT_EQ(w.mem()[0], static_cast<uint8_t>(p + 3));
      w.mem()[1] = static_cast<uint8_t>(p + 5);
    }
    for (uint64_t p = MARKED + 1; p <= MARKED + ONCE; ++p) {
      auto w = f.cf->writable_page(p * PS, PS, true).value();
      w.mem()[0] = static_cast<uint8_t>(p + 3);
    }
    // Every fifth page changed once leaves the write buffer again; the entries after it in its
    // probe run shift back.
    uint64_t cancelled = 0;
    for (uint64_t p = MARKED + 1; p <= MARKED + ONCE; p += 5, ++cancelled) f.cf->cancel_buffered_write(p * PS);
    ASSERT_EQ(f.cf->write_buffer_bytes(), (MARKED + ONCE - cancelled) * PS);
    ASSERT_GT(f.cf->write_buffer_bytes(), CachedFile::LARGE_FLUSH_BYTES);
    for (uint64_t p = first_beyond; p < first_beyond + beyond; ++p)
      (void)f.cf->read_page(p * PS, PS, ReadHint::Clean).value();
    const uint64_t cached = f.cf->read_cache_bytes();
    ASSERT_GT(cached, once_limit);
    EXPECT_LE(cached + f.cf->write_buffer_bytes(), CACHE);
    ASSERT_TRUE(f.cf->flush());
    EXPECT_EQ(f.cf->write_buffer_bytes(), 0u);
    EXPECT_LE(f.cf->read_cache_bytes(), CACHE);
    uint64_t kept_marked = 0;
    for (uint64_t p = 1; p <= MARKED; ++p) kept_marked += f.cf->holds_clean(p * PS) ? 1 : 0;
    for (uint64_t p = MARKED + 1; p <= MARKED + ONCE; ++p) EXPECT_FALSE(f.cf->holds_clean(p * PS)) << p;
    EXPECT_EQ(kept_marked, MARKED);
    EXPECT_EQ(f.cf->read_cache_bytes(), cached + kept_marked * PS);
    const uint64_t reads = f.file->counters.reads;
    for (uint64_t p = 1; p <= MARKED; ++p) {
      auto page = f.cf->read_page(p * PS, PS, ReadHint::Clean).value();
      ASSERT_EQ((*page)[0], static_cast<uint8_t>(p + 3)) << p;
      ASSERT_EQ((*page)[1], static_cast<uint8_t>(p + 5)) << p;
    }
    EXPECT_EQ(f.file->counters.reads, reads);
  }
}

// A write beyond the write buffer's limit while every page it holds is lent writes nothing out
// ahead of the flush: the lent pages its tries put back keep their marks, and the flush keeps
// the marked ones beyond the limit for pages changed once.
TEST(CachedFileTest, APagePutBackByASpillKeepsItsMark) {
  constexpr uint64_t CACHE = uint64_t{16} << 20;
  const uint64_t limit_pages = CACHE / 2 / PS;
  const uint64_t pages = limit_pages + 40;  // every page past the limit tries to spill
  const uint64_t marked = 300;              // pages 1..300, taken twice
  const uint64_t cached = CACHE / CachedFile::REWRITE_KEEP_ONCE_DIVISOR + PS;
  Fixture f(CACHE, pages + 1 + cached / PS);
  for (uint64_t p = pages + 1; p <= pages + cached / PS; ++p) (void)f.cf->read_page(p * PS, PS, ReadHint::Clean).value();
  ASSERT_EQ(f.cf->read_cache_bytes(), cached);
  // A rewrite that adds half of what it writes: the eighth holds for its pages changed once.
  f.cf->note_committed_free(pages * PS / 2);
  std::vector<WritablePage> held;
  held.reserve(pages);
  for (uint64_t p = 1; p <= marked; ++p) {
    auto w = f.cf->writable_page(p * PS, PS, true).value();
    w.mem()[0] = static_cast<uint8_t>(p + 1);
  }
  for (uint64_t p = 1; p <= pages; ++p) {
    held.push_back(f.cf->writable_page(p * PS, PS, p <= marked ? false : true).value());
    held.back().mem()[1] = static_cast<uint8_t>(p + 2);
  }
  EXPECT_EQ(f.file->counters.writes, 0u);
  ASSERT_GT(f.cf->write_buffer_bytes(), f.cf->write_buffer_limit());
  held.clear();
  ASSERT_TRUE(f.cf->flush());
  for (uint64_t p = 1; p <= pages; ++p) EXPECT_EQ(f.cf->holds_clean(p * PS), p <= marked) << p;
}

// A run beyond the large-run bound is read from the file every time and never cached; a run of
// a few pages is cached as before.
TEST(CachedFileTest, ALargeRunIsNotCached) {
  const uint64_t large = CachedFile::LARGE_RUN_BYTES + PS;
  Fixture f(uint64_t{1} << 30, large / PS + 4);
  for (int round = 0; round < 2; ++round) {
    const uint64_t reads = f.file->counters.reads;
    auto run = f.cf->read_page(PS, large, ReadHint::Clean).value();
    EXPECT_EQ(run->size(), large);
    EXPECT_EQ((*run)[0], 1);
    EXPECT_EQ((*run)[large - 1], static_cast<uint8_t>(large / PS));
    EXPECT_EQ(f.file->counters.reads, reads + 1);
    EXPECT_EQ(f.cf->read_cache_bytes(), 0u);
  }
  (void)f.cf->read_page(0, PS, ReadHint::Clean).value();
  EXPECT_EQ(f.cf->read_cache_bytes(), PS);
}

// A rewrite's flush keeps its pages, but not a run beyond the large-run bound, which no read
// caches either; the pages beside it are kept, and the write buffer is left empty.
TEST(CachedFileTest, ARewritesFlushDoesNotCacheALargeRun) {
  const uint64_t large = CachedFile::LARGE_RUN_BYTES + PS;
  Fixture f(uint64_t{1} << 30, large / PS + 8);
  f.cf->note_committed_free(2 * large);
  {
    auto run = f.cf->writable_page(PS, large, true).value();
    run.mem()[0] = 0x31;
    auto page = f.cf->writable_page(PS + large, PS, true).value();
    page.mem()[0] = 0x32;
  }
  ASSERT_TRUE(f.cf->flush());
  EXPECT_EQ(f.cf->write_buffer_bytes(), 0u);
  EXPECT_EQ(f.cf->read_cache_bytes(), PS);
  const uint64_t reads = f.file->counters.reads;
  EXPECT_EQ((*f.cf->read_page(PS + large, PS, ReadHint::Clean).value())[0], 0x32);
  EXPECT_EQ(f.file->counters.reads, reads);
  EXPECT_EQ((*f.cf->read_page(PS, large, ReadHint::Clean).value())[0], 0x31);
  EXPECT_EQ(f.file->counters.reads, reads + 1);
}

TEST(CachedFileTest, SpillSkipsPagesLentOut) {
  const uint64_t budget = 4 * PS;
  // All in one shard so the spill has to pass over the lent-out page.
  const uint64_t stride = CachedFile::SHARDS * PS;
  Fixture g(budget, 3 * CachedFile::SHARDS + 1);
  auto held = g.cf->writable_page(0, PS, true).value();
  held.mem()[0] = 0x11;
  for (uint64_t i = 1; i <= 3; ++i) {
    auto w = g.cf->writable_page(i * stride, PS, true).value();
    w.mem()[0] = 0x22;
  }
  EXPECT_NE(g.file->snapshot()[0], 0x11);  // the lent-out page was never written
  EXPECT_EQ(g.file->snapshot()[stride], 0x22);
}

TEST(CachedFileTest, CleanReadAfterNonDurableCommitSeesBufferedPage) {
  Fixture f(1 << 20);
  {
    auto w = f.cf->writable_page(6 * PS, PS, false).value();
    w.mem()[0] = 0x66;
  }
  // Without the flag a clean read goes to the file.
  EXPECT_EQ((*f.cf->read_page(7 * PS, PS, ReadHint::Clean).value())[0], 7);
  f.cf->set_has_committed_pages_buffered();
  EXPECT_EQ((*f.cf->read_page(6 * PS, PS, ReadHint::Clean).value())[0], 0x66);
  EXPECT_EQ(f.cf->read_cache_bytes(), 2 * PS);
  f.cf->discard_write_buffer();
  EXPECT_FALSE(f.cf->has_committed_pages_buffered());
  EXPECT_EQ(f.cf->write_buffer_bytes(), 0u);
}

TEST(CachedFileTest, InvalidateAndCancel) {
  Fixture f(1 << 20);
  (void)f.cf->read_page(1 * PS, PS, ReadHint::None).value();
  (void)f.cf->read_page(2 * PS, PS, ReadHint::None).value();
  f.cf->invalidate_page(1 * PS, PS);
  EXPECT_EQ(f.cf->read_cache_bytes(), PS);
  {
    auto w = f.cf->writable_page(3 * PS, PS, false).value();
    w.mem()[0] = 0x33;
  }
  f.cf->cancel_buffered_write(3 * PS);
  EXPECT_EQ(f.cf->write_buffer_bytes(), 0u);
  ASSERT_TRUE(f.cf->flush());
  EXPECT_EQ(f.on_disk(3), 3);
  f.cf->invalidate_if_changed(5);
  EXPECT_EQ(f.cf->read_cache_bytes(), 0u);
  (void)f.cf->read_page(2 * PS, PS, ReadHint::None).value();
  f.cf->invalidate_if_changed(5);  // same id: kept
  EXPECT_EQ(f.cf->read_cache_bytes(), PS);
  f.cf->invalidate_if_changed(6);
  EXPECT_EQ(f.cf->read_cache_bytes(), 0u);
}

TEST(CachedFileTest, ConcurrentReadersAndWriters) {
  const uint64_t pages = 256;
  Fixture f(24 * PS, pages);  // small budget: spills and evictions run all the time
  constexpr int WRITERS = 4, READERS = 4, ROUNDS = 300;
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  // Writers own pages p with p % 8 == w; readers read pages p % 8 >= 4, which nobody writes.
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      std::vector<uint8_t> last(pages, 0);
      for (int i = 0; i < ROUNDS; ++i) {
        uint64_t p = (rng() % (pages / 8)) * 8 + w;
        uint8_t v = static_cast<uint8_t>(rng() | 1);
        {
          auto page = f.cf->writable_page(p * PS, PS, false);
          if (!page) {
            ++errors;
            continue;
          }
          std::fill(page->mem().begin(), page->mem().end(), v);
        }
        last[p] = v;
        uint64_t q = (rng() % (pages / 8)) * 8 + w;
        auto back = f.cf->read_page(q * PS, PS, ReadHint::None);
        uint8_t expect = last[q] ? last[q] : static_cast<uint8_t>(q);
        if (!back || (**back)[0] != expect || (**back)[PS - 1] != expect) ++errors;
      }
    });
  }
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(100 + r);
      for (int i = 0; i < ROUNDS * 2; ++i) {
        uint64_t p = (rng() % (pages / 8)) * 8 + 4 + (rng() % 4);
        auto b = f.cf->read_page(p * PS, PS, (i % 2) ? ReadHint::Clean : ReadHint::None);
        if (!b || (**b)[0] != static_cast<uint8_t>(p) || (**b)[PS / 2] != static_cast<uint8_t>(p)) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_LE(f.cf->write_buffer_bytes(), 12 * PS + WRITERS * PS);
  ASSERT_TRUE(f.cf->flush());
  EXPECT_EQ(f.cf->write_buffer_bytes(), 0u);
  EXPECT_FALSE(f.cf->storage().io_failed());
}

TEST(CachedFileTest, ReadersOnMoreThreadsThanTheLockCountsKeepTheirBytesAcrossEvictions) {
  // Readers on more threads than a read shard's lock has counts, each keeping a few buffers it
  // read for a while, against writers rewriting other pages of the same shards with a budget so
  // small that every read evicts: a buffer handed out keeps its bytes after its page left the
  // cache and its memory could serve another page, and every read answers the page's bytes.
  // One writer, as the database has, which flushes now and then.
  const uint64_t pages = 512;
  Fixture f(16 * PS, pages);
  const int readers = static_cast<int>(ShardLock::READER_SLOTS) + 4;
  constexpr int ROUNDS = 400;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  {
    threads.emplace_back([&] {
      std::mt19937 rng(7);
      for (int i = 0; i < ROUNDS && errors.load() == 0; ++i) {
        // Odd pages only: readers read the even ones, which keep their first bytes.
        const uint64_t p = (rng() % (pages / 2)) * 2 + 1;
        {
          auto page = f.cf->writable_page(p * PS, PS, true);
          if (!page) {
            ++errors;
            continue;
          }
          std::fill(page->mem().begin(), page->mem().end(), static_cast<uint8_t>(i));
        }
        if (i % 16 == 15 && !f.cf->flush()) ++errors;
      }
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(1000 + r);
      std::vector<std::pair<uint64_t, PageBuffer>> kept;
      for (int i = 0; i < ROUNDS; ++i) {
        const uint64_t p = (rng() % (pages / 2)) * 2;
        auto b = f.cf->read_page(p * PS, PS, ReadHint::Clean);
        if (!b || (**b)[0] != static_cast<uint8_t>(p) || (**b)[PS - 1] != static_cast<uint8_t>(p)) {
          ++errors;
          continue;
        }
        kept.emplace_back(p, std::move(*b));
        if (kept.size() > 8) kept.erase(kept.begin());
        for (const auto& [q, buffer] : kept) {
          if ((*buffer)[PS / 3] != static_cast<uint8_t>(q)) ++errors;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  ASSERT_TRUE(f.cf->flush());
  EXPECT_FALSE(f.cf->storage().io_failed());
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// Seeded random operations against a model of the file's logical contents: whatever mix of
// spills, evictions, flushes, shrinks and cancellations happens, every read sees the last bytes
// written, and after a flush the file holds them.
TEST(CachedFileModelTest, RandomOperationsMatchModel) {
  for (uint64_t seed : {1, 2, 3, 4}) {
    const uint64_t pages = 40;
    Fixture f(6 * PS + (seed % 2) * 7 * PS, pages);
    std::vector<uint8_t> model(pages);
    for (uint64_t p = 0; p < pages; ++p) model[p] = static_cast<uint8_t>(p);
    uint64_t length = pages;  // in pages
    std::mt19937_64 rng(seed);
    for (int step = 0; step < 3000; ++step) {
      uint64_t p = rng() % length;
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          bool overwrite = rng() % 4 == 0;
          auto w = f.cf->writable_page(p * PS, PS, overwrite);
          ASSERT_TRUE(w) << seed << "/" << step;
          if (!overwrite) {
            ASSERT_EQ(w->mem()[PS - 1], model[p]) << seed << "/" << step;
          }
          uint8_t v = static_cast<uint8_t>(rng());
          std::fill(w->mem().begin(), w->mem().end(), v);
          model[p] = v;
          break;
        }
        case 3:
        case 4:
        case 5:
        case 6: {
          auto b = f.cf->read_page(p * PS, PS, ReadHint::None);
          ASSERT_TRUE(b);
          ASSERT_EQ((**b)[0], model[p]) << seed << "/" << step << " page " << p;
          ASSERT_EQ((**b)[PS - 1], model[p]);
          break;
        }
        case 7: {
          ASSERT_TRUE(f.cf->flush());
          auto disk = f.file->snapshot();
          ASSERT_EQ(disk.size(), length * PS);
          for (uint64_t q = 0; q < length; ++q) ASSERT_EQ(disk[q * PS + 1], model[q]) << seed << "/" << step;
          break;
        }
        case 8: {
          // Shrink by a few pages or grow back to the full size (new pages read as zero).
          uint64_t target = rng() % 2 ? std::max<uint64_t>(4, length - rng() % 4) : pages;
          ASSERT_TRUE(f.cf->flush());
          ASSERT_TRUE(f.cf->resize(target * PS));
          for (uint64_t q = length; q < target; ++q) model[q] = 0;
          length = target;
          break;
        }
        case 9:
          f.cf->invalidate_all();
          break;
      }
      ASSERT_LE(f.cf->write_buffer_bytes(), f.cf->cache_size() / 2 + PS);
      ASSERT_LE(f.cf->read_cache_bytes(), f.cf->cache_size());
    }
    ASSERT_TRUE(f.cf->flush());
    auto disk = f.file->snapshot();
    for (uint64_t q = 0; q < length; ++q) EXPECT_EQ(disk[q * PS + PS / 2], model[q]);
  }
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// Runs of different sizes at one offset come only from damaged page numbers: they give errors,
// never a buffer of the wrong size or a stop of the process.
TEST(CachedFileTest, OverlappingRunsOfDifferentSizeAreErrors) {
  Fixture f(1 << 20);
  ASSERT_TRUE(f.cf->read_page(8 * PS, PS, ReadHint::None));
  auto wider = f.cf->read_page(8 * PS, 2 * PS, ReadHint::None);
  ASSERT_FALSE(wider);
  EXPECT_EQ(wider.error().to_string(),
            "DB corrupted: Page at offset 32768 requested with length 8192 but buffered with length 4096");
  EXPECT_FALSE(f.cf->storage().io_failed());
  {
    // Rewriting the wider run drops the stale narrow copy.
    auto w = f.cf->writable_page(8 * PS, 2 * PS, false);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->length(), 2 * PS);
    EXPECT_EQ(w->mem()[PS], 9);  // read from the file
  }
  EXPECT_EQ(f.cf->read_cache_bytes(), 0u);
  EXPECT_FALSE(f.cf->writable_page(8 * PS, PS, false));
  EXPECT_FALSE(f.cf->read_page(8 * PS, PS, ReadHint::None));
  EXPECT_EQ(f.cf->read_page(8 * PS, 2 * PS, ReadHint::None).value()->size(), 2 * PS);
  // The write buffer's own look-up: the same error, the buffer when buffered, none while lent
  // (said to be lent) or absent (said not to be).
  auto narrow = f.cf->buffered_page(8 * PS, PS);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().to_string(),
            "DB corrupted: Page at offset 32768 requested with length 4096 but buffered with length 8192");
  {
    auto buffered = f.cf->buffered_page(8 * PS, 2 * PS).value();
    EXPECT_EQ(buffered.buffer->size(), 2 * PS);
    EXPECT_FALSE(buffered.lent);
  }
  auto absent = f.cf->buffered_page(16 * PS, PS).value();
  EXPECT_EQ(absent.buffer, nullptr);
  EXPECT_FALSE(absent.lent);
  {
    auto w = f.cf->writable_page(8 * PS, 2 * PS, false);
    ASSERT_TRUE(w);
    auto lent = f.cf->buffered_page(8 * PS, 2 * PS).value();
    EXPECT_EQ(lent.buffer, nullptr);
    EXPECT_TRUE(lent.lent);
  }
  EXPECT_FALSE(f.cf->buffered_page(8 * PS, 2 * PS).value().lent);  // back when the lend ends
  EXPECT_NE(f.cf->buffered_page(8 * PS, 2 * PS).value().buffer, nullptr);
  f.cf->invalidate_page(8 * PS, PS);  // any length drops the entry
}

}  // namespace
}  // namespace kelb
