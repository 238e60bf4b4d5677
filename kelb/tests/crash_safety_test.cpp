// Crash safety of the whole engine: a writer process killed at random moments, power cut at
// random points of the storage calls (unsynced writes dropped or torn), an I/O error at each
// storage call of a commit. Every record is numbered and carries the hash of its own payload, so
// a half-written or stale value is seen. Seeded and bounded; KELB_TEST_SCALE runs longer and
// KELB_TEST_SEED picks another seed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "kelb/db.hpp"
#include "kelb/tests/support/database_image.hpp"
#include "kelb/tests/support/fault_backend.hpp"
#include "kelb/tests/support/power_loss_backend.hpp"
#include "kelb/tests/support/temp_dir.hpp"
#include "kelb/tests/support/test_scale.hpp"
#include "kelb/tree_store/page_store/xxh3.hpp"

namespace kelb {
namespace {

using testing::MemoryFile;

constexpr const char* TABLE = "records";

std::string record_key(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "rec%010llu", static_cast<unsigned long long>(n));
  return buf;
}

// The payload of record n: a length between 1 and about 9 KB (some records span several pages),
// bytes derived from n.
std::string record_payload(uint64_t n) {
  std::mt19937_64 rng(n * 0x9E3779B97F4A7C15ull + 1);
  size_t length = 1 + rng() % (n % 7 == 0 ? 9000 : 600);
  std::string payload(length, '\0');
  for (auto& c : payload) c = static_cast<char>('a' + rng() % 26);
  return payload;
}

std::string hex128(Checksum c) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(uint64_t(c >> 64)),
                static_cast<unsigned long long>(uint64_t(c)));
  return buf;
}

// "<hash of payload>:<payload>"
std::string record_value(uint64_t n) {
  auto payload = record_payload(n);
  return hex128(xxh3_128(payload.data(), payload.size())) + ":" + payload;
}

// Empty when the value is sound (its hash matches and it is record n's), else what is wrong.
std::string check_value(uint64_t n, std::string_view value) {
  if (value.size() < 33 || value[32] != ':') return "malformed value";
  auto payload = value.substr(33);
  if (hex128(xxh3_128(payload.data(), payload.size())) != value.substr(0, 32)) return "hash mismatch (torn value)";
  if (payload != record_payload(n)) return "value of another record";
  return "";
}

// Commits record n alone; false on any failure.
bool commit_record(Database& db, uint64_t n) {
  auto txn = db.begin_write();
  if (!txn) return false;
  {
    auto table = txn->open_table(TABLE);
    if (!table) return false;
    auto value = record_value(n);
    if (!table->insert(record_key(n), value)) return false;
  }
  return txn->commit().has_value();
}

