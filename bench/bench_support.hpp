// What the benchmarks that compare trelm with the command-line tools share: running a shell
// command, quoting a path for it, and timing a call in wall-clock and processor seconds.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/error.hpp"

namespace bench_support {

// A path as one single-quoted shell word.
inline std::string quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Runs a shell command and returns its standard output; a failing command ends the benchmark.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    fmt::print(stderr, "cannot run: {}\n", command);
    std::exit(1);
  }
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) {
    fmt::print(stderr, "command failed: {}\n", command);
    std::exit(1);
  }
  return out;
}

// The scratch directory of one run of the benchmark `name`, in the system's temporary directory.
inline std::filesystem::path make_work_dir(std::string_view name) {
  std::filesystem::path work = std::filesystem::temp_directory_path() / fmt::format("trelm-{}-bench-{}", name, getpid());
  std::filesystem::create_directories(work);
  return work;
}

// The repository to measure: the one TRELM_BENCH_REPO names, else one made in `work` by
// bench/make-bench-repo of the source tree `source_dir`, with `options` passed on to it.
inline std::filesystem::path bench_repository(const std::filesystem::path& work, const std::filesystem::path& source_dir,
                                              const std::string& options = "") {
  if (const char* env = std::getenv("TRELM_BENCH_REPO"); env && *env) return env;
  std::filesystem::path repo = work / "bench-repo";
  fmt::print("generating {}\n", repo.string());
  std::string command = quote(source_dir / "bench/make-bench-repo") + " " + quote(repo);
  if (!options.empty()) command += " " + options;
  run(command + " >/dev/null");
  return repo;
}

// The git command line on `repo` (a work tree or a bare repository), free of the caller's
// repository variables and of system and user configuration, ready for a subcommand.
inline std::string git_on(const std::filesystem::path& repo, const std::string& environment = "") {
  return "env -u GIT_DIR -u GIT_WORK_TREE GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent " + environment + "git " +
         (std::filesystem::exists(repo / ".git") ? "-C " : "--git-dir ") + quote(repo) + " ";
}

// Wall-clock seconds of one call.
template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  std::forward<F>(f)();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time (user and system) of this process so far, to tell waiting on a loaded machine
// from work.
inline double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The value of a result, or the end of the benchmark with its error.
template <class T>
T must(trelm::Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace bench_support
