// Compaction: after most of the data is deleted the file shrinks and every table reads back the
// same; a run cuts the file once, after its closing commit is durable; an already compact
// database answers false; any other holder makes it refuse; a power loss at any point of a run,
// or the process killed at any moment of it, reopens to a consistent database with the same
// contents.
#include "kelb/compaction.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <functional>
#include <mutex>
#include <span>
#include <vector>
#include <map>
#include <random>

#include <fmt/format.h>
#include <string>

#include "kelb/db.hpp"
#include "kelb/forwarding_backend.hpp"
#include "kelb/integrity.hpp"
#include "kelb/tests/support/database_image.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/power_loss_backend.hpp"
#include "kelb/tests/support/temp_dir.hpp"
#include "kelb/tests/support/test_scale.hpp"
#include "kelb/tests/support/transaction_holders.hpp"

namespace kelb {
namespace {

using testing::MemoryFile;
using Dump = std::map<std::string, std::map<std::string, std::string>>;

const char* const TABLES[] = {"left", "right"};

// Every table's records, sorted by key.
Dump dump(Database& db) {
  Dump out;
  for (const char* name : TABLES) {
    auto records = testing::read_table(db, name);
    if (records) out.emplace(name, std::move(*records));
  }
  return out;
}

// Loads `records` records per table in batches (values of 100 to 700 bytes), then deletes all
// but one in `keep_every`, spread over the whole key range.
void fill_then_thin(Database& db, int records, int keep_every) {
  std::mt19937_64 rng(records * 31 + keep_every);
  for (const char* name : TABLES) {
    std::vector<std::string> doomed;
    for (int start = 0; start < records; start += 500) {
      std::map<std::string, std::string> batch;
      for (int i = start; i < std::min(records, start + 500); ++i) {
        std::string key = fmt::format("{:016x}", rng());
        batch.emplace(key, testing::value_of_key(key, 100 + rng() % 600));
        if (i % keep_every != 0) doomed.push_back(key);
      }
      testing::commit_records(db, name, batch);
    }
    testing::remove_records(db, name, doomed);
  }
}

uint64_t file_length(const std::shared_ptr<MemoryFile>& file) { return file->snapshot().size(); }

TEST(Compaction, ShrinksTheFileAfterMostDataIsDeletedAndKeepsEveryRecord) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  ASSERT_TRUE(db.has_value());
  fill_then_thin(*db, 3000, 10);
  const Dump before = dump(*db);
  ASSERT_EQ(before.at("left").size(), 300u);
  const uint64_t length_before = file_length(file);

  auto moved = db->compact();
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_TRUE(*moved);
  const uint64_t length_after = file_length(file);
  EXPECT_LT(length_after * 2, length_before) << length_before << " -> " << length_after;
  EXPECT_EQ(dump(*db), before);

  // The result is consistent, stays so across a reopen, and takes new writes.
  auto consistent = check_integrity(*db);
  ASSERT_TRUE(consistent.has_value()) << consistent.error().to_string();
  EXPECT_TRUE(*consistent);
  Database::release_handle(std::move(*db));
  auto reopened = testing::open_memory(file, {}, false);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(dump(*reopened), before);
  testing::commit_records(*reopened, "left", {{"new", "value"}});
  EXPECT_EQ(testing::read_table(*reopened, "left")->at("new"), "value");
}

TEST(Compaction, CompactDatabaseAnswersFalseAndKeepsItsLength) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  ASSERT_TRUE(db.has_value());
  fill_then_thin(*db, 1000, 4);
  auto first = compact(*db);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const uint64_t length = file_length(file);
  const Dump contents = dump(*db);

  auto second = compact(*db);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_FALSE(*second);
  EXPECT_LE(file_length(file), length);
  EXPECT_EQ(dump(*db), contents);
}

// Where the header keeps its flags, and the flag of a commit made in two phases.
constexpr size_t HEADER_FLAGS_BYTE = 9;
constexpr uint8_t TWO_PHASE_FLAG = 4;

