// Whole-database model test: seeded random sequences of write transactions (insert, replace,
// remove, get, bounded ranges, len over several tables; keys of mixed lengths, values from empty
// to several pages) ended by commits (durable setting on or off), aborts or plain release, with
// read transactions kept open across later commits, clean reopens and reopens after an unclean
// stop (a copy of the file taken while it was open, or a power cut that drops unsynced writes).
// After every step each table is compared with a std::map model (support/database_model.hpp).
// Small pages provoke splits and merges. The integrity check and compaction run between steps and
// after reopens, and power is cut during commits. KELB_TEST_SCALE runs longer, KELB_TEST_SEED picks another
// seed, KELB_MODEL_TRACE prints the steps of the random runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelb/compaction.hpp"
#include "kelb/db.hpp"
#include "kelb/integrity.hpp"
#include "kelb/tests/support/database_model.hpp"
#include "kelb/tests/support/power_loss_backend.hpp"
#include "kelb/tests/support/temp_dir.hpp"
#include "kelb/tests/support/test_scale.hpp"

namespace kelb {
namespace {

using testing::check_read;
using testing::DbModel;
using testing::Gen;
using testing::TABLE_NAMES;
using testing::TableModel;
using testing::PowerCutDiskBackend;
using testing::PowerCutPlan;
using testing::to_string;

// ---------------------------------------------------------------------------------------------
// The run

struct RunOptions {
  uint64_t seed = 1;
  uint64_t page_size = 1024;
  uint64_t key_space = 400;
  int steps = 60;
  int max_ops = 40;
  bool use_file = true;  // otherwise a power-loss disk in memory
  uint64_t cache_size = Database::DEFAULT_CACHE_SIZE;
};

enum class Ending { Durable, Abort, Drop };

class ModelRun {
 public:
  explicit ModelRun(RunOptions options)
      : options_(options), gen_(options.seed, options.key_space), candidates_{DbModel{}} {}

  void run() {
    ASSERT_NO_FATAL_FAILURE(open(true));
    for (int step = 0; step < options_.steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      uint64_t pick = gen_.below(100);
      if (std::getenv("KELB_MODEL_TRACE"))
        std::printf("seed %llu step %d pick %llu\n", static_cast<unsigned long long>(options_.seed), step,
                    static_cast<unsigned long long>(pick));
      if (pick < 76) {
        ASSERT_NO_FATAL_FAILURE(write_step());
      } else if (pick < 82) {
        ASSERT_NO_FATAL_FAILURE(maintenance());
      } else if (pick < 90) {
        if (!options_.use_file && gen_.chance(50)) {
          ASSERT_NO_FATAL_FAILURE(write_with_power_cut());
        } else if (options_.use_file && gen_.chance(40)) {
          ASSERT_NO_FATAL_FAILURE(stop_during_transaction());
        } else {
          ASSERT_NO_FATAL_FAILURE(reopen_clean());
        }
      } else {
        ASSERT_NO_FATAL_FAILURE(reopen_unclean());
      }
      ASSERT_NO_FATAL_FAILURE(maybe_check_readers());
      ASSERT_NO_FATAL_FAILURE(check_latest());
    }
    ASSERT_NO_FATAL_FAILURE(check_all_readers());
    ASSERT_NO_FATAL_FAILURE(reopen_clean());
    ASSERT_NO_FATAL_FAILURE(check_latest());
  }

  uint64_t repairs() const { return repairs_; }
  uint64_t commits() const { return commits_; }

 private:
  struct Reader {
    ReadTransaction txn;
    DbModel model;
  };

  // The state the database must show: the last commit. After an unclean stop, any state from
  // the last durable commit to the last commit (a non-durable commit may or may not survive).
  const DbModel& committed() const { return candidates_.back(); }

  std::unique_ptr<StorageBackend> backend_for_new_open() {
    if (options_.use_file) {
      auto b = FileBackend::open(path_, FileBackend::Options{.create = true});
      EXPECT_TRUE(b.has_value());
      return b ? std::move(*b) : nullptr;
    }
    plan_ = std::make_shared<PowerCutPlan>();
    plan_->disk = disk_;
    return std::make_unique<PowerCutDiskBackend>(plan_);
  }

