// What a durable commit costs the disk: write calls, bytes written and syncs, counted at the
// storage backend, for a table of a given size (the commit's own writes and any page release
// that follows it, which reaches the disk with the next commit's flush). By default each commit
// changes one existing key; with --batch N it inserts N new random keys instead (the pattern of
// an import), and "pages per write call" then tells how well adjacent pages are gathered.
//
// "writes into holes" counts the write calls that reached a part of the file with no blocks
// yet (a hole, or past its end): the file system allocates blocks for them inside the commit's
// sync, which makes that sync dearer.
//
// With --sync-patterns N it instead measures what one sync costs on the file system of --dir
// for the write patterns a commit can leave behind (one page, the header with pages scattered
// or adjacent, pages written into a hole), each pattern's syncs alternating with the others' N
// times, and prints the medians: the floor under any store's durable commit on that disk.
//
// Under `valgrind --tool=callgrind --instr-atstart=no` only the timed commits are counted, so
// "instructions per commit" is the total divided by --commits, repeatable from run to run.
//
// Usage: kelb_commit_cost_bench [--records N] [--commits N] [--batch N] [--value-bytes N]
//                               [--dir PATH] [--sync-patterns N]
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include "kelb/db.hpp"
#include "kelb/forwarding_backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelb;

struct Counts {
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> syncs{0};
  std::atomic<uint64_t> hole_writes{0};
};

// Whether [offset, offset + length) of the file behind `fd` has a part without blocks.
bool touches_hole(int fd, uint64_t offset, uint64_t length) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (offset + length > static_cast<uint64_t>(st.st_size)) return true;
  off_t hole = ::lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
  return hole >= 0 && static_cast<uint64_t>(hole) < offset + length;
}

// Passes every call to a file backend and counts the writes and syncs.
class CountingBackend final : public ForwardingBackend {
 public:
  // `probe` is a second descriptor of the same file, for asking where its holes are.
  CountingBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<Counts> counts, int probe)
      : ForwardingBackend(std::move(inner)), counts_(std::move(counts)), probe_(probe) {}
  std::string debug_string() const override { return "CountingBackend"; }
  IoStatus sync_data() const override {
    counts_->syncs.fetch_add(1);
    return inner().sync_data();
  }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    counts_->writes.fetch_add(1);
    counts_->bytes.fetch_add(data.size());
    if (touches_hole(probe_, offset, data.size())) counts_->hole_writes.fetch_add(1);
    return inner().write(offset, data);
  }
  IoStatus write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const override {
    counts_->writes.fetch_add(1);
    uint64_t total = 0;
    for (auto p : pieces) total += p.size();
    counts_->bytes.fetch_add(total);
    if (touches_hole(probe_, offset, total)) counts_->hole_writes.fetch_add(1);
    return inner().write_vectored(offset, pieces);
  }

 private:
  std::shared_ptr<Counts> counts_;
  int probe_;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kelb_commit_cost_bench: %s\n", what.c_str());
  std::exit(2);
}

std::string key_of(uint64_t i) { return fmt::format("{:040x}", i * 0x9E3779B97F4A7C15ull); }

void check_io(bool ok, const char* what) {
  if (!ok) die(fmt::format("{} failed: {}", what, std::strerror(errno)));
}

