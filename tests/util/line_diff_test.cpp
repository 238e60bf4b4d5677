/*
 * Tests the line differ at three levels: split_lines cuts texts into views that keep their
 * terminators, diff_lines marks the lines removed and added, and unified_diff or
 * append_unified_diff renders those marks as hunks. Fixed texts pin the format, a quadratic LCS
 * proves that random results are valid and minimal, and the diff, patch and git tools serve as
 * outside judges where they are installed. Separate tests look for the exact point at which the
 * cost cap gives up the search and the output budget stops the rendering. Random inputs use fixed
 * seeds, so a failure can be repeated.
 */
#include "util/line_diff.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace trelm {
namespace {

namespace fs = std::filesystem;

// Both ends are included, so numbered(1, 3) gives the lines l1, l2 and l3. A range whose start
// lies past its end gives an empty text.
std::string numbered(int from, int to, const char* stem = "l") {
  std::string out;
  for (int i = from; i <= to; ++i) out += stem + std::to_string(i) + "\n";
  return out;
}

TEST(SplitLines, KeepsTerminators) {
  // An empty text has no lines at all, not one empty line.
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("a"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a\n"}));
  // Only the line feed ends a line. A carriage return stays in the line as content, so a CRLF line
  // and an LF line differ, and a last piece without a terminator still counts as a line.
  EXPECT_EQ(split_lines("a\r\n\nb"), (std::vector<std::string_view>{"a\r\n", "\n", "b"}));
}

TEST(UnifiedDiff, Golden) {
  struct Case {
    const char* name;
    std::string old_text, new_text, expected;
  };
  const std::string header = "--- a/x\n+++ b/x\n";
  // A count of 1 is left out of the hunk header, and an empty side is written as 0,0. Three lines
  // of context surround each change, so two changes share a hunk when at most six unchanged lines
  // lie between them. With changes at l2 and l9 the gap l3 to l8 is all context; with l2 and l10,
  // l6 belongs to neither side and the hunk splits.
  const Case cases[] = {
      {"added file without final newline", "", "a\nb",
       header + "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n"},
      {"deleted file", "a\nb\n", "", header + "@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"added empty line", "", "\n", header + "@@ -0,0 +1 @@\n+\n"},
      {"single line replaced", "a\n", "b\n", header + "@@ -1 +1 @@\n-a\n+b\n"},
      {"crlf lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n", header + "@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\r\n"},
      {"crlf to lf", "a\r\n", "a\n", header + "@@ -1 +1 @@\n-a\r\n+a\n"},
      {"newline added at end", "a\nb", "a\nb\n",
       header + "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"newline removed at end", "a\nb\n", "a\nb",
       header + "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
      {"context line without newline", "a\nb\nc", "A\nb\nc",
       header + "@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n\\ No newline at end of file\n"},
      {"equal texts (mode-only change)", "a\nb\n", "a\nb\n", ""},
      {"both empty", "", "", ""},
      {"gap of 6 lines joins", numbered(1, 16), "l1\nX\n" + numbered(3, 8) + "Y\n" + numbered(10, 16),
       header + "@@ -1,12 +1,12 @@\n l1\n-l2\n+X\n" + " l3\n l4\n l5\n l6\n l7\n l8\n" +
           "-l9\n+Y\n l10\n l11\n l12\n"},
      {"gap of 7 lines splits", numbered(1, 16), "l1\nX\n" + numbered(3, 9) + "Y\n" + numbered(11, 16),
       header + "@@ -1,5 +1,5 @@\n l1\n-l2\n+X\n l3\n l4\n l5\n" +
           "@@ -7,7 +7,7 @@\n l7\n l8\n l9\n-l10\n+Y\n l11\n l12\n l13\n"},
      {"insertion in the middle", numbered(1, 10), numbered(1, 5) + "new\n" + numbered(6, 10),
       header + "@@ -3,6 +3,7 @@\n l3\n l4\n l5\n+new\n l6\n l7\n l8\n"},
      {"deletion at the end", numbered(1, 10), numbered(1, 8), header + "@@ -6,5 +6,3 @@\n l6\n l7\n l8\n-l9\n-l10\n"},
      {"interleaved edits group removals first", "a\nb\nc\n", "x\ny\nz\n",
       header + "@@ -1,3 +1,3 @@\n-a\n-b\n-c\n+x\n+y\n+z\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(unified_diff("x", c.old_text, c.new_text), c.expected) << c.name;
}

// --- Minimality and validity against a quadratic LCS ----------------------------------------

std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Only two rows of the table are kept. Column 0 stays zero in both, standing for an empty prefix
  // of b, and the other columns are overwritten on each pass, so old values in the reused row do
  // no harm.
  std::vector<std::size_t> row(b.size() + 1, 0), prev(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j)
      row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
    std::swap(row, prev);
  }
  // The swap at the end of each pass leaves the newest row in prev, which is why the result is
  // read from there. With an empty a no pass runs and the result is 0.
  return prev[b.size()];
}

// Draws between 0 and max_lines lines from a small set of words. The fewer words there are, the
// more lines repeat, and the more ways there are to align the two texts. The vocabulary must be at
// least 1, since it is used as a divisor.
std::string random_text(std::mt19937& rng, int max_lines, int vocabulary) {
  std::string out;
  int n = static_cast<int>(rng() % (max_lines + 1));
  for (int i = 0; i < n; ++i) out += "v" + std::to_string(rng() % vocabulary) + "\n";
  if (!out.empty() && rng() % 4 == 0) out.pop_back();  // no final newline
  return out;
}

// Multiplies the number of random trials. An unset variable gives 1, and so do zero, negative
// numbers and text that atoi reads as 0, so the loops cannot be turned off by accident.
int scale() {
  const char* s = std::getenv("TRELM_TEST_SCALE");
  return s ? std::max(1, std::atoi(s)) : 1;
}

TEST(DiffLines, MinimalAndValidOnRandomPairs) {
  std::mt19937 rng(26);
  for (int trial = 0; trial < 400 * scale(); ++trial) {
    // One trial in twenty may use long texts. The others stay short because the LCS check costs
    // the product of both line counts.
    const int max_lines = trial % 20 == 0 ? 300 : 40;
    std::string old_text = random_text(rng, max_lines, 1 + trial % 8);
    std::string new_text = random_text(rng, max_lines, 1 + trial % 8);
    auto a = split_lines(old_text), b = split_lines(new_text);
    LineDiff d = diff_lines(a, b);
    // A capped result marks each line as replaced, which would pass the validity check below but
    // not the minimality one.
    ASSERT_FALSE(d.capped);
    std::vector<std::string_view> kept_a, kept_b;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!d.removed[i]) kept_a.push_back(a[i]);
    for (std::size_t j = 0; j < b.size(); ++j)
      if (!d.added[j]) kept_b.push_back(b[j]);
    // Taking the removed lines out of the old text and the added ones out of the new must leave
    // the same sequence, otherwise the marks do not describe a way from one to the other.
    ASSERT_EQ(kept_a, kept_b) << old_text << "---\n" << new_text;
    // The number of edits is the sum of both line counts minus twice the kept lines: 5 and 4 lines
    // with 3 kept make 3 edits. Keeping as many as the LCS therefore means that no shorter diff
    // exists.
    ASSERT_EQ(kept_a.size(), lcs_length(a, b)) << old_text << "---\n" << new_text;
  }
}

TEST(DiffLines, LinesAlikeInTheirFirstBytesStayDistinct) {
  // Lines equal in their first 8 bytes, prefixes of one another, differing in one late byte or
  // by a NUL: equal lines must be matched and unequal ones never, whatever their hashes share.
  const std::vector<std::string> vocabulary = {
      "abcdefgh\n", "abcdefghi\n", "abcdefgh\r\n", "abcdefghabcdefgh\n", "abcdefghabcdefgX\n",
      std::string("abc\0\n", 5), std::string("abc\0\0\n", 6), "abc\n", "\n", "x\n",
      std::string(40, 'q') + "\n", std::string(39, 'q') + "r\n"};
  std::mt19937 rng(8);
  for (int trial = 0; trial < 300 * scale(); ++trial) {
    std::string old_text, new_text;
    // The draw in the loop's start runs once, so a text has 0 to 39 lines. The strings with a NUL
    // were built with explicit lengths, and appending them as std::string keeps those bytes.
    for (int i = static_cast<int>(rng() % 40); i > 0; --i) old_text += vocabulary[rng() % vocabulary.size()];
    for (int i = static_cast<int>(rng() % 40); i > 0; --i) new_text += vocabulary[rng() % vocabulary.size()];
    auto a = split_lines(old_text), b = split_lines(new_text);
    LineDiff d = diff_lines(a, b);
    ASSERT_FALSE(d.capped);
    std::vector<std::string_view> kept_a, kept_b;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!d.removed[i]) kept_a.push_back(a[i]);
    for (std::size_t j = 0; j < b.size(); ++j)
      if (!d.added[j]) kept_b.push_back(b[j]);
    ASSERT_EQ(kept_a, kept_b);
    // The LCS compares whole lines, so a pair of equal lines that the differ failed to recognise
    // as equal can show up here as a sequence that is too short.
    ASSERT_EQ(kept_a.size(), lcs_length(a, b));
  }
}

TEST(UnifiedDiff, StopsAfterTheBudgetWithAPrefixOfTheWhole) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
    uint64_t max_cost;
  };
  const Case cases[] = {
      {"two hunks", numbered(1, 30), "l1\nX\n" + numbered(3, 20) + "Y\n" + numbered(22, 30), LINE_DIFF_MAX_COST},
      {"no final newline", "a\nb", "c\nd", LINE_DIFF_MAX_COST},
      {"every line replaced past the cap", numbered(1, 40), numbered(1, 40, "m"), 1},
  };
  for (const Case& c : cases) {
    const std::string whole = unified_diff("f", c.old_text, c.new_text, c.max_cost);
    // The two header lines take 16 bytes, so a longer text is sure to hold part of a hunk to stop
    // in.
    ASSERT_GT(whole.size(), 20u) << c.name;
    bool stopped_early = false;
    // Each budget is tried, from nothing to one byte more than the full diff, so the stop is
    // tested at each possible place.
    for (std::size_t budget = 0; budget <= whole.size() + 1; ++budget) {
      std::string out = "earlier text\n";
      const std::string before = out;
      // The last argument is a limit on the total length of out, not on what is added, so the
      // length of the text already there has to be included.
      append_unified_diff(out, "f", c.old_text, c.new_text, c.max_cost, before.size() + budget);
      const std::string added = out.substr(before.size());
      ASSERT_TRUE(out.starts_with(before)) << c.name;
      // What is added must match the full diff up to its own length. Stopping early may shorten
      // the output but not change it.
      ASSERT_EQ(added, whole.substr(0, added.size())) << c.name << " budget " << budget;
      if (added.size() < whole.size()) {
        // Stopped: past the budget, at the end of a line.
        ASSERT_GT(out.size(), before.size() + budget) << c.name << " budget " << budget;
        // The limit is checked between lines, not within them, so the output may pass the budget
        // but does not end in half a line.
        ASSERT_EQ(out.back(), '\n') << c.name << " budget " << budget;
        stopped_early = true;
      }
    }
    EXPECT_TRUE(stopped_early) << c.name;
    // A budget already spent renders little: the header and at most a hunk line or so.
    std::string spent(100, '.');
    // The text already holds 100 bytes and the limit is 10, so the budget is overspent before the
    // call starts.
    append_unified_diff(spent, "f", c.old_text, c.new_text, c.max_cost, 10);
    EXPECT_LT(spent.size(), 100 + whole.size()) << c.name;
  }
}

