/*
 * Tests glob compilation and matching in two ways: fixed tables of patterns, paths and error
 * texts, and random patterns compared with Python's fnmatch. For the random part, generators build
 * patterns and paths, the pairs go to one Python process through a file, and the answers come back
 * in the same order, so a pair and its answer share an index. Where the separator option makes the
 * two dialects differ, patterns and paths are first split at "/" and compared component by
 * component. The oracle tests are skipped when Python cannot be run.
 */
#include "util/glob.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace trelm {
namespace {

constexpr GlobOptions DEFAULT{};
constexpr GlobOptions SEPARATOR{.literal_separator = true};
constexpr GlobOptions ESCAPE{.backslash_escape = true};
constexpr GlobOptions BOTH{.literal_separator = true, .backslash_escape = true};

bool glob_matches(std::string_view pattern, GlobOptions options, std::string_view path) {
  auto glob = Glob::compile(pattern, options);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a glob that compiled. A compile failure is recorded here and the function then returns false
  // instead of dereferencing the result.
  EXPECT_TRUE(glob.has_value()) << pattern << ": " << glob.error().to_string();
  return glob && glob->matches(path);
}

TEST(Glob, MatchTable) {
  struct Case {
    const char* pattern;
    GlobOptions options;
    const char* path;
    bool match;
  };
  // Rows often come in pairs that differ in one thing, so a failure points at one rule. For
  // example "a**" matches "ab/c" by default, but with the separator option it acts as "*" and
  // stops at the slash.
  const Case cases[] = {
      // Whole path, case-sensitive.
      {"a.txt", DEFAULT, "a.txt", true},
      {"a.txt", DEFAULT, "b/a.txt", false},
      {"a.txt", DEFAULT, "a.txt2", false},
      {"DOCS/**", DEFAULT, "docs/a", false},
      {"docs/**", DEFAULT, "docs/a", true},
      // "*" and "?" cross "/" by default, not with the separator option.
      {"*.txt", DEFAULT, "docs/notes.txt", true},
      {"*.txt", SEPARATOR, "docs/notes.txt", false},
      {"*.txt", SEPARATOR, "notes.txt", true},
      {"*/*.txt", SEPARATOR, "docs/notes.txt", true},
      {"a?b", DEFAULT, "a/b", true},
      {"a?b", SEPARATOR, "a/b", false},
      {"a?b", SEPARATOR, "axb", true},
      {"a[/]b", DEFAULT, "a/b", true},
      {"a[!x]b", SEPARATOR, "a/b", false},
      // "**" as a component crosses "/" in both modes and "**/" also matches nothing.
      {"**", SEPARATOR, "a/b/c", true},
      {"**", DEFAULT, "x", true},
      {"**/c", SEPARATOR, "a/b/c", true},
      {"**/c", SEPARATOR, "c", true},
      {"**/c", DEFAULT, "c", true},
      {"**/c", SEPARATOR, "a/bc", false},
      {"a/**", SEPARATOR, "a/b/c", true},
      {"a/**", SEPARATOR, "a", false},
      {"src/**", DEFAULT, "src2/a", false},
      {"a/**/c", SEPARATOR, "a/c", true},
      {"a/**/c", SEPARATOR, "a/b/c", true},
      {"a/**/c", SEPARATOR, "a/b/d/c", true},
      {"a/**/c", SEPARATOR, "ab/c", false},
      {"a**", SEPARATOR, "ab/c", false},  // not a whole component: same as "*"
      {"a**", DEFAULT, "ab/c", true},
      {"**.rs", SEPARATOR, "a/b.rs", false},
      {"**/*.rs", SEPARATOR, "a/b/c.rs", true},
      {"**/*.rs", SEPARATOR, "c.rs", true},
      // Literal heads and tails around wildcards (decided without the automaton).
      {"src/*", DEFAULT, "src/a/b", true},
      {"src/*", SEPARATOR, "src/a/b", false},
      {"src/**", SEPARATOR, "src/a/b", true},
      {"*.rs", DEFAULT, ".rs", true},
      {"a*a", DEFAULT, "a", false},
      {"a/**/b", DEFAULT, "a/b", true},
      {"**/b", DEFAULT, "b", true},
      {"x**/b", DEFAULT, "xy/b", true},
      {"x**/b", SEPARATOR, "xy/z/b", false},
      {"{a,b}/**/c", SEPARATOR, "a/c", true},
      // Classes.
      {"[abc]", DEFAULT, "b", true},
      {"[abc]", DEFAULT, "d", false},
      {"[a-c]x", DEFAULT, "cx", true},
      {"[!a-c]x", DEFAULT, "dx", true},
      {"[!a-c]x", DEFAULT, "ax", false},
      {"[^a-c]x", DEFAULT, "ax", false},
      {"[]]", DEFAULT, "]", true},
      {"[!]]", DEFAULT, "a", true},
      {"[a-]", DEFAULT, "-", true},
      {"[-a]", DEFAULT, "-", true},
      {"[*?]", DEFAULT, "*", true},
      {"[*?]", DEFAULT, "x", false},
      {"[{}]", DEFAULT, "}", true},
      {"\xc3\xa9[\xc3\xa0-\xc3\xbc]", DEFAULT, "\xc3\xa9\xc3\xa8", true},  // éè in [à-ü]
      {"?", DEFAULT, "\xe2\x82\xac", true},                                // one code point
      {"??", DEFAULT, "\xe2\x82\xac", false},
      // Alternatives.
      {"{a,b}.txt", DEFAULT, "b.txt", true},
      {"{a,b}.txt", DEFAULT, "c.txt", false},
      {"x{,y}", DEFAULT, "x", true},
      {"x{,y}", DEFAULT, "xy", true},
      {"{}", DEFAULT, "", true},
      {"src/{**/,}*.c", SEPARATOR, "src/a/b.c", true},
      {"src/{**/,}*.c", SEPARATOR, "src/b.c", true},
      {"{*.md,docs/**}", SEPARATOR, "docs/a/b", true},
      {"{*.md,docs/**}", SEPARATOR, "x/a.md", false},
      {"{[ab],c*}", DEFAULT, "cdef", true},
      {"a,b", DEFAULT, "a,b", true},
      // Backslash: ordinary by default, an escape with the option.
      {"a\\b", DEFAULT, "a\\b", true},
      {"a\\*", DEFAULT, "a\\xyz", true},
      {"a\\*", ESCAPE, "a*", true},
      {"a\\*", ESCAPE, "ax", false},
      {"\\[a]", ESCAPE, "[a]", true},
      {"[\\]]", ESCAPE, "]", true},
      {"\\{a,b\\}", ESCAPE, "{a,b}", true},
      {"a\\/*", BOTH, "a/b", true},
      // Broken UTF-8 bytes match only themselves.
      {"a?", DEFAULT, "a\xff", true},
      {"a\xff", DEFAULT, "a\xff", true},
      {"a*\xff", DEFAULT, "a\xfe", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message names
  // the pattern, path and both options to identify the row.
  for (const auto& c : cases)
    EXPECT_EQ(glob_matches(c.pattern, c.options, c.path), c.match)
        << "pattern " << c.pattern << " path " << c.path << " separator " << c.options.literal_separator
        << " escape " << c.options.backslash_escape;
}

TEST(Glob, ParseErrors) {
  struct Case {
    const char* pattern;
    GlobOptions options;
    const char* message;
  };
  const Case cases[] = {
      {"[abc", DEFAULT, "invalid glob '[abc': unclosed character class; missing ']'"},
      {"a[", DEFAULT, "invalid glob 'a[': unclosed character class; missing ']'"},
      {"[]", DEFAULT, "invalid glob '[]': unclosed character class; missing ']'"},
      {"[!]", DEFAULT, "invalid glob '[!]': unclosed character class; missing ']'"},
      {"[a-", DEFAULT, "invalid glob '[a-': unclosed character class; missing ']'"},
      {"[\\]", ESCAPE, "invalid glob '[\\]': unclosed character class; missing ']'"},
      {"[z-a]", DEFAULT, "invalid glob '[z-a]': invalid range; 'z' > 'a'"},
      {"{a,b", DEFAULT, "invalid glob '{a,b': unclosed alternate group; missing '}'"},
      {"a}", DEFAULT, "invalid glob 'a}': unopened alternate group; missing '{'"},
      {"{a,{b}}", DEFAULT, "invalid glob '{a,{b}}': nested alternate groups are not allowed"},
      {"a\\", ESCAPE, "invalid glob 'a\\': dangling '\\'"},
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern, c.options);
    ASSERT_FALSE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob.error().to_string(), c.message);
    // The valid "ok" comes first, so the set has to get past a good pattern and still report the
    // bad one, with the same text as a single glob gives.
    auto set = GlobSet::compile(std::vector<std::string>{"ok", c.pattern}, c.options);
    ASSERT_FALSE(set.has_value()) << c.pattern;
    EXPECT_EQ(set.error().to_string(), c.message);
  }
  // The same texts are fine where the character is ordinary.
  EXPECT_TRUE(Glob::compile("a\\").has_value());
  // Without the escape option the backslash is a class member and "]" closes the class. With the
  // option, the same text escapes the "]" and leaves the class unclosed, as the table above
  // expects.
  EXPECT_TRUE(Glob::compile("[\\]").has_value());
}

TEST(Glob, SetMatchesAnyOfItsPatterns) {
  // A set without patterns matches nothing, rather than everything.
  GlobSet empty;
  EXPECT_FALSE(empty.matches("a"));
  auto set = GlobSet::compile(std::vector<std::string>{"*.md", "src/**", "Makefile"}, SEPARATOR);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->size(), 3u);
  EXPECT_TRUE(set->matches("README.md"));
  EXPECT_TRUE(set->matches("src/a/b.c"));
  EXPECT_TRUE(set->matches("Makefile"));
  // The set was compiled with the separator option, so "*.md" cannot reach into docs/.
  EXPECT_FALSE(set->matches("docs/a.md"));
  EXPECT_FALSE(set->matches("makefile"));
  auto single = GlobSet::compile("**");
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(single->matches("any/path"));
}

