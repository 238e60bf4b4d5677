// Commits whose sync runs in the background while the next transaction works in memory: the file
// sees the writes and syncs of commits synced in place, readers never see a commit before it is
// durable, and a failed sync fails what follows instead of being lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/fault_backend.hpp"
#include "kelb/forwarding_backend.hpp"
#include "kelb/integrity.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tests/support/database_model.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/power_loss_backend.hpp"
#include "kelb/tests/support/test_scale.hpp"

namespace kelb {
namespace {

using testing::TableModel;

constexpr const char* TABLE = "batches";
constexpr int BATCHES = 5;

// Batch b adds 30 keys and rewrites every key of batch b - 1, so that each commit frees pages
// that the commit before it still names.
void apply_batch(int b, TableModel& model) {
  for (int i = 0; i < 30; ++i) {
    model["k" + std::to_string(b) + "-" + std::to_string(100 + i)] = std::string(60, static_cast<char>('a' + b)) + std::to_string(i);
  }
  if (b > 0) {
    for (int i = 0; i < 30; ++i) {
      model["k" + std::to_string(b - 1) + "-" + std::to_string(100 + i)] = "rewritten by " + std::to_string(b) +
                                                                            std::string(50, 'x');
    }
  }
}

// The model after the first `n` batches.
TableModel model_after(int n) {
  TableModel model;
  for (int b = 0; b < n; ++b) apply_batch(b, model);
  return model;
}

// A database of small pages over `backend`, so that a few batches span many pages.
DatabaseResult<Database> open_small(std::unique_ptr<StorageBackend> backend, bool allow_create) {
  return DatabaseBuilder().set_page_size(1024).open_backend(std::move(backend), allow_create);
}

// Writes batch b in one transaction; the sync of its commit runs in the background when asked.
// `shrink`: whether the commit may give free space at the end of the file back, which makes it
// sync in place (the file is cut only once the smaller layout is durable). `two_phase`: the
// commit syncs its pages and new slot in place before it moves the primary bit and syncs again.
// `large`: values of 2,000 bytes also go into a table of their own, enough to grow the file.
Status write_batch(Database& db, int b, bool in_background, bool shrink = true, bool two_phase = false,
                   int large = 0) {
  TableModel changes;
  apply_batch(b, changes);
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, txn.error().to_string())));
  {
    auto table = txn->open_table(TABLE);
    if (!table) return std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, table.error().to_string())));
    for (const auto& [k, v] : changes) {
      if (auto r = table->insert(k, v); !r) return std::unexpected(r.error());
    }
  }
  if (large > 0) {
    auto table = txn->open_table("large");
    if (!table) return std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, table.error().to_string())));
    for (int i = 0; i < large; ++i) {
      if (auto r = table->insert("large" + std::to_string(b) + "-" + std::to_string(i), std::string(2000, 'l')); !r)
        return std::unexpected(r.error());
    }
  }
  txn->settings().sync_in_background = in_background;
  txn->settings().two_phase = two_phase;
  if (!shrink) txn->settings().shrink_policy = ShrinkPolicy::Never;
  auto committed = txn->commit();
  if (!committed) return std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, committed.error().to_string())));
  return {};
}

// The whole table as a read of the latest commit sees it (empty when the table is missing).
::testing::AssertionResult read_all(Database& db, TableModel& out) {
  auto read = db.begin_read();
  if (!read) return ::testing::AssertionFailure() << "begin_read: " << read.error().to_string();
  return testing::read_table(*read, TABLE, out);
}

// Which prefix of the batches `content` is, or -1 when it is none.
int batches_in(const TableModel& content) {
  for (int n = 0; n <= BATCHES; ++n) {
    if (content == model_after(n)) return n;
  }
  return -1;
}