// --- The cost cap --------------------------------------------------------------------------

bool capped_at(const std::string& old_text, const std::string& new_text, uint64_t cap) {
  // The views point into the two strings, which outlive them here. Only the flag is returned, so
  // no view escapes.
  auto a = split_lines(old_text), b = split_lines(new_text);
  return diff_lines(a, b, cap).capped;
}

TEST(DiffLines, CapByEditDistanceBound) {
  // After the common head and tail: 7 lines a side and at least 4 edits (x, y, p, q), so the
  // search needs rounds 0 and 1 whole: at least 2 + 4 diagonal steps.
  const std::string old_text = "x\n" + numbered(1, 5, "c") + "y\n";
  const std::string new_text = "p\n" + numbered(1, 5, "c") + "q\n";
  const std::string exact = unified_diff("f", old_text, new_text);
  EXPECT_EQ(exact, "--- a/f\n+++ b/f\n@@ -1,7 +1,7 @@\n-x\n+p\n c1\n c2\n c3\n c4\n c5\n-y\n+q\n");
  const std::string whole =
      "--- a/f\n+++ b/f\n@@ -1,7 +1,7 @@\n-x\n-c1\n-c2\n-c3\n-c4\n-c5\n-y\n"
      "+p\n+c1\n+c2\n+c3\n+c4\n+c5\n+q\n";
  // Both sides of the cap: below the smallest sufficient budget every line is replaced, from it
  // on the diff is the exact one.
  uint64_t needed = 0;
  while (capped_at(old_text, new_text, needed)) ++needed;
  // The loop above raises the budget by one from 0, so needed is the first that is not capped. The
  // lower bound is the 2 + 4 steps worked out at the top of the test.
  EXPECT_GE(needed, 6u);
  EXPECT_LT(needed, 200u);
  // One less than the first sufficient budget is known to be capped, so these two calls test both
  // sides of the boundary.
  EXPECT_EQ(unified_diff("f", old_text, new_text, needed - 1), whole);
  EXPECT_EQ(unified_diff("f", old_text, new_text, needed), exact);
  EXPECT_EQ(unified_diff("f", old_text, new_text, 5), whole);  // refused before searching
}