// A backtracking matcher needs exponential time here; the automaton needs
// path length x pattern length steps, so the test finishes at once.
TEST(Glob, NoBacktrackingBlowUp) {
  // The trailing "*" keeps the literal-suffix test from deciding alone.
  std::string pattern;
  // Sixty "*a" groups can be laid over 20000 letters in an enormous number of ways, and without a
  // "b" in the path none of them leads to a match. Trying them one by one would not finish.
  for (int i = 0; i < 60; ++i) pattern += "*a";
  pattern += "*b*";
  std::string path(20000, 'a');
  for (GlobOptions options : {DEFAULT, SEPARATOR}) {
    auto glob = Glob::compile(pattern, options);
    ASSERT_TRUE(glob.has_value());
    EXPECT_FALSE(glob->matches(path));
    EXPECT_TRUE(glob->matches(path + "b"));
    // Here the last "*" takes the final "a"; in the line before it matches nothing.
    EXPECT_TRUE(glob->matches(path + "ba"));
  }
  // Both alternatives of a group fit a run of "a", so the four groups add 2 x 2 x 2 x 2 = 16
  // combinations on top of the choices for the stars.
  auto braces = Glob::compile("{*a,*a*a}{*a,*a*a}{*a,*a*a}{*a,*a*a}*b*");
  ASSERT_TRUE(braces.has_value());
  EXPECT_FALSE(braces->matches(path));
  EXPECT_TRUE(braces->matches(path + "b"));
}