  void open(bool first) {
    if (first) {
      if (options_.use_file) {
        path_ = dir_ / "model.db";
      } else {
        disk_ = std::make_shared<testing::PowerLossDisk>();
      }
    }
    repair_calls_ = 0;
    commits_since_open_ = 0;
    auto db = DatabaseBuilder()
                  .set_page_size(options_.page_size)
                  .set_cache_size(options_.cache_size)
                  .set_repair_callback([this](RepairSession&) { ++repair_calls_; })
                  .open_backend(backend_for_new_open(), true);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_.emplace(std::move(*db));
  }

  void close_clean() {
    readers_.clear();
    Database::release_handle(std::move(*db_));
    db_.reset();
  }

  void reopen_clean() {
    ASSERT_NO_FATAL_FAILURE(check_all_readers());
    close_clean();
    ASSERT_NO_FATAL_FAILURE(open(false));
    EXPECT_EQ(repair_calls_, 0u) << "a cleanly closed database was repaired";
    state_recorded_ = true;
    ASSERT_NO_FATAL_FAILURE(check_integrity_now(true));
    // A clean close made the last commit durable.
    candidates_ = {committed()};
  }

  // An unclean stop: the file as a killed process leaves it (every write made, nothing closed),
  // or the disk as a power cut leaves it (unsynced writes partly lost or torn).
  void reopen_unclean() {
    ASSERT_NO_FATAL_FAILURE(check_all_readers());
    readers_.clear();
    if (options_.use_file) {
      auto copy = dir_ / ("copy" + std::to_string(++copies_) + ".db");
      std::filesystem::copy_file(path_, copy);
      Database::release_handle(std::move(*db_));
      db_.reset();
      std::filesystem::remove(path_);
      path_ = copy;
    } else {
      auto image = disk_->crash(gen_.below(1u << 30), static_cast<unsigned>(gen_.below(101)));
      Database::release_handle(std::move(*db_));
      db_.reset();
      disk_ = std::make_shared<testing::PowerLossDisk>(std::move(image));
    }
    ASSERT_NO_FATAL_FAILURE(open(false));
    // A killed process leaves every write in place: the allocator state recorded by the last
    // clean close still holds unless something was committed since (a repair's own commit
    // included). A power cut may lose the commits, so either is right there.
    if (options_.use_file) {
      EXPECT_EQ(repair_calls_ > 0, !state_recorded_) << commits_since_open_ << " commits since the open";
    }
    state_recorded_ = repair_calls_ == 0;
    if (repair_calls_ > 0) ++repairs_;
    ASSERT_NO_FATAL_FAILURE(check_integrity_now(true));
    ASSERT_NO_FATAL_FAILURE(adopt_surviving_state());
  }

  // Which of the candidate states survived: the one the database now shows.
  void adopt_surviving_state() {
    auto read = db_->begin_read();
    ASSERT_TRUE(read.has_value());
    for (size_t i = candidates_.size(); i-- > 0;) {
      Gen quiet(i, options_.key_space);
      if (check_read(*read, candidates_[i], quiet)) {
        candidates_ = {candidates_[i]};
        return;
      }
    }
    ADD_FAILURE() << "after the unclean stop the database matches none of the " << candidates_.size()
                  << " states from the last durable commit on: "
                  << check_read(*read, candidates_.front(), gen_).message();
    candidates_ = {committed()};
  }

