// Crash safety of the commit at the page level: a workload commits page patterns, the power is cut
// (or the process killed) at random points, and every reopen must find the last durable commit or
// the one in flight, complete and never mixed with another. Bounded for CI; KELB_TEST_SCALE runs
// it longer and KELB_TEST_SEED picks another seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "kelb/tree_store/page_store/page_allocator.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "support/power_loss_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

using testing::PowerLossBackend;
using testing::PowerLossDisk;

constexpr uint64_t PS = 4096;

PageManager::OpenOptions options() {
  PageManager::OpenOptions o;
  o.create_if_empty = true;
  o.page_size = PS;
  o.cache_size = 1 << 22;
  return o;
}

uint64_t pattern_word(uint64_t seed, uint64_t i) { return (seed + i) * 0x9E3779B97F4A7C15ull ^ (i << 17); }

void fill_pattern(std::span<uint8_t> bytes, uint64_t seed) {
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t w = pattern_word(seed, i / 8);
    std::memcpy(bytes.data() + i, &w, 8);
  }
}

bool has_pattern(std::span<const uint8_t> bytes, uint64_t seed) {
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    if (w != pattern_word(seed, i / 8)) return false;
  }
  return true;
}

// What a commit of the workload holds: a root page listing its data pages and their pattern
// seeds, protected by the checksum in the root record, as a tree's root is.
struct CommitPages {
  TransactionId id = 0;
  std::vector<PageNumber> pages;  // root first
};

// Reads and checks the commit a slot names; nothing when any of its pages is not as written.
std::optional<CommitPages> verify_slot(PageManager& pm, const CommitSlot& slot) {
  CommitPages out;
  out.id = slot.transaction_id;
  if (!slot.user_root) return out;  // the empty commit of a new file
  const BtreeHeader& root = *slot.user_root;
  if (root.root.page_order != 0) return std::nullopt;
  auto page = pm.get_page(root.root, ReadHint::None);
  if (!page) return std::nullopt;
  std::span<const uint8_t> bytes = page->memory();
  if (xxh3_128(bytes) != root.checksum) return std::nullopt;
  uint64_t id, count;
  std::memcpy(&id, bytes.data(), 8);
  std::memcpy(&count, bytes.data() + 8, 8);
  if (id != slot.transaction_id || count != root.length || 16 + count * 16 > bytes.size()) return std::nullopt;
  out.pages.push_back(root.root);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t packed, seed;
    std::memcpy(&packed, bytes.data() + 16 + 16 * i, 8);
    std::memcpy(&seed, bytes.data() + 24 + 16 * i, 8);
    PageNumber p = PageNumber::from_packed(packed);
    auto data = pm.get_page(p, ReadHint::None);
    if (!data || !has_pattern(data->memory(), seed)) return std::nullopt;
    out.pages.push_back(p);
  }
  return out;
}

// A reopened database and the commit it recovered.
struct Recovered {
  std::shared_ptr<PageManager> pm;
  CommitPages commit;
  TransactionId next_id = 1;
  bool fell_back = false;
  std::string error;
};

// Opens a database after a crash and settles on a sound commit the way the repair does: the
// primary slot when its pages check out, else (single-phase only) the other slot.
Recovered recover(std::unique_ptr<StorageBackend> backend) {
  Recovered r;
  auto opened = PageManager::open(std::move(backend), options());
  if (!opened) {
    r.error = "open failed: " + opened.error().to_string();
    return r;
  }
  r.pm = *opened;
  auto [primary, secondary, two_phase] = r.pm->with_state([](PageManagerState& s) {
    return std::tuple(s.header.primary_slot(), s.header.secondary_slot(), s.header.two_phase_commit());
  }).value();
  std::optional<CommitPages> chosen = verify_slot(*r.pm, primary);
  if (!chosen) {
    if (two_phase) {
      r.error = "the primary slot of a two-phase commit is not sound";
      return r;
    }
    chosen = verify_slot(*r.pm, secondary);
    if (!chosen) {
      r.error = "neither commit slot is sound";
      return r;
    }
    r.pm->swap_primary_slot();
    r.fell_back = true;
  }
  r.commit = *chosen;
  // The checks above may have cached pages of a damaged commit, which are free now and may come
  // back at another size; the read cache refuses a cached copy of another length at an offset.
  r.pm->storage().invalidate_all();
  r.next_id = std::max(primary.transaction_id, secondary.transaction_id) + 1;
  r.pm->reset_allocator_state();
  for (PageNumber p : r.commit.pages) {
    Status s = r.pm->mark_page_allocated(p);
    if (!s) {
      r.error = "recovered commit has overlapping pages: " + s.error().to_string();
      return r;
    }
  }
  return r;
}