// One sync after each of several write patterns, the patterns taking turns `rounds` times over
// a 1 MiB file whose blocks all exist (except for the hole pattern's own file).
void sync_patterns(const fs::path& dir, uint64_t rounds) {
  constexpr uint64_t PAGE = 4096, PAGES = 256;
  const fs::path path = dir / "sync-patterns", holes = dir / "sync-patterns-holes";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int hole_fd = ::open(holes.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check_io(fd >= 0 && hole_fd >= 0, "open");
  std::vector<uint8_t> page(4 * PAGE, 0x5a);
  for (uint64_t p = 0; p < PAGES; ++p) check_io(::pwrite(fd, page.data(), PAGE, p * PAGE) == PAGE, "pwrite");
  check_io(::fsync(fd) == 0, "fsync");
  std::mt19937_64 rng(7);
  auto some_page = [&] { return 8 + rng() % (PAGES - 16); };
  uint64_t hole_end = 0;  // the hole file grows by four pages a round, always into new blocks
  struct Pattern {
    const char* name;
    std::function<void()> write;
    int sync_fd;
  };
  const std::vector<Pattern> patterns = {
      {"one page", [&] { check_io(::pwrite(fd, page.data(), PAGE, some_page() * PAGE) == PAGE, "pwrite"); }, fd},
      {"header + 1 page",
       [&] {
         check_io(::pwrite(fd, page.data(), 320, 0) == 320, "pwrite");
         check_io(::pwrite(fd, page.data(), PAGE, some_page() * PAGE) == PAGE, "pwrite");
       },
       fd},
      {"header + 3 adjacent pages",
       [&] {
         check_io(::pwrite(fd, page.data(), 320, 0) == 320, "pwrite");
         check_io(::pwrite(fd, page.data(), 3 * PAGE, some_page() * PAGE) == 3 * PAGE, "pwrite");
       },
       fd},
      {"header + 3 scattered pages",
       [&] {
         check_io(::pwrite(fd, page.data(), 320, 0) == 320, "pwrite");
         for (int i = 0; i < 3; ++i)
           check_io(::pwrite(fd, page.data(), PAGE, (8 + i * 80 + rng() % 64) * PAGE) == PAGE, "pwrite");
       },
       fd},
      {"header + 3 pages, 1 in a hole",
       [&] {
         check_io(::pwrite(hole_fd, page.data(), 320, 0) == 320, "pwrite");
         check_io(::pwrite(hole_fd, page.data(), 2 * PAGE, PAGE) == 2 * PAGE, "pwrite");
         hole_end = std::max(hole_end + 2 * PAGE, 8 * PAGE);
         check_io(::ftruncate(hole_fd, static_cast<off_t>(hole_end + 4 * PAGE)) == 0, "ftruncate");
         check_io(::pwrite(hole_fd, page.data(), PAGE, static_cast<off_t>(hole_end)) == PAGE, "pwrite");
       },
       hole_fd},
  };
  std::vector<std::vector<double>> us(patterns.size());
  for (uint64_t r = 0; r < rounds; ++r)
    for (size_t i = 0; i < patterns.size(); ++i) {
      patterns[i].write();
      const auto t0 = std::chrono::steady_clock::now();
      check_io(::fdatasync(patterns[i].sync_fd) == 0, "fdatasync");
      us[i].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  std::printf("one sync after each write pattern, %llu alternating rounds, dir %s\n",
              static_cast<unsigned long long>(rounds), dir.c_str());
  std::printf("%-32s %12s %12s %12s\n", "pattern", "p25 us", "median us", "p75 us");
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto& v = us[i];
    std::sort(v.begin(), v.end());
    std::printf("%-32s %12.0f %12.0f %12.0f\n", patterns[i].name, v[v.size() / 4], v[v.size() / 2], v[v.size() * 3 / 4]);
  }
  ::close(fd);
  ::close(hole_fd);
  fs::remove(path);
  fs::remove(holes);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t records = 100'000;
  uint64_t commits = 200;
  uint64_t batch = 0;
  uint64_t value_bytes = 200;
  uint64_t patterns = 0;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--records") records = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--commits") commits = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--batch") batch = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--value-bytes") value_bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--sync-patterns") patterns = std::strtoull(argv[i + 1], nullptr, 10);
    else die("unknown option " + a);
  }
  if (records == 0 || commits == 0) die("--records and --commits must be at least 1");
  if (dir.empty()) dir = fs::temp_directory_path() / fmt::format("kelb-commit-cost-{}", ::getpid());
  fs::create_directories(dir);
  if (patterns > 0) {
    sync_patterns(dir, patterns);
    return 0;
  }
  const fs::path path = dir / "cost.kelb";
  fs::remove(path);
  auto counts = std::make_shared<Counts>();
  int probe = -1;
  {
    auto file = FileBackend::open(path, FileBackend::Options{.create = true});
    if (!file) die("open failed");
    probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) die("open failed");
    auto db =
        DatabaseBuilder().open_backend(std::make_unique<CountingBackend>(std::move(*file), counts, probe), true);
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
    const uint64_t w0 = counts->writes, b0 = counts->bytes, s0 = counts->syncs, h0 = counts->hole_writes;
    const auto t0 = std::chrono::steady_clock::now();
    CALLGRIND_START_INSTRUMENTATION;
    for (uint64_t i = 0; i < commits; ++i) one(100 + i);
    CALLGRIND_STOP_INSTRUMENTATION;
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
    std::printf("writes into holes: %.3f per commit (%llu in all)\n", double(counts->hole_writes - h0) / n,
                static_cast<unsigned long long>(counts->hole_writes - h0));
    std::printf("rate: %.0f commits/s\n", n / seconds);
  }
  ::close(probe);
  fs::remove_all(dir);
  return 0;
}
