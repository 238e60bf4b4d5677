// What a durable commit costs the disk: write calls, bytes written and syncs, counted at the
// storage backend, for a table of a given size (the commit's own writes and any page release
// that follows it, which reaches the disk with the next commit's flush). By default each commit
// changes one existing key; with --batch N it inserts N new random keys instead (the pattern of
// an import), and "pages per write call" then tells how well adjacent pages are gathered.
//
// Usage: kelb_commit_cost_bench [--records N] [--commits N] [--batch N] [--value-bytes N]
//                               [--dir PATH]
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "kelb/db.hpp"
#include "kelb/tree_store/page_store/file_backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelb;

struct Counts {
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> syncs{0};
};

// Passes every call to a file backend and counts the writes and syncs.
class CountingBackend final : public StorageBackend {
 public:
  CountingBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<Counts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  std::string debug_string() const override { return "CountingBackend"; }
  IoResult<uint64_t> len() const override { return inner_->len(); }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override { return inner_->read(offset, out); }
  IoStatus set_len(uint64_t length) const override { return inner_->set_len(length); }
  IoStatus sync_data() const override {
    counts_->syncs.fetch_add(1);
    return inner_->sync_data();
  }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    counts_->writes.fetch_add(1);
    counts_->bytes.fetch_add(data.size());
    return inner_->write(offset, data);
  }
  IoStatus write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const override {
    counts_->writes.fetch_add(1);
    for (auto p : pieces) counts_->bytes.fetch_add(p.size());
    return inner_->write_vectored(offset, pieces);
  }
  IoStatus close() const override { return inner_->close(); }
  LockResult<bool> try_lock_exclusive(const LockRange& r) const override { return inner_->try_lock_exclusive(r); }
  LockResult<bool> try_lock_shared(const LockRange& r) const override { return inner_->try_lock_shared(r); }
  LockResult<void> lock_exclusive(const LockRange& r) const override { return inner_->lock_exclusive(r); }
  LockResult<void> lock_shared(const LockRange& r) const override { return inner_->lock_shared(r); }
  LockResult<void> unlock(const LockRange& r) const override { return inner_->unlock(r); }
  LockResult<bool> probe_lock(const LockRange& r) const override { return inner_->probe_lock(r); }

 private:
  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<Counts> counts_;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kelb_commit_cost_bench: %s\n", what.c_str());
  std::exit(2);
}

std::string key_of(uint64_t i) { return fmt::format("{:040x}", i * 0x9E3779B97F4A7C15ull); }

}  // namespace

int main(int argc, char** argv) {
  uint64_t records = 100'000;
  uint64_t commits = 200;
  uint64_t batch = 0;
  uint64_t value_bytes = 200;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--records") records = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--commits") commits = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--batch") batch = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--value-bytes") value_bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--dir") dir = argv[i + 1];
    else die("unknown option " + a);
  }
  if (records == 0 || commits == 0) die("--records and --commits must be at least 1");
  if (dir.empty()) dir = fs::temp_directory_path() / fmt::format("kelb-commit-cost-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path path = dir / "cost.kelb";
  fs::remove(path);
  auto counts = std::make_shared<Counts>();
  {
    auto file = FileBackend::open(path, FileBackend::Options{.create = true});
    if (!file) die("open failed");
    auto db = DatabaseBuilder().open_backend(std::make_unique<CountingBackend>(std::move(*file), counts), true);
    if (!db) die(db.error().to_string());
    for (uint64_t start = 0; start < records; start += 10'000) {
      auto txn = db->begin_write();
      if (!txn) die("begin_write");
      {
        auto table = txn->open_table("t");
        if (!table) die("open_table");
        for (uint64_t i = start; i < std::min(records, start + 10'000); ++i) {
          if (!table->insert(key_of(i), std::string(value_bytes, 'v'))) die("insert");
        }
      }
      if (!txn->commit()) die("commit");
    }
    // Warm up: the file reaches its working size and the release commits settle.
    uint64_t next_new_key = records;
    auto one = [&](uint64_t i) {
      auto txn = db->begin_write();
      if (!txn) die("begin_write");
      {
        auto table = txn->open_table("t");
        if (!table) die("open_table");
        const std::string value(value_bytes, char('a' + i % 26));
        if (batch == 0) {
          if (!table->insert(key_of(i * 7919 % records), value)) die("insert");
        } else {
          for (uint64_t k = 0; k < batch; ++k) {
            if (!table->insert(key_of(next_new_key++), value)) die("insert");
          }
        }
      }
      if (!txn->commit()) die("commit");
    };
    for (uint64_t i = 0; i < 20; ++i) one(i);
    const uint64_t w0 = counts->writes, b0 = counts->bytes, s0 = counts->syncs;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < commits; ++i) one(100 + i);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double n = double(commits);
    const double writes = double(counts->writes - w0), bytes = double(counts->bytes - b0);
    std::printf("records %llu, value bytes %llu, commits %llu of %s\n", static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(value_bytes), static_cast<unsigned long long>(commits),
                batch == 0 ? "one changed key" : fmt::format("{} new keys", batch).c_str());
    std::printf("per commit: %.2f write calls, %.0f bytes (%.2f pages of 4 KiB), %.2f syncs; %.2f pages per write call\n",
                writes / n, bytes / n, bytes / n / 4096.0, double(counts->syncs - s0) / n,
                writes == 0 ? 0.0 : bytes / 4096.0 / writes);
    // The rate depends on the disk and on everything else using it; the counts above do not.
    std::printf("rate: %.0f commits/s\n", n / seconds);
  }
  fs::remove_all(dir);
  return 0;
}
