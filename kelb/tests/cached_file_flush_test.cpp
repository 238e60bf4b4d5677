// Flushing runs of adjacent pages with one vectored write, and reuse of dropped page buffers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "kelb/tree_store/page_store/cached_file.hpp"
#include "support/fault_backend.hpp"
#include "support/memory_backend.hpp"
#include "support/power_loss_backend.hpp"
#include "support/temp_dir.hpp"

namespace kelb {
namespace {

using testing::FaultBackend;
using testing::FaultPlan;
using testing::MemoryBackend;
using testing::MemoryFile;
using testing::PowerLossBackend;
using testing::PowerLossDisk;
using testing::TempDir;

constexpr uint64_t PS = 4096;

// Counts every call that writes, and the pages a vectored call carries, over a memory file. A
// vectored call lands as one write of the joined bytes, as a system call would.
struct WriteCalls {
  std::atomic<uint64_t> single{0};
  std::atomic<uint64_t> vectored{0};
  std::atomic<uint64_t> pieces{0};
  struct Hint {
    uint64_t offset;
    uint64_t length;
    uint64_t file_length;
    std::vector<uint64_t> written;  // page offsets written before the hint, in call order
  };
  std::mutex mutex;
  std::vector<Hint> hints;
  std::vector<uint64_t> written_offsets;
  void note_written(uint64_t offset, uint64_t bytes) {
    std::lock_guard lock(mutex);
    for (uint64_t o = offset; o < offset + bytes; o += PS) written_offsets.push_back(o);
  }
};

class CountingBackend final : public StorageBackend {
 public:
  CountingBackend(std::shared_ptr<MemoryFile> file, std::shared_ptr<WriteCalls> calls)
      : inner_(std::move(file)), calls_(std::move(calls)) {}
  std::string debug_string() const override { return "CountingBackend"; }
  IoResult<uint64_t> len() const override { return inner_.len(); }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override { return inner_.read(offset, out); }
  IoStatus set_len(uint64_t length) const override { return inner_.set_len(length); }
  IoStatus sync_data() const override { return inner_.sync_data(); }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    ++calls_->single;
    calls_->note_written(offset, data.size());
    return inner_.write(offset, data);
  }
  IoStatus write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const override {
    ++calls_->vectored;
    calls_->pieces += pieces.size();
    std::vector<uint8_t> joined;
    for (auto p : pieces) joined.insert(joined.end(), p.begin(), p.end());
    calls_->note_written(offset, joined.size());
    return inner_.write(offset, joined);
  }
  IoStatus close() const override { return inner_.close(); }
  // Records each hint with the bytes written before it.
  void start_writeback(uint64_t offset, uint64_t length) const override {
    std::lock_guard lock(calls_->mutex);
    calls_->hints.push_back({offset, length, inner_.len().value(), written_before()});
  }

