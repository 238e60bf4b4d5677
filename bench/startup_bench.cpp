// Clean start-up of a large database: the snapshot copy, its flush to disk, the open and the
// integrity check, each timed apart, then the whole opening. The database (1 GiB by default) is
// built once in a temporary directory.
//
//   startup_bench [--mib N] [--runs N] [--dir PATH]
//
// With --dir the database is kept there between runs of the command and rebuilt only when its
// size differs from the one asked for.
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

// Records of 256 KiB, 64 per transaction, until the file holds at least `bytes`.
bool build_database(const fs::path& path, uint64_t bytes) {
  std::error_code ec;
  auto db = kelb::Database::create(path);
  if (!db) {
    std::fprintf(stderr, "create: %s\n", db.error().to_string().c_str());
    return false;
  }
  std::string value(256 * 1024, '\0');
  uint64_t key = 0;
  while (fs::file_size(path, ec) < bytes) {
    auto txn = db->begin_write();
    if (!txn) return false;
    {
      auto table = txn->open_table("records_v1");
      if (!table) return false;
      for (int i = 0; i < 64; ++i, ++key) {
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

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  int runs = 3;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    else if (flag == "--dir") dir = argv[i + 1];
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
    if (!build_database(database, target)) {
      std::fprintf(stderr, "building the database failed\n");
      return 1;
    }
    std::printf("built %s: %.1f MiB in %.2f s\n", database.c_str(), fs::file_size(database) / 1048576.0,
                seconds_since(start));
  }
  double size_mib = fs::file_size(database) / 1048576.0;

  std::printf("%-28s %8s %8s %8s %8s %8s\n", "clean start-up", "copy", "sync", "open", "check", "total");
  for (int run = 0; run < runs; ++run) {
    for (bool cold : {false, true}) {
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
      kelb::Database::release_handle(std::move(opened->database));
      std::printf("%-28s %8.3f %8.3f %8.3f %8.3f %8.3f\n",
                  (std::to_string(static_cast<int>(size_mib)) + " MiB, " + (cold ? "file not cached" : "file cached"))
                      .c_str(),
                  timings.copy_seconds, timings.sync_seconds, timings.open_seconds, timings.check_seconds, total);
    }
  }
  if (temporary) fs::remove_all(dir, ec);
  return 0;
}
