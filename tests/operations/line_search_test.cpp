// Which lines a search pattern matches, compared with testing each line on its own, and the
// match objects' text compared with what the result writer makes of the built object.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "operations/file_read_ops.hpp"
#include "operations/file_search.hpp"
#include "operations/line_search.hpp"
#include "util/json_writer.hpp"

namespace trelm {
namespace {

// Every line tested on its own: the meaning the whole-text search must keep.
std::vector<std::size_t> reference_lines(const std::string& pattern, bool ignore_case, std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!ignore_case);
  options.set_max_mem(MAX_PATTERN_PROGRAM_BYTES / 2 * 3);
  RE2 regex(pattern, options);
  EXPECT_TRUE(regex.ok()) << pattern;
  std::vector<std::size_t> out;
  std::vector<std::string_view> lines = split_text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (RE2::PartialMatch(lines[i], regex)) out.push_back(i);
  return out;
}

std::vector<std::size_t> searched_lines(const LineSearch& search, std::string_view text, std::size_t first,
                                        std::size_t at_most = SIZE_MAX) {
  std::vector<std::string_view> lines = split_text_lines(text);
  std::vector<std::size_t> out;
  search.each_matching_line(text, lines, first, [&](std::size_t i) {
    out.push_back(i);
    return out.size() < at_most;
  });
  return out;
}

struct Case {
  std::string pattern;
  std::string text;
};

std::string long_line(std::size_t bytes, const std::string& tail) { return std::string(bytes, 'a') + tail; }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // anchors, on plain, empty, unterminated and CRLF lines
      {"^b", "a\nb\nab\nb"},
      {"b$", "b\nab\nba\nxb"},
      {"b$", "ab\r\nb\r\nba\r\n"},
      {"^$", "a\n\n\nb\n\n"},
      {"^$", "\r\n\r\na\r\n"},
      {"^$", "a\nb\n"},
      {"^", "a\n\nb"},
      {"$", "a\r\n\r\nb"},
      {"^a.*z$", "abz\naz\r\nza\naz"},
      {"^\\s*$", "  \n\t\r\n x\n\r\n"},
      {"x$", "x\ry\nyx\r\r\nx\r"},
      {"\\$", "a$\r\nb\n"},
      {"\\bfoo\\b", "foo\nafoo\nfoo_\n-foo-\r\nfoo"},
      {"\\Bo", "o\noo\nfo\n"},
      {"^foo|bar$", "xfoo\nfoo\nbarx\nbar\r\n"},
      // text anchors and multi-line switches see a line alone
      {"\\Ab", "b\nab\nb\n"},
      {"b\\z", "b\nba\nb"},
      {"(?-m)^b", "b\nab\nb\n"},
      {"(?i-m)b$", "B\nba\nb\n"},
      {"(?m)^b", "b\nab\nb\n"},
      {"\\\\A", "\\A\nA\n"},
      // patterns that could match across a line end
      {"[^a]", "a\naa\n\nab\na"},
      {"a[^x]b", "a\nb\naqb\n"},
      {"\\s", "a\nb c\n\t\nd\r\ne"},
      {"a\\sb", "a\nb\na b\n"},
      {"a\\s*$", "a  \nab\na\r\n"},
      {"a\\nb", "a\nb\n"},
      {"(?s)a.b", "a\nb\naxb\n"},
      {"[\\s\\S]{3}", "ab\nabc\n\n\nx"},
      {"\\C\\C", "a\nab\n\xc3\xa9\n"},
      {"x*", "a\n\nx\n"},
      {"", "a\n\n"},
      {"(a|b\\n)+c", "b\nc\nac\n"},
      // matches that could run on over many lines: each line is still found alone
      {"import [^;]*", "import a\nimport b\nx = 1\nimport c;\nimport d"},
      {"a[^;]*b|a", "a\nxa\n\nb\nab;\n"},
      {"(?s)BEGIN.*END", "BEGIN\nBEGIN x\nEND\nBEGIN END\n"},
      {"\\([^)]*\\)", "(\n((\n(a)\n)\n"},
      // a match at the very start or end, and text without any line ending
      {"x", "xa\nb\nax"},
      {"x", "x"},
      {"x", ""},
      {"x", "\n\n\n"},
      {"ab", "a\r\nb"},
      // NUL bytes and other control characters inside lines
      {"a.b", std::string("a\0b\nab\n", 7)},
      {"\\x00", std::string("\0\na\n\0", 5)},
      // case folding and Unicode
      {"foo", "FOO\nfoo\nFoO\r\nbar"},
      {"é$", "É\né\r\nxé\n"},
      {"\\pL+$", "abc\n123\né\n"},
      {"(?i)straße", "STRASSE\nStraße\n"},
      // long lines and many lines
      {"needle", long_line(100000, "needle\n") + "x\n" + long_line(9000, "") + "\nneedle"},
      {"^a{1000}$", long_line(1000, "\n") + long_line(1001, "\n") + long_line(1000, "")},
      {"a$", long_line(9000, "\r\n") + long_line(9000, "b\n") + long_line(9000, "")},
      {"[0-9]+", [] {
         std::string t;
         for (int i = 0; i < 500; ++i) t += i % 7 == 0 ? "line " + std::to_string(i) + "\n" : "text\r\n";
         return t;
       }()},
  };
  return all;
}