 private:
  std::vector<uint64_t> written_before() const { return calls_->written_offsets; }
  MemoryBackend inner_;
  std::shared_ptr<WriteCalls> calls_;
};

std::vector<uint8_t> page_pattern(uint64_t page, uint32_t seed) {
  std::vector<uint8_t> out(PS);
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(page));
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Dirties the given pages of a 64-page file with distinct bytes and flushes.
void dirty_and_flush(CachedFile& cf, const std::vector<uint64_t>& pages, uint32_t seed) {
  for (uint64_t p : pages) {
    auto w = cf.writable_page(p * PS, PS, false).value();
    auto bytes = page_pattern(p, seed);
    std::copy(bytes.begin(), bytes.end(), w.mem().begin());
  }
  ASSERT_TRUE(cf.flush());
}

std::shared_ptr<MemoryFile> file_of(uint64_t pages) {
  auto file = std::make_shared<MemoryFile>();
  file->bytes.resize(pages * PS);
  for (uint64_t i = 0; i < file->bytes.size(); ++i) file->bytes[i] = static_cast<uint8_t>(i / PS);
  return file;
}

TEST(CachedFileFlushTest, AdjacentPagesGoOutTogetherWithTheSameBytes) {
  struct Case {
    std::vector<uint64_t> pages;
    uint64_t expected_calls;  // one per run of adjacent pages
  };
  const std::vector<Case> cases = {
      {{3, 4, 5, 6, 7, 8, 9, 10}, 1},
      {{3, 4, 5, 6, 7, 8, 9, 10, 20, 22}, 3},
      {{40, 1, 0, 2, 41, 63}, 3},  // dirtied out of order
      {{5, 7, 9}, 3},              // nothing adjacent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pages));
    auto counted = file_of(64);
    auto calls = std::make_shared<WriteCalls>();
    CachedFile cf(std::make_unique<CountingBackend>(counted, calls), PS, 1 << 20);
    dirty_and_flush(cf, c.pages, 1);

    // The same work through a backend taking one page per call.
    auto plain = file_of(64);
    CachedFile reference(std::make_unique<MemoryBackend>(plain), PS, 1 << 20);
    dirty_and_flush(reference, c.pages, 1);

    EXPECT_EQ(calls->single + calls->vectored, c.expected_calls);
    EXPECT_EQ(calls->single + calls->pieces, c.pages.size());
    EXPECT_EQ(plain->counters.writes, c.pages.size());
    EXPECT_EQ(counted->counters.syncs, 1u);
    ASSERT_EQ(counted->snapshot(), plain->snapshot());
    for (uint64_t p : c.pages) {
      auto want = page_pattern(p, 1);
      auto disk = counted->snapshot();
      ASSERT_TRUE(std::equal(want.begin(), want.end(), disk.begin() + static_cast<ptrdiff_t>(p * PS))) << p;
    }
  }
}

// A flush passes what it has written to the writeback hint piece by piece, a thirty-second of
// the flush between 16 and 256 KiB: every hint covers only bytes already written, at least a
// piece of them, the hints follow the file in order without overlapping, and the one sync still
// comes after all of them. A flush of less than 32 KiB gives no hint. A flush whose sync runs in
// the background hints only from 512 KiB on, in pieces of 256 KiB.
TEST(CachedFileFlushTest, FlushHintsWritebackAsItWritesAndStillSyncsOnce) {
  struct Case {
    std::string name;
    std::vector<uint64_t> pages;
    uint64_t piece_pages;  // 0: no hint
    size_t hints;          // how many hints
    bool background = false;  // the sync runs in the background
  };
  auto scattered = [](uint64_t n) {  // runs of one page
    std::vector<uint64_t> out;
    for (uint64_t p = 0; p < n; ++p) out.push_back(2 * p + 1);
    return out;
  };
  std::vector<uint64_t> adjacent;  // one long run, written in one call: one hint after it
  for (uint64_t p = 0; p < 192; ++p) adjacent.push_back(p);
  static_assert(PS == 4096, "the piece sizes below are in pages of 4 KiB");
  const std::vector<Case> cases = {
      {"just below the smallest flush hinted", scattered(7), 0, 0},
      {"the smallest flush hinted: pieces of 16 KiB", scattered(8), 4, 2},
      {"a hundred pages: still 16 KiB", scattered(100), 4, 25},
      {"768 KiB: a thirty-second", scattered(192), 6, 32},
      {"8 MiB: pieces of 256 KiB", scattered(2048), 64, 32},
      {"one run", adjacent, 6, 1},
      {"synced in the background: 400 KiB gives none", scattered(100), 0, 0, true},
      {"synced in the background: 768 KiB, pieces of 256 KiB", scattered(192), 64, 3, true},
      {"synced in the background: 8 MiB", scattered(2048), 64, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t file_pages = 2 * c.pages.back() + 2;
    auto file = file_of(file_pages);
    auto calls = std::make_shared<WriteCalls>();
    CachedFile cf(std::make_unique<CountingBackend>(file, calls), PS, 64 << 20);
    for (uint64_t p : c.pages) {
      auto w = cf.writable_page(p * PS, PS, true).value();
      w.mem()[0] = static_cast<uint8_t>(p * 7 + 1);
    }
    ASSERT_TRUE(cf.flush(c.background));
    if (c.background) ASSERT_TRUE(cf.storage().wait_for_sync());
    EXPECT_EQ(file->counters.syncs, 1u);
    const auto disk = file->snapshot();
    for (uint64_t p : c.pages) ASSERT_EQ(disk[p * PS], static_cast<uint8_t>(p * 7 + 1)) << p;
    EXPECT_EQ(calls->hints.size(), c.hints);
    uint64_t previous_end = 0;
    for (const auto& h : calls->hints) {
      EXPECT_GE(h.offset, previous_end);
      previous_end = h.offset + h.length;
      // Only pages already written, at least a piece's worth of them, lie in the range.
      const std::set<uint64_t> written(h.written.begin(), h.written.end());
      uint64_t covered = 0;
      for (uint64_t p : c.pages) {
        if (p * PS < h.offset || p * PS >= h.offset + h.length) continue;
        ++covered;
        EXPECT_TRUE(written.contains(p * PS)) << p;
      }
      EXPECT_GE(covered, c.piece_pages);
      EXPECT_EQ(h.offset % PS, 0u);
      EXPECT_EQ(h.length % PS, 0u);
    }
  }
}

TEST(CachedFileFlushTest, EveryShardThatHoldsPagesIsFlushed) {
  const uint64_t shards = CachedFile::SHARDS;
  // A page's shard follows its offset: find one page for each shard asked for.
  auto page_in_shard = [&](uint64_t shard) {
    for (uint64_t p = 0;; ++p)
      if ((p * PS) % shards == shard) return p;
  };
  const std::vector<std::vector<uint64_t>> rounds = {
      {0},                       // one shard
      {0, 63, 64, 127, 128, 130},  // the ends of each word, the first shard again
      {5, 70, 129},
      {63},
  };
  uint64_t most = 0;
  for (const auto& r : rounds)
    for (uint64_t shard : r) most = std::max(most, page_in_shard(shard));
  auto file = file_of(most + 1);
  CachedFile cf(std::make_unique<MemoryBackend>(file), PS, 64 << 20);
  uint32_t value = 1;
  for (const auto& r : rounds) {
    std::vector<std::pair<uint64_t, uint8_t>> written;
    for (uint64_t shard : r) {
      const uint64_t p = page_in_shard(shard);
      auto w = cf.writable_page(p * PS, PS, false).value();
      w.mem()[10] = static_cast<uint8_t>(value);
      written.emplace_back(p, static_cast<uint8_t>(value++));
    }
    const uint64_t syncs = file->counters.syncs;
    ASSERT_TRUE(cf.flush());
    EXPECT_EQ(file->counters.syncs, syncs + 1);
    EXPECT_EQ(cf.write_buffer_bytes(), 0u);
    auto disk = file->snapshot();
    for (auto [p, v] : written) EXPECT_EQ(disk[p * PS + 10], v) << "page " << p;
  }
}

TEST(CachedFileFlushTest, EachPageStaysAnUnsyncedChangeOfItsOwnOnADiskThatLosesPower) {
  auto disk = std::make_shared<PowerLossDisk>(std::vector<uint8_t>(16 * PS, 0));
  auto plan = std::make_shared<FaultPlan>();
  CachedFile cf(std::make_unique<FaultBackend>(std::make_unique<PowerLossBackend>(disk), plan), PS, 1 << 20);
  for (uint64_t p = 2; p < 8; ++p) {
    auto w = cf.writable_page(p * PS, PS, false).value();
    std::fill(w.mem().begin(), w.mem().end(), static_cast<uint8_t>(p));
  }
  // The sync fails: what the flush wrote is left as the disk's unsynced changes.
  plan->fail_nth(FaultPlan::Op::Sync, 1);
  ASSERT_FALSE(cf.flush());
  EXPECT_EQ(disk->unsynced_changes(), 6u);
  EXPECT_EQ(disk->synced_image(), std::vector<uint8_t>(16 * PS, 0));
  auto image = disk->crash(5, 100, 0);
  ASSERT_EQ(image.size(), 16 * PS);
  for (uint64_t p = 0; p < 16; ++p) EXPECT_EQ(image[p * PS + 100], (p >= 2 && p < 8) ? p : 0) << p;
}

TEST(CachedFileFlushTest, FailureInsideARunFailsTheFlushAndLatchesTheStorage) {
  auto file = file_of(32);
  auto plan = std::make_shared<FaultPlan>();
  CachedFile cf(std::make_unique<FaultBackend>(std::make_unique<MemoryBackend>(file), plan), PS, 1 << 20);
  for (uint64_t p = 4; p < 12; ++p) {
    auto w = cf.writable_page(p * PS, PS, false).value();
    w.mem()[0] = 0xAB;
  }
  plan->fail_nth(FaultPlan::Op::Write, 3);  // the third page of the run
  auto r = cf.flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Io>());
  EXPECT_TRUE(cf.storage().io_failed());
  EXPECT_EQ(file->counters.syncs, 0u);
  // Still buffered and readable; the write buffer was not emptied.
  EXPECT_EQ((*cf.read_page(9 * PS, PS, ReadHint::None).value())[0], 0xAB);
  EXPECT_EQ(cf.write_buffer_bytes(), 8 * PS);
}

TEST(CachedFileFlushTest, ReusedBuffersAreZeroedForOverwrittenPages) {
  // A budget of four pages: flushing eight drops most of them, and their buffers come back.
  auto file = file_of(64);
  CachedFile cf(std::make_unique<MemoryBackend>(file), PS, 4 * PS);
  std::vector<uint64_t> first;
  for (uint64_t p = 0; p < 8; ++p) first.push_back(p);
  dirty_and_flush(cf, first, 3);
  for (uint64_t p = 8; p < 16; ++p) {
    auto w = cf.writable_page(p * PS, PS, true).value();
    ASSERT_TRUE(std::all_of(w.mem().begin(), w.mem().end(), [](uint8_t b) { return b == 0; })) << p;
    w.mem()[1] = static_cast<uint8_t>(p);
  }
  // Reads into reused buffers see the file, not what the buffer held before.
  for (uint64_t p = 16; p < 40; ++p) {
    auto b = cf.read_page(p * PS, PS, ReadHint::None).value();
    ASSERT_TRUE(std::all_of(b->begin(), b->end(), [&](uint8_t x) { return x == static_cast<uint8_t>(p); })) << p;
  }
  for (uint64_t p = 0; p < 8; ++p) {
    auto b = cf.read_page(p * PS, PS, ReadHint::None).value();
    auto want = page_pattern(p, 3);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), b->begin())) << p;
  }
  // A buffer a reader still holds is never handed out again.
  auto held = cf.read_page(50 * PS, PS, ReadHint::None).value();
  for (uint64_t p = 16; p < 40; ++p) (void)cf.read_page(p * PS, PS, ReadHint::None).value();
  for (uint64_t p = 41; p < 49; ++p) {
    auto w = cf.writable_page(p * PS, PS, true).value();
    std::fill(w.mem().begin(), w.mem().end(), uint8_t{0xEE});
  }
  EXPECT_TRUE(std::all_of(held->begin(), held->end(), [](uint8_t x) { return x == 50; }));
}

