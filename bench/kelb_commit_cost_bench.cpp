// What one durable one-key commit costs the disk: write calls, bytes written and syncs, counted
// at the storage backend, for a table of a given size (the commit's own writes and the page
// release that follows it, which reaches the disk with the next commit's flush).
//
// Usage: kelb_commit_cost_bench [--records N] [--commits N] [--dir PATH]
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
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
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--records") records = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--commits") commits = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--dir") dir = argv[i + 1];
    else die("unknown option " + a);
  }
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
          if (!table->insert(key_of(i), std::string(200, 'v'))) die("insert");
        }
      }
      if (!txn->commit()) die("commit");
    }
    // Warm up: the file reaches its working size and the release commits settle.
    auto one = [&](uint64_t i) {
      auto txn = db->begin_write();
      if (!txn) die("begin_write");
      {
        auto table = txn->open_table("t");
        if (!table) die("open_table");
        if (!table->insert(key_of(i * 7919 % records), std::string(200, char('a' + i % 26)))) die("insert");
      }
      if (!txn->commit()) die("commit");
    };
    for (uint64_t i = 0; i < 20; ++i) one(i);
    const uint64_t w0 = counts->writes, b0 = counts->bytes, s0 = counts->syncs;
    for (uint64_t i = 0; i < commits; ++i) one(100 + i);
    const double n = double(commits);
    std::printf("records %llu, one-key commits %llu\n", static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(commits));
    std::printf("per commit: %.2f write calls, %.0f bytes (%.2f pages of 4 KiB), %.2f syncs\n",
                double(counts->writes - w0) / n, double(counts->bytes - b0) / n,
                double(counts->bytes - b0) / n / 4096.0, double(counts->syncs - s0) / n);
  }
  fs::remove_all(dir);
  return 0;
}