TEST(LineSearch, FindsTheLinesOfTestingEachLineAlone) {
  for (const Case& c : cases()) {
    for (bool ignore_case : {false, true}) {
      LineSearch search(c.pattern, ignore_case);
      ASSERT_TRUE(search.ok()) << c.pattern << ": " << search.error();
      const std::vector<std::size_t> expected = reference_lines(c.pattern, ignore_case, c.text);
      const std::size_t line_count = split_text_lines(c.text).size();
      for (std::size_t first = 0; first <= line_count; ++first) {
        std::vector<std::size_t> tail;
        for (std::size_t i : expected)
          if (i >= first) tail.push_back(i);
        EXPECT_EQ(searched_lines(search, c.text, first), tail)
            << "pattern " << c.pattern << " ignore_case " << ignore_case << " from line " << first << " text "
            << testing::PrintToString(c.text.substr(0, 80));
        // A visitor that stops is not called again.
        std::vector<std::size_t> one(tail.begin(), tail.begin() + std::min<std::size_t>(tail.size(), 1));
        EXPECT_EQ(searched_lines(search, c.text, first, 1), one) << c.pattern;
      }
    }
  }
}

// The table must exercise the whole-text search, not only its fall-back.
TEST(LineSearch, SearchesWholeTextsWhereThatKeepsTheLines) {
  struct Mode {
    std::string pattern;
    std::string text;
    bool whole;
  };
  const Mode modes[] = {
      {"b$", "a\nb\n", true},      {"b$", "a\r\nb\r\n", false}, {"b", "a\r\nb\r\n", true},
      {"^b", "a\r\nb\r\n", true},  {"\\Ab", "b\n", false},      {"b\\z", "b\n", false},
      {"(?-m)^b", "b\n", false},   {"(?i)b", "b\n", true},      {"\\\\A", "x\n", true},
      {"\\\\\\A", "x\n", false},   {"[^a]", "a\n", true},       {"(?P<n>b)", "b\n", true},
      {"\\C", "x\n", false},    {"\\\\C", "x\n", true},    {"import [^;]*", "x\n", true},
  };
  for (const Mode& m : modes) {
    LineSearch search(m.pattern, false);
    ASSERT_TRUE(search.ok()) << m.pattern;
    EXPECT_EQ(search.whole_text_for(m.text), m.whole) << m.pattern << " on " << testing::PrintToString(m.text);
  }
  std::size_t whole = 0;
  for (const Case& c : cases()) whole += LineSearch(c.pattern, false).whole_text_for(c.text) ? 1 : 0;
  EXPECT_GT(whole, cases().size() / 2);
}

TEST(LineSearch, KeepsTheEnginesErrors) {
  for (const char* pattern : {"(a", "a{1000}{1000}", "\\pL{1000}", "(?<=a)b", "[z-a]"}) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(MAX_PATTERN_PROGRAM_BYTES / 2 * 3);
    RE2 reference(pattern, options);
    LineSearch search(pattern, false);
    ASSERT_FALSE(reference.ok()) << pattern;
    EXPECT_FALSE(search.ok()) << pattern;
    EXPECT_EQ(search.error(), reference.error()) << pattern;
  }
}

