// Test fixture of the workspace store: an Engine over a fresh database in a temporary directory
// (with "records_v1" created, as the engine's opening does), whose Git side is a fake that
// serves chosen commit trees and blobs and counts how often it was asked.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "kelb/db.hpp"

namespace trelm::test_support {

// Quick by default; TRELM_TEST_SCALE (a positive multiplier) makes randomized suites longer,
// TRELM_TEST_SEED replays one seed.
inline std::uint64_t test_scale() {
  const char* s = std::getenv("TRELM_TEST_SCALE");
  if (s == nullptr) return 1;
  std::uint64_t v = std::strtoull(s, nullptr, 10);
  return v == 0 ? 1 : v;
}

inline std::uint64_t test_seed(std::uint64_t fallback) {
  const char* s = std::getenv("TRELM_TEST_SEED");
  return s == nullptr ? fallback : std::strtoull(s, nullptr, 10);
}

class StoreTempDir {
 public:
  StoreTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelm-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~StoreTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  StoreTempDir(const StoreTempDir&) = delete;
  StoreTempDir& operator=(const StoreTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The Git side: commit trees by commit id, blob bytes by object id.
class FakeServices : public EngineServices {
 public:
  std::map<std::string, VirtualTree> commits;
  std::map<std::string, std::string> blobs;
  int tree_calls = 0;
  int blob_calls = 0;
  // Runs inside commit_to_virtual_tree, after the tree was chosen (e.g. to arm a fault).
  std::function<void()> on_tree;

  Status create_git_tables(kelb::Database&) override { return {}; }
  Status cleanup_pending_transfers(Engine&) override { return {}; }
  Result<std::unique_ptr<GitSource>> open_git_source(const std::string&) override {
    return fail("no Git in this test");
  }
  Status import_repository(Engine&, GitSource&, Repository&) override { return fail("no Git in this test"); }
  Result<VirtualTree> commit_to_virtual_tree(Engine&, const Repository& repository,
                                             std::string_view commit) override {
    ++tree_calls;
    if (!repository.stored) return fail("repository has not been imported into kelb");
    auto it = commits.find(std::string(commit));
    if (it == commits.end()) return fail("object not found - no match for id ({})", commit);
    if (on_tree) on_tree();
    return it->second;
  }
  Result<std::string> load_repository_blob(Engine&, std::string_view, std::string_view oid, std::uint64_t max_bytes,
                                           GitReaderContext& git) override {
    ++blob_calls;
    if (!git.view) git.view = std::make_unique<GitObjectView>();
    auto it = blobs.find(std::string(oid));
    if (it == blobs.end()) return fail("Git object does not belong to repository");
    if (it->second.size() > max_bytes) return fail("not a blob or exceeds max_file_bytes");
    return it->second;
  }
  Status reclaim_legacy_builds(Engine&) override { return {}; }
  Status sweep_leases(Engine&) override { return {}; }
  Result<nlohmann::json> dispatch(Engine&, std::string_view operation, const nlohmann::json&) override {
    return fail("unknown operation: {}", operation);
  }
};

// A fresh database file with "records_v1" created.
inline std::shared_ptr<kelb::Database> create_store_database(const std::filesystem::path& path) {
  auto db = kelb::Database::create(path);
  if (!db) throw std::runtime_error("create: " + db.error().to_string());
  auto shared = std::make_shared<kelb::Database>(std::move(*db));
  auto txn = shared->begin_write();
  if (!txn) throw std::runtime_error("begin_write: " + txn.error().to_string());
  {
    auto table = txn->open_table(RECORDS_TABLE);
    if (!table) throw std::runtime_error("open_table: " + table.error().to_string());
  }
  auto committed = txn->commit();
  if (!committed) throw std::runtime_error("commit: " + committed.error().to_string());
  return shared;
}

struct StoreFixture {
  StoreTempDir dir;
  std::shared_ptr<FakeServices> fake = std::make_shared<FakeServices>();
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();

  StoreFixture() {
    engine->home = dir.path();
    engine->database = create_store_database(dir.path() / "workspaces.kelb");
    engine->services = fake;
  }
  kelb::Database& db() { return *engine->database; }
};

// The message of a failed result (with its causes), or "ok".
template <class T>
std::string message_of(const Result<T>& result) {
  return result ? std::string("ok") : result.error().to_string();
}

}  // namespace trelm::test_support
