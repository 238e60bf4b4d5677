// Whole-database model test: seeded random sequences of write transactions (insert, replace,
// remove, get, bounded ranges, len over several tables; keys of mixed lengths, values from empty
// to several pages) ended by commits (durable setting on or off), aborts or plain release, with
// read transactions kept open across later commits, clean reopens and reopens after an unclean
// stop (a copy of the file taken while it was open, or a power cut that drops unsynced writes).
// After every step each table is compared with a std::map model. Small pages provoke splits and
// merges. The integrity check and compaction run between steps and after reopens, and power is
// cut during commits and compactions. KELB_TEST_SCALE runs longer, KELB_TEST_SEED picks another
// seed, KELB_MODEL_TRACE prints the steps of the random runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kelb/compaction.hpp"
#include "kelb/db.hpp"
#include "kelb/integrity.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/power_loss_backend.hpp"
#include "kelb/tests/support/temp_dir.hpp"
#include "kelb/tests/support/test_scale.hpp"

namespace kelb {
namespace {

using TableModel = std::map<std::string, std::string>;
// A table is present in the map once a committed transaction opened it (opening creates it).
using DbModel = std::map<std::string, TableModel>;

const std::vector<std::string> TABLE_NAMES = {"alpha", "beta", "gamma", "delta"};

std::string to_string(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// ---------------------------------------------------------------------------------------------
// Generation

class Gen {
 public:
  Gen(uint64_t seed, uint64_t key_space) : rng_(seed), key_space_(key_space) {}

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

  // Key number n always spells the same key; its length is one of short, medium or long (some
  // longer than a small page), chosen by the number.
  std::string key(uint64_t n) const {
    char head[24];
    std::snprintf(head, sizeof head, "k%06llu", static_cast<unsigned long long>(n));
    std::mt19937_64 r(n * 0x9E3779B97F4A7C15ull + 7);
    uint64_t cls = r() % 20;
    size_t extra = cls < 12 ? r() % 6 : cls < 18 ? 20 + r() % 180 : 400 + r() % 1400;
    std::string k = head;
    for (size_t i = 0; i < extra; ++i) k.push_back(static_cast<char>('a' + (n + i) % 26));
    return k;
  }
  std::string random_key() { return key(below(key_space_)); }
  // A probe that is usually not a stored key: a stored key with a byte appended or cut.
  std::string probe_key() {
    std::string k = random_key();
    if (chance(50)) {
      k.push_back(static_cast<char>('0' + below(75)));
    } else if (k.size() > 1) {
      k.resize(1 + below(k.size() - 1));
    }
    return k;
  }
  std::string value() {
    uint64_t cls = below(100);
    size_t length = cls < 15 ? 0 : cls < 65 ? 1 + below(60) : cls < 90 ? 60 + below(900) : 1500 + below(9000);
    std::string v(length, '\0');
    uint64_t salt = rng_();
    for (size_t i = 0; i < length; ++i) v[i] = static_cast<char>((salt >> (i % 7 * 8)) + i * 31);
    return v;
  }

 private:
  std::mt19937_64 rng_;
  uint64_t key_space_;
};

// ---------------------------------------------------------------------------------------------
// Reading back

// Every entry of a range, or a failure naming the error.
template <class Range>
::testing::AssertionResult drain(Range& range, std::vector<std::pair<std::string, std::string>>& out) {
  for (;;) {
    auto next = range.next();
    if (!next) return ::testing::AssertionFailure() << "range step failed: " << next.error().to_string();
    if (!next->has_value()) return ::testing::AssertionSuccess();
    out.emplace_back(to_string((*next)->key.value()), to_string((*next)->value.value()));
  }
}

std::vector<std::pair<std::string, std::string>> model_between(const TableModel& model, const OwnedBound& start,
                                                               const OwnedBound& end) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = model.begin();
  if (start.kind() == OwnedBound::Kind::Included) it = model.lower_bound(to_string(start.key()));
  if (start.kind() == OwnedBound::Kind::Excluded) it = model.upper_bound(to_string(start.key()));
  for (; it != model.end(); ++it) {
    if (end.kind() == OwnedBound::Kind::Included && it->first > to_string(end.key())) break;
    if (end.kind() == OwnedBound::Kind::Excluded && it->first >= to_string(end.key())) break;
    out.emplace_back(it->first, it->second);
  }
  return out;
}

std::string describe(const std::vector<std::pair<std::string, std::string>>& got,
                     const std::vector<std::pair<std::string, std::string>>& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::string s = "got " + std::to_string(got.size()) + " entries, want " + std::to_string(want.size()) +
                  "; first difference at " + std::to_string(i);
  if (i < got.size())
    s += ", got key '" + got[i].first.substr(0, 24) + "' (" + std::to_string(got[i].second.size()) + " bytes)";
  if (i < want.size())
    s += ", want key '" + want[i].first.substr(0, 24) + "' (" + std::to_string(want[i].second.size()) + " bytes)";
  return s;
}

OwnedBound random_bound(Gen& gen, std::string& holder) {
  uint64_t kind = gen.below(3);
  if (kind == 2) return OwnedBound::unbounded();
  holder = gen.chance(50) ? gen.random_key() : gen.probe_key();
  return kind == 0 ? OwnedBound::included(as_bytes(holder)) : OwnedBound::excluded(as_bytes(holder));
}

// Full content, len and a few bounded ranges and gets of a table against its model.
template <class T>
::testing::AssertionResult check_table(const T& table, const TableModel& model, Gen& gen, int bounded_ranges) {
  if (table.len() != model.size()) {
    return ::testing::AssertionFailure() << table.name() << ": len " << table.len() << ", model " << model.size();
  }
  auto all_range = [&](OwnedBound s, OwnedBound e) {
    if constexpr (std::is_same_v<T, Table>) {
      return table.range(std::move(s), std::move(e));
    } else {
      return Result<TableRange>(table.range(std::move(s), std::move(e)));
    }
  };
  {
    auto range = all_range(OwnedBound::unbounded(), OwnedBound::unbounded());
    if (!range) return ::testing::AssertionFailure() << "range: " << range.error().to_string();
    std::vector<std::pair<std::string, std::string>> got;
    auto r = drain(*range, got);
    if (!r) return r;
    std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
    if (got != want) return ::testing::AssertionFailure() << table.name() << " full scan: " << describe(got, want);
  }
  for (int i = 0; i < bounded_ranges; ++i) {
    std::string a, b;
    OwnedBound start = random_bound(gen, a);
    OwnedBound end = random_bound(gen, b);
    auto want = model_between(model, start, end);
    auto range = all_range(start, end);
    if (!range) return ::testing::AssertionFailure() << "range: " << range.error().to_string();
    std::vector<std::pair<std::string, std::string>> got;
    auto r = drain(*range, got);
    if (!r) return r;
    if (got != want) {
      return ::testing::AssertionFailure()
             << table.name() << " range (" << int(start.kind()) << " '" << a.substr(0, 16) << "', " << int(end.kind())
             << " '" << b.substr(0, 16) << "'): " << describe(got, want);
    }
  }
  for (int i = 0; i < 4; ++i) {
    std::string k = gen.chance(50) ? gen.random_key() : gen.probe_key();
    auto got = table.get(k);
    if (!got) return ::testing::AssertionFailure() << "get: " << got.error().to_string();
    auto it = model.find(k);
    if (got->has_value() != (it != model.end()) || (got->has_value() && to_string((*got)->value()) != it->second)) {
      return ::testing::AssertionFailure() << table.name() << " get '" << k.substr(0, 24) << "' disagrees";
    }
  }
  return ::testing::AssertionSuccess();
}

// Every table a read transaction sees against the model; tables missing from the model must not
// exist.
::testing::AssertionResult check_read(const ReadTransaction& read, const DbModel& model, Gen& gen) {
  for (const auto& name : TABLE_NAMES) {
    auto table = read.open_table(name);
    auto it = model.find(name);
    if (it == model.end()) {
      if (table) return ::testing::AssertionFailure() << name << " exists but the model has no such table";
      if (!table.error().is<TableError::TableDoesNotExist>()) {
        return ::testing::AssertionFailure() << name << ": " << table.error().to_string();
      }
      continue;
    }
    if (!table) return ::testing::AssertionFailure() << "open " << name << ": " << table.error().to_string();
    auto r = check_table(*table, it->second, gen, 2);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

// A disk whose power is cut at the nth write, length change or sync (counted from when it is
// armed): the image at that moment is kept, with part of the unsynced changes lost or torn, and
// every later call fails as the dead disk does.
struct PowerCutPlan {
  std::shared_ptr<testing::PowerLossDisk> disk;
  uint64_t seed = 0;
  std::optional<uint64_t> remaining;  // unarmed while empty
  uint64_t ticks = 0;
  std::optional<std::vector<uint8_t>> image;

  void tick() {
    ++ticks;
    if (image || !remaining) return;
    if ((*remaining)-- == 0) image = disk->crash(seed);
  }
};

class PowerCutDiskBackend final : public StorageBackend {
 public:
  explicit PowerCutDiskBackend(std::shared_ptr<PowerCutPlan> plan) : plan_(plan), inner_(plan->disk) {}
  std::string debug_string() const override { return "PowerCutDiskBackend"; }
  IoResult<uint64_t> len() const override { return inner_.len(); }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override { return inner_.read(offset, out); }
  IoStatus set_len(uint64_t length) const override {
    plan_->tick();
    return inner_.set_len(length);
  }
  IoStatus sync_data() const override {
    plan_->tick();
    return inner_.sync_data();
  }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    plan_->tick();
    return inner_.write(offset, data);
  }
  IoStatus close() const override { return inner_.close(); }

 private:
  std::shared_ptr<PowerCutPlan> plan_;
  testing::PowerLossBackend inner_;
};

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

namespace kelb {
namespace {

// Pages in use by the database as a write transaction sees it (the transaction is rolled back).
uint64_t allocated_pages(Database& db) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn.has_value());
  if (!txn) return 0;
  auto stats = txn->stats();
  EXPECT_TRUE(stats.has_value()) << stats.error().to_string();
  return stats ? stats->allocated_page_count : 0;
}

// The same data inserted and removed again and again, sometimes with a reader holding an older
// commit and across clean reopens: pages freed by the removals are reused, so neither the pages
// in use nor the file keeps growing.
class InsertRemoveCycles : public ::testing::TestWithParam<bool> {};

TEST_P(InsertRemoveCycles, ReusePages) {
  const bool unclean = GetParam();
  testing::TempDir dir;
  int repairs = 0;
  const auto path = dir / "cycles.db";
  const uint64_t cycles = 16 * test::test_scale();
  Gen gen(test::test_seed(77), 600);
  auto open = [&] {
    auto b = FileBackend::open(path, FileBackend::Options{.create = true});
    EXPECT_TRUE(b.has_value());
    return DatabaseBuilder()
        .set_page_size(1024)
        .set_repair_callback([&](RepairSession&) { ++repairs; })
        .open_backend(std::move(*b), true);
  };
  auto db = open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  std::vector<std::pair<std::string, std::string>> data;
  for (uint64_t i = 0; i < 300; ++i) data.emplace_back(gen.key(i * 2), gen.value());

  std::vector<uint64_t> pages_after, file_after;
  for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::optional<ReadTransaction> reader;
    // Fill in a few commits; a reader sometimes pins the half-full state.
    for (size_t part = 0; part < 3; ++part) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table(TABLE_NAMES[cycle % 2]);
        ASSERT_TRUE(table.has_value());
        for (size_t i = part; i < data.size(); i += 3) {
          auto r = table->insert(data[i].first, data[i].second);
          ASSERT_TRUE(r.has_value()) << r.error().to_string();
        }
      }
      ASSERT_TRUE(txn->commit().has_value());
      if (part == 1 && cycle % 3 == 1) {
        auto read = db->begin_read();
        ASSERT_TRUE(read.has_value());
        reader.emplace(std::move(*read));
      }
    }
    // Empty it again, in two commits.
    for (size_t part = 0; part < 2; ++part) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table(TABLE_NAMES[cycle % 2]);
        ASSERT_TRUE(table.has_value());
        for (size_t i = part; i < data.size(); i += 2) {
          auto r = table->remove(data[i].first);
          ASSERT_TRUE(r.has_value()) << r.error().to_string();
          ASSERT_TRUE(r->has_value());
        }
        if (part == 1) {
          ASSERT_EQ(table->len(), 0u);
        }
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
    if (reader) {
      auto t = reader->open_table(TABLE_NAMES[cycle % 2]);
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->len(), 200u);
      reader.reset();
    }
    // Every fourth cycle the database is reopened while freed pages still wait for their
    // release: after a clean close, or after a stop that leaves the file as a killed process
    // would (then the open repairs).
    if (cycle % 4 == 3) {
      if (unclean) {
        auto copy = dir / ("copy" + std::to_string(cycle) + ".db");
        std::filesystem::copy_file(path, copy);
        Database::release_handle(std::move(*db));
        std::filesystem::remove(path);
        std::filesystem::rename(copy, path);
      } else {
        Database::release_handle(std::move(*db));
      }
      repairs = 0;
      db = open();
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      EXPECT_EQ(repairs > 0, unclean);
    }
    // One more commit lets the pages the reader held go back.
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      ASSERT_TRUE(txn->commit().has_value());
    }
    pages_after.push_back(allocated_pages(*db));
    file_after.push_back(std::filesystem::file_size(path));
  }
  std::string trail;
  for (size_t i = 0; i < pages_after.size(); ++i) {
    trail += std::to_string(pages_after[i]) + "/" + std::to_string(file_after[i]) + " ";
  }
  // Every cycle ends with the table empty: the pages in use come back to the same count, give or
  // take the engine's own tables.
  EXPECT_LE(*std::max_element(pages_after.begin(), pages_after.end()), pages_after.front() + 16)
      << "pages in use / file bytes per cycle: " << trail;
  // The file neither grows from one half of the run to the next nor after the clean reopens
  // (every fourth cycle).
  const size_t half = file_after.size() / 2;
  const uint64_t first_half = *std::max_element(file_after.begin(), file_after.begin() + half);
  const uint64_t second_half = *std::max_element(file_after.begin() + half, file_after.end());
  EXPECT_LE(second_half, first_half + first_half / 2) << "pages in use / file bytes per cycle: " << trail;
  std::vector<uint64_t> reopened;
  for (size_t i = 3; i < file_after.size(); i += 4) reopened.push_back(file_after[i]);
  EXPECT_LE(reopened.back(),
            *std::max_element(reopened.begin(), reopened.begin() + (reopened.size() + 1) / 2) + 16 * 1024)
      << "pages in use / file bytes per cycle: " << trail;
  std::printf("pages in use / file bytes per cycle: %s\n", trail.c_str());
}