  // The integrity check (the database is consistent: at most a commit that was not yet durable
  // is made durable) and compaction (the file does not grow); both need the handle to themselves.
  void maintenance() {
    if (std::getenv("KELB_MODEL_TRACE")) std::printf("maintenance\n");
    ASSERT_NO_FATAL_FAILURE(check_all_readers());
    if (!readers_.empty()) {
      // A live reader keeps both away, and its commit stays as it was.
      auto checked = check_integrity(*db_);
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().is<DatabaseError::TransactionInProgress>()) << checked.error().to_string();
      auto compacted = compact(*db_);
      ASSERT_FALSE(compacted.has_value());
      EXPECT_TRUE(compacted.error().is<CompactionError::TransactionInProgress>()) << compacted.error().to_string();
      ASSERT_NO_FATAL_FAILURE(check_all_readers());
    }
    readers_.clear();
    ASSERT_NO_FATAL_FAILURE(check_integrity_now(false));
    if (gen_.chance(50)) {
      if (std::getenv("KELB_MODEL_TRACE")) std::printf("compaction\n");
      uint64_t before = file_length();
      auto compacted = compact(*db_);
      ASSERT_TRUE(compacted.has_value()) << compacted.error().to_string();
      EXPECT_LE(file_length(), before) << "compaction grew the file";
      // Its commits record no allocator state.
      state_recorded_ = false;
      ASSERT_NO_FATAL_FAILURE(check_latest());
      ASSERT_NO_FATAL_FAILURE(check_integrity_now(true));
    }
    // Whatever the maintenance committed is durable.
    candidates_ = {committed()};
  }

  void check_integrity_now(bool must_be_consistent) {
    auto checked = check_integrity(*db_);
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    if (must_be_consistent) {
      EXPECT_TRUE(*checked) << "the integrity check found something to repair";
    }
    // A repair is committed without recording the allocator state.
    if (!*checked) state_recorded_ = false;
  }

  uint64_t file_length() {
    if (options_.use_file) return std::filesystem::file_size(path_);
    return disk_->current_image().size();
  }

  void write_step() {
    auto begun = db_->begin_write();
    ASSERT_TRUE(begun.has_value()) << begun.error().to_string();
    std::optional<WriteTransaction> txn(std::move(*begun));
    DbModel pending = committed();
    size_t tables = 1 + gen_.below(3);
    for (size_t t = 0; t < tables; ++t) {
      const std::string& name = TABLE_NAMES[gen_.below(TABLE_NAMES.size())];
      auto table = txn->open_table(name);
      ASSERT_TRUE(table.has_value()) << table.error().to_string();
      TableModel& model = pending[name];
      if (gen_.chance(10)) {
        auto again = txn->open_table(name);
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(again.error().is<TableError::TableAlreadyOpen>()) << again.error().to_string();
      }
      ASSERT_NO_FATAL_FAILURE(mutate(*table, model));
      ASSERT_TRUE(check_table(*table, model, gen_, 2));
    }
    // Readers opened before this commit must not see any of it.
    Ending ending = pick_ending();
    switch (ending) {
      case Ending::Durable: {
        auto r = txn->commit();
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ++commits_;
        ++commits_since_open_;
        state_recorded_ = false;
        candidates_.clear();
        candidates_.push_back(std::move(pending));
        break;
      }
      case Ending::Abort: {
        auto r = txn->abort();
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        break;
      }
      case Ending::Drop:
        txn.reset();
        break;
    }
    if (readers_.size() < 4 && gen_.chance(40)) {
      auto read = db_->begin_read();
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      readers_.push_back(Reader{std::move(*read), committed()});
    }
  }

  // A write transaction during which the power is cut, at a random storage call from its first
  // page write to after its commit (when the cut has not come by then, it comes right after).
  // The database then shows the commit before it, or this one; this one for sure when its
  // commit returned.
  void write_with_power_cut() {
    ASSERT_NO_FATAL_FAILURE(check_all_readers());
    readers_.clear();
    plan_->seed = gen_.below(1u << 30);
    plan_->remaining = gen_.below(60);
    tolerate_errors_ = true;
    stopped_ = false;
    DbModel pending = committed();
    bool returned = false;
    if (auto begun = db_->begin_write()) {
      size_t tables = 1 + gen_.below(3);
      for (size_t t = 0; t < tables && !stopped_; ++t) {
        const std::string& name = TABLE_NAMES[gen_.below(TABLE_NAMES.size())];
        auto table = begun->open_table(name);
        if (!table) break;
        ASSERT_NO_FATAL_FAILURE(mutate(*table, pending[name]));
      }
      if (!stopped_) returned = begun->commit().has_value();
    }
    tolerate_errors_ = false;
    if (std::getenv("KELB_MODEL_TRACE")) {
      std::printf("power cut: %s, commit %s\n", plan_->image ? "during the transaction" : "after it",
                  returned   ? "returned"
                  : stopped_ ? "not reached"
                             : "failed");
    }
    std::vector<uint8_t> image = plan_->image ? *plan_->image : disk_->crash(plan_->seed);
    Database::release_handle(std::move(*db_));
    db_.reset();
    if (returned) {
      candidates_ = {std::move(pending)};
    } else if (!stopped_) {
      candidates_ = {committed(), std::move(pending)};
    } else {
      candidates_ = {committed()};
    }
    disk_ = std::make_shared<testing::PowerLossDisk>(std::move(image));
    ASSERT_NO_FATAL_FAILURE(open(false));
    ASSERT_NO_FATAL_FAILURE(adopt_surviving_state());
    state_recorded_ = repair_calls_ == 0;
  }

