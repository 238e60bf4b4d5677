/*
 * Checks workspace_status and workspace_diff against git itself and against fixed texts. The same
 * edits are made in a workspace and on disk in a clone, so that git status supplies the expected
 * change list and git apply proves the diff text usable. Further tests take binary content, the
 * output limit, another revision to compare with, paging and refusals. There is no SetUp here, so
 * a test has to call open_home before it uses the other helpers.
 */
#include "operations/status_diff_ops.hpp"

#include <fstream>
#include <sstream>

#include "o2_fixture.hpp"

namespace trelm {
namespace {

using namespace o2_test;
using nlohmann::json;

// d/e.txt and run.sh are never edited, so they must not turn up in a change list.
const std::map<std::string, std::string> BASE_FILES = {
    {"a.txt", "one\ntwo\nthree\n"},
    {"d/e.txt", "deep\n"},
    {"gone.txt", "bye\nbye\n"},
    {"same.txt", "same\n"},
    {"x:run.sh", "#!/bin/sh\necho hi\n"},
    {"mode.txt", "plain\n"},
    {"ünï/cödé.txt", "ü\n"},
};

class StatusDiffTest : public O2Test {
 protected:
  // The workspace "w" with one edit of each kind.
  void edit_everything() {
    create("w");
    edit("w", {{"a.txt", "one\nTWO\nthree\n"},           // modified
               {"new/dir/n.txt", "a\nb"},                 // added, no final newline
               {"gone.txt", std::nullopt},                // deleted
               {"same.txt", "same\n"},                    // same bytes, other storage: no change
               {"ünï/cödé.txt", "ü\nö\n"}});              // multi-byte path
    // A separate commit, because edit() gives one mode to all the paths of a call. The bytes stay
    // the same and only the executable bit changes.
    edit("w", {{"mode.txt", "plain\n"}}, "100755");       // mode only
  }

  // A clone of the repository with the same edits made on disk.
  std::filesystem::path worktree_with_same_edits() {
    auto dir = temp_.path() / "wt";
    // The clone starts at the base commit, so git reports exactly the edits made below.
    sh("git clone -q " + quote(repo_) + " " + quote(dir));
    write_file(dir / "a.txt", "one\nTWO\nthree\n");
    write_file(dir / "new/dir/n.txt", "a\nb");
    std::filesystem::remove(dir / "gone.txt");
    write_file(dir / "same.txt", "same\n");
    write_file(dir / "ünï/cödé.txt", "ü\nö\n");
    // The owner's bit alone is enough for git to see the file as 100755.
    std::filesystem::permissions(dir / "mode.txt", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    return dir;
  }
};

TEST_F(StatusDiffTest, StatusMatchesGitStatusOfAWorktreeWithTheSameEdits) {
  open_home(BASE_FILES);
  edit_everything();
  auto dir = worktree_with_same_edits();
  // quotePath=false keeps the multi-byte path as raw bytes instead of octal escapes, and -uall
  // lists new/dir/n.txt instead of just the directory new/.
  std::istringstream porcelain(sh(git(dir) + "-c core.quotePath=false status --porcelain -uall"));
  json expected = json::array();
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::string line; std::getline(porcelain, line);) {
    std::string code = line.substr(0, 2);
    std::string status = code == "??" ? "A" : code == " D" ? "D" : code == " M" ? "M" : "?" + code;
    lines.emplace_back(line.substr(3), status);
  }
  // git lists untracked files after the tracked ones, while the operation orders all changes by
  // path.
  std::sort(lines.begin(), lines.end());
  for (auto& [path, status] : lines) expected.push_back(json{{"path", path}, {"status", status}});
  // These are a.txt, gone.txt, mode.txt, new/dir/n.txt and the multi-byte path. The check also
  // keeps two empty lists from passing as equal.
  ASSERT_EQ(expected.size(), 5u) << expected.dump();

