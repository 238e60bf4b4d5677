/*
 * Checks how revision text is turned into a commit id and how the history from that commit is
 * listed. Repositories are built with the git command line and imported, then resolve_revision and
 * repository_history answer from the database while git's own rev-parse, log and rev-list give the
 * expected values. The history call takes a commit id, so each history test resolves a name first.
 * Refusals matter as much as answers: ambiguous names, shortened ids, ids of non-members and
 * undecodable summaries must all fail.
 */
#include "git/git_revisions.hpp"

#include <sstream>

#include "git/git_import.hpp"
#include "git/git_store.hpp"
#include "imported_fixture.hpp"

namespace trelm {
namespace {

using namespace git_test;

constexpr const char* UNKNOWN = "unknown reference; use a registered ref or full commit ID";

struct RevisionsTest : ImportedRepoTest {};

// A linear history of five commits with tags and same-named branches.
void make_linear(const std::filesystem::path& repo, int commits) {
  std::filesystem::create_directories(repo);
  sh(git(repo) + "init -q .");
  for (int i = 0; i < commits; ++i) {
    write_file(repo / "f", "v" + std::to_string(i) + "\n");
    // Committer dates are set a minute apart because the log prints %ct and because equal dates
    // would leave the order open. The message has a body so that a listing which printed more than
    // the summary line would differ from %s.
    sh(git(repo) + "add f && env GIT_COMMITTER_DATE='" + std::to_string(1700000000 + i * 60) + " +0000' " + git(repo) +
       "commit -q -m 'commit " + std::to_string(i) + "\n\nbody line'");
  }
}

TEST_F(RevisionsTest, ResolveTable) {
  std::filesystem::path repo = dir.path() / "lin";
  make_linear(repo, 5);
  std::string g = git(repo);
  // "same" names one commit twice, once as a branch and once as a lightweight tag, so it stays
  // unambiguous. "dup" is a branch and an annotated tag, and an annotated tag is an object with
  // its own id, so the two names disagree even though both lead to HEAD.
  sh(g + "tag -a tag -m 'annotated' && " + g + "tag same && " + g + "branch same && " + g + "branch dup && " + g +
     "tag -a dup -m x");
  Repository record = import(repo, "lin");
  auto rev = [&](const std::string& r) { return sh(g + "rev-parse " + r).substr(0, 40); };
  std::string head = rev("HEAD");
  struct Case {
    std::string text;
    std::string expected;  // a commit id, or the error text
  };
  std::vector<Case> cases = {
      {"HEAD", head},
      {"main", head},
      {"refs/heads/main", head},
      {"heads/main", head},
      {"tag~2", rev("tag~2")},
      {"main^", rev("main^")},
      {"same", head},  // a branch and a lightweight tag on one commit
      {"dup", "ambiguous revision"},
      {std::string(rev("HEAD~1").size(), 'x'), UNKNOWN},
      {[&] { std::string s = rev("HEAD~1"); for (char& c : s) c = std::toupper(c); return s; }(), rev("HEAD~1")},
      {rev("HEAD~1").substr(0, 39), UNKNOWN},
      {"-x", "invalid revision"},
      {"", "invalid revision"},
      {std::string("ma\0in", 5), "invalid revision"},
      {"~1", UNKNOWN},
      {"nosuch", UNKNOWN},
  };
  // Success and failure share one column: the id is compared when there is one, the error text
  // otherwise. Among the ids, 40 upper-case digits resolve to the lower-case id, but 39 digits are
  // refused because ids are not completed from a prefix.
  for (const Case& c : cases) {
    auto got = resolve_revision(db, record, c.text);
    EXPECT_EQ(got ? *got : got.error().to_string(), c.expected) << c.text;
  }
  // Suffixes that lead to a tree or a blob fail with libgit2's peel error.
  auto tree = resolve_revision(db, record, "main^{tree}");
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().to_string().find("code=InvalidSpec"), std::string::npos) << failure(tree);
  auto blob = resolve_revision(db, record, "main:f");
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().to_string().find("class=Object"), std::string::npos) << failure(blob);
  // The reference check comes first, then whether the repository was imported.
  Repository not_stored = record;
  not_stored.stored = false;
  // An unknown name still reports the reference error although the repository is not stored, which
  // fixes the order of the two checks.
  EXPECT_EQ(failure(resolve_revision(db, not_stored, "nosuch")), UNKNOWN);
  EXPECT_EQ(failure(resolve_revision(db, not_stored, "HEAD")), "repository has not been imported into kelb");
  // A commit id that is not a member of the repository is not found.
  Repository other = record;
  // The copied record keeps its references and changes only the id, so the commit is looked for
  // among the members of "other", which has none.
  other.id = "other";
  EXPECT_FALSE(resolve_revision(db, other, head));
}