// Commits page patterns one after another. A commit frees the pages of the commit two before
// it, which neither slot can name any more once the one before it is durable.
class Workload {
 public:
  Workload(std::shared_ptr<PageManager> pm, CommitPages recovered, TransactionId next_id, uint64_t seed)
      : pm_(std::move(pm)), previous_(std::move(recovered.pages)), next_id_(next_id), rng_(seed) {}

  TransactionId next_id() const { return next_id_; }

  Status commit_one() {
    auto tracker = PageTracker::not_tracking();
    for (PageNumber p : older_) pm_->free(p, *tracker);
    older_.clear();
    PageAllocator txn(pm_, rng_() % 8 == 0);
    const TransactionId id = next_id_;
    std::vector<uint8_t> root_bytes(PS, 0);
    uint64_t count = 1 + rng_() % 6;
    std::memcpy(root_bytes.data(), &id, 8);
    std::memcpy(root_bytes.data() + 8, &count, 8);
    std::vector<PageNumber> pages;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t size = PS << (rng_() % 3);
      KELB_TRY(AllocatedPage page, txn.allocate(size, *tracker));
      uint64_t seed = rng_();
      fill_pattern(page.page.mem(), seed);
      uint64_t packed = page.number.to_packed();
      std::memcpy(root_bytes.data() + 16 + 16 * i, &packed, 8);
      std::memcpy(root_bytes.data() + 24 + 16 * i, &seed, 8);
      pages.push_back(page.number);
    }
    KELB_TRY(AllocatedPage root, txn.allocate(PS, *tracker));
    std::memcpy(root.page.mem().data(), root_bytes.data(), PS);
    PageNumber root_number = root.number;
    { AllocatedPage release = std::move(root); }
    pages.insert(pages.begin(), root_number);
    BtreeHeader header{root_number, xxh3_128(root_bytes), count};
    bool two_phase = rng_() % 2 == 0;
    ShrinkPolicy policy = rng_() % 3 == 0 ? ShrinkPolicy::Default : ShrinkPolicy::Never;
    KELB_TRY_VOID(pm_->commit(header, std::nullopt, id, two_phase, policy));
    older_ = std::move(previous_);
    previous_ = std::move(pages);
    ++next_id_;
    return {};
  }

 private:
  std::shared_ptr<PageManager> pm_;
  std::vector<PageNumber> previous_;
  std::vector<PageNumber> older_;
  TransactionId next_id_;
  std::mt19937_64 rng_;
};

// The image a cut left behind; outlives the backend, which a failed open destroys.
using CrashImage = std::shared_ptr<std::optional<std::vector<uint8_t>>>;

// Cuts the power at the nth change (write, set-length or sync) made through it.
class CrashingBackend final : public StorageBackend {
 public:
  CrashingBackend(std::shared_ptr<PowerLossDisk> disk, uint64_t crash_at, uint64_t seed, CrashImage image)
      : disk_(disk), inner_(disk), crash_at_(crash_at), seed_(seed), image_(std::move(image)) {}

  std::string debug_string() const override { return "CrashingBackend"; }
  IoResult<uint64_t> len() const override { return inner_.len(); }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override { return inner_.read(offset, out); }
  IoStatus set_len(uint64_t length) const override {
    if (auto s = maybe_crash(); !s) return s;
    return inner_.set_len(length);
  }
  IoStatus sync_data() const override {
    if (auto s = maybe_crash(); !s) return s;
    return inner_.sync_data();
  }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    if (auto s = maybe_crash(); !s) return s;
    return inner_.write(offset, data);
  }
  IoStatus close() const override { return inner_.close(); }

 private:
  IoStatus maybe_crash() const {
    if (++calls_ == crash_at_) *image_ = disk_->crash(seed_, 50, 25);
    if (calls_ >= crash_at_) return std::unexpected(IoError::from_os(EIO));
    return {};
  }
  std::shared_ptr<PowerLossDisk> disk_;
  PowerLossBackend inner_;
  uint64_t crash_at_;
  uint64_t seed_;
  CrashImage image_;
  mutable uint64_t calls_ = 0;
};