TEST(DiffLines, CapBySearchSteps) {
  // The same lines in reverse order: no surplus line, so only the search's own count stops it.
  std::vector<std::string> lines;
  // The 200 lines are all distinct, so a common sequence with their reverse can hold just one
  // line. The exact diff therefore removes 199 lines and adds 199.
  for (int i = 0; i < 200; ++i) lines.push_back("r" + std::to_string(i) + "\n");
  std::string forward, backward;
  for (int i = 0; i < 200; ++i) forward += lines[i], backward += lines[199 - i];
  auto a = split_lines(forward), b = split_lines(backward);
  LineDiff exact = diff_lines(a, b);
  ASSERT_FALSE(exact.capped);
  EXPECT_EQ(std::count(exact.removed.begin(), exact.removed.end(), true), 199);
  EXPECT_EQ(std::count(exact.added.begin(), exact.added.end(), true), 199);
  // The smallest sufficient budget, found by bisection (capping is monotone in the budget).
  uint64_t low = 0, high = 10'000'000;
  // Budgets below low are known to be capped, and high is taken to be enough. As mid is less than
  // high, the range shrinks on each pass, and the loop ends with low at the first sufficient
  // budget.
  while (low < high) {
    uint64_t mid = (low + high) / 2;
    if (diff_lines(a, b, mid).capped)
      low = mid + 1;
    else
      high = mid;
  }
  EXPECT_GT(low, 1000u);
  LineDiff at = diff_lines(a, b, low);
  EXPECT_FALSE(at.capped);
  // The smallest sufficient budget must give the very same marks as the default one, not merely
  // another diff of equal length.
  EXPECT_EQ(at.removed, exact.removed);
  EXPECT_EQ(at.added, exact.added);
  LineDiff below = diff_lines(a, b, low - 1);
  EXPECT_TRUE(below.capped);
  // When the cap is hit even the one line that could have been kept is marked, giving 200 on each
  // side instead of 199.
  EXPECT_EQ(std::count(below.removed.begin(), below.removed.end(), true), 200);
  EXPECT_EQ(std::count(below.added.begin(), below.added.end(), true), 200);
  // The 35 characters are the two header lines of 8 bytes each and the 19 bytes of the hunk
  // header, which shows that one hunk covers both texts.
  EXPECT_EQ(unified_diff("f", forward, backward, low - 1).substr(0, 35), "--- a/f\n+++ b/f\n@@ -1,200 +1,200 @@");
}