  // The process stops while a write transaction holds changes (some may have left the cache for
  // the file already): the copy taken then opens, after a repair, at the last commit.
  void stop_during_transaction() {
    ASSERT_NO_FATAL_FAILURE(check_all_readers());
    readers_.clear();
    auto copy = dir_ / ("copy" + std::to_string(++copies_) + ".db");
    {
      auto begun = db_->begin_write();
      ASSERT_TRUE(begun.has_value()) << begun.error().to_string();
      DbModel scratch = committed();
      for (const auto& name : TABLE_NAMES) {
        auto table = begun->open_table(name);
        ASSERT_TRUE(table.has_value());
        ASSERT_NO_FATAL_FAILURE(mutate(*table, scratch[name]));
      }
      std::filesystem::copy_file(path_, copy);
    }
    Database::release_handle(std::move(*db_));
    db_.reset();
    std::filesystem::remove(path_);
    path_ = copy;
    ASSERT_NO_FATAL_FAILURE(open(false));
    EXPECT_EQ(repair_calls_ > 0, !state_recorded_);
    state_recorded_ = repair_calls_ == 0;
    candidates_ = {committed()};
    ASSERT_NO_FATAL_FAILURE(check_integrity_now(true));
  }

  Ending pick_ending() {
    uint64_t p = gen_.below(100);
    return p < 75 ? Ending::Durable : p < 88 ? Ending::Abort : Ending::Drop;
  }

#define MODEL_OK(result)               \
  if (!(result) && tolerate_errors_) { \
    stopped_ = true;                   \
    return;                            \
  }                                    \
  ASSERT_TRUE(result) << (result).error().to_string()

  void mutate(Table& table, TableModel& model) {
    int ops = 1 + static_cast<int>(gen_.below(options_.max_ops));
    // Now and then a burst of removals, to empty leaves and provoke merges.
    bool remove_burst = gen_.chance(15);
    for (int i = 0; i < ops && !stopped_; ++i) {
      uint64_t op = gen_.below(100);
      if (remove_burst) op = 60;
      if (op < 45) {  // insert, or replace when present
        std::string k = gen_.random_key();
        std::string v = gen_.value();
        auto old = table.insert(k, v);
        MODEL_OK(old);
        auto it = model.find(k);
        ASSERT_EQ(old->has_value(), it != model.end()) << "insert of '" << k.substr(0, 24) << "' previous value";
        if (old->has_value()) {
          ASSERT_EQ(to_string((*old)->value()), it->second);
        }
        model[k] = v;
      } else if (op < 55) {  // replace a present key
        if (model.empty()) continue;
        auto it = std::next(model.begin(), static_cast<long>(gen_.below(model.size())));
        std::string k = it->first;
        std::string v = gen_.value();
        auto old = table.insert(k, v);
        MODEL_OK(old);
        ASSERT_TRUE(old->has_value()) << "replace of '" << k.substr(0, 24) << "' found nothing";
        ASSERT_EQ(to_string((*old)->value()), it->second);
        it->second = v;
      } else if (op < 80) {  // remove a present key, or a missing one
        std::string k;
        if (!model.empty() && gen_.chance(80)) {
          k = std::next(model.begin(), static_cast<long>(gen_.below(model.size())))->first;
        } else {
          k = gen_.probe_key();
        }
        auto old = table.remove(k);
        MODEL_OK(old);
        auto it = model.find(k);
        ASSERT_EQ(old->has_value(), it != model.end()) << "remove of '" << k.substr(0, 24) << "'";
        if (it != model.end()) {
          ASSERT_EQ(to_string((*old)->value()), it->second);
          model.erase(it);
        }
      } else if (op < 92) {  // get
        std::string k = gen_.chance(70) ? gen_.random_key() : gen_.probe_key();
        auto got = table.get(k);
        MODEL_OK(got);
        auto it = model.find(k);
        ASSERT_EQ(got->has_value(), it != model.end());
        if (it != model.end()) {
          ASSERT_EQ(to_string((*got)->value()), it->second);
        }
      } else if (!tolerate_errors_) {  // len and a bounded range
        ASSERT_TRUE(check_table(table, model, gen_, 1));
      }
    }
  }

#undef MODEL_OK