// --- Comparison with Python's fnmatch.fnmatchcase -------------------------------------------

std::string random_class(std::mt19937& rng) {
  static const std::vector<std::string> members = {"a", "b", "c", ".", "x", "a-c", "b-x", "\xc3\xa9",
                                                   "\xc3\xa0-\xc3\xbc", "0-9"};
  std::string out = "[";
  if (rng() % 3 == 0) out += "!";
  // A "]" directly after "[" or "[!" is an ordinary member in both dialects, so it does not close
  // the class. With a trailing "-" as well, a result can look like "[!]a-cx-]".
  if (rng() % 8 == 0) out += "]";
  int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) out += members[rng() % members.size()];
  // In last place the "-" has no upper end to form a range with, so it stands for itself.
  if (rng() % 8 == 0) out += "-";
  return out + "]";
}

// Brace-free patterns over a small alphabet. `slash` allows "/" outside classes; `escapes`
// adds backslash escapes (which fnmatch does not know: the oracle rewrites them as classes).
std::string random_pattern(std::mt19937& rng, bool slash, bool escapes) {
  // "*" is listed twice so that it is drawn twice as often as the other atoms.
  static const std::vector<std::string> atoms = {"a", "b", "c", ".", "x", "\xc3\xa9", "\xe2\x82\xac", "*", "*",
                                                 "?", "**", "\\"};
  std::string out;
  int n = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    // One draw in ten gives a class, one a slash and one an escape. When slashes or escapes are
    // switched off, their share falls through to the plain atoms.
    int kind = static_cast<int>(rng() % 10);
    if (kind == 0) {
      out += random_class(rng);
    } else if (kind == 1 && slash) {
      out += "/";
    } else if (kind == 2 && escapes) {
      static const char* escaped[] = {"\\*", "\\?", "\\[", "\\a", "\\\\"};
      out += escaped[rng() % 5];
    } else {
      std::string atom = atoms[rng() % atoms.size()];
      // With escapes on, a lone backslash would swallow the first character of the next atom, or
      // dangle at the end and fail to compile, so an ordinary letter replaces it.
      if (atom == "\\" && escapes) atom = "a";
      out += atom;
    }
  }
  return out;
}

