// Clean start-up of a large database: the snapshot copy, its flush to disk (on its own thread,
// beside the open and the check), the open, the integrity check, the wait for the flush that
// they did not cover and the snapshot's removal, each timed apart, then the whole opening (and,
// apart from it, the removed files' closes, which give their blocks back), beside
// `cp` of the database file, `cp` followed by `sync` of the copy (what a durable copy costs at
// least) and a plain read of it in the same run. The database (1 GiB by default) is built once in a
// temporary directory.
//
//   startup_bench [--mib N] [--runs N] [--dir PATH] [--records large|small] [--files both|cached|cold]
//
// `large` (the default) stores records of 256 KiB, so the trees have few pages; `small` stores
// records of 0.2 to 6 KiB under hashed keys, as an import of Git objects does, so the check walks
// hundreds of thousands of pages spread over the file. With --dir the database is kept there
// between runs of the command and rebuilt only when it is smaller than the size asked for.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/recovery.hpp"
#include "kelb/db.hpp"

namespace {

namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string fmt_hex(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// Records of 256 KiB, 64 per transaction (or small ones, 2,000 per transaction), until the file
// holds at least `bytes`.
bool build_database(const fs::path& path, uint64_t bytes, bool small) {
  std::error_code ec;
  auto db = kelb::Database::create(path);
  if (!db) {
    std::fprintf(stderr, "create: %s\n", db.error().to_string().c_str());
    return false;
  }
  std::string value(256 * 1024, '\0');
  uint64_t key = 0;
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next_random = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (fs::file_size(path, ec) < bytes) {
    auto txn = db->begin_write();
    if (!txn) return false;
    {
      auto table = txn->open_table("records_v1");
      if (!table) return false;
      for (int i = 0; i < (small ? 2000 : 64); ++i, ++key) {
        if (small) {
          // Hashed keys land all over the tree, as object ids do.
          std::string name = fmt_hex(next_random()) + fmt_hex(next_random());
          size_t length = 200 + next_random() % 6000;
          for (size_t at = 0; at < length; at += 8) value[at] = static_cast<char>(next_random());
          if (!table->insert(name, std::string_view(value.data(), length))) return false;
          continue;
        }
        // Values differ so no layer can share their pages.
        for (size_t at = 0; at < value.size(); at += 64) value[at] = static_cast<char>(key + at);
        std::string name = "b/" + std::to_string(key);
        if (!table->insert(name, std::string_view(value))) return false;
      }
    }
    if (!txn->commit()) return false;
  }
  return true;
}

void drop_page_cache_of(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// `cp` of the database file into `dir` (with `durable`, followed by `sync` of the copy), the copy
// removed again.
double time_cp(const fs::path& database, const fs::path& dir, bool durable) {
  fs::path copy = dir / "cp-copy.kelb";
  std::string command = "cp '" + database.string() + "' '" + copy.string() + "'";
  if (durable) command += " && sync '" + copy.string() + "'";
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double seconds = seconds_since(start);
  std::error_code ec;
  fs::remove(copy, ec);
  return rc == 0 ? seconds : -1;
}

// Reads the whole file front to back in pieces of 1 MiB.
double time_plain_read(const fs::path& path) {
  auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buffer(1 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  int runs = 3;
  std::string_view files = "both";  // whether the database file is in the page cache at the start
  fs::path dir;
  bool small = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    else if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--records") small = std::string_view(argv[i + 1]) == "small";
    else if (flag == "--files") files = argv[i + 1];
  }
  bool temporary = dir.empty();
  if (temporary) {
    std::string pattern = (fs::temp_directory_path() / "trelm-startup-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  fs::create_directories(dir);
  fs::path database = dir / "workspaces.kelb";
  uint64_t target = mib << 20;

  std::error_code ec;
  if (!fs::exists(database) || fs::file_size(database, ec) < target) {
    fs::remove(database, ec);
    auto start = std::chrono::steady_clock::now();
    if (!build_database(database, target, small)) {
      std::fprintf(stderr, "building the database failed\n");
      return 1;
    }
    std::printf("built %s: %.1f MiB in %.2f s\n", database.c_str(), fs::file_size(database) / 1048576.0,
                seconds_since(start));
  }
  double size_mib = fs::file_size(database) / 1048576.0;

  std::printf("%-28s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "clean start-up", "copy", "sync", "open",
              "check", "wait", "remove", "total", "closes", "cp", "cp+sync", "read", "total/cp");
  for (int run = 0; run < runs; ++run) {
    for (bool cold : {false, true}) {
      if (files != "both" && (files == "cold") != cold) continue;
      // cp and the plain read come before the start-up in even runs and after it in odd ones.
      double cp_seconds = 0;
      double cp_sync_seconds = 0;
      double read_seconds = 0;
      auto time_references = [&] {
        if (cold) drop_page_cache_of(database);
        cp_seconds = time_cp(database, dir, false);
        if (cold) drop_page_cache_of(database);
        cp_sync_seconds = time_cp(database, dir, true);
        if (cold) drop_page_cache_of(database);
        read_seconds = time_plain_read(database);
      };
      if (run % 2 == 0) time_references();
      if (cold) drop_page_cache_of(database);
      trelm::RecoveryTimings timings;
      trelm::RecoveryOptions options;
      options.timings = &timings;
      auto start = std::chrono::steady_clock::now();
      auto opened = trelm::open_database_with_recovery(database, options);
      double total = seconds_since(start);
      if (!opened) {
        std::fprintf(stderr, "start-up failed: %s\n", opened.error().to_string().c_str());
        return 1;
      }
      if (opened->status["state"] != "clean") {
        std::fprintf(stderr, "unexpected state %s\n", opened->status.dump().c_str());
        return 1;
      }
      auto closes_start = std::chrono::steady_clock::now();
      if (opened->closing) opened->closing->join();
      double closes = seconds_since(closes_start);
      kelb::Database::release_handle(std::move(opened->database));
      if (run % 2 == 1) time_references();
      std::printf("%-28s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.2f\n",
                  (std::to_string(static_cast<int>(size_mib)) + " MiB, " + (cold ? "file not cached" : "file cached"))
                      .c_str(),
                  timings.copy_seconds, timings.sync_seconds, timings.open_seconds, timings.check_seconds,
                  timings.wait_seconds, timings.remove_seconds, total, closes, cp_seconds, cp_sync_seconds, read_seconds,
                  total / cp_seconds);
    }
  }
  if (temporary) fs::remove_all(dir, ec);
  return 0;
}