// Writes, syncs and length changes that reach the file while recording, in order.
class CallLog final : public ForwardingBackend {
 public:
  struct Call {
    char kind;          // 'w' write, 's' sync, 'l' length change
    uint64_t offset;    // of a write; the new length of a length change
    uint8_t flags = 0;  // of a write of the header: its flags byte
  };
  explicit CallLog(std::shared_ptr<MemoryFile> file)
      : ForwardingBackend(std::make_unique<testing::MemoryBackend>(std::move(file))) {}
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    note('w', offset, offset == 0 && data.size() > HEADER_FLAGS_BYTE ? data[HEADER_FLAGS_BYTE] : 0);
    return inner().write(offset, data);
  }
  IoStatus sync_data() const override {
    note('s', 0);
    return inner().sync_data();
  }
  IoStatus set_len(uint64_t length) const override {
    note('l', length);
    return inner().set_len(length);
  }
  void record(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(char kind, uint64_t offset, uint8_t flags = 0) const {
    std::lock_guard lock(mutex_);
    if (recording_) calls_.push_back(Call{kind, offset, flags});
  }
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  bool recording_ = false;
};

// A run cuts the file once, as the last thing it does, after the closing commit has made the
// release of the freed places durable in two phases (the new slot with its pages, then the
// header alone with the primary slot flipped), so that no commit either slot may name loses a
// page to the cut. Every other sync makes a commit durable: the header was written since the
// sync before. Cuts after every pass, or syncs that make nothing new durable, are what made a
// compaction many times slower than writing its data once.
TEST(Compaction, CutsTheFileOnceAfterTheClosingCommitIsDurable) {
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = testing::open_memory(file);
    ASSERT_TRUE(db.has_value());
    fill_then_thin(*db, 3000, 10);
  }
  auto backend = std::make_unique<CallLog>(file);
  CallLog* log = backend.get();
  auto db = DatabaseBuilder().open_backend(std::move(backend), false);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  const Dump before = dump(*db);
  const uint64_t length_before = file_length(file);
  log->record(true);
  auto moved = compact(*db);
  log->record(false);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(dump(*db), before);

  const std::vector<CallLog::Call> calls = log->calls();
  std::vector<size_t> cuts, syncs;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind == 'l') cuts.push_back(i);
    if (calls[i].kind == 's') syncs.push_back(i);
  }
  ASSERT_EQ(cuts.size(), 1u);
  const size_t cut = cuts.front();
  EXPECT_LT(calls[cut].offset * 2, length_before);
  EXPECT_EQ(calls[cut].offset, file_length(file));
  EXPECT_EQ(cut, calls.size() - 1) << "written or synced after the cut";

  // At least one pass and the closing commit.
  ASSERT_GE(syncs.size(), 3u);
  size_t from = 0;
  for (size_t at : syncs) {
    bool header = false;
    for (size_t i = from; i < at; ++i) header = header || (calls[i].kind == 'w' && calls[i].offset == 0);
    EXPECT_TRUE(header) << "the sync at call " << at << " makes no commit durable";
    from = at + 1;
  }
  const size_t last = syncs[syncs.size() - 1];
  const size_t second_last = syncs[syncs.size() - 2];
  EXPECT_LT(last, cut);
  ASSERT_EQ(last - second_last, 2u) << "the closing commit's second phase writes only the header";
  EXPECT_EQ(calls[second_last + 1].kind, 'w');
  EXPECT_EQ(calls[second_last + 1].offset, 0u);
  EXPECT_TRUE(calls[second_last + 1].flags & TWO_PHASE_FLAG) << "the closing commit is not made in two phases";
}