TEST_F(RevisionsTest, HistoryMatchesGitLogOnLinearHistory) {
  std::filesystem::path repo = dir.path() / "lin";
  make_linear(repo, 30);
  Repository record = import(repo, "lin");
  std::string head = *resolve_revision(db, record, "HEAD");
  // 30 is exactly the length of the history and 1000 lies beyond it; both must print every commit
  // once. 0 must succeed with empty text.
  for (std::uint64_t limit : {0ull, 1ull, 5ull, 30ull, 1000ull}) {
    std::string expected =
        limit == 0 ? "" : sh(git(repo) + "log --format=%H%x09%ct%x09%s -n " + std::to_string(limit));
    auto got = repository_history(db, record, head, limit);
    ASSERT_TRUE(got) << failure(got);
    EXPECT_EQ(*got, expected) << limit;
  }
}

// With merges every commit comes before its parents (topological order).
TEST_F(RevisionsTest, HistoryIsTopologicalWithMerges) {
  std::filesystem::path repo = small_bench_repo();
  Repository record = import(repo, "bench");
  std::string head = *resolve_revision(db, record, "main");
  auto log = repository_history(db, record, head, 1000);
  ASSERT_TRUE(log) << failure(log);
  std::map<std::string, std::size_t> position;
  std::istringstream lines(*log);
  std::size_t n = 0;
  // Maps each commit id, the first 40 characters of a line, to its line number, so a smaller
  // number means listed earlier.
  for (std::string line; std::getline(lines, line); ++n) position[line.substr(0, 40)] = n;
  EXPECT_EQ(n, std::stoul(sh(git(repo) + "rev-list --count main")));
  std::istringstream parents(sh(git(repo) + "rev-list --parents main"));
  int merges = 0;
  for (std::string line; std::getline(parents, line);) {
    std::istringstream ids(line);
    std::string child, parent;
    // Each line of rev-list --parents holds a commit followed by its parents, so what is left
    // after the first id are the parents.
    ids >> child;
    int count = 0;
    while (ids >> parent) {
      ++count;
      EXPECT_LT(position.at(child), position.at(parent));
    }
    merges += count > 1;
  }
  // Without a merge in the fixture the order check would say nothing about merges.
  EXPECT_GT(merges, 0);
}

TEST_F(RevisionsTest, NonUtf8SummaryFailsTheHistory) {
  std::filesystem::path repo = dir.path() / "latin";
  make_linear(repo, 1);
  // The shell's printf turns \351 into the single byte 0xE9, which is not valid UTF-8 when a
  // newline follows. Declaring the encoding as latin1 lets git store that byte unchanged.
  sh("printf 'caf\\351\\n' > " + quote(dir.path() / "msg") + " && " + git(repo) +
     "-c i18n.commitEncoding=latin1 commit -q --allow-empty -F " + quote(dir.path() / "msg"));
  Repository record = import(repo, "latin");
  std::string head = *resolve_revision(db, record, "HEAD");
  // The limit of 1 is the same in both calls: from HEAD the bad summary is reached, from its
  // parent it is not.
  EXPECT_FALSE(repository_history(db, record, head, 1));
  auto older = resolve_revision(db, record, "HEAD~1");
  ASSERT_TRUE(older);
  EXPECT_TRUE(repository_history(db, record, *older, 1));
}

}  // namespace
}  // namespace trelm