  void maybe_check_readers() {
    if (readers_.empty() || !gen_.chance(30)) return;
    size_t i = gen_.below(readers_.size());
    ASSERT_TRUE(check_read(readers_[i].txn, readers_[i].model, gen_)) << "reader " << i;
    if (gen_.chance(50)) readers_.erase(readers_.begin() + static_cast<long>(i));
  }

  void check_all_readers() {
    for (size_t i = 0; i < readers_.size(); ++i) {
      ASSERT_TRUE(check_read(readers_[i].txn, readers_[i].model, gen_)) << "reader " << i;
    }
  }

  void check_latest() {
    auto read = db_->begin_read();
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_TRUE(check_read(*read, committed(), gen_));
  }

  RunOptions options_;
  Gen gen_;
  testing::TempDir dir_;
  std::filesystem::path path_;
  std::shared_ptr<testing::PowerLossDisk> disk_;
  std::shared_ptr<PowerCutPlan> plan_;
  std::optional<Database> db_;
  // While set, a failed table operation ends the transaction's changes instead of the test (the
  // power is being cut).
  bool tolerate_errors_ = false;
  bool stopped_ = false;
  std::vector<Reader> readers_;  // declared after db_: released first
  std::vector<DbModel> candidates_;
  uint64_t repair_calls_ = 0;
  uint64_t repairs_ = 0;
  uint64_t commits_ = 0;
  uint64_t commits_since_open_ = 0;
  // Whether the allocator state recorded on disk belongs to the latest commit.
  bool state_recorded_ = true;
  int copies_ = 0;
};

struct Variant {
  const char* name;
  uint64_t page_size;
  uint64_t key_space;
  bool use_file;
  int max_ops;
  uint64_t cache_size = Database::DEFAULT_CACHE_SIZE;
};

const Variant VARIANTS[] = {
    {"file_1k_pages", 1024, 400, true, 40},
    {"file_4k_pages", 4096, 1500, true, 40},
    {"power_loss_1k_pages", 1024, 300, false, 40},
    {"power_loss_512_pages", 512, 200, false, 40},
    {"power_loss_512_pages_large_transactions", 512, 3000, false, 400},
    {"file_1k_pages_small_cache", 1024, 1500, true, 300, 32 * 1024},
    // Transactions larger than the write buffer: pages reach the file before the commit, and a
    // power cut before the header flip must still leave the last commit whole.
    {"power_loss_1k_pages_small_cache", 1024, 600, false, 150, 32 * 1024},
};

TEST(DatabaseModel, RandomSequencesMatchTheModel) {
  const uint64_t scale = test::test_scale();
  const uint64_t base_seed = test::test_seed(20261217);
  for (const Variant& v : VARIANTS) {
    for (uint64_t run = 0; run < 2 * scale; ++run) {
      RunOptions options;
      options.seed = base_seed + run * 1000 + v.page_size;
      options.page_size = v.page_size;
      options.key_space = v.key_space;
      options.use_file = v.use_file;
      options.max_ops = v.max_ops;
      options.cache_size = v.cache_size;
      options.steps = 40;
      SCOPED_TRACE(std::string(v.name) + " seed " + std::to_string(options.seed));
      ModelRun model(options);
      ASSERT_NO_FATAL_FAILURE(model.run());
      EXPECT_GT(model.commits(), 0u);
    }
  }
}

}  // namespace
}  // namespace kelb