std::string random_path(std::mt19937& rng, bool slash) {
  static const std::vector<std::string> chars = {"a", "b", "c", ".", "x", "\xc3\xa9", "\xe2\x82\xac", "]",
                                                 "-", "*", "?", "[", "\\", "5"};
  std::string out;
  int n = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) {
    // A slash is never placed first, last or next to another one, so the generated paths have no
    // empty components. The i > 0 test also guarantees that out.back() has a character to look at.
    if (slash && i > 0 && i + 1 < n && rng() % 4 == 0 && out.back() != '/')
      out += "/";
    else
      out += chars[rng() % chars.size()];
  }
  return out;
}

// Escapes as fnmatch understands them: "\x" becomes "[x]".
std::string escapes_as_classes(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += "[";
      // Advancing i consumes the escaped character, so it is not read again as the start of
      // another escape: two backslashes become one class holding a backslash. "\*" becomes "[*]",
      // which fnmatch takes literally.
      out += pattern[++i];
      out += "]";
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::vector<std::string> split_components(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    // At the last component slash is npos, and the resulting huge length makes substr() stop at
    // the end of the text. Text with n slashes gives n + 1 parts, so a trailing slash yields an
    // empty last part and empty text yields one empty part.
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Answers fnmatchcase(name, pattern) for every pair, in one run of python3.
std::vector<bool> fnmatch_oracle(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's files.
  auto dir = std::filesystem::temp_directory_path() / ("glob_oracle_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the stream, so the pairs are flushed to disk before Python reads
    // them.
    std::ofstream in(dir / "pairs");
    // A tab separates the fields and a newline ends the pair. The generators must therefore never
    // emit either character, or the answers would no longer line up with the pairs.
    for (const auto& [pattern, name] : pairs) in << pattern << '\t' << name << '\n';
  }
  std::string command = "python3 -c 'import sys, fnmatch\n"
                        "for line in open(sys.argv[1], encoding=\"utf-8\", errors=\"surrogateescape\"):\n"
                        "    p, n = line.rstrip(\"\\n\").split(\"\\t\")\n"
                        "    print(1 if fnmatch.fnmatchcase(n, p) else 0)' " +
                        (dir / "pairs").string() + " > " + (dir / "answers").string();
  int status = std::system(command.c_str());
  std::vector<bool> answers;
  // If the command fails the vector stays empty, and the callers' comparison of sizes turns that
  // into a test failure instead of reading missing answers.
  if (status == 0) {
    std::ifstream out(dir / "answers");
    std::string line;
    while (std::getline(out, line)) answers.push_back(line == "1");
  }
  std::filesystem::remove_all(dir);
  return answers;
}

bool python_available() { return std::system("python3 -c 'import fnmatch' >/dev/null 2>&1") == 0; }

int scale() {
  const char* s = std::getenv("TRELM_TEST_SCALE");
  // An unset variable gives 1, and so do text that is not a number, zero and negative values, so
  // the trial counts never drop below their base.
  return s ? std::max(1, std::atoi(s)) : 1;
}

// Default options: "*" and "?" cross "/" and backslash is ordinary, as in fnmatch. The only
// difference is "**/" matching nothing, so patterns holding "**/" are left out.
TEST(GlobOracle, DefaultOptionsAgreeWithFnmatch) {
  if (!python_available()) GTEST_SKIP() << "python3 not available";
  std::mt19937 rng(24);
  std::vector<std::string> patterns, paths;
  // Rejected patterns do not count, so the loop runs until the full number is reached. At scale 1
  // that is 300 patterns, and with 60 paths 18000 pairs.
  while (patterns.size() < static_cast<std::size_t>(300 * scale())) {
    std::string p = random_pattern(rng, true, false);
    if (p.find("**/") == std::string::npos) patterns.push_back(p);
  }
  for (int i = 0; i < 60; ++i) paths.push_back(random_path(rng, true));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : patterns)
    for (const auto& path : paths) pairs.emplace_back(p, path);
  std::vector<bool> expected = fnmatch_oracle(pairs);
  ASSERT_EQ(expected.size(), pairs.size());
  // An alternative that never matches these paths makes the automaton too large for bit sets,
  // so the padded pattern checks the general run against the same answers.
  const std::string padding = "{" + std::string(70, 'q') + ",}";
  int matched = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    bool ours = glob_matches(pairs[i].first, DEFAULT, pairs[i].second);
    matched += ours;
    // ASSERT stops at the first mismatch, which keeps one matching error from printing thousands
    // of failures.
    ASSERT_EQ(ours, expected[i]) << "pattern " << pairs[i].first << " path " << pairs[i].second;
    // The empty alternative lets the added group match nothing, and random_path() never produces a
    // "q", so the group cannot change the answer. A new path alphabet must keep "q" out for this
    // to hold.
    ASSERT_EQ(glob_matches(pairs[i].first + padding, DEFAULT, pairs[i].second), expected[i])
        << "padded pattern " << pairs[i].first << " path " << pairs[i].second;
  }
  EXPECT_GT(matched, 100);  // the sample is not all misses
}