// Reads every record; checks they are 1..M without gaps, each sound. Answers M, or a failure.
::testing::AssertionResult count_sound_records(Database& db, uint64_t& count) {
  count = 0;
  auto txn = db.begin_read();
  if (!txn) return ::testing::AssertionFailure() << "begin_read: " << txn.error().to_string();
  auto table = txn->open_table(TABLE);
  if (!table) {
    if (table.error().is<TableError::TableDoesNotExist>()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "open_table: " << table.error().to_string();
  }
  auto range = table->range(OwnedBound::unbounded(), OwnedBound::unbounded());
  for (;;) {
    auto next = range.next();
    if (!next) return ::testing::AssertionFailure() << "range: " << next.error().to_string();
    if (!*next) break;
    ++count;
    auto key = (*next)->key.value();
    auto value = (*next)->value.value();
    std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    if (k != record_key(count)) return ::testing::AssertionFailure() << "expected " << record_key(count) << ", found " << k;
    auto problem = check_value(count, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    if (!problem.empty()) return ::testing::AssertionFailure() << k << ": " << problem;
  }
  if (table->len() != count) return ::testing::AssertionFailure() << "len " << table->len() << " != " << count;
  return ::testing::AssertionSuccess();
}

TEST(CrashSafety, RecordValuesDetectDamage) {
  auto v = record_value(14);
  EXPECT_EQ(check_value(14, v), "");
  EXPECT_EQ(check_value(15, v), "value of another record");
  auto torn = v;
  torn[40] = torn[40] == 'a' ? 'b' : 'a';
  EXPECT_EQ(check_value(14, torn), "hash mismatch (torn value)");
  EXPECT_EQ(check_value(14, v.substr(0, 20)), "malformed value");
}

// ---- kill loop ----

// The child: opens (repairing when needed), continues after the last record present, and writes
// each record's number to `report_fd` once its commit returned.
[[noreturn]] void writer_child(const std::filesystem::path& path, int report_fd, uint64_t limit) {
  auto db = Database::create(path);
  if (!db) _exit(3);
  uint64_t present = 0;
  if (!count_sound_records(*db, present)) _exit(4);
  for (uint64_t n = present + 1; n <= present + limit; ++n) {
    if (!commit_record(*db, n)) _exit(5);
    if (::write(report_fd, &n, sizeof n) != sizeof n) _exit(6);
  }
  _exit(0);
}

TEST(CrashSafety, KillLoopKeepsEveryAcknowledgedRecord) {
  testing::TempDir dir;
  auto path = dir.path() / "kill.kelb";
  const uint64_t seed = test::test_seed(20261217);
  const uint64_t rounds = 12 * test::test_scale();
  std::mt19937_64 rng(seed);
  uint64_t acknowledged = 0;
  uint64_t killed_mid_run = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      writer_child(path, fds[1], 200);
    }
    ::close(fds[1]);
    // Wait for a few acknowledgements, then kill after a random pause (inside a commit or not).
    const uint64_t wait_for = rng() % 12;
    const auto pause = std::chrono::microseconds(rng() % 4000);
    uint64_t seen_this_round = 0;
    bool exited = false;
    auto read_acks = [&](int timeout_ms) {
      pollfd p{fds[0], POLLIN, 0};
      while (::poll(&p, 1, timeout_ms) > 0) {
        uint64_t n = 0;
        ssize_t got = ::read(fds[0], &n, sizeof n);
        if (got == 0) {
          exited = true;
          return;
        }
        ASSERT_EQ(got, ssize_t(sizeof n));
        ASSERT_EQ(n, acknowledged + 1) << "acknowledgements arrive in order";
        acknowledged = n;
        ++seen_this_round;
        if (timeout_ms != 0 && seen_this_round >= wait_for) return;
      }
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exited && seen_this_round < wait_for && std::chrono::steady_clock::now() < deadline) read_acks(100);
    std::this_thread::sleep_for(pause);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    read_acks(0);  // numbers written before the kill
    ::close(fds[0]);
    if (WIFSIGNALED(status)) {
      ++killed_mid_run;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    auto db = Database::create(path);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    uint64_t present = 0;
    ASSERT_TRUE(count_sound_records(*db, present));
    EXPECT_GE(present, acknowledged) << "an acknowledged record was lost";
    EXPECT_LE(present, acknowledged + 1) << "more than the one commit in flight appeared";
    acknowledged = present;  // a commit that landed before its acknowledgement counts from now on
  }
  EXPECT_GT(killed_mid_run, 0u);
  EXPECT_GT(acknowledged, 0u);
}

// ---- power loss ----

TEST(CrashSafety, PowerLossGivesTheLastOrTheInFlightCommit) {
  const uint64_t seed = test::test_seed(77);
  const uint64_t rounds = 60 * test::test_scale();
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> image;  // the file as the previous round left it
  uint64_t durable = 0;        // records in the file before this round
  uint64_t fallbacks = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    auto disk = std::make_shared<testing::PowerLossDisk>(image);
    // The power is cut at one of the first 80 writes, length changes or syncs, before it lands.
    auto cutter = std::make_shared<testing::PowerCutPlan>();
    cutter->disk = disk;
    cutter->remaining = rng() % 80;
    cutter->seed = rng();
    uint64_t acknowledged = durable;
    uint64_t attempted = durable;
    {
      auto db = DatabaseBuilder().open_backend(std::make_unique<testing::PowerCutDiskBackend>(cutter), true);
      if (db) {
        for (int i = 0; i < 30 && !cutter->image; ++i) {
          attempted = acknowledged + 1;
          if (!commit_record(*db, attempted)) break;
          acknowledged = attempted;
        }
      }
      cutter->cut();
    }
    auto crash = *cutter->image;

    // Reopen on a healthy disk holding the crash image: never an error.
    auto healthy = std::make_shared<testing::PowerLossDisk>(crash);
    testing::ProgressLog log;
    auto db = DatabaseBuilder()
                  .set_repair_callback(log.callback())
                  .open_backend(std::make_unique<testing::PowerLossBackend>(healthy), true);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    if (std::find(log.seen.begin(), log.seen.end(), 0.3) != log.seen.end()) ++fallbacks;
    uint64_t present = 0;
    ASSERT_TRUE(count_sound_records(*db, present));
    EXPECT_GE(present, acknowledged) << "a commit that returned was lost";
    EXPECT_LE(present, attempted) << "records appeared that were never committed";
    durable = present;
    // Continue from a cleanly closed file half of the time, from an unclean one otherwise.
    if (rng() % 2 == 0) {
      image = healthy->current_image();
    } else {
      Database::release_handle(std::move(*db));
      image = healthy->current_image();
    }
  }
  EXPECT_GT(durable, 0u);
  // Some cuts lose pages of a commit whose header landed: the reopen falls back to the older slot.
  EXPECT_GT(fallbacks, 0u);
  RecordProperty("fallbacks", std::to_string(fallbacks));
}