TEST(CommitCrash, PowerLossAlwaysLeavesTheLastOrTheInFlightCommit) {
  const uint64_t seed = test::test_seed(4242);
  std::mt19937_64 rng(seed);
  const uint64_t rounds = 120 * test::test_scale();
  std::vector<uint8_t> image;  // empty: the first round creates the database
  TransactionId last_durable = 0;
  int got_in_flight = 0, got_last = 0, fallbacks = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    auto disk = std::make_shared<PowerLossDisk>(image);
    uint64_t crash_at = 1 + rng() % 60;
    auto crash_image = std::make_shared<std::optional<std::vector<uint8_t>>>();
    Recovered r = recover(std::make_unique<CrashingBackend>(disk, crash_at, rng(), crash_image));
    if (!r.pm) {
      // The crash hit the open itself (creating or rewriting the header): retry from its image.
      ASSERT_TRUE(crash_image->has_value()) << "round " << round << ": " << r.error;
      image = **crash_image;
      continue;
    }
    ASSERT_TRUE(r.error.empty()) << "round " << round << ": " << r.error;
    Workload w(r.pm, r.commit, r.next_id, rng());
    while (!crash_image->has_value()) {
      TransactionId in_flight = w.next_id();
      if (w.commit_one().has_value()) {
        last_durable = in_flight;
        continue;
      }
      ASSERT_TRUE(crash_image->has_value()) << "round " << round << ": a commit failed without a crash";
      // Reopen the crash image with a disk that does not fail and check what it holds.
      Recovered after = recover(std::make_unique<PowerLossBackend>(std::make_shared<PowerLossDisk>(**crash_image)));
      ASSERT_TRUE(after.error.empty()) << "round " << round << ": " << after.error;
      ASSERT_TRUE(after.commit.id == last_durable || after.commit.id == in_flight)
          << "round " << round << ": reopened at " << after.commit.id << ", last durable " << last_durable
          << ", in flight " << in_flight;
      if (after.commit.id == in_flight) ++got_in_flight; else ++got_last;
      if (after.fell_back) ++fallbacks;
      last_durable = after.commit.id;
    }
    image = **crash_image;
  }
  // Both outcomes must have come up, or the crash points never reached the commit's windows.
  EXPECT_GT(got_in_flight, 0);
  EXPECT_GT(got_last, 0);
  RecordProperty("fallbacks", fallbacks);
}

// Reads exactly n bytes unless the writer went away.
bool read_full(int fd, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The writer reports every commit it starts (with the top bit set) and every commit it finished,
// so that the parent knows the in-flight id even when recovery skipped a damaged one.
constexpr uint64_t BEGIN = uint64_t{1} << 63;

[[noreturn]] void run_child(const std::filesystem::path& path, int report_fd, uint64_t seed) {
  auto backend = FileBackend::open(path, {.create = true});
  if (!backend) _exit(3);
  Recovered r = recover(std::move(*backend));
  if (!r.error.empty()) _exit(4);
  uint64_t start = r.commit.id;
  if (::write(report_fd, &start, 8) != 8) _exit(5);
  Workload w(r.pm, r.commit, r.next_id, seed);
  while (true) {
    uint64_t id = w.next_id();
    uint64_t begin = id | BEGIN;
    if (::write(report_fd, &begin, 8) != 8) _exit(5);
    if (!w.commit_one()) _exit(6);
    if (::write(report_fd, &id, 8) != 8) _exit(5);
  }
}

TEST(CommitCrash, KilledWriterAlwaysLeavesTheLastOrTheInFlightCommit) {
  testing::TempDir dir;
  const auto path = dir / "db";
  const uint64_t seed = test::test_seed(77);
  std::mt19937_64 rng(seed);
  const uint64_t rounds = 12 * test::test_scale();
  int got_in_flight = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_child(path, fds[1], rng());
    }
    ::close(fds[1]);
    uint64_t done = 0;
    ASSERT_TRUE(read_full(fds[0], &done, 8)) << "round " << round << ": the writer did not start";
    ::usleep(static_cast<useconds_t>(2000 + rng() % 40000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the writer ended by itself with status " << status;
    std::optional<uint64_t> in_flight;
    for (uint64_t report; read_full(fds[0], &report, 8);) {
      if (report & BEGIN) {
        in_flight = report & ~BEGIN;
      } else {
        done = report;
        in_flight.reset();
      }
    }
    ::close(fds[0]);
    auto backend = FileBackend::open(path, {.create = false});
    ASSERT_TRUE(backend.has_value());
    Recovered after = recover(std::move(*backend));
    ASSERT_TRUE(after.error.empty()) << "round " << round << ": " << after.error;
    EXPECT_TRUE(after.commit.id == done || after.commit.id == in_flight)
        << "round " << round << ": reopened at " << after.commit.id << ", last done " << done << ", in flight "
        << in_flight.value_or(0);
    if (in_flight && after.commit.id == *in_flight) ++got_in_flight;
  }
  RecordProperty("in_flight_recovered", got_in_flight);
}

}  // namespace
}  // namespace kelb
