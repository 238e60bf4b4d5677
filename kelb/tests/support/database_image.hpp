// Test infrastructure: databases over in-memory files whose bytes a test can copy, damage and
// reopen, with small helpers to find where a table's pages lie (and, from kelb/testing.hpp, to
// write and read records).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/repair.hpp"
#include "kelb/testing.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb::testing {

// A repair callback that records every progress value it is shown and aborts at one of them.
struct ProgressLog {
  std::vector<double> seen;
  std::optional<double> abort_at;
  RepairCallback callback() {
    return [this](RepairSession& session) {
      EXPECT_FALSE(session.aborted);
      seen.push_back(session.progress);
      if (abort_at && *abort_at == session.progress) session.aborted = true;
    };
  }
};

inline DatabaseResult<Database> open_memory(const std::shared_ptr<MemoryFile>& file, RepairCallback callback = {},
                                            bool allow_create = true) {
  return DatabaseBuilder().set_repair_callback(std::move(callback)).open_backend(std::make_unique<MemoryBackend>(file),
                                                                               allow_create);
}

inline std::shared_ptr<MemoryFile> file_from_image(std::vector<uint8_t> image) {
  auto file = std::make_shared<MemoryFile>();
  file->bytes = std::move(image);
  return file;
}

// Commits one write transaction that removes every key of `keys` from `table`; each must be there.
inline void remove_records(Database& db, const std::string& table, const std::vector<std::string>& keys) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
  {
    auto t = txn->open_table(table);
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    for (const auto& k : keys) {
      auto r = t->remove(k);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_TRUE(r->has_value()) << k;
    }
  }
  auto c = txn->commit();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
}

// `length` bytes that look random and depend only on `key`, so a value can be checked from its key.
inline std::string value_of_key(const std::string& key, size_t length) {
  std::string v(length, '\0');
  uint64_t h = std::hash<std::string>{}(key);
  for (auto& c : v) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(h >> 56);
  }
  return v;
}

// The root page of a table in the latest commit of an open page manager.
inline std::optional<PageNumber> table_root_page(const std::shared_ptr<PageManager>& page_manager,
                                                 const std::string& table) {
  auto definition = lookup_table_definition(committed_page_source(page_manager), page_manager->latest_data_root(), table);
  if (!definition || !*definition || !(*definition)->table_root) return std::nullopt;
  return (*definition)->table_root->root;
}

inline uint64_t page_offset(const PageManager& page_manager, PageNumber page) {
  return page.address_range(page_manager.page_size(), page_manager.full_region_bytes(),
                            page_manager.region_header_bytes())
      .offset;
}

// Flips one byte inside the page's header area (its type and entry count), so that its
// checksum no longer matches.
inline void damage_page(std::vector<uint8_t>& image, uint64_t offset) {
  ASSERT_LT(offset + 3, image.size());
  image[offset + 2] ^= 0x5A;
}

// The message of a Corrupted storage error inside a database error, or "" for any other error.
inline std::string corruption_text(const DatabaseError& error) {
  auto storage = error.get_if<DatabaseError::Storage>();
  if (!storage) return "";
  auto corrupted = storage->error.get_if<StorageError::Corrupted>();
  return corrupted ? corrupted->message : "";
}

// Whether the header in an image has the recovery flag set (the file was not closed cleanly).
inline bool recovery_flag_on_disk(const std::vector<uint8_t>& image) {
  PageManager::OpenOptions options;
  auto opened = PageManager::open(std::make_unique<MemoryBackend>(file_from_image(image)), options);
  EXPECT_TRUE(opened.has_value());
  if (!opened) return false;
  auto flag = (*opened)->with_state([](PageManagerState& s) { return s.header.recovery_required(); });
  EXPECT_TRUE(flag.has_value());
  return flag && *flag;
}

}  // namespace kelb::testing
