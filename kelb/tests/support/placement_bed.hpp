// A database of small pages with one table of string keys, for the tests of where commits place
// their pages: opening it over any backend, writing a list of changes in one transaction, reading
// the table back into a model, and a backend that notes where each page it writes lands.
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/forwarding_backend.hpp"
#include "kelb/tests/support/database_model.hpp"
#include "kelb/tests/support/memory_backend.hpp"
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

// Changes of one transaction: a key with its new value, or with nothing for a removal.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline ::testing::AssertionResult read_all(const ReadTransaction& read, TableModel& out) {
  out.clear();
  auto table = read.open_table(TABLE);
  if (!table) {
    if (table.error().is<TableError::TableDoesNotExist>()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "open: " << table.error().to_string();
  }
  TableRange range = table->range(OwnedBound::unbounded(), OwnedBound::unbounded());
  std::vector<std::pair<std::string, std::string>> got;
  if (auto r = drain(range, got); !r) return r;
  out = TableModel(got.begin(), got.end());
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

}  // namespace kelb::testing
