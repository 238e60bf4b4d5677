// Status, diff and commit into Git measured beside git on the benchmark repository
// (bench/make-bench-repo; TRELM_BENCH_REPO names an existing one, else one is generated). The same
// 200 files are edited in a workspace and in a git worktree of the same commit; then
// workspace_diff runs against `git diff`, workspace_status against `git status --porcelain`, and
// workspace_commit against `git add -A && git commit -q`. Last, the capped worst case: two
// 16 MiB files without a common line. Each comparison runs side by side in one run; the ratios are
// what to read on a loaded machine. Prints one line per figure.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "engine/daemon_state.hpp"
#include "program/program_services.hpp"

namespace fs = std::filesystem;
using namespace trelm;
using Clock = std::chrono::steady_clock;

using namespace bench_support;

namespace {

nlohmann::json must(Result<nlohmann::json> r, const std::string& what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

void report(const std::string& what, double ours, double theirs, const char* target) {
  fmt::print("{:<50} trelm {:>8.4f}s  git {:>8.4f}s  ratio {:>5.2f}  (target {})\n", what, ours, theirs,
             ours / theirs, target);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A few lines replaced, one inserted and one removed, spread over the file.
std::string edit_text(const std::string& text, std::mt19937& rng, int n) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  if (lines.empty()) lines.push_back("\n");
  for (int k = 0; k < 3; ++k) lines[rng() % lines.size()] = fmt::format("replaced line {} {}\n", n, k);
  lines.insert(lines.begin() + static_cast<long>(rng() % (lines.size() + 1)), fmt::format("inserted line {}\n", n));
  if (lines.size() > 2) lines.erase(lines.begin() + static_cast<long>(rng() % lines.size()));
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

}  // namespace

int main() {
  const fs::path work = make_work_dir("diff");
  const fs::path repo = bench_repository(work, TRELM_SOURCE_DIR);
  const std::string env = "env -u GIT_DIR -u GIT_WORK_TREE GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent "
                          "GIT_AUTHOR_NAME=B GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=B "
                          "GIT_COMMITTER_EMAIL=b@example.com ";
  const std::string g = env + "git " + std::string(fs::exists(repo / ".git") ? "-C " : "--git-dir ") + quote(repo) + " ";
  const fs::path wt = work / "wt";
  run(g + "worktree add -q --detach " + quote(wt) + " HEAD");
  const std::string gw = env + "git -C " + quote(wt) + " ";
  run(gw + "status --porcelain > /dev/null");  // the index is fresh before anything is measured

  Config config;
  config.max_output_bytes = 64u << 20;
  auto opened = DaemonState::open(work / "home", config, make_program_services());
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().to_string());
    return 1;
  }
  std::shared_ptr<DaemonState> state = *opened;
  auto call = [&](std::string_view name, const nlohmann::json& args) {
    return must(state->call(name, args), std::string(name));
  };
  call("repo_register", {{"repo", "b"}, {"path", repo.string()}});
  call("workspace_create", {{"repo", "b"}, {"workspace", "w"}, {"reference", "HEAD"}});

