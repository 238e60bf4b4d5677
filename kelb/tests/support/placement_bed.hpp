// A database of small pages with one table of string keys, for the tests of where commits place
// their pages: opening it over any backend, writing a list of changes in one transaction, reading
// the table back into a model, and a backend that notes where each page it writes lands.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/forwarding_backend.hpp"
#include "kelb/integrity.hpp"
#include "kelb/tests/support/database_model.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/power_loss_backend.hpp"
#include "kelb/tree_store/btree_base.hpp"

namespace kelb::testing {

// The one table these tests write.
inline constexpr const char* TABLE = "t";
// Small pages, so that a few thousand keys at most make trees with dozens of pages.
inline constexpr uint32_t PAGE = 1024;

inline DatabaseResult<Database> open_small(std::unique_ptr<StorageBackend> backend, bool allow_create) {
  return DatabaseBuilder().set_page_size(PAGE).open_backend(std::move(backend), allow_create);
}

inline std::string key_of(uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "key%08llu", static_cast<unsigned long long>(n));
  return text;
}

// A value of `shortest` to `shortest + spread - 1` bytes, chosen by the key's number and the
// step that wrote it, that differs with that step, so that a read finds which write it sees.
inline std::string step_value(uint64_t n, uint64_t step, uint64_t shortest, uint64_t spread) {
  return std::string(shortest + (n * 7 + step * 13) % spread, static_cast<char>('a' + (n + step) % 26)) +
         std::to_string(step);
}

// Changes of one transaction: a key with its new value, or with nothing for a removal.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline ::testing::AssertionResult read_all(const ReadTransaction& read, TableModel& out) {
  return read_table(read, TABLE, out);
}

// Runs the integrity check: a failure when it fails or finds something to repair.
inline ::testing::AssertionResult passes_integrity_check(Database& db) {
  auto checked = db.check_integrity();
  if (!checked) return ::testing::AssertionFailure() << checked.error().to_string();
  if (!*checked) return ::testing::AssertionFailure() << "the integrity check repaired something";
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult read_latest(Database& db, TableModel& out) {
  auto read = db.begin_read();
  if (!read) return ::testing::AssertionFailure() << "begin_read: " << read.error().to_string();
  return read_all(*read, out);
}

// Applies `changes` in one transaction and commits it, or aborts it; the sync of the commit runs
// in the background when asked.
inline Status write_changes(Database& db, const Changes& changes, bool in_background, bool abort = false) {
  auto fail = [](const std::string& what) {
    return std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, what)));
  };
  auto txn = db.begin_write();
  if (!txn) return fail(txn.error().to_string());
  {
    auto table = txn->open_table(TABLE);
    if (!table) return fail(table.error().to_string());
    for (const auto& [k, v] : changes) {
      if (v) {
        if (auto r = table->insert(k, *v); !r) return std::unexpected(r.error());
      } else {
        if (auto r = table->remove(k); !r) return std::unexpected(r.error());
      }
    }
  }
  if (abort) {
    if (auto aborted = txn->abort(); !aborted) return fail(aborted.error().to_string());
    return {};
  }
  txn->settings().sync_in_background = in_background;
  auto committed = txn->commit();
  if (!committed) return fail(committed.error().to_string());
  return {};
}

// The runs of adjacent pages among the given page offsets (sorted, one page each).
inline size_t runs_of(const std::vector<uint64_t>& offsets) {
  size_t runs = 0;
  for (size_t i = 0; i < offsets.size(); ++i) runs += i == 0 || offsets[i] != offsets[i - 1] + PAGE;
  return runs;
}

// The pages that reach the storage, each as where it starts and its first byte, which tells a
// branch from a leaf.
struct WrittenPage {
  uint64_t offset = 0;
  uint8_t kind = 0;
};

struct WriteLog {
  std::mutex mutex;
  std::vector<WrittenPage> pages;