// ---- an I/O error at each storage call of a commit ----

struct CommitCalls {
  uint64_t writes = 0, syncs = 0, set_lens = 0;
};

TEST(CrashSafety, IoErrorAtEachCommitStepIsReportedAndRepairedAtReopen) {
  // A database with 30 records; the commit under test adds 31..40 and replaces record 1.
  auto base = std::make_shared<MemoryFile>();
  {
    auto db = testing::open_memory(base);
    ASSERT_TRUE(db.has_value());
    for (uint64_t n = 1; n <= 30; ++n) ASSERT_TRUE(commit_record(*db, n));
  }
  const auto base_image = base->snapshot();
  auto run_commit = [](Database& db) -> CommitResult {
    auto txn = db.begin_write();
    if (!txn) return std::unexpected(CommitError(txn.error().get_if<TransactionError::Storage>()->error));
    {
      auto table = txn->open_table(TABLE);
      if (!table) return std::unexpected(CommitError(StorageError::corrupted(table.error().to_string())));
      for (uint64_t n = 31; n <= 40; ++n) {
        auto r = table->insert(record_key(n), record_value(n));
        if (!r) return std::unexpected(CommitError(r.error()));
      }
    }
    return txn->commit();
  };

  // How many calls of each kind the commit makes when nothing fails.
  CommitCalls calls;
  {
    auto file = testing::file_from_image(base_image);
    auto db = testing::open_memory(file, {}, false);
    ASSERT_TRUE(db.has_value());
    uint64_t w = file->counters.writes, s = file->counters.syncs, l = file->counters.set_lens;
    ASSERT_TRUE(run_commit(*db).has_value());
    calls = {file->counters.writes - w, file->counters.syncs - s, file->counters.set_lens - l};
  }
  ASSERT_GT(calls.writes, 0u);
  ASSERT_GT(calls.syncs, 0u);

  using Op = testing::FaultPlan::Op;
  uint64_t reported_failures = 0;
  for (auto [op, count] : {std::pair{Op::Write, calls.writes}, std::pair{Op::Sync, calls.syncs},
                           std::pair{Op::SetLen, calls.set_lens}}) {
    for (uint64_t nth = 1; nth <= count; ++nth) {
      SCOPED_TRACE("op " + std::to_string(int(op)) + " call " + std::to_string(nth));
      auto file = testing::file_from_image(base_image);
      auto plan = std::make_shared<testing::FaultPlan>();
      bool committed = false;
      {
        auto db = DatabaseBuilder().open_backend(
            std::make_unique<testing::FaultBackend>(std::make_unique<testing::MemoryBackend>(file), plan), false);
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        // Read everything once: after an I/O error the storage refuses every call, so later
        // reads are served by the cache.
        uint64_t before = 0;
        ASSERT_TRUE(count_sound_records(*db, before));
        ASSERT_EQ(before, 30u);
        plan->fail_nth(op, nth);
        auto result = run_commit(*db);
        committed = result.has_value();
        if (!committed) ++reported_failures;
        ASSERT_EQ(plan->trigger(op).failures.load(), 1u);
        // Later writes are refused: the storage failed.
        auto txn = db->begin_write();
        ASSERT_FALSE(txn.has_value());
        EXPECT_EQ(txn.error().to_string(), StorageError::previous_io().to_string());
        // Reads keep working and see the commit that is the latest in memory.
        uint64_t present = 0;
        ASSERT_TRUE(count_sound_records(*db, present));
        EXPECT_EQ(present, committed ? 40u : 30u);
      }
      testing::ProgressLog log;
      auto db = testing::open_memory(file, log.callback(), false);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      // A commit that reached the disk recorded no allocator state, so the reopen repairs; after
      // one that did not, the state saved by the clean close before it may still be the latest.
      if (committed) {
        EXPECT_FALSE(log.seen.empty()) << "the reopen repairs";
      }
      uint64_t present = 0;
      ASSERT_TRUE(count_sound_records(*db, present));
      if (committed) {
        EXPECT_EQ(present, 40u);
      } else {
        EXPECT_TRUE(present == 30 || present == 40) << present;
      }
      // And the repaired database takes writes again.
      EXPECT_TRUE(commit_record(*db, present + 1));
    }
  }
  EXPECT_GT(reported_failures, 0u);
}

}  // namespace
}  // namespace kelb