TEST(LineSearch, AKeptSearchIsLentToOneCallerAtATimeAndOnlyAFewAreKept) {
  const std::string text = "Alpha one\nalpha two\nbeta\n";
  LentValues<const LineSearch> kept(2);
  const LineSearch* first = nullptr;
  {
    const LentLineSearch lent(kept, "alpha", false);
    first = lent.get();
    EXPECT_EQ(searched_lines(*lent, text, 0), (std::vector<std::size_t>{1}));
    // While lent, a second caller gets a search of its own.
    const LentLineSearch second(kept, "alpha", false);
    EXPECT_NE(second.get(), first);
    EXPECT_EQ(kept.size(), 0u);
  }
  EXPECT_EQ(kept.size(), 2u);
  {
    // Given back, it serves the next search of the same pattern and case flag; the case flag is
    // part of what is kept.
    const LentLineSearch again(kept, "alpha", false);
    const LentLineSearch other(kept, "alpha", false);
    EXPECT_TRUE(again.get() == first || other.get() == first);
    const LentLineSearch folded(kept, "alpha", true);
    EXPECT_NE(folded.get(), first);
    EXPECT_NE(folded.get(), again.get());
    EXPECT_NE(folded.get(), other.get());
    EXPECT_EQ(searched_lines(*folded, text, 0), (std::vector<std::size_t>{0, 1}));
  }
  // Three given back into room for two: the one given back longest ago went.
  EXPECT_EQ(kept.size(), 2u);
  // Many different patterns keep no more than the capacity.
  for (int i = 0; i < 50; ++i) {
    const LentLineSearch lent(kept, "word" + std::to_string(i), i % 2 == 0);
    ASSERT_TRUE(lent->ok());
  }
  EXPECT_EQ(kept.size(), 2u);
  {
    const LentLineSearch recent(kept, "word49", false);
    const LentLineSearch gone(kept, "word0", true);
    EXPECT_EQ(kept.size(), 1u);  // word49 was kept, word0 was not
  }
  // A pattern that does not compile is never kept, nor one with large programs.
  const std::size_t before = kept.size();
  {
    const LentLineSearch broken(kept, "(a", false);
    EXPECT_FALSE(broken->ok());
  }
  EXPECT_EQ(kept.size(), before);
  const std::string large = "(a|b|c)[0-9]{1,1000}x[a-f]{1,1000}y";
  {
    const LentLineSearch big(kept, large, false);
    ASSERT_TRUE(big->ok());
    EXPECT_GT(big->program_size(), KEPT_PROGRAM_SIZE);
  }
  EXPECT_EQ(kept.size(), before);
  // At capacity 0 every kept search is let go, and none given back is kept.
  std::weak_ptr<const LineSearch> watched;
  {
    const LentLineSearch lent(kept, "watched", false);
  }
  {
    std::shared_ptr<const LineSearch> taken = kept.take("cwatched");
    ASSERT_NE(taken, nullptr);
    watched = taken;
    kept.give_back("cwatched", std::move(taken));
  }
  kept.set_capacity(0);
  EXPECT_EQ(kept.size(), 0u);
  EXPECT_TRUE(watched.expired());
  {
    const LentLineSearch lent(kept, "alpha", false);
  }
  EXPECT_EQ(kept.size(), 0u);
}

// The search measures each match against the output budget by this size, and the daemon writes the
// match's text itself: both must be the text the result writer gives the match object (for a path
// that is not UTF-8, the text nlohmann's compact dump gives it, each bad byte replaced).
TEST(SearchMatchSize, EqualsTheWrittenMatchObject) {
  const std::string straddle = std::string(8191, 'L') + "\xc3\xa9" + "tail";
  const std::vector<std::string> texts = {
      "one\ntwo\nthree\nfour\nfive\n",
      "quote \" back \\ tab \t cr \r bell \x07 esc \x1b del \x7f\nnext",
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n\n",
      straddle + "\n" + std::string(8192, 'x') + "\n" + std::string(8193, 'y') + "\nshort",
      "",
      [] {  // line numbers of one to four digits
        std::string t;
        for (int i = 0; i < 1010; ++i) t += "l" + std::to_string(i) + (i % 2 ? "\n" : "\r\n");
        return t;
      }(),
  };
  const std::vector<std::string> paths = {"a.txt", "dir/with \"quote\".txt", "tab\there/\xc3\xa9.md"};
  const std::vector<std::string> bad_paths = {"bad\xff\xfe \"q\".txt", "cut \xc3", "m\xed\xa0\x80\x01.txt"};
  std::size_t checked = 0;
  for (const std::string& text : texts) {
    std::vector<std::string_view> lines = split_text_lines(text);
    for (const std::string& path : paths) {
      for (std::uint64_t context : {0, 1, 2, 20}) {
        for (std::size_t index = 0; index < lines.size(); ++index) {
          SearchMatch match{path, lines, index, context};
          nlohmann::json object = search_match_json(match);
          std::string expected;
          ASSERT_TRUE(json::write_value_as_dump(expected, object));
          EXPECT_EQ(search_match_size(match), expected.size()) << path << " line " << index << " context " << context;
          std::string written = "[";  // after what is there already
          write_search_match(written, match, true);
          EXPECT_EQ(written, "[" + expected) << path << " line " << index << " context " << context;
          EXPECT_EQ(search_match_size(match, true), expected.size());
          EXPECT_EQ(object["line"], index + 1);
          EXPECT_EQ(object["context"].size(), match.last_number() - match.first_number() + 1);
          ++checked;
        }
      }
    }
    for (const std::string& path : bad_paths) {
      for (std::size_t index = 0; index < lines.size(); index += 7) {
        SearchMatch match{path, lines, index, 1};
        const std::string expected =
            search_match_json(match).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string written;
        write_search_match(written, match, false);
        EXPECT_EQ(written, expected) << "line " << index;
        EXPECT_EQ(search_match_size(match, false), expected.size()) << "line " << index;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100u);
}

}  // namespace
}  // namespace trelm