// A power cut at every write, length change and sync of a run of commits synced in the
// background (the last one in place): the reopened file holds a prefix of the batches, at least
// every batch known durable when the power went (a later commit succeeded, or the last one
// returned), never one that was not committed, and the integrity check finds every page it names
// whole, which it would not if a page freed by a commit not yet durable had been written over.
// Run with one-phase and two-phase commits: a two-phase commit's first sync, which makes its
// pages durable before the primary bit moves, stays in place. In a third run the middle batch
// also stores large values, so that its transaction grows the file while the commit before it
// syncs, and its growth syncs in the background as well (no commit gives space back there).
struct CutCase {
  bool two_phase;
  bool grow;
};
class BackgroundSyncCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(BackgroundSyncCut, PowerCutAtEveryCallKeepsADurablePrefix) {
  const bool two_phase = GetParam().two_phase;
  const bool grow = GetParam().grow;
  constexpr int GROWING_BATCH = 2;
  std::vector<uint8_t> image;
  {
    auto disk = std::make_shared<testing::PowerLossDisk>();
    auto db = open_small(std::make_unique<testing::PowerLossBackend>(disk), true);
    ASSERT_TRUE(db.has_value());
    Database::release_handle(std::move(*db));
    image = disk->current_image();
  }

  struct Run {
    int committed = 0;      // commits that returned success
    int known_durable = 0;  // batches whose commit is known to be on disk
    uint64_t ticks = 0;
    std::vector<uint8_t> image;
  };
  auto run = [&](std::optional<uint64_t> cut_at, uint64_t seed) {
    Run result;
    auto plan = std::make_shared<testing::PowerCutPlan>();
    plan->disk = std::make_shared<testing::PowerLossDisk>(image);
    plan->seed = seed;
    auto db = open_small(std::make_unique<testing::PowerCutDiskBackend>(plan), false);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    if (!db) return result;
    plan->ticks = 0;
    plan->remaining = cut_at;
    for (int b = 0; b < BATCHES; ++b) {
      const bool in_background = b + 1 < BATCHES;
      const uint64_t length_before = plan->disk->current_image().size();
      if (!write_batch(*db, b, in_background, !grow, two_phase, grow && b == GROWING_BATCH ? 120 : 0)) break;
      if (!cut_at && grow && b == GROWING_BATCH) {
        EXPECT_GT(plan->disk->current_image().size(), length_before) << "the batch did not grow the file";
      }
      result.committed = b + 1;
      // A commit writes its header only after the commit before it is durable.
      result.known_durable = in_background ? b : b + 1;
    }
    if (!cut_at) {
      EXPECT_EQ(result.committed, BATCHES);
    }
    Database::release_handle(std::move(*db));
    result.ticks = plan->ticks;
    result.image = plan->image ? *plan->image : plan->disk->current_image();
    return result;
  };

  Run whole = run(std::nullopt, 0);
  ASSERT_GT(whole.ticks, 0u);
  {
    auto disk = std::make_shared<testing::PowerLossDisk>(whole.image);
    auto db = open_small(std::make_unique<testing::PowerLossBackend>(disk), false);
    ASSERT_TRUE(db.has_value());
    TableModel content;
    ASSERT_TRUE(read_all(*db, content));
    EXPECT_EQ(batches_in(content), BATCHES);
  }
  for (uint64_t at = 0; at <= whole.ticks; ++at) {
    for (uint64_t variant = 0; variant < test::test_scale(); ++variant) {
      SCOPED_TRACE("power cut at storage call " + std::to_string(at) + " of " + std::to_string(whole.ticks));
      Run cut = run(at, at * 7919 + variant * 104729 + 1);
      auto disk = std::make_shared<testing::PowerLossDisk>(cut.image);
      auto db = open_small(std::make_unique<testing::PowerLossBackend>(disk), false);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      TableModel content;
      ASSERT_TRUE(read_all(*db, content));
      const int kept = batches_in(content);
      ASSERT_GE(kept, 0) << "the file holds no prefix of the batches";
      EXPECT_GE(kept, cut.known_durable);
      EXPECT_LE(kept, std::min(cut.committed + 1, BATCHES));
      auto checked = check_integrity(*db);
      ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
      EXPECT_TRUE(*checked);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commits, BackgroundSyncCut,
                         ::testing::Values(CutCase{false, false}, CutCase{true, false}, CutCase{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.two_phase ? "TwoPhase" : "OnePhase") +
                                  (info.param.grow ? "Growing" : "");
                         });

// A backend whose commit syncs (those after a write of the header) wait at a gate while it is
// closed, and which notes any write or length change that arrives while a sync is under way.
// With `hold_growth` it holds the first sync after a length change instead (a file growth's),
// and with `fail_held` the held sync fails once the gate opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  bool in_sync = false;
  bool header_written = false;  // since the last sync
  bool length_set = false;      // since the last sync
  bool hold_growth = false;
  bool fail_held = false;
  bool held = false;            // a sync waits at the gate
  uint64_t pass = 0;            // syncs after a header write let through before the gate holds one
  uint64_t syncs_done = 0;
  uint64_t set_lens = 0;
  uint64_t writes = 0;
  std::atomic<bool> write_during_sync{false};

  void set_closed(bool value) {
    std::lock_guard lock(mutex);
    closed = value;
    changed.notify_all();
  }
  uint64_t done() {
    std::lock_guard lock(mutex);
    return syncs_done;
  }
  uint64_t lengths_set() {
    std::lock_guard lock(mutex);
    return set_lens;
  }
  uint64_t writes_made() {
    std::lock_guard lock(mutex);
    return writes;
  }
  // Waits (a while at most) until a sync is held at the closed gate.
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
  }
};