INSTANTIATE_TEST_SUITE_P(DatabaseModel, InsertRemoveCycles, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UncleanStops" : "CleanCloses";
                         });

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// Generation g of the shared table: keys 0 .. count(g)-1, each value naming g and its key, plus
// "gen" holding g.
size_t generation_count(uint64_t g) { return 40 + (g * 37) % 90; }
std::string generation_key(size_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "item%05zu", i);
  return std::string(buf) + std::string(i % 5 == 0 ? 700 : i % 3, 'k');
}
std::string generation_value(uint64_t g, size_t i) {
  std::string v = "g" + std::to_string(g) + ":" + std::to_string(i) + ":";
  v.append((g + i) % 11 == 0 ? 2500 : (g + i) % 60, static_cast<char>('a' + (g + i) % 26));
  return v;
}

// One snapshot is one whole generation: the value of "gen", the length and every entry agree.
::testing::AssertionResult check_generation(const ReadOnlyTable& table) {
  auto gen = table.get("gen");
  if (!gen) return ::testing::AssertionFailure() << "get gen: " << gen.error().to_string();
  if (!gen->has_value()) return ::testing::AssertionFailure() << "no generation recorded";
  const uint64_t g = std::stoull(to_string((*gen)->value()));
  if (table.len() != generation_count(g) + 1) {
    return ::testing::AssertionFailure() << "generation " << g << ": len " << table.len();
  }
  auto range = table.range(OwnedBound::excluded(as_bytes("gen")), OwnedBound::unbounded());
  std::vector<std::pair<std::string, std::string>> got;
  auto drained = drain(range, got);
  if (!drained) return drained;
  if (got.size() != generation_count(g)) {
    return ::testing::AssertionFailure() << "generation " << g << ": " << got.size() << " items";
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].first != generation_key(i) || got[i].second != generation_value(g, i)) {
      return ::testing::AssertionFailure() << "generation " << g << ": item " << i << " is not of it";
    }
  }
  return ::testing::AssertionSuccess();
}