  json status = ok("workspace_status", {{"workspace", "w"}});
  EXPECT_EQ(status["changes"], expected);
  // The status answer has the diff field too, but leaves it empty even when there are changes.
  EXPECT_EQ(status["diff"], "");
  EXPECT_EQ(status["truncated"], false);
  EXPECT_EQ(status["revision"], load("w").head);

  json diff = ok("workspace_diff", {{"workspace", "w"}});
  EXPECT_EQ(diff["changes"], expected);
  EXPECT_EQ(diff["truncated"], false);
}

TEST_F(StatusDiffTest, DiffTextAppliesWithGitApplyToTheBase) {
  open_home(BASE_FILES);
  edit_everything();
  json diff = ok("workspace_diff", {{"workspace", "w"}});
  const std::string text = diff["diff"];
  // "-0,0" says that the old side has no lines. The marker at the end records that "b" has no
  // final newline, without which git apply would add one.
  EXPECT_NE(text.find("--- a/new/dir/n.txt\n+++ b/new/dir/n.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n"
                      "\\ No newline at end of file\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("--- a/gone.txt\n+++ b/gone.txt\n@@ -1,2 +0,0 @@\n-bye\n-bye\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("mode.txt"), std::string::npos) << "mode-only change has no text";
  EXPECT_EQ(text.find("same.txt"), std::string::npos);

  auto dir = temp_.path() / "apply";
  sh("git clone -q " + quote(repo_) + " " + quote(dir));
  write_file(temp_.path() / "patch.diff", text);
  sh(git(dir) + "apply " + quote(temp_.path() / "patch.diff"));
  auto expected = worktree_with_same_edits();
  // mode.txt is left out because the text does not carry its mode change. d/e.txt is included to
  // show that an untouched file stays as it was.
  for (const char* path : {"a.txt", "new/dir/n.txt", "same.txt", "ünï/cödé.txt", "d/e.txt"}) {
    EXPECT_EQ(run("cmp " + quote(dir / path) + " " + quote(expected / path)).status, 0) << path;
  }
  // The headers name the path on both sides rather than /dev/null, so an empty file left after
  // applying is accepted as a deletion too.
  EXPECT_TRUE(!std::filesystem::exists(dir / "gone.txt") || std::filesystem::file_size(dir / "gone.txt") == 0);
}

TEST_F(StatusDiffTest, BinaryPairsAndNoEditCases) {
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "ab".
  open_home({{"bin.dat", std::string("ab\0cd", 5)}, {"t.txt", "text\n"}, {"u.txt", "x\n"}});
  const std::string head = create("w");
  json clean = ok("workspace_diff", {{"workspace", "w"}});
  EXPECT_EQ(clean, (json{{"changes", json::array()}, {"diff", ""}, {"revision", head}, {"truncated", false}}));

  // Three ways to be binary: a NUL only in the old content, a NUL only in the new content, and a
  // byte that is not valid UTF-8. One binary side is enough.
  edit("w", {{"bin.dat", "abcd\n"}, {"t.txt", std::string("te\0xt\n", 6)}, {"u.txt", "\xff\n"}});
  json diff = ok("workspace_diff", {{"workspace", "w"}});
  EXPECT_EQ(diff["diff"], "Binary files differ: bin.dat\nBinary files differ: t.txt\nBinary files differ: u.txt\n");

  // Restoring the exact base bytes under the base mode is no change at all.
  const std::string restored = edit("w", {{"bin.dat", std::string("ab\0cd", 5)}, {"t.txt", "text\n"}, {"u.txt", "x\n"}});
  json status = ok("workspace_status", {{"workspace", "w"}});
  EXPECT_EQ(status["changes"], json::array());
  // The revision is the new head, although its tree equals the base again.
  EXPECT_EQ(status["revision"], restored);
}

TEST_F(StatusDiffTest, TextIsSkippedAtTheLimitAndCutAtACharacterBoundary) {
  Config config;
  // Has to be set before open_home, which hands the configuration to the engine as it opens.
  config.max_output_bytes = 41;
  open_home({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, config);
  create("w");
  // "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+" is 40 bytes; the first "é" straddles the limit.
  edit("w", {{"a.txt", "ééé\n"}, {"b.txt", "c\n"}});
  json diff = ok("workspace_diff", {{"workspace", "w"}});
  const std::string text = diff["diff"];
  EXPECT_EQ(text, "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+");
  EXPECT_EQ(diff["truncated"], true);
  ASSERT_EQ(diff["changes"].size(), 2u);  // b.txt still listed, though it has no text

  // A limit falling exactly at the end of a character keeps it whole.
  std::string s = "xé";
  // "xé" is 1 + 2 bytes, so a limit of 2 falls inside the "é" and the cut moves back to 1.
  cut_at_utf8_boundary(s, 2);
  EXPECT_EQ(s, "x");
  s = "xé";
  cut_at_utf8_boundary(s, 3);
  EXPECT_EQ(s, "xé");
  s = "€";
  // "€" takes 3 bytes, so with a limit of 2 nothing is left.
  cut_at_utf8_boundary(s, 2);
  EXPECT_EQ(s, "");
}

TEST_F(StatusDiffTest, AgainstRevisionAndPaging) {
  open_home({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}});
  create("w");
  const std::string first = edit("w", {{"a.txt", "A\n"}});
  const std::string second = edit("w", {{"b.txt", "B\n"}, {"c.txt", std::nullopt}});

  json against = ok("workspace_status", {{"workspace", "w"}, {"against_revision", first}});
  // a.txt is missing because it was changed before the revision compared with and is the same on
  // both sides.
  EXPECT_EQ(against["changes"], (json{{{"path", "b.txt"}, {"status", "M"}}, {{"path", "c.txt"}, {"status", "D"}}}));
  EXPECT_EQ(against["revision"], second);
  EXPECT_EQ(ok("workspace_status", {{"workspace", "w"}, {"against_revision", second}})["changes"], json::array());
  // Not a string: the base commit is used.
  EXPECT_EQ(ok("workspace_status", {{"workspace", "w"}, {"against_revision", 7}})["changes"].size(), 3u);

  // Offset 1 skips a.txt and limit 1 stops before c.txt.
  json page = ok("workspace_diff", {{"workspace", "w"}, {"offset", 1}, {"limit", 1}});
  EXPECT_EQ(page["changes"], (json{{{"path", "b.txt"}, {"status", "M"}}}));
  json beyond = ok("workspace_diff", {{"workspace", "w"}, {"offset", 10}});
  EXPECT_EQ(beyond["changes"], json::array());
  // Paging applies to the change list only; the text still covers the files outside the page, even
  // when the page is empty.
  EXPECT_NE(beyond["diff"].get<std::string>().find("--- a/a.txt"), std::string::npos);
  EXPECT_NE(beyond["diff"].get<std::string>().find("--- a/c.txt"), std::string::npos);

  ok("repo_register", {{"repo", "r2"}, {"path", repo_.string()}});
  const std::string other = ok("workspace_create", {{"repo", "r2"}, {"workspace", "o"}})["head"];
  // The revision exists, but it belongs to a workspace of r2.
  EXPECT_EQ(error("workspace_diff", {{"workspace", "w"}, {"against_revision", other}}), "other repository");
  EXPECT_EQ(error("workspace_status", {{"workspace", "w"}, {"against_revision", "nope"}}), "not found: v/nope");
  // A string of 32 characters gets the same answer as a short word: a plain failed lookup under
  // "v/".
  const std::string unknown(32, 'a');
  EXPECT_EQ(error("workspace_status", {{"workspace", "w"}, {"against_revision", unknown}}), "not found: v/" + unknown);
}

}  // namespace
}  // namespace trelm