TEST(Compaction, AnotherHolderMakesItRefuseWithoutChangingTheFile) {
  const testing::TransactionHolder holders[] = {
      {"read transaction", testing::hold_read_transaction},
      {"write transaction", testing::hold_write_transaction},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    auto file = std::make_shared<MemoryFile>();
    auto db = testing::open_memory(file);
    ASSERT_TRUE(db.has_value());
    fill_then_thin(*db, 1000, 10);
    auto held = h.take(*db);
    const auto image = file->snapshot();
    auto refused = compact(*db);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<CompactionError::TransactionInProgress>()) << refused.error().to_string();
    EXPECT_EQ(refused.error().to_string(), "A transaction is still in progress. Operation cannot be performed.");
    EXPECT_EQ(file->snapshot(), image);
    held.reset();
    auto done = compact(*db);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_TRUE(*done);
  }
}

// What the file holds beyond its allocated pages.
struct Space {
  uint64_t file = 0;
  uint64_t allocated = 0;
  uint64_t free() const { return file > allocated ? file - allocated : 0; }
};

Space space_of(Database& db, const std::shared_ptr<MemoryFile>& file) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn.has_value());
  auto stats = txn->stats();
  EXPECT_TRUE(stats.has_value());
  EXPECT_TRUE(txn->abort().has_value());
  return Space{file_length(file), stats->allocated_page_count * stats->page_size};
}

// The shape of an import: records keyed by random ids, inserted in commits of many records, with
// values from half a page to three pages, so that leaves of one to four pages are rewritten
// among each other's freed pages. Compaction (with nothing deleted) takes such a file to its
// allocated pages: pages of every order move down, not only those of the order of the highest
// page, and a second run has nothing left to do.
TEST(Compaction, AnImportOfMixedSizesCompactsToItsAllocatedPages) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  ASSERT_TRUE(db.has_value());
  std::mt19937_64 rng(41);
  for (int commit = 0; commit < 12; ++commit) {
    std::map<std::string, std::string> batch;
    for (int i = 0; i < 100; ++i) {
      std::string key = fmt::format("{:040x}", rng());
      batch.emplace(key, testing::value_of_key(key, 500 + rng() % 11500));
    }
    testing::commit_records(*db, "left", batch);
  }
  const Dump before = dump(*db);
  const Space imported = space_of(*db, file);
  // Without this the test could pass on a file that had nothing to give back.
  ASSERT_GT(imported.free() * 20, imported.file) << imported.file << " file, " << imported.allocated << " allocated";

  auto moved = db->compact();
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  const Space compacted = space_of(*db, file);
  EXPECT_LE(compacted.free() * 20, compacted.file) << compacted.file << " file, " << compacted.allocated << " allocated";
  EXPECT_EQ(dump(*db), before);
  auto consistent = check_integrity(*db);
  ASSERT_TRUE(consistent.has_value()) << consistent.error().to_string();
  EXPECT_TRUE(*consistent);

  auto again = db->compact();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_FALSE(*again);
  EXPECT_EQ(dump(*db), before);
}

// Pages that a commit freed while a reader still saw the commit before it stay listed for
// release until a later commit: here the lower four fifths of a packed file. Compaction does not
// spend commits on releasing them before its first pass; the commits of the passes release them
// and the later passes fill them, so the file still ends at its allocated pages.
TEST(Compaction, PagesStillListedForReleaseAreTheRoomOfThePasses) {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  ASSERT_TRUE(db.has_value());
  std::map<std::string, std::string> records;
  for (int i = 0; i < 4000; ++i) {
    const std::string key = fmt::format("key{:06}", i);
    records.emplace(key, testing::value_of_key(key, 500));
  }
  testing::commit_records(*db, "left", records);
  // Packed, so that the room the passes need is mostly what the delete below lists.
  ASSERT_TRUE(db->compact().has_value());
  std::vector<std::string> doomed;
  for (const auto& [key, value] : records) {
    if (doomed.size() < 3200) doomed.push_back(key);
  }
  {
    // The freed pages of the lower keys are listed, not released: a reader sees them.
    auto reader = db->begin_read();
    ASSERT_TRUE(reader.has_value());
    testing::remove_records(*db, "left", doomed);
  }
  const Dump before = dump(*db);
  ASSERT_EQ(before.at("left").size(), 800u);
  const uint64_t length_before = file_length(file);

  auto moved = db->compact();
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_TRUE(*moved);
  const Space compacted = space_of(*db, file);
  EXPECT_LT(compacted.file * 3, length_before) << length_before << " -> " << compacted.file;
  EXPECT_LE(compacted.free() * 20, compacted.file) << compacted.file << " file, " << compacted.allocated << " allocated";
  EXPECT_EQ(dump(*db), before);
  auto consistent = check_integrity(*db);
  ASSERT_TRUE(consistent.has_value()) << consistent.error().to_string();
  EXPECT_TRUE(*consistent);
}