class GatedBackend final : public ForwardingBackend {
 public:
  GatedBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<Gate> gate)
      : ForwardingBackend(std::move(inner)), gate_(std::move(gate)) {}
  IoStatus sync_data() const override {
    bool fails = false;
    {
      std::unique_lock lock(gate_->mutex);
      gate_->in_sync = true;
      const bool after_header = std::exchange(gate_->header_written, false);
      const bool after_length = std::exchange(gate_->length_set, false);
      bool hold = false;
      if (gate_->hold_growth) {
        hold = after_length;
        if (hold) gate_->hold_growth = false;
      } else if (after_header) {
        if (gate_->pass > 0) {
          --gate_->pass;  // a two-phase commit's first sync, in place
        } else {
          hold = true;
        }
      }
      if (hold) {
        gate_->held = true;
        gate_->changed.notify_all();
        // Never for ever: a commit that waited for its own sync would otherwise hang the test.
        gate_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return !gate_->closed; });
        gate_->held = false;
        fails = std::exchange(gate_->fail_held, false);
      }
    }
    auto r = fails ? IoStatus(std::unexpected(IoError::custom(IoErrorKind::Other, "held sync failed")))
                   : inner().sync_data();
    std::lock_guard lock(gate_->mutex);
    gate_->in_sync = false;
    ++gate_->syncs_done;
    return r;
  }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    note();
    {
      std::lock_guard lock(gate_->mutex);
      ++gate_->writes;
      if (offset == 0) gate_->header_written = true;
    }
    return inner().write(offset, data);
  }
  IoStatus set_len(uint64_t length) const override {
    note();
    {
      std::lock_guard lock(gate_->mutex);
      ++gate_->set_lens;
      gate_->length_set = true;
    }
    return inner().set_len(length);
  }

 private:
  void note() const {
    std::lock_guard lock(gate_->mutex);
    if (gate_->in_sync) gate_->write_during_sync = true;
  }
  std::shared_ptr<Gate> gate_;
};

// A new database of small pages in `file`, behind a gated backend.
DatabaseResult<Database> open_gated(const std::shared_ptr<testing::MemoryFile>& file, const std::shared_ptr<Gate>& gate) {
  return open_small(std::make_unique<GatedBackend>(std::make_unique<testing::MemoryBackend>(file), gate), true);
}

// A commit synced in place or in the background, whose sync succeeds or fails.
struct SyncCase {
  bool in_background;
  bool sync_fails;
  std::string name() const {
    return std::string(in_background ? "in the background" : "in place") +
           (sync_fails ? ", sync fails" : ", sync succeeds");
  }
};

// Whether a thread of this process has the given name.
bool thread_named(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) return true;
  }
  return false;
}

// The thread ids of this process's threads with the given name.
std::vector<std::string> threads_named(const std::string& name) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ids.push_back(task.path().filename().string());
  }
  return ids;
}