// --- Oracles: GNU diff and patch ---------------------------------------------------------------

class TempDir {
 public:
  // The process id keeps test runs at the same time apart. Tests within one process get the same
  // path, so each relies on the destructor of the one before to have removed its files.
  TempDir() : path_(fs::temp_directory_path() / ("line_diff_" + std::to_string(getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) {
  // Binary mode keeps carriage returns and line feeds as they are. The stream is closed on return,
  // so a command started afterwards sees the complete file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Asks the shell to look the tool up and uses only the exit status, so the tool itself is not run.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

// Hunk lines of `diff -u` (its two header lines dropped).
std::string gnu_hunks(const TempDir& dir, const std::string& old_text, const std::string& new_text) {
  write_file(dir.path() / "old", old_text);
  write_file(dir.path() / "new", new_text);
  std::string command = "cd " + dir.path().string() + " && diff -u old new > out";
  int status = std::system(command.c_str());
  // A nonzero status is normal here, because diff exits with 1 when the files differ. Only -1,
  // meaning that no shell could be started, counts as a failure.
  EXPECT_NE(status, -1);
  std::string out = read_file(dir.path() / "out");
  // The header lines hold file names and times that would not match ours. Equal files produce no
  // output, hence the check for an empty text.
  for (int k = 0; k < 2 && !out.empty(); ++k) out.erase(0, out.find('\n') + 1);
  return out;
}

// Drops the file header so that only hunks are compared. An empty diff stays empty.
std::string without_header(const std::string& diff) {
  std::string out = diff;
  for (int k = 0; k < 2 && !out.empty(); ++k) out.erase(0, out.find('\n') + 1);
  return out;
}

// Edits of distinct lines have exactly one minimal diff, so GNU diff must print the same hunks.
TEST(DiffOracle, HunksEqualGnuDiffForEditsOfDistinctLines) {
  if (!have("diff")) GTEST_SKIP() << "diff not available";
  TempDir dir;
  std::mt19937 rng(260);
  // Counts on through all trials, so each added line is new and matches neither a base line nor an
  // earlier addition.
  int fresh = 0;
  for (int trial = 0; trial < 60 * scale(); ++trial) {
    int n = 1 + static_cast<int>(rng() % 60);
    std::vector<std::string> old_lines, new_lines;
    for (int i = 0; i < n; ++i) old_lines.push_back("base" + std::to_string(i) + "\n");
    // One region in most trials, several in some; each removes a few lines and adds new ones.
    new_lines = old_lines;
    int regions = trial % 3 == 0 ? 1 + static_cast<int>(rng() % 4) : 1;
    for (int r = 0; r < regions; ++r) {
      // The position may equal the size, which adds at the end. The number to remove is then cut
      // to the lines that remain, so the erase stays within the vector.
      std::size_t at = rng() % (new_lines.size() + 1);
      std::size_t remove = std::min<std::size_t>(rng() % 4, new_lines.size() - at);
      new_lines.erase(new_lines.begin() + at, new_lines.begin() + at + remove);
      int add = static_cast<int>(rng() % 4);
      for (int k = 0; k < add; ++k) new_lines.insert(new_lines.begin() + at, "new" + std::to_string(fresh++) + "\n");
    }
    std::string old_text, new_text;
    for (auto& l : old_lines) old_text += l;
    for (auto& l : new_lines) new_text += l;
    // About one trial in five ends without a line feed, to compare the marker for a missing final
    // newline as well.
    if (rng() % 5 == 0 && !new_text.empty()) new_text.pop_back();
    std::string ours = unified_diff("f", old_text, new_text);
    EXPECT_EQ(without_header(ours), gnu_hunks(dir, old_text, new_text)) << old_text << "---\n" << new_text;
  }
}

// The first two lines are skipped by count, because they start with - and + and would pass for
// changes. Context lines and the marker for a missing newline start with other characters and are
// not counted.
std::size_t changed_lines(const std::string& diff) {
  std::size_t count = 0;
  std::istringstream in(diff);
  std::string line;
  int header = 2;
  while (std::getline(in, line)) {
    if (header > 0) {
      --header;
      continue;
    }
    if (!line.empty() && (line[0] == '+' || line[0] == '-')) ++count;
  }
  return count;
}

// Random pairs with many repeated lines: the diff applies with `patch` and with `git apply` and
// gives the new text, and never changes more lines than GNU diff.
TEST(DiffOracle, RandomPairsApplyWithPatchAndGitApply) {
  if (!have("patch") || !have("diff") || !have("git")) GTEST_SKIP() << "patch, diff or git not available";
  TempDir dir;
  std::mt19937 rng(2600);
  for (int trial = 0; trial < 80 * scale(); ++trial) {
    std::string old_text = random_text(rng, 60, 2 + trial % 6);
    std::string new_text = random_text(rng, 60, 2 + trial % 6);
    std::string ours = unified_diff("f", old_text, new_text);
    // Equal texts must give no output at all, not even a header, and leave nothing for the tools
    // to apply.
    if (old_text == new_text) {
      EXPECT_EQ(ours, "");
      continue;
    }
    // The diff lies beside the directory a, and the tools run inside a, which is why they read
    // ../p.
    write_file(dir.path() / "p", ours);
    fs::create_directories(dir.path() / "a");
    // The ceiling keeps git from finding a repository around the temporary directory.
    const std::string tools[] = {"patch -s -p1 --no-backup-if-mismatch < ../p",
                                 "GIT_CEILING_DIRECTORIES=" + dir.path().string() + " git apply ../p"};
    for (const std::string& tool : tools) {
      // patch takes a diff against an empty file for the creation of a file that exists.
      if (old_text.empty() && tool[0] == 'p') continue;
      // Written anew for each tool, since the one before has already changed the file.
      write_file(dir.path() / "a" / "f", old_text);
      std::string command = "cd " + (dir.path() / "a").string() + " && " + tool;
      ASSERT_EQ(std::system(command.c_str()), 0) << tool << "\n" << ours;
      // A tool may delete the file when the new text is empty, so a missing file counts as an
      // empty result.
      std::string result = fs::exists(dir.path() / "a" / "f") ? read_file(dir.path() / "a" / "f") : "";
      ASSERT_EQ(result, new_text) << tool << "\n" << ours;
    }
    std::string gnu = gnu_hunks(dir, old_text, new_text);
    // The hunks from GNU diff come without their header, so two dummy lines are put in front for
    // changed_lines to skip. The comparison allows fewer changes than GNU diff, which does not
    // always find the shortest diff.
    EXPECT_LE(changed_lines(ours), changed_lines("h\nh\n" + gnu));
  }
}

}  // namespace
}  // namespace trelm