TEST(Compaction, PassLimitGrowsWithTheDatabase) {
  EXPECT_GE(compaction_pass_limit(0), 8u);
  EXPECT_LT(compaction_pass_limit(COMPACTION_CANDIDATE_CAP), compaction_pass_limit(COMPACTION_CANDIDATE_CAP + 1));
  EXPECT_LT(compaction_pass_limit(COMPACTION_CANDIDATE_CAP * 10), compaction_pass_limit(COMPACTION_CANDIDATE_CAP * 11));
}

// What a power loss left behind; outlives the backend, which the database owns.
struct CrashRecord {
  bool crashed = false;
  std::vector<uint8_t> image;
};

// Loses power at a chosen write, length change or sync (counted together, from when it is
// armed) and records the image the crash leaves.
class CrashingBackend final : public StorageBackend {
 public:
  CrashingBackend(std::shared_ptr<testing::PowerLossDisk> disk, uint64_t seed, std::shared_ptr<CrashRecord> record)
      : disk_(disk), inner_(std::move(disk)), seed_(seed), record_(std::move(record)) {}
  std::string debug_string() const override { return "CrashingBackend"; }
  IoResult<uint64_t> len() const override { return inner_.len(); }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override { return inner_.read(offset, out); }
  IoStatus set_len(uint64_t length) const override {
    if (step()) return std::unexpected(IoError::from_os(EIO));
    return inner_.set_len(length);
  }
  IoStatus sync_data() const override {
    if (step()) return std::unexpected(IoError::from_os(EIO));
    return inner_.sync_data();
  }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    if (step()) return std::unexpected(IoError::from_os(EIO));
    return inner_.write(offset, data);
  }
  IoStatus close() const override { return inner_.close(); }

  // The power goes at the `nth` counted call from now on.
  void arm(uint64_t nth) { crash_at_ = steps_ + nth; }
  uint64_t steps() const { return steps_; }

 private:
  bool step() const {
    if (++steps_ != crash_at_) return false;
    record_->image = disk_->crash(seed_);
    record_->crashed = true;
    return true;
  }
  std::shared_ptr<testing::PowerLossDisk> disk_;
  testing::PowerLossBackend inner_;
  uint64_t seed_;
  std::shared_ptr<CrashRecord> record_;
  uint64_t crash_at_ = 0;
  mutable uint64_t steps_ = 0;
};