// Every background sync of a database runs on one thread, kept from the first such sync until
// the database closes: several commits find the same single thread at their held sync. While a
// sync is held the database says that one is pending; once the sync has ended it says none is,
// before anything waits for it. The thread ends with the database.
TEST(BackgroundSync, OneThreadRunsEverySyncUntilClose) {
  auto gate = std::make_shared<Gate>();
  auto file = std::make_shared<testing::MemoryFile>();
  {
    auto db = open_gated(file, gate);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(write_batch(*db, 0, false));
    EXPECT_FALSE(db->sync_pending());
    // Batch 0 syncs in place and does not grow the file (a growth would start the thread).
    EXPECT_TRUE(threads_named("kelb-sync").empty()) << "a sync thread runs before any sync in the background";
    std::vector<std::string> first;
    for (int b = 1; b < BATCHES; ++b) {
      SCOPED_TRACE("batch " + std::to_string(b));
      gate->set_closed(true);
      ASSERT_TRUE(write_batch(*db, b, true, false));
      ASSERT_TRUE(gate->wait_held());
      EXPECT_TRUE(db->sync_pending());
      std::vector<std::string> ids = threads_named("kelb-sync");
      ASSERT_EQ(ids.size(), 1u);
      if (first.empty()) first = ids;
      EXPECT_EQ(ids, first) << "another thread runs this sync";
      gate->set_closed(false);
      // No wait for the sync here: only its end may make the answer false.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (db->sync_pending() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_FALSE(db->sync_pending()) << "a sync still pending long after it ended";
      ASSERT_TRUE(db->begin_read().has_value());
    }
    TableModel content;
    ASSERT_TRUE(read_all(*db, content));
    EXPECT_EQ(batches_in(content), BATCHES);
  }
  EXPECT_TRUE(threads_named("kelb-sync").empty()) << "the sync thread outlived its database";
}

// The commit returns while its sync is held at the gate, on a thread named for it; the next
// transaction stores its batch meanwhile; a reader started then waits for the sync and sees the
// commit only once it is on disk; the next transaction, which grows the file before it commits, sets no length and writes
// nothing before the sync has ended. With one-phase and two-phase commits.
class BackgroundSyncGate : public ::testing::TestWithParam<bool> {};