  // The same 200 text files edited on both sides.
  nlohmann::json listing = call("files_list", {{"workspace", "w"}, {"limit", 100000}});
  std::vector<std::string> paths;
  for (const auto& e : listing["entries"]) {
    const std::string p = e["path"];
    if (e["mode"] == "100644" && (p.ends_with(".txt") || p.ends_with(".c") || p.ends_with(".md"))) paths.push_back(p);
  }
  std::mt19937 rng(3);
  std::shuffle(paths.begin(), paths.end(), rng);
  paths.resize(std::min<std::size_t>(paths.size(), 200));
  nlohmann::json edits = nlohmann::json::array();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string text = edit_text(read_file(wt / paths[i]), rng, static_cast<int>(i));
    std::ofstream(wt / paths[i], std::ios::binary | std::ios::trunc) << text;
    edits.push_back({{"path", paths[i]}, {"content", text}});
  }
  std::string head = call("workspace_info", {{"workspace", "w"}})["revision"];
  call("files_apply_patch", {{"workspace", "w"}, {"expected_revision", head}, {"edits", edits}});
  fmt::print("{} files edited on both sides\n", paths.size());

  nlohmann::json diff;
  double ours_diff = seconds([&] { diff = call("workspace_diff", {{"workspace", "w"}, {"limit", 1000}}); });
  std::string git_diff_text;
  double git_diff = seconds([&] { git_diff_text = run(gw + "diff"); });
  fmt::print("diff: {} bytes (git {} bytes)\n", diff["diff"].get_ref<const std::string&>().size(), git_diff_text.size());
  report("workspace_diff vs git diff", ours_diff, git_diff, "<= 2");

  nlohmann::json status;
  double ours_status = seconds([&] { status = call("workspace_status", {{"workspace", "w"}, {"limit", 1000}}); });
  std::string git_status_text;
  double git_status = seconds([&] { git_status_text = run(gw + "status --porcelain"); });
  fmt::print("status: {} changes (git {} lines)\n", status["changes"].size(),
             std::count(git_status_text.begin(), git_status_text.end(), '\n'));
  report("workspace_status vs git status --porcelain", ours_status, git_status, "<= 1");

  head = call("workspace_info", {{"workspace", "w"}})["revision"];
  double ours_commit = seconds([&] {
    call("workspace_commit", {{"workspace", "w"}, {"expected_revision", head}, {"message", "bench commit"}});
  });
  double git_commit = seconds([&] { run(gw + "add -A && " + gw + "commit -q -m 'bench commit'"); });
  report("workspace_commit vs git add -A && git commit -q", ours_commit, git_commit, "<= 2");

  // The worst case under the cap: two 16 MiB files without a common line.
  auto big = [](char tag) {
    std::string text;
    text.reserve(16u << 20);
    for (int i = 0; text.size() < (16u << 20); ++i) text += fmt::format("{}{:07}\n", tag, i);
    return text;
  };
  head = call("workspace_info", {{"workspace", "w"}})["revision"];
  std::string before_big = call("files_write", {{"workspace", "w"}, {"expected_revision", head}, {"path", "worst.txt"},
                                                {"content", big('a')}})["revision"];
  call("files_write", {{"workspace", "w"}, {"expected_revision", before_big}, {"path", "worst.txt"},
                       {"content", big('b')}});
  nlohmann::json worst;
  const double cpu_before = cpu_seconds();
  double worst_time = seconds([&] {
    worst = call("workspace_diff", {{"workspace", "w"}, {"against_revision", before_big}});
  });
  const double worst_cpu = cpu_seconds() - cpu_before;
  fmt::print("{:<50} trelm {:>8.3f}s  cpu {:>8.3f}s  ({} bytes of diff)  (target < 2)\n",
             "two 16 MiB files, no common line", worst_time, worst_cpu, worst["diff"].get_ref<const std::string&>().size());
  // The same with the default output budget: the text stops at 1 MiB.
  state.reset();
  opened = std::shared_ptr<DaemonState>();  // the last reference: the database is closed
  opened = DaemonState::open(work / "home", Config{}, make_program_services());
  if (!opened) {
    fmt::print(stderr, "reopen: {}\n", opened.error().to_string());
    return 1;
  }
  state = *opened;
  const double cpu_default = cpu_seconds();
  double default_time = seconds([&] {
    worst = call("workspace_diff", {{"workspace", "w"}, {"against_revision", before_big}});
  });
  fmt::print("{:<50} trelm {:>8.3f}s  cpu {:>8.3f}s  ({} bytes of diff)  (target < 2)\n",
             "  the same, default max_output_bytes", default_time, cpu_seconds() - cpu_default,
             worst["diff"].get_ref<const std::string&>().size());

  run(g + "worktree remove --force " + quote(wt));
  state.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