TEST(Compaction, PowerLossAtAnyPointReopensWithTheSameContents) {
  // The thinned database, closed cleanly.
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = testing::open_memory(file);
    ASSERT_TRUE(db.has_value());
    fill_then_thin(*db, 1200, 8);
  }
  const std::vector<uint8_t> start = file->snapshot();
  Dump expected;
  {
    auto db = testing::open_memory(testing::file_from_image(start), {}, false);
    ASSERT_TRUE(db.has_value());
    expected = dump(*db);
  }

  // A run without a crash tells how many writes and syncs a whole compaction takes.
  uint64_t total_steps = 0;
  {
    auto backend = std::make_unique<CrashingBackend>(std::make_shared<testing::PowerLossDisk>(start), 0,
                                                     std::make_shared<CrashRecord>());
    CrashingBackend* counter = backend.get();
    auto db = DatabaseBuilder().open_backend(std::move(backend), false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    const uint64_t opened = counter->steps();
    auto moved = compact(*db);
    ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
    ASSERT_TRUE(*moved);
    total_steps = counter->steps() - opened;
    ASSERT_GT(total_steps, 0u);
  }

  const uint64_t rounds = 12 * test::test_scale();
  std::mt19937_64 rng(test::test_seed(0xc0ffee));
  for (uint64_t round = 0; round < rounds; ++round) {
    const uint64_t seed = rng();
    const uint64_t at = 1 + rng() % total_steps;
    SCOPED_TRACE(fmt::format("round {}: power lost at step {} of {} (seed {})", round, at, total_steps, seed));
    auto record = std::make_shared<CrashRecord>();
    {
      auto backend =
          std::make_unique<CrashingBackend>(std::make_shared<testing::PowerLossDisk>(start), seed, record);
      CrashingBackend* crashing = backend.get();
      auto db = DatabaseBuilder().open_backend(std::move(backend), false);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      crashing->arm(at);
      auto moved = compact(*db);
      EXPECT_FALSE(moved.has_value());
      ASSERT_TRUE(record->crashed);
      // Releasing the handle meets a dead disk and gives up quietly.
    }
    auto reopened = testing::open_memory(testing::file_from_image(record->image), {}, false);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    EXPECT_EQ(dump(*reopened), expected);
    auto consistent = check_integrity(*reopened);
    ASSERT_TRUE(consistent.has_value()) << consistent.error().to_string();
    // A second run on the reopened file finishes the job.
    auto finished = compact(*reopened);
    ASSERT_TRUE(finished.has_value()) << finished.error().to_string();
    EXPECT_EQ(dump(*reopened), expected);
  }
}

// The real file system and a real kill: a child process compacts a copy of a thinned file and
// is killed at a random moment of the run; the reopened file holds the same records and checks
// clean, and a second run finishes the job.
TEST(Compaction, KilledAtAnyMomentReopensWithTheSameContents) {
  testing::TempDir dir;
  const auto base = dir.path() / "base.kelb";
  const auto work = dir.path() / "work.kelb";
  {
    auto db = Database::create(base);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    fill_then_thin(*db, 1500, 8);
  }
  Dump expected;
  {
    auto db = DatabaseBuilder().open(base);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    expected = dump(*db);
  }
  ASSERT_EQ(expected.at("left").size(), 1500u / 8 + 1);

  // One whole run tells how long a compaction of this file takes here.
  std::filesystem::copy_file(base, work, std::filesystem::copy_options::overwrite_existing);
  std::chrono::microseconds whole{0};
  {
    auto db = DatabaseBuilder().open(work);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    const auto started = std::chrono::steady_clock::now();
    auto moved = compact(*db);
    whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(moved.has_value() && *moved);
  }

  const uint64_t rounds = 6 * test::test_scale();
  std::mt19937_64 rng(test::test_seed(0x5161c111));
  uint64_t killed = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    const auto pause = std::chrono::microseconds(rng() % (uint64_t(whole.count()) + 1));
    SCOPED_TRACE(fmt::format("round {}: killed {} us into a run of {} us", round, pause.count(), whole.count()));
    std::filesystem::copy_file(base, work, std::filesystem::copy_options::overwrite_existing);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto db = DatabaseBuilder().open(work);
      if (!db) ::_exit(2);
      const char ready = 'r';
      if (::write(fds[1], &ready, 1) != 1) ::_exit(3);
      auto moved = compact(*db);
      ::_exit(moved.has_value() ? 0 : 4);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    char ready = 0;
    EXPECT_EQ(::read(fds[0], &ready, 1), 1);
    ::close(fds[0]);
    std::this_thread::sleep_for(pause);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
      ++killed;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    auto reopened = DatabaseBuilder().open(work);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    EXPECT_EQ(dump(*reopened), expected);
    auto consistent = check_integrity(*reopened);
    ASSERT_TRUE(consistent.has_value()) << consistent.error().to_string();
    EXPECT_TRUE(*consistent);
    auto finished = compact(*reopened);
    ASSERT_TRUE(finished.has_value()) << finished.error().to_string();
    EXPECT_EQ(dump(*reopened), expected);
  }
  EXPECT_GT(killed, 0u);
}

}  // namespace
}  // namespace kelb