TEST_P(BackgroundSyncGate, ReadersWaitAndWritesFollowTheSync) {
  const bool two_phase = GetParam();
  auto gate = std::make_shared<Gate>();
  auto file = std::make_shared<testing::MemoryFile>();
  auto db = open_gated(file, gate);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(write_batch(*db, 0, false));

  {
    std::lock_guard lock(gate->mutex);
    gate->pass = two_phase ? 1 : 0;
  }
  gate->set_closed(true);
  const uint64_t before = gate->done();
  ASSERT_TRUE(write_batch(*db, 1, true, false, two_phase));
  EXPECT_EQ(gate->done(), before + (two_phase ? 1 : 0)) << "the commit waited for its sync";
  ASSERT_TRUE(gate->wait_held());
  EXPECT_TRUE(thread_named("kelb-sync")) << "no thread of that name runs the sync";

  // The next batch goes into memory while the sync is held.
  auto next = db->begin_write();
  ASSERT_TRUE(next.has_value());
  {
    auto table = next->open_table(TABLE);
    ASSERT_TRUE(table.has_value());
    TableModel changes;
    apply_batch(2, changes);
    for (const auto& [k, v] : changes) ASSERT_TRUE(table->insert(k, v).has_value());
  }

  std::atomic<bool> reader_done{false};
  uint64_t syncs_when_read = 0;
  TableModel seen;
  ::testing::AssertionResult read_ok = ::testing::AssertionFailure();
  std::thread reader([&] {
    read_ok = read_all(*db, seen);
    syncs_when_read = gate->done();
    reader_done = true;
  });
  // Values larger than the free space left make the file grow before the commit.
  const uint64_t lengths_before = gate->lengths_set();
  std::atomic<bool> committed{false};
  std::thread committer([&] {
    {
      auto large = next->open_table("large");
      ASSERT_TRUE(large.has_value());
      for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(large->insert("large" + std::to_string(i), std::string(4000, 'l')).has_value());
      }
    }
    next->settings().two_phase = two_phase;
    committed = next->commit().has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(reader_done.load()) << "a reader started before the sync had ended";
  EXPECT_FALSE(gate->write_during_sync.load()) << "the next commit wrote before the sync had ended";
  gate->set_closed(false);
  reader.join();
  committer.join();
  ASSERT_TRUE(read_ok);
  EXPECT_GT(syncs_when_read, before);
  // The reader took the commit durable at its start; the next one may have followed meanwhile.
  EXPECT_GE(batches_in(seen), 2);
  ASSERT_TRUE(committed.load());
  TableModel content;
  ASSERT_TRUE(read_all(*db, content));
  EXPECT_EQ(batches_in(content), 3);
  EXPECT_GT(gate->lengths_set(), lengths_before) << "the next transaction did not grow the file";
  EXPECT_FALSE(gate->write_during_sync.load());
}

INSTANTIATE_TEST_SUITE_P(Commits, BackgroundSyncGate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TwoPhase" : "OnePhase"; });

// A sync that fails in the background (once, the later ones would succeed) fails the next
// transaction and every reader with its own I/O error, not only the first to see it, and the
// file keeps the batch before it; reopened, it holds that batch or the failed one whole, and the
// integrity check passes. With one-phase and two-phase commits (whose first sync is in place).
TEST(BackgroundSync, FailedSyncFailsWhatFollows) {
  for (uint64_t variant = 0; variant < 8; ++variant) {
    const bool two_phase = variant >= 4;
    SCOPED_TRACE("variant " + std::to_string(variant));
    auto disk = std::make_shared<testing::PowerLossDisk>();
    auto plan = std::make_shared<testing::FaultPlan>();
    {
      auto db = open_small(
          std::make_unique<testing::FaultBackend>(std::make_unique<testing::PowerLossBackend>(disk), plan), true);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(write_batch(*db, 0, false));
      plan->fail_nth(testing::FaultPlan::Op::Sync, two_phase ? 2 : 1, false);
      ASSERT_TRUE(write_batch(*db, 1, true, false, two_phase)) << "a commit synced in the background waited for its sync";
      // Whether the failure has arrived when the next transaction begins or only when it writes,
      // that transaction does not commit, and no reader sees the batch that is not durable.
      // Readers wait for the sync, and each of them answers its error, not only the first.
      EXPECT_FALSE(write_batch(*db, 2, variant % 2 == 0, true, two_phase));
      for (int reader = 0; reader < 2; ++reader) {
        TableModel seen;
        auto read = read_all(*db, seen);
        EXPECT_FALSE(read);
        EXPECT_NE(std::string(read.message()).find("I/O error: "), std::string::npos) << read.message();
      }
      EXPECT_EQ(plan->sync.failures.load(), 1u);
      Database::release_handle(std::move(*db));
    }
    // Nothing unsynced kept, or a random part of it.
    std::vector<uint8_t> crashed = variant % 4 < 2 ? disk->synced_image() : disk->crash(variant);
    auto reopened_disk = std::make_shared<testing::PowerLossDisk>(crashed);
    auto db = open_small(std::make_unique<testing::PowerLossBackend>(reopened_disk), false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    TableModel content;
    ASSERT_TRUE(read_all(*db, content));
    const int kept = batches_in(content);
    // A two-phase commit's slot and pages are durable before its failed sync: it may be kept.
    if (variant % 4 < 2 && !two_phase) {
      EXPECT_EQ(kept, 1);
    } else {
      EXPECT_TRUE(kept == 1 || kept == 2) << kept;
    }
    auto checked = check_integrity(*db);
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_TRUE(*checked);
  }
}

// A file growth syncs in the background too: the transaction that grew the file goes on in
// memory, and a failed growth sync fails its commit (synced in place or in the background) with
// the sync's I/O error; the file synced then holds the commit before it, and the integrity check
// passes. The commit writes nothing, so it was the growth's sync that failed.
TEST(BackgroundSync, FailedGrowthSyncFailsTheCommit) {
  for (bool in_background : {false, true}) {
    SCOPED_TRACE(in_background ? "commit synced in the background" : "commit synced in place");
    auto disk = std::make_shared<testing::PowerLossDisk>();
    auto plan = std::make_shared<testing::FaultPlan>();
    {
      auto db = open_small(
          std::make_unique<testing::FaultBackend>(std::make_unique<testing::PowerLossBackend>(disk), plan), true);
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(write_batch(*db, 0, false));
      const uint64_t lengths_before = plan->set_len.calls.load();
      plan->fail_nth(testing::FaultPlan::Op::Sync, 1, false);
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto large = txn->open_table("large");
        ASSERT_TRUE(large.has_value());
        // Values until the file grows once: the growth's sync is the first sync after the plan
        // was armed, and the insert that grew the file does not wait for it.
        for (int i = 0; i < 400 && plan->set_len.calls.load() == lengths_before; ++i) {
          ASSERT_TRUE(large->insert("large" + std::to_string(i), std::string(4000, 'l')).has_value());
        }
        ASSERT_GT(plan->set_len.calls.load(), lengths_before) << "the transaction did not grow the file";
      }
      const uint64_t writes_at_growth = plan->write.calls.load();
      txn->settings().sync_in_background = in_background;
      txn->settings().shrink_policy = ShrinkPolicy::Never;
      auto committed = txn->commit();
      ASSERT_FALSE(committed.has_value()) << "a commit after a failed growth sync succeeded";
      EXPECT_NE(committed.error().to_string().find("I/O error"), std::string::npos) << committed.error().to_string();
      EXPECT_EQ(plan->sync.failures.load(), 1u);
      // The commit wrote nothing: it waited for the growth's sync first, which failed.
      EXPECT_EQ(plan->write.calls.load(), writes_at_growth) << "the commit wrote before the growth's sync ended";
      Database::release_handle(std::move(*db));
    }
    auto reopened_disk = std::make_shared<testing::PowerLossDisk>(disk->synced_image());
    auto db = open_small(std::make_unique<testing::PowerLossBackend>(reopened_disk), false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    TableModel content;
    ASSERT_TRUE(read_all(*db, content));
    EXPECT_EQ(batches_in(content), 1);
    {
      auto read = db->begin_read();
      ASSERT_TRUE(read.has_value());
      auto large = read->open_table("large");
      EXPECT_FALSE(large.has_value()) << "the failed commit's table was kept";
    }
    auto checked = check_integrity(*db);
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_TRUE(*checked);
  }
}

// While a file growth's sync is held, the commit of the transaction that grew the file (synced in
// place or in the background) writes nothing, sets no length and starts no sync, and a reader
// does not begin: the grown length must be durable before any page or header that names the new
// space. Once the sync ends, the commit succeeds and a reader sees it; when the held sync fails
// while the commit waits for it, the commit and the reader answer its I/O error.
TEST(BackgroundSync, CommitWaitsForAHeldGrowthSync) {
  for (const SyncCase c : {SyncCase{false, false}, SyncCase{true, false}, SyncCase{false, true}, SyncCase{true, true}}) {
    SCOPED_TRACE(c.name());
    auto gate = std::make_shared<Gate>();
    auto file = std::make_shared<testing::MemoryFile>();
    auto db = open_gated(file, gate);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(write_batch(*db, 0, false));
    {
      std::lock_guard lock(gate->mutex);
      gate->hold_growth = true;
      gate->fail_held = c.sync_fails;
    }
    gate->set_closed(true);
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    const uint64_t lengths_before = gate->lengths_set();
    int stored = 0;
    {
      auto large = txn->open_table("large");
      ASSERT_TRUE(large.has_value());
      for (; stored < 400 && gate->lengths_set() == lengths_before; ++stored) {
        ASSERT_TRUE(large->insert("large" + std::to_string(stored), std::string(4000, 'l')).has_value());
      }
    }
    ASSERT_GT(gate->lengths_set(), lengths_before) << "the transaction did not grow the file";
    ASSERT_TRUE(gate->wait_held()) << "the growth's sync was not held";
    const uint64_t writes_held = gate->writes_made();
    const uint64_t lengths_held = gate->lengths_set();
    const uint64_t syncs_held = gate->done();

    std::atomic<bool> reader_done{false};
    bool read_ok = false;
    std::thread reader([&] {
      read_ok = db->begin_read().has_value();
      reader_done = true;
    });
    std::atomic<bool> commit_done{false};
    bool commit_ok = false;
    std::string commit_error;
    std::thread committer([&] {
      txn->settings().sync_in_background = c.in_background;
      txn->settings().shrink_policy = ShrinkPolicy::Never;
      auto committed = txn->commit();
      commit_ok = committed.has_value();
      if (!committed) commit_error = committed.error().to_string();
      commit_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(commit_done.load()) << "the commit ended while the growth's sync was held";
    EXPECT_FALSE(reader_done.load()) << "a reader began while the growth's sync was held";
    EXPECT_EQ(gate->writes_made(), writes_held) << "the commit wrote before the growth's sync ended";
    EXPECT_EQ(gate->lengths_set(), lengths_held) << "the commit set a length before the growth's sync ended";
    EXPECT_EQ(gate->done(), syncs_held) << "a sync ran before the growth's sync ended";
    EXPECT_FALSE(gate->write_during_sync.load());
    gate->set_closed(false);
    committer.join();
    reader.join();
    EXPECT_FALSE(gate->write_during_sync.load());
    if (c.sync_fails) {
      EXPECT_FALSE(commit_ok) << "a commit after a failed growth sync succeeded";
      EXPECT_NE(commit_error.find("I/O error"), std::string::npos) << commit_error;
      EXPECT_FALSE(read_ok) << "a reader began after a failed growth sync";
      EXPECT_EQ(gate->writes_made(), writes_held) << "the commit wrote after the growth's sync failed";
      continue;
    }
    ASSERT_TRUE(commit_ok) << commit_error;
    EXPECT_TRUE(read_ok);
    auto read = db->begin_read();
    ASSERT_TRUE(read.has_value());
    auto large = read->open_table("large");
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->len(), static_cast<uint64_t>(stored));
  }
}

// Stores many keys and removes them again, then commits batch 0 twice so that no commit holds
// the freed pages: the end of the file is free for the next commit to give back.
::testing::AssertionResult leave_free_tail(Database& db) {
  for (bool remove : {false, true}) {
    auto txn = db.begin_write();
    if (!txn) return ::testing::AssertionFailure() << txn.error().to_string();
    {
      auto table = txn->open_table("filler");
      if (!table) return ::testing::AssertionFailure() << table.error().to_string();
      for (int i = 0; i < 3000; ++i) {
        std::string key = "key" + std::to_string(100000 + i);
        bool done = remove ? table->remove(key).has_value() : table->insert(key, std::string(200, 'v')).has_value();
        if (!done) return ::testing::AssertionFailure() << "storing " << key;
      }
    }
    txn->settings().shrink_policy = ShrinkPolicy::Never;
    if (auto c = txn->commit(); !c) return ::testing::AssertionFailure() << c.error().to_string();
  }
  for (int j = 0; j < 2; ++j) {
    if (auto w = write_batch(db, 0, false, false); !w) return ::testing::AssertionFailure() << w.error().to_string();
  }
  return ::testing::AssertionSuccess();
}

// A commit asked to sync in the background that also gives free space at the end of the file
// back syncs in place: its shrink could only wait for the sync after the commit is installed,
// too late for a failed sync to make the commit fail. Whether synced in the background or not,
// the commit shrinks the file when its sync succeeds and answers the failure when it fails, and
// the file synced then holds the commit before it.
TEST(BackgroundSync, ShrinkingCommitAnswersItsFailedSync) {
  for (const SyncCase c : {SyncCase{true, false}, SyncCase{true, true}, SyncCase{false, false}, SyncCase{false, true}}) {
    SCOPED_TRACE(c.name());
    auto disk = std::make_shared<testing::PowerLossDisk>();
    auto plan = std::make_shared<testing::FaultPlan>();
    auto db = open_small(
        std::make_unique<testing::FaultBackend>(std::make_unique<testing::PowerLossBackend>(disk), plan), true);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(leave_free_tail(*db));
    const uint64_t length_before = disk->current_image().size();

    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table(TABLE);
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE(table->insert("one", "value").has_value());
    }
    txn->settings().sync_in_background = c.in_background;
    txn->settings().shrink_policy = ShrinkPolicy::Maximum;
    if (c.sync_fails) plan->fail_nth(testing::FaultPlan::Op::Sync, 1, false);
    auto committed = txn->commit();
    TableModel seen;
    const bool read_ok = static_cast<bool>(read_all(*db, seen));
    if (c.sync_fails) {
      EXPECT_FALSE(committed.has_value()) << "a commit whose own sync failed answered success";
      EXPECT_EQ(plan->sync.failures.load(), 1u);
      // The failed storage may refuse the reader; one that starts sees the commit before.
      if (read_ok) {
        EXPECT_EQ(seen.count("one"), 0u) << "a reader saw a commit whose sync failed";
      }
    } else {
      ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
      EXPECT_LT(disk->current_image().size(), length_before) << "the commit gave no space back";
      ASSERT_TRUE(read_ok);
      EXPECT_EQ(seen.count("one"), 1u);
    }
    Database::release_handle(std::move(*db));

    auto reopened_disk = std::make_shared<testing::PowerLossDisk>(disk->synced_image());
    auto reopened = open_small(std::make_unique<testing::PowerLossBackend>(reopened_disk), false);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    TableModel content;
    ASSERT_TRUE(read_all(*reopened, content));
    EXPECT_EQ(content.count("one"), c.sync_fails ? 0u : 1u);
    EXPECT_EQ(content.size(), model_after(1).size() + (c.sync_fails ? 0 : 1));
    auto checked = check_integrity(*reopened);
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_TRUE(*checked);
  }
}

// Held at the gate, a commit asked to sync in the background that gives file space back does not
// return before its sync has ended, and the file's length is set only after it.
TEST(BackgroundSync, ShrinkingCommitSetsTheLengthAfterItsSync) {
  auto gate = std::make_shared<Gate>();
  auto file = std::make_shared<testing::MemoryFile>();
  auto db = open_gated(file, gate);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(leave_free_tail(*db));
  const uint64_t length_before = file->snapshot().size();
  const uint64_t lengths_before = gate->lengths_set();

  gate->set_closed(true);
  std::atomic<bool> returned{false};
  Status committed;
  std::thread committer([&] {
    auto txn = db->begin_write();
    if (!txn) {
      committed = std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, txn.error().to_string())));
    } else {
      {
        auto table = txn->open_table(TABLE);
        ASSERT_TRUE(table.has_value());
        ASSERT_TRUE(table->insert("one", "value").has_value());
      }
      txn->settings().sync_in_background = true;
      txn->settings().shrink_policy = ShrinkPolicy::Maximum;
      auto c = txn->commit();
      if (!c) committed = std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, c.error().to_string())));
    }
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "a commit that gave space back returned before its sync had ended";
  gate->set_closed(false);
  committer.join();
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  EXPECT_GT(gate->lengths_set(), lengths_before);
  EXPECT_LT(file->snapshot().size(), length_before);
  EXPECT_FALSE(gate->write_during_sync.load()) << "the length was set while the sync was under way";
}

// An integrity check made while a commit's sync is held waits for it (it reads the header from
// the file, which holds the commit before it is durable), then finds the commit whole.
TEST(BackgroundSync, IntegrityCheckWaitsForTheSync) {
  auto gate = std::make_shared<Gate>();
  auto file = std::make_shared<testing::MemoryFile>();
  auto db = open_gated(file, gate);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(write_batch(*db, 0, false));
  gate->set_closed(true);
  ASSERT_TRUE(write_batch(*db, 1, true, false));
  std::atomic<bool> done{false};
  DatabaseResult<bool> checked = false;
  std::thread checker([&] {
    checked = check_integrity(*db);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "the integrity check ran while the commit's sync was under way";
  gate->set_closed(false);
  checker.join();
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  EXPECT_TRUE(*checked);
  TableModel content;
  ASSERT_TRUE(read_all(*db, content));
  EXPECT_EQ(batches_in(content), 2);
}

}  // namespace
}  // namespace kelb