// Separator (and escape) options: a path matches a pattern without "**" exactly when both have
// the same number of components and each pattern component fnmatches its path component.
TEST(GlobOracle, SeparatorOptionAgreesWithComponentwiseFnmatch) {
  if (!python_available()) GTEST_SKIP() << "python3 not available";
  std::mt19937 rng(25);
  struct Trial {
    std::string pattern;
    GlobOptions options;
  };
  std::vector<Trial> trials;
  while (trials.size() < static_cast<std::size_t>(300 * scale())) {
    bool escapes = rng() % 2 == 0;
    std::string p = random_pattern(rng, true, escapes);
    // With the separator option "**" can span several components, which a comparison of equal
    // component counts cannot express.
    if (p.find("**") != std::string::npos) continue;
    trials.push_back({p, escapes ? BOTH : SEPARATOR});
  }
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) paths.push_back(random_path(rng, true));

  std::vector<std::pair<std::string, std::string>> pairs;
  // A query owns the slice of pairs from first_pair up to first_pair + count. A count of 0 means
  // that the numbers of components differ, so Python is not asked.
  struct Query {
    std::size_t trial, path, first_pair, count;
  };
  std::vector<Query> queries;
  for (std::size_t t = 0; t < trials.size(); ++t) {
    std::string translated = trials[t].options.backslash_escape ? escapes_as_classes(trials[t].pattern)
                                                                : trials[t].pattern;
    // "/" only appears outside classes and escapes here, so splitting the text is splitting
    // the pattern.
    auto pattern_parts = split_components(translated);
    for (std::size_t p = 0; p < paths.size(); ++p) {
      auto path_parts = split_components(paths[p]);
      // first_pair is taken before the pairs are added, so it is the index of the first one.
      // Pattern "a/b*" with path "a/bc" adds two pairs, while path "abc" adds none.
      Query q{t, p, pairs.size(), 0};
      if (pattern_parts.size() == path_parts.size()) {
        for (std::size_t k = 0; k < path_parts.size(); ++k) pairs.emplace_back(pattern_parts[k], path_parts[k]);
        q.count = path_parts.size();
      }
      queries.push_back(q);
    }
  }
  std::vector<bool> answers = fnmatch_oracle(pairs);
  ASSERT_EQ(answers.size(), pairs.size());
  int matched = 0;
  for (const Query& q : queries) {
    // Splitting yields at least one part, so a count of 0 can only come from differing component
    // numbers and means no match. Otherwise the answers of the slice are joined with "and".
    bool expected = q.count > 0;
    for (std::size_t k = 0; k < q.count; ++k) expected = expected && answers[q.first_pair + k];
    bool ours = glob_matches(trials[q.trial].pattern, trials[q.trial].options, paths[q.path]);
    matched += ours;
    ASSERT_EQ(ours, expected) << "pattern " << trials[q.trial].pattern << " path " << paths[q.path]
                              << " escape " << trials[q.trial].options.backslash_escape;
  }
  // If the sample held only misses, a matcher that answers false to everything would pass.
  EXPECT_GT(matched, 50);
}

}  // namespace
}  // namespace trelm