// Readers on other threads take snapshots while a writer replaces the whole table commit after
// commit: each snapshot stays one whole generation for as long as it is held, although the pages
// the writer frees are reused behind it.
TEST(DatabaseModel, ConcurrentReadersSeeWholeCommits) {
  auto file = std::make_shared<testing::MemoryFile>();
  auto db = DatabaseBuilder().set_page_size(1024).open_backend(std::make_unique<testing::MemoryBackend>(file), true);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  const uint64_t generations = 60 * test::test_scale();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> snapshots{0};
  std::mutex failure_mutex;
  std::string failure;

  auto reader = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<ReadOnlyTable> held;
    while (!done.load()) {
      auto read = db->begin_read();
      if (!read) {
        std::lock_guard lock(failure_mutex);
        failure = "begin_read: " + read.error().to_string();
        return;
      }
      auto table = read->open_table("shared");
      if (!table) continue;  // before the first commit
      auto r = check_generation(*table);
      if (r) {
        held.push_back(std::move(*table));
        // Check a snapshot again later, after the writer moved on.
        if (held.size() > 3 || rng() % 4 == 0) {
          size_t i = rng() % held.size();
          r = check_generation(held[i]);
          held.erase(held.begin() + static_cast<long>(i));
        }
      }
      if (!r) {
        std::lock_guard lock(failure_mutex);
        failure = r.message();
        return;
      }
      snapshots.fetch_add(1);
    }
    for (auto& t : held) {
      auto r = check_generation(t);
      if (!r) {
        std::lock_guard lock(failure_mutex);
        failure = std::string("at the end: ") + r.message();
      }
    }
  };
  std::vector<std::thread> readers;
  for (uint64_t i = 0; i < 3; ++i) readers.emplace_back(reader, test::test_seed(5) + i);

  for (uint64_t g = 1; g <= generations; ++g) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table("shared");
      ASSERT_TRUE(table.has_value());
      for (size_t i = 0; i < generation_count(g); ++i) {
        ASSERT_TRUE(table->insert(generation_key(i), generation_value(g, i)).has_value());
      }
      for (size_t i = generation_count(g); i < generation_count(g - 1); ++i) {
        ASSERT_TRUE(table->remove(generation_key(i)).has_value());
      }
      ASSERT_TRUE(table->insert("gen", std::to_string(g)).has_value());
    }
    auto committed = txn->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(snapshots.load(), 0u);
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// Compaction cut short by a power loss at every point of its run: the next open repairs or loads
// a state holding exactly the data, which the integrity check then finds consistent.
TEST(DatabaseModel, PowerCutDuringCompactionKeepsTheData) {
  Gen gen(test::test_seed(31), 800);
  DbModel model;
  std::vector<uint8_t> image;
  {
    auto disk = std::make_shared<testing::PowerLossDisk>();
    auto db =
        DatabaseBuilder().set_page_size(1024).open_backend(std::make_unique<testing::PowerLossBackend>(disk), true);
    ASSERT_TRUE(db.has_value());
    // Fill, then remove most of it in several commits, so the live pages are spread out.
    for (int round = 0; round < 6; ++round) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      for (const auto& name : {TABLE_NAMES[0], TABLE_NAMES[1]}) {
        auto table = txn->open_table(name);
        ASSERT_TRUE(table.has_value());
        TableModel& m = model[name];
        for (int i = 0; i < 80; ++i) {
          std::string k = gen.random_key();
          if (round >= 3 && !m.empty()) {
            k = std::next(m.begin(), static_cast<long>(gen.below(m.size())))->first;
            ASSERT_TRUE(table->remove(k).has_value());
            m.erase(k);
          } else {
            std::string v = gen.value();
            ASSERT_TRUE(table->insert(k, v).has_value());
            m[k] = v;
          }
        }
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
    Database::release_handle(std::move(*db));
    image = disk->current_image();
  }

  auto run = [&](std::optional<uint64_t> cut_at, uint64_t seed, uint64_t& ticks) -> std::vector<uint8_t> {
    auto plan = std::make_shared<PowerCutPlan>();
    plan->disk = std::make_shared<testing::PowerLossDisk>(image);
    plan->seed = seed;
    auto db = DatabaseBuilder().set_page_size(1024).open_backend(std::make_unique<PowerCutDiskBackend>(plan), false);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    if (!db) return {};
    plan->ticks = 0;
    plan->remaining = cut_at;
    auto compacted = compact(*db);
    if (!cut_at) {
      EXPECT_TRUE(compacted.has_value()) << compacted.error().to_string();
      if (compacted) {
        EXPECT_TRUE(*compacted) << "nothing moved: the test needs a spread-out file";
      }
    }
    ticks = plan->ticks;
    Database::release_handle(std::move(*db));
    return plan->image ? *plan->image : plan->disk->current_image();
  };

  uint64_t total = 0;
  std::vector<uint8_t> whole = run(std::nullopt, 0, total);
  ASSERT_GT(total, 0u);
  std::printf("compaction made %llu storage calls\n", static_cast<unsigned long long>(total));
  EXPECT_LT(whole.size(), image.size()) << "compaction did not shrink the file";
  // Every storage call of the run is a cut point; each cut keeps a different random part of the
  // unsynced writes.
  for (uint64_t at = 0; at <= total; ++at) {
    for (uint64_t variant = 0; variant < test::test_scale(); ++variant) {
      SCOPED_TRACE("power cut at storage call " + std::to_string(at) + " of " + std::to_string(total));
      uint64_t ticks = 0;
      auto crashed = run(at, at * 7919 + variant * 104729 + 1, ticks);
      auto disk = std::make_shared<testing::PowerLossDisk>(crashed);
      auto db =
          DatabaseBuilder().set_page_size(1024).open_backend(std::make_unique<testing::PowerLossBackend>(disk), false);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      {
        auto read = db->begin_read();
        ASSERT_TRUE(read.has_value());
        ASSERT_TRUE(check_read(*read, model, gen));
      }
      auto checked = check_integrity(*db);
      ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
      EXPECT_TRUE(*checked);
    }
  }
}

}  // namespace
}  // namespace kelb