  size_t size() {
    std::lock_guard lock(mutex);
    return pages.size();
  }
  // The offsets of the branch pages written from entry `from` to entry `to`, in order.
  std::vector<uint64_t> branches(size_t from, size_t to) {
    std::lock_guard lock(mutex);
    std::vector<uint64_t> out;
    for (size_t i = from; i < to; ++i) {
      if (pages[i].kind == BRANCH_PAGE) out.push_back(pages[i].offset);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // The runs of adjacent data pages among the writes from entry `from` to entry `to` (the
  // database header, in the file's first page, is left out: every commit writes it).
  size_t data_runs(size_t from, size_t to) {
    std::vector<uint64_t> offsets;
    {
      std::lock_guard lock(mutex);
      for (size_t i = from; i < to; ++i) {
        if (pages[i].offset >= PAGE) offsets.push_back(pages[i].offset);
      }
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    return runs_of(offsets);
  }
};

class RecordingBackend final : public ForwardingBackend {
 public:
  RecordingBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<WriteLog> log)
      : ForwardingBackend(std::move(inner)), log_(std::move(log)) {}
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    if (!data.empty()) {
      std::lock_guard lock(log_->mutex);
      log_->pages.push_back(WrittenPage{offset, data[0]});
    }
    return inner().write(offset, data);
  }

 private:
  std::shared_ptr<WriteLog> log_;
};

inline uint64_t length_of(const MemoryFile& file) {
  std::lock_guard lock(file.mutex);
  return file.bytes.size();
}

// One pass of a power-cut test: `commits` commits, each made by `write(db, b, background)`, on a
// copy of `image`, with the power cut at storage call `cut_at` (none: every commit runs). The
// last commit syncs in place, so that every commit is durable once it returns. `wrap`, when
// given, puts a backend of the test's own around the cut disk.
struct CutRun {
  int committed = 0;
  int known_durable = 0;
  uint64_t ticks = 0;
  std::vector<uint8_t> image;
};

using CommitWrite = std::function<bool(Database& db, int b, bool background)>;
using BackendWrap = std::function<std::unique_ptr<StorageBackend>(std::unique_ptr<StorageBackend>)>;

inline CutRun run_cut(const std::vector<uint8_t>& image, int commits, bool in_background,
                      std::optional<uint64_t> cut_at, uint64_t seed, const CommitWrite& write,
                      const BackendWrap& wrap = {}) {
  CutRun result;
  auto plan = std::make_shared<PowerCutPlan>();
  plan->disk = std::make_shared<PowerLossDisk>(image);
  plan->seed = seed;
  std::unique_ptr<StorageBackend> backend = std::make_unique<PowerCutDiskBackend>(plan);
  if (wrap) backend = wrap(std::move(backend));
  auto db = open_small(std::move(backend), false);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  if (!db) return result;
  plan->ticks = 0;
  plan->remaining = cut_at;
  for (int b = 0; b < commits; ++b) {
    const bool background = in_background && b + 1 < commits;
    if (!write(*db, b, background)) break;
    result.committed = b + 1;
    // A commit writes its header only after the commit before it is durable.
    result.known_durable = background ? b : b + 1;
  }
  Database::release_handle(std::move(*db));
  result.ticks = plan->ticks;
  result.image = plan->image ? *plan->image : plan->disk->current_image();
  return result;
}

// Cuts the power at every storage call of the `whole_ticks` an uncut pass made and reopens each
// cut file: it holds the data of a commit (`models[n]` is the table after the first n) at least
// as late as the last one known durable and no later than the one under way, and the integrity
// check finds every page it names whole, which it would not if a page the last durable commit
// names had been reused.
inline void check_every_cut(const std::vector<uint8_t>& image, bool in_background, uint64_t whole_ticks,
                            const std::vector<TableModel>& models, const CommitWrite& write) {
  const int commits = static_cast<int>(models.size()) - 1;
  auto commits_in = [&](const TableModel& content) {
    for (int n = 0; n <= commits; ++n) {
      if (content == models[static_cast<size_t>(n)]) return n;
    }
    return -1;
  };
  for (uint64_t at = 0; at <= whole_ticks; ++at) {
    SCOPED_TRACE("power cut at storage call " + std::to_string(at) + " of " + std::to_string(whole_ticks));
    CutRun cut = run_cut(image, commits, in_background, at, at * 7919 + 1, write);
    auto disk = std::make_shared<PowerLossDisk>(cut.image);
    auto db = open_small(std::make_unique<PowerLossBackend>(disk), false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    TableModel content;
    ASSERT_TRUE(read_latest(*db, content));
    const int kept = commits_in(content);
    ASSERT_GE(kept, 0) << "the file holds the data of no commit";
    EXPECT_GE(kept, cut.known_durable);
    EXPECT_LE(kept, std::min(cut.committed + 1, commits));
    EXPECT_TRUE(passes_integrity_check(*db));
  }
}

}  // namespace kelb::testing