std::unique_ptr<FileBackend> open_file(const std::filesystem::path& p) {
  auto r = FileBackend::open(p, {.create = true});
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

TEST(FileBackendVectoredTest, WritesManyPiecesOfAnySizeInOrder) {
  TempDir dir;
  auto f = open_file(dir / "db");
  // Many pieces, more than one vectored system call would take, some of them empty: they must land
  // in order whichever way the backend writes them.
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<uint8_t> joined;
  for (int i = 0; i < IOV_MAX + 500; ++i) {
    size_t len = i % 97 == 0 ? 0 : rng() % 700;
    std::vector<uint8_t> piece(len);
    for (auto& b : piece) b = static_cast<uint8_t>(rng());
    joined.insert(joined.end(), piece.begin(), piece.end());
    pieces.push_back(std::move(piece));
  }
  std::vector<std::span<const uint8_t>> spans(pieces.begin(), pieces.end());
  const uint64_t at = 12345;
  ASSERT_TRUE(f->write_vectored(at, spans));
  EXPECT_EQ(f->len().value(), at + joined.size());
  std::vector<uint8_t> back(joined.size());
  ASSERT_TRUE(f->read(at, back));
  EXPECT_EQ(back, joined);
  ASSERT_TRUE(f->write_vectored(0, {}));  // nothing to write
  EXPECT_EQ(f->len().value(), at + joined.size());
}

TEST(FileBackendVectoredTest, FailedCallReportsAndLatchesTheCheckedBackend) {
  TempDir dir;
  { auto f = open_file(dir / "db"); }
  int fd = ::open((dir / "db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CheckedBackend checked(std::make_unique<FileBackend>(fd));
  std::vector<uint8_t> a(10, 1), b(20, 2);
  std::vector<std::span<const uint8_t>> pieces{a, b};
  auto r = checked.write_vectored(0, pieces);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Io>());
  EXPECT_TRUE(checked.io_failed());
  EXPECT_EQ(checked.write_vectored(0, pieces).error(), StorageError::previous_io());
}

// The writeback hint of a real file: ranges are handed to the kernel by the backend's writer
// thread, the data stays what was written, unusable ranges start nothing, and a backend dropped
// with hints still queued stops its thread before its descriptor closes.
TEST(FileBackendWritebackTest, HintsReachTheKernelAndChangeNothing) {
  TempDir dir;
  auto f = open_file(dir / "db");
  f->start_writeback(0, 0);
  f->start_writeback(~uint64_t{0} - 10, 100);
  EXPECT_EQ(f->writeback_hints_issued(), 0u);

  std::vector<uint8_t> data(64 * PS);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  ASSERT_TRUE(f->write(0, data));
  for (uint64_t i = 0; i < 8; ++i) f->start_writeback(i * 8 * PS, 8 * PS);
  // The thread works on its own; wait for it, boundedly.
  for (int i = 0; i < 2000 && f->writeback_hints_issued() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f->writeback_hints_issued(), 8u);
  ASSERT_TRUE(f->sync_data());
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(f->read(0, back));
  EXPECT_EQ(back, data);

  for (int round = 0; round < 20; ++round) {
    auto g = open_file(dir / ("other" + std::to_string(round)));
    ASSERT_TRUE(g->write(0, data));
    for (int i = 0; i < 50; ++i) g->start_writeback(0, data.size());
  }
}

TEST(FileBackendWritebackTest, TheCheckedBackendPassesHintsOnlyWhileTheStorageWorks) {
  TempDir dir;
  auto inner = open_file(dir / "db");
  FileBackend* raw = inner.get();
  CheckedBackend checked(std::move(inner));
  std::vector<uint8_t> data(4 * PS, 1);
  ASSERT_TRUE(checked.write(0, data));
  checked.set_io_failed();
  checked.start_writeback(0, data.size());
  EXPECT_EQ(raw->writeback_hints_issued(), 0u);
}

}  // namespace
}  // namespace kelb
