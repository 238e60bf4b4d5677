// Diff and merge checked against the usual tools on random data: the hunks workspace_diff renders
// for random edits equal GNU `diff -u` wherever the minimal diff is unique, and a merge of two
// forks that never change the same path equals `git merge-tree --write-tree` of the two sides'
// commits. Seeded (TRELM_TEST_SEED replays one seed); TRELM_TEST_SCALE makes them longer.
#include <git2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "git/git_error.hpp"
#include "git/git_store.hpp"
#include "o2_fixture.hpp"
#include "tests/engine/store_fixture.hpp"

namespace trelm {
namespace {

using namespace o2_test;
using nlohmann::json;
using test_support::test_scale;
using test_support::test_seed;

const char* const WORDS[] = {"alpha", "beta", "gamma", "delta", "omega", "kappa", "sigma", "theta", "zeta", "café"};

// Lines that appear nowhere else: the tag makes every generated line distinct.
std::string fresh_line(std::mt19937& rng, const std::string& tag) {
  std::string line = tag;
  for (int w = static_cast<int>(rng() % 5); w >= 0; --w) line += std::string(" ") + WORDS[rng() % 10];
  return line + "\n";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// The hunk lines of one file from a unified diff: everything after its "+++ " header line, up
// to the next file's "--- " header.
std::map<std::string, std::string> hunks_by_path(const std::string& diff) {
  std::map<std::string, std::string> out;
  std::string* current = nullptr;
  for (const std::string& line : split_lines(diff)) {
    if (line.starts_with("--- a/")) {
      current = nullptr;
      continue;
    }
    if (line.starts_with("+++ b/")) {
      current = &out[line.substr(6, line.size() - 7)];
      continue;
    }
    if (current != nullptr) *current += line;
  }
  return out;
}

// GNU diff's hunks (its two header lines dropped) for two texts.
std::string gnu_diff_hunks(const std::filesystem::path& dir, const std::string& before, const std::string& after) {
  write_file(dir / "before", before);
  write_file(dir / "after", after);
  std::string out = run("diff -u " + quote(dir / "before") + " " + quote(dir / "after")).out;
  std::size_t first = out.find('\n');
  std::size_t second = out.find('\n', first + 1);
  return second == std::string::npos ? std::string() : out.substr(second + 1);
}

class DiffOracleTest : public O2Test {};

TEST_F(DiffOracleTest, HunksEqualGnuDiffWhereTheMinimalDiffIsUnique) {
  std::mt19937 rng(static_cast<std::mt19937::result_type>(test_seed(41)));
  std::map<std::string, std::string> base;
  for (int f = 0; f < 12; ++f) {
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 40);
    for (int l = 0; l < lines; ++l) text += fresh_line(rng, "f" + std::to_string(f) + "l" + std::to_string(l));
    if (f % 4 == 3) text.pop_back();  // some end without a newline
    base["src/file" + std::to_string(f) + ".txt"] = text;
  }
  open_home(base);
  create("w");
  const auto scratch = temp_.path() / "gnu";
  std::filesystem::create_directories(scratch);

  const int rounds = 6 * static_cast<int>(test_scale());
  int compared = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each round edits every file afresh from the base: one to three separate regions replaced
    // by new lines (possibly none, so pure deletions), sometimes the final newline toggled.
    std::map<std::string, std::optional<std::string>> edits;
    std::map<std::string, std::string> expected;
    for (const auto& [path, text] : base) {
      std::vector<std::string> lines = split_lines(text);
      const int regions = 1 + static_cast<int>(rng() % 3);
      std::set<std::size_t> cuts;
      for (int r = 0; r < regions * 2; ++r) cuts.insert(rng() % (lines.size() + 1));
      std::vector<std::size_t> bounds(cuts.begin(), cuts.end());
      if (bounds.size() % 2 == 1) bounds.push_back(lines.size());
      std::vector<std::string> out;
      std::size_t at = 0;
      for (std::size_t b = 0; b + 1 < bounds.size(); b += 2) {
        for (; at < bounds[b]; ++at) out.push_back(lines[at]);
        const int added = static_cast<int>(rng() % 4);
        for (int k = 0; k < added; ++k)
          out.push_back(fresh_line(rng, "r" + std::to_string(round) + "n" + std::to_string(out.size())));
        at = bounds[b + 1];
      }
      for (; at < lines.size(); ++at) out.push_back(lines[at]);
      std::string after;
      for (std::string& l : out) {
        if (!after.empty() && after.back() != '\n') after += "\n";  // an old last line moved up
        after += l;
      }
      if (!after.empty() && rng() % 5 == 0) {
        if (after.back() == '\n')
          after.pop_back();
        else
          after += "\n";
      }
      if (after == text) continue;
      edits[path] = after;
      expected[path] = gnu_diff_hunks(scratch, text, after);
    }
    if (edits.empty()) continue;
    // A fresh workspace per round, so the diff is against the base.
    const std::string name = "w" + std::to_string(round);
    create(name);
    edit(name, edits);
    json diff = ok("workspace_diff", {{"workspace", name}});
    ASSERT_EQ(diff["truncated"], false);
    const auto ours = hunks_by_path(diff["diff"]);
    for (const auto& [path, hunks] : expected) {
      auto it = ours.find(path);
      ASSERT_NE(it, ours.end()) << path << "\n" << diff["diff"].get<std::string>();
      EXPECT_EQ(it->second, hunks) << path << " round " << round;
      ++compared;
    }
    EXPECT_EQ(ours.size(), expected.size());
  }
  EXPECT_GT(compared, 0);
}

// ---------------------------------------------------------------- merge against git merge-tree

// Every object of repository "r1" written into a new bare repository, where git can read them.
std::filesystem::path copy_objects_to_scratch(Engine& engine, const std::filesystem::path& dir) {
  sh("git init -q --bare " + quote(dir));
  auto ids = list_repository_objects(*engine.database, "r1");
  EXPECT_TRUE(ids);
  if (!ids) return dir;
  git_repository* raw = nullptr;
  EXPECT_EQ(git_repository_open(&raw, dir.c_str()), 0);
  RepositoryPtr scratch(raw);
  git_odb* raw_odb = nullptr;
  EXPECT_EQ(git_repository_odb(&raw_odb, scratch.get()), 0);
  OdbPtr odb(raw_odb);
  for (const git_oid& id : *ids) {
    auto object = load_git_object(*engine.database, id);
    EXPECT_TRUE(object) << object.error().to_string();
    if (!object) continue;
    git_oid written;
    EXPECT_EQ(git_odb_write(&written, odb.get(), object->content.data(), object->content.size(),
                            static_cast<git_object_t>(object->type)),
              0);
  }
  return dir;
}

class MergeOracleTest : public O2Test {
 protected:
  std::string commit(const std::string& name) {
    json r = ok("workspace_commit", {{"workspace", name}, {"expected_revision", load(name).head}, {"message", name}});
    return r.value("commit", "");
  }
};

TEST_F(MergeOracleTest, MergedTreeEqualsGitMergeTree) {
  std::mt19937 rng(static_cast<std::mt19937::result_type>(test_seed(43)));
  std::map<std::string, std::string> base;
  std::vector<std::string> paths;
  std::map<std::string, std::pair<std::string, bool>> in_base;  // path -> (bytes, executable)
  for (int f = 0; f < 24; ++f) {
    const std::string path = (f % 3 == 0 ? "" : "dir" + std::to_string(f % 3) + "/") + "f" + std::to_string(f) + ".txt";
    const bool executable = f % 7 == 0;
    const std::string bytes = fresh_line(rng, "base" + std::to_string(f));
    base[(executable ? "x:" : "") + path] = bytes;
    in_base[path] = {bytes, executable};
    paths.push_back(path);
  }
  open_home(base);
  create("base");

  const int rounds = 3 * static_cast<int>(test_scale());
  for (int round = 0; round < rounds; ++round) {
    const std::string t = "t" + std::to_string(round);
    const std::string s = "s" + std::to_string(round);
    ok("workspace_fork", {{"workspace", "base"}, {"name", t}});
    ok("workspace_fork", {{"workspace", "base"}, {"name", s}});
    // Each base path is left alone or changed by exactly one side: new content, deletion, or a
    // mode change with the same bytes; each side also adds paths of its own.
    std::map<std::string, std::map<std::string, std::optional<std::string>>> plain, exec;
    for (const std::string& path : paths) {
      const unsigned pick = rng() % 7;
      if (pick < 2) continue;
      const std::string& side = pick % 2 == 0 ? t : s;
      const unsigned kind = rng() % 3;
      if (kind == 0)
        plain[side][path] = fresh_line(rng, side + "-" + path);
      else if (kind == 1)
        plain[side][path] = std::nullopt;
      else if (in_base[path].second)
        plain[side][path] = in_base[path].first;  // the executable bit dropped, same bytes
      else
        exec[side][path] = in_base[path].first;  // made executable, same bytes
    }
    for (const std::string& side : {t, s}) {
      for (int k = 0; k < 3; ++k)
        plain[side][side + "-new/" + std::to_string(k) + ".txt"] = fresh_line(rng, side + "-new" + std::to_string(k));
      if (!plain[side].empty()) edit(side, plain[side]);
      if (!exec[side].empty()) edit(side, exec[side], "100755");
    }
    const std::string target_commit = commit(t);
    const std::string source_commit = commit(s);
    json merged = ok("workspace_merge", {{"workspace", t}, {"source", s}, {"expected_revision", load(t).head}});
    ASSERT_EQ(merged["merged"], true);
    const std::string merged_commit = commit(t);
    ASSERT_FALSE(merged_commit.empty());

    const auto scratch = copy_objects_to_scratch(*engine_, temp_.path() / ("scratch" + std::to_string(round)));
    const std::string git_tree =
        git_out(scratch, "-c merge.directoryRenames=false -c merge.renames=false merge-tree --write-tree " +
                             target_commit + " " + source_commit);
    EXPECT_EQ(git_out(scratch, "rev-parse " + merged_commit + "^{tree}"), git_tree) << "round " << round;
  }
}

}  // namespace
}  // namespace trelm
