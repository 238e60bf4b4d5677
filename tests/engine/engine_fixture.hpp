// Test support for the engine's start-up: temporary homes, services that record what the engine
// asked of them (with chosen failures), direct access to a database file without the engine,
// and capture of what the process writes to standard error.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/services.hpp"
#include "kelb/db.hpp"

namespace trelm::engine_test {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelm-engine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path database() const { return home() / "workspaces.kelb"; }

 private:
  std::filesystem::path root_;
};

class GitSourceAt final : public GitSource {
 public:
  explicit GitSourceAt(std::string dir) : dir(std::move(dir)) {}
  std::string dir;
};

// Records every call; each entry point can be made to fail or to run a hook.
class FakeServices final : public EngineServices {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;  // entry point -> error message
  std::vector<std::string> missing_git_dirs;     // open_git_source fails for these
  std::vector<std::string> failing_imports;      // import_repository fails for these ids
  std::function<Result<nlohmann::json>(std::string_view, const nlohmann::json&)> on_dispatch;

  Status create_git_tables(kelb::Database&) override { return step("create_git_tables"); }
  Status cleanup_pending_transfers(Engine&) override { return step("cleanup_pending_transfers"); }
  Result<std::unique_ptr<GitSource>> open_git_source(const std::string& git_dir) override {
    record("open_git_source " + git_dir);
    for (const auto& missing : missing_git_dirs) {
      if (missing == git_dir) return fail("could not find repository at '{}'", git_dir);
    }
    return std::make_unique<GitSourceAt>(git_dir);
  }
  Status import_repository(Engine&, GitSource& source, Repository& record) override {
    this->record("import_repository " + record.id + " " + dynamic_cast<GitSourceAt&>(source).dir);
    for (const auto& failing : failing_imports) {
      if (failing == record.id) return fail("import of {} failed", record.id);
    }
    record.stored = true;
    record.refs["HEAD"] = std::string(40, 'a');
    record.author_name = "Imported Author";
    record.author_email = "author@example.com";
    return {};
  }
  Result<VirtualTree> commit_to_virtual_tree(Engine&, const Repository&, std::string_view) override {
    return fail("not used here");
  }
  Result<std::string> load_repository_blob(Engine&, std::string_view, std::string_view, std::uint64_t,
                                           GitReaderContext&) override {
    return fail("not used here");
  }
  Status reclaim_legacy_builds(Engine&) override { return step("reclaim_legacy_builds"); }
  Status sweep_leases(Engine& engine) override {
    TRELM_TRY_VOID(step("sweep_leases"));
    WriterPreferringRwLock::SharedGuard hold(engine.lifecycle);
    if (engine.lifecycle.poisoned()) return fail("lifecycle lock poisoned");
    return {};
  }
  Result<nlohmann::json> dispatch(Engine&, std::string_view operation, const nlohmann::json& arguments) override {
    record("dispatch " + std::string(operation) + " " + arguments.dump());
    if (on_dispatch) return on_dispatch(operation, arguments);
    return nlohmann::json{{"operation", operation}};
  }

  std::vector<std::string> recorded() {
    std::lock_guard guard(mutex_);
    return calls;
  }

 private:
  void record(std::string call) {
    std::lock_guard guard(mutex_);
    calls.push_back(std::move(call));
  }
  Status step(const std::string& name) {
    record(name);
    if (auto it = failures.find(name); it != failures.end()) return fail(it->second);
    return {};
  }
  std::mutex mutex_;
};

// ---- the database file without the engine ----

// A key and its value, or a key with no value for "make sure the table exists".
using Records = std::map<std::string, std::optional<std::string>>;

// Creates the database (and the home) and writes `records` into "records_v1" in one commit.
inline void write_database(const std::filesystem::path& path, const Records& records, bool create_table = true) {
  std::filesystem::create_directories(path.parent_path());
  auto database = kelb::Database::create(path);
  ASSERT_TRUE(database) << database.error().to_string();
  auto transaction = database->begin_write();
  ASSERT_TRUE(transaction) << transaction.error().to_string();
  if (create_table) {
    auto table = transaction->open_table("records_v1");
    ASSERT_TRUE(table) << table.error().to_string();
    for (const auto& [key, value] : records) {
      if (value) {
        ASSERT_TRUE(table->insert(key, std::string_view(*value)));
      }
    }
  }
  ASSERT_TRUE(transaction->commit());
}

// Every record of "records_v1", read through an open that refuses to repair: it succeeds only
// when the last holder closed the file cleanly. Empty when the table does not exist.
inline std::map<std::string, std::string> read_database(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  auto database = kelb::DatabaseBuilder().set_repair_callback_abort().open(path);
  EXPECT_TRUE(database) << "not cleanly closed or unreadable: " << database.error().to_string();
  if (!database) return out;
  auto transaction = database->begin_read();
  EXPECT_TRUE(transaction);
  if (!transaction) return out;
  auto table = transaction->open_table("records_v1");
  if (!table) return out;
  auto range = table->range_from("");
  while (true) {
    auto pair = range.next();
    EXPECT_TRUE(pair);
    if (!pair || !*pair) break;
    auto key = (*pair)->key.value();
    auto value = (*pair)->value.value();
    out.emplace(std::string(key.begin(), key.end()), std::string(value.begin(), value.end()));
  }
  return out;
}

// ---- standard error ----

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    if (file_ != nullptr) finish();
  }
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace trelm::engine_test
