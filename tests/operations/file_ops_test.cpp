// The file operations through Engine::call on a real imported repository: listing, reading and
// searching compared with git, b3sum and base64; edits replayed on a git work tree; every error
// message checked word for word with the workspace left exactly as it was.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "file_fixture.hpp"

namespace trelm::file_test {
namespace {

void base_files(const std::filesystem::path& r) {
  write_file(r / "a.txt", "alpha\nbeta\ngamma\n");
  write_file(r / "src/main.cpp", "int main() {\n  return 0;\n}\n");
  write_file(r / "src2/a.txt", "other\n");
  write_file(r / "docs/notes.txt", "notes\n");
  write_file(r / "crlf.txt", "a\r\nb\r\n");
  write_file(r / "empty", "");
  write_file(r / "nul.txt", std::string("te\0xt\n", 6));
  write_file(r / "bad.bin", std::string("ok\xff\xfe\n", 5));
  write_file(r / "run.sh", "#!/bin/sh\necho hi\n");
  std::filesystem::permissions(r / "run.sh", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  std::filesystem::create_symlink("a.txt", r / "link");
}

std::string error_of(FileFixture& f, std::string_view name, const json& arguments) {
  auto r = f.call(name, arguments);
  return r ? "ok: " + r->dump() : r.error().to_string();
}

// ---------------------------------------------------------------- listing

TEST(FileList, FiltersPagesAndOrders) {
  FileFixture f(base_files);
  auto paths = [&](const json& args) {
    json a = args;
    a["workspace"] = "w";
    json r = f.ok("files_list", a);
    std::vector<std::string> out;
    for (const auto& e : r["entries"]) out.push_back(e["path"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paths({{"path", "src"}}), V{"src/main.cpp"});
  EXPECT_EQ(paths({{"path", "a.txt"}}), V{"a.txt"});
  EXPECT_EQ(paths({{"glob", "*.txt"}}), (V{"a.txt", "crlf.txt", "docs/notes.txt", "nul.txt", "src2/a.txt"}));
  EXPECT_EQ(paths({{"glob", "DOCS/**"}}), V{});
  EXPECT_EQ(paths({{"path", "nothing"}}), V{});

  json all = f.ok("files_stat", {{"workspace", "w"}});
  EXPECT_EQ(all["total"], 10);
  EXPECT_EQ(all["next_offset"], nullptr);
  EXPECT_EQ(all["revision"], f.head());
  // Every key of an entry, and the listing order is byte order.
  json first = all["entries"][0];
  EXPECT_EQ(first["path"], "a.txt");
  EXPECT_EQ(first["mode"], "100644");
  EXPECT_EQ(first["size"], 17);
  EXPECT_EQ(first["source"], "git");
  EXPECT_EQ(first["object"], sh(git(f.repo) + "rev-parse HEAD:a.txt").substr(0, 40));
  EXPECT_EQ(all.dump().find("\"oid\""), std::string::npos);

  json page = f.ok("files_glob", {{"workspace", "w"}, {"limit", 3}, {"offset", 2}});
  EXPECT_EQ(page["entries"].size(), 3u);
  EXPECT_EQ(page["entries"][0]["path"], "crlf.txt");
  EXPECT_EQ(page["next_offset"], 5);
  EXPECT_EQ(page["total"], 10);
  json tail = f.ok("files_list", {{"workspace", "w"}, {"limit", 3}, {"offset", 7}});
  EXPECT_EQ(tail["entries"].size(), 3u);
  EXPECT_EQ(tail["next_offset"], nullptr);
  json past = f.ok("files_list", {{"workspace", "w"}, {"offset", 10}});
  EXPECT_EQ(past["entries"], json::array());
  EXPECT_EQ(past["next_offset"], nullptr);
  json none = f.ok("files_list", {{"workspace", "w"}, {"limit", 0}});
  EXPECT_EQ(none["entries"], json::array());
  EXPECT_EQ(none["next_offset"], 0);

  EXPECT_EQ(error_of(f, "files_list", {{"workspace", "w"}, {"glob", "[ab"}}),
            "invalid glob '[ab': unclosed character class; missing ']'");
  EXPECT_EQ(error_of(f, "files_list", {{"workspace", "w"}, {"path", "a/../b"}}),
            message_of(validate_relative_path("a/../b")));
  EXPECT_NE(error_of(f, "files_list", {{"workspace", "w"}, {"path", "a/../b"}}).substr(0, 3), "ok:");
}

// ---------------------------------------------------------------- reading

TEST(FileRead, TextFormEdgeCases) {
  FileFixture f([](const std::filesystem::path& r) {
    base_files(r);
    std::string many;
    for (int i = 1; i <= 12000; ++i) many += "line " + std::to_string(i) + "\n";
    write_file(r / "many.txt", many);
    write_file(r / "wide.txt", std::string(30, 'x') + "\xc3\xa9" + "yz\n");
  }, [] {
    Config c;
    c.max_output_bytes = 31;
    return c;
  }());
  auto read = [&](json args) {
    args["workspace"] = "w";
    return f.ok("files_read", args);
  };
  json empty = read({{"path", "empty"}});
  EXPECT_EQ(empty["content"], "");
  EXPECT_EQ(empty["total_lines"], 0);
  EXPECT_EQ(empty["trailing_newline"], false);
  EXPECT_EQ(empty["start_line"], 1);
  EXPECT_EQ(empty["truncated"], false);
  EXPECT_EQ(empty["hash"], sh("b3sum --no-names " + quote(f.repo / "empty")).substr(0, 64));

  json crlf = read({{"path", "crlf.txt"}});
  EXPECT_EQ(crlf["total_lines"], 2);
  EXPECT_EQ(crlf["content"], "a\nb");
  EXPECT_EQ(crlf["trailing_newline"], true);
  EXPECT_EQ(crlf["mode"], "100644");
  EXPECT_EQ(crlf["revision"], f.head());

  json zero = read({{"path", "a.txt"}, {"start_line", 0}, {"line_count", 2}});
  EXPECT_EQ(zero["start_line"], 1);
  EXPECT_EQ(zero["content"], "alpha\nbeta");
  EXPECT_EQ(read({{"path", "a.txt"}, {"line_count", 0}})["content"], "");
  EXPECT_EQ(read({{"path", "a.txt"}, {"start_line", 3}})["content"], "gamma");
  EXPECT_EQ(read({{"path", "a.txt"}, {"start_line", 9}})["content"], "");
  EXPECT_EQ(read({{"path", "run.sh"}})["mode"], "100755");

  // The output cut: 31 bytes, and the two-byte character at bytes 30-31 is left out whole.
  json wide = read({{"path", "wide.txt"}});
  EXPECT_EQ(wide["content"], std::string(30, 'x'));
  EXPECT_EQ(wide["truncated"], true);
  json many = read({{"path", "many.txt"}, {"line_count", 50000}, {"start_line", 11999}});
  EXPECT_EQ(many["content"], "line 11999\nline 12000");
  EXPECT_EQ(many["total_lines"], 12000);

  // NUL bytes in valid UTF-8 are text here.
  EXPECT_EQ(read({{"path", "nul.txt"}})["content"], std::string("te\0xt", 5));
  // "binary" only when it is true itself.
  json text = read({{"path", "a.txt"}, {"binary", "true"}});
  EXPECT_TRUE(text.contains("content"));
  json bytes = read({{"path", "bad.bin"}, {"binary", true}});
  EXPECT_FALSE(bytes.contains("mode"));
  EXPECT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bytes["base64"], sh("base64 -w0 " + quote(f.repo / "bad.bin")));
  EXPECT_EQ(bytes["hash"], sh("b3sum --no-names " + quote(f.repo / "bad.bin")).substr(0, 64));
  // The symbolic link reads as its target text.
  EXPECT_EQ(read({{"path", "link"}})["content"], "a.txt");

  struct Bad {
    json args;
    std::string error;
  };
  const Bad bad[] = {
      {{{"path", "bad.bin"}}, "file is binary; request binary=true"},
      {{{"path", "src"}}, "file not found"},
      {{{"path", "nothing"}}, "file not found"},
      {{{"path", 5}}, "missing string argument: path"},
      {json::object(), "missing string argument: path"},
      {{{"path", "a//b"}}, message_of(validate_relative_path("a//b"))},
  };
  for (const Bad& b : bad) {
    json a = b.args;
    a["workspace"] = "w";
    EXPECT_EQ(error_of(f, "files_read", a), b.error) << a.dump();
  }
}

// ---------------------------------------------------------------- search

// (path, line) pairs that git grep finds in HEAD.
std::set<std::pair<std::string, int>> git_grep(const std::filesystem::path& repo, const std::string& pattern,
                                               bool ignore_case) {
  std::string out = run(git(repo) + "-c core.quotePath=false grep -n -E -I " + (ignore_case ? "-i " : "") + "-e " +
                        quote(pattern) + " HEAD");
  std::set<std::pair<std::string, int>> found;
  std::istringstream lines(out);
  std::string line;
  std::map<std::string, std::string> blobs;  // committed bytes by path, read once
  while (std::getline(lines, line)) {
    line = line.substr(5);  // "HEAD:"
    auto c1 = line.find(':');
    auto c2 = line.find(':', c1 + 1);
    std::string path = line.substr(0, c1);
    int number = std::stoi(line.substr(c1 + 1, c2 - c1 - 1));
    // git grep runs a pattern that matches the empty string once more at the very end of a file
    // that ends with "\n" and reports that position as one more, empty, line. A text ending with
    // a line ending has no such line (GNU grep agrees), so that report is dropped here, and only
    // that one: the line counted from the committed bytes must be exactly the one after the last.
    if (!blobs.contains(path)) blobs[path] = run(git(repo) + "cat-file blob " + quote("HEAD:" + path));
    const std::string& blob = blobs[path];
    int count = static_cast<int>(std::count(blob.begin(), blob.end(), '\n'));
    if (!blob.empty() && blob.back() != '\n') ++count;
    if (number > count) {
      EXPECT_EQ(number, count + 1) << path;
      EXPECT_EQ(line.substr(c2 + 1), "") << path;
      EXPECT_TRUE(!blob.empty() && blob.back() == '\n') << path;
      continue;
    }
    found.emplace(std::move(path), number);
  }
  return found;
}

void search_files(const std::filesystem::path& r) {
  std::mt19937 rng(11);
  const char* words[] = {"foo", "bar", "Baz", "qux", "x1", "42", "é", "naïve", "a.b", "(x)", "end", "", " "};
  for (int f = 0; f < 25; ++f) {
    std::string text;
    int lines = static_cast<int>(rng() % 40);
    for (int l = 0; l < lines; ++l) {
      int n = static_cast<int>(rng() % 6);
      for (int w = 0; w < n; ++w) text += std::string(words[rng() % 13]) + (rng() % 3 ? " " : "");
      text += "\n";
    }
    if (rng() % 4 == 0 && !text.empty()) text.pop_back();  // some without a final ending
    write_file(r / ("dir" + std::to_string(f % 4)) / ("file" + std::to_string(f) + ".txt"), text);
  }
  write_file(r / "dir0/nul.dat", std::string("foo\0bar\n", 8));
  write_file(r / "dir1/zero.bin", std::string("\0\0foo\n", 6));
}

TEST(FileSearch, MatchesGitGrep) {
  Config config;
  config.max_results = 100000;
  FileFixture f(search_files, config);
  const char* patterns[] = {"foo", "^bar", "end$", "[0-9]+", "foo|qux", "(foo )+bar", "a\\.b", "\\(x\\)",
                            "é", "^$", "^ *$", ".", "naïve", "Baz.*x1", "[[:digit:]]{2}", "x1 ?42"};
  for (const char* pattern : patterns) {
    for (bool ignore_case : {false, true}) {
      json r = f.ok("files_search", {{"workspace", "w"}, {"pattern", pattern}, {"ignore_case", ignore_case},
                                     {"limit", 100000}});
      std::set<std::pair<std::string, int>> ours;
      for (const auto& m : r["matches"]) ours.emplace(m["path"], m["line"]);
      EXPECT_EQ(ours, git_grep(f.repo, pattern, ignore_case)) << pattern << " ignore_case=" << ignore_case;
      EXPECT_EQ(r["skipped_binary_or_large"], 2) << pattern;
      EXPECT_EQ(r["truncated"], false);
      EXPECT_EQ(r["next_offset"], nullptr);
    }
  }
  // The glob narrows the walk (and the skipped count with it).
  json narrowed = f.ok("files_search", {{"workspace", "w"}, {"pattern", "foo"}, {"glob", "dir1/**"}});
  for (const auto& m : narrowed["matches"]) EXPECT_EQ(m["path"].get<std::string>().substr(0, 5), "dir1/");
  EXPECT_EQ(narrowed["skipped_binary_or_large"], 1);
}

// Later pages of a search continue where the previous page stopped; every page must still be
// the page a walk from the first file gives (the kept positions cleared before each), also
// after an edit makes a new head, and for a search that differs only in a flag or the glob.
TEST(FileSearch, PagesContinuedFromKeptPositionsEqualFreshWalks) {
  Config config;
  config.max_results = 100000;
  config.max_output_bytes = 700;  // some pages end on the output budget, others on the limit
  FileFixture f(search_files, config);
  SearchPositions& kept = f.engine->search_positions;
  auto search = [&](json args) {
    args["workspace"] = "w";
    return f.ok("files_search", args);
  };
  auto fresh = [&](const json& args) {
    kept.clear();
    return search(args);
  };
  // Every page of `args` in turn, each continued from the one before, checked against a fresh walk.
  auto check_pages = [&](json args, const std::string& what) {
    std::vector<json> expected;
    for (json offset = 0; offset != nullptr;) {
      args["offset"] = offset;
      expected.push_back(fresh(args));
      offset = expected.back()["next_offset"];
    }
    ASSERT_GE(expected.size(), 3u) << what;
    kept.clear();
    const std::uint64_t hits = kept.hits();
    for (std::size_t page = 0; page < expected.size(); ++page) {
      args["offset"] = page == 0 ? json(0) : expected[page - 1]["next_offset"];
      EXPECT_EQ(search(args), expected[page]) << what << " page " << page;
    }
    EXPECT_EQ(kept.hits() - hits, expected.size() - 1) << what << ": each later page continues";
  };

  // "Baz" matches only when the case is folded.
  const json words = {{"pattern", "foo|ba[rz]"}, {"limit", 4}, {"context", 1}};
  check_pages(words, "foo|ba[rz]");
  // Offsets between kept positions, and a page size of another request, continue too; an offset
  // before the first kept position walks from the start.
  const std::uint64_t first_stop = fresh(words)["next_offset"];
  for (std::uint64_t offset : {1, 5, 6, 13, 22}) {
    json args = words;
    args["offset"] = offset;
    args["limit"] = 3;
    json expected = fresh(args);
    check_pages(words, "refill");
    const std::uint64_t hits = kept.hits();
    EXPECT_EQ(search(args), expected) << offset;
    EXPECT_EQ(kept.hits(), hits + (offset >= first_stop ? 1 : 0)) << offset;
  }

  // A search differing only in the case flag, the glob or the pattern finds other matches before
  // the same offsets: the kept positions of the first search must not serve it.
  for (const json& variant : {json{{"ignore_case", true}}, json{{"glob", "dir[12]/**"}},
                              json{{"pattern", "foo|ba[rz]|x1"}}}) {
    json args = words;
    args.update(variant);
    for (std::uint64_t offset : {4, 8, 12}) {
      args["offset"] = offset;
      check_pages(words, "fill");
      json expected = fresh(args);
      check_pages(words, "fill");
      EXPECT_EQ(search(args), expected) << args.dump();
    }
    args.erase("offset");
    check_pages(args, variant.dump());
  }

  // An edit early in the walk adds matches before every kept position of the old head.
  check_pages(words, "before the edit");
  const std::string old_head = f.head();
  f.ok("files_write", {{"workspace", "w"}, {"expected_revision", old_head}, {"path", "dir0/file0.txt"},
                       {"content", "foo\nbar\nfoo bar\n"}});
  ASSERT_NE(f.head(), old_head);
  for (std::uint64_t offset : {4, 8, 12}) {
    json args = words;
    args["offset"] = offset;
    json got = search(args);
    EXPECT_EQ(got, fresh(args)) << offset;
    EXPECT_EQ(got["revision"], f.head());
  }
  check_pages(words, "after the edit");
}

// A file with more matching lines than a reading thread keeps for one file, between files whose
// matches come before or after the page: every page holds the matches a count of the lines gives.
TEST(FileSearch, PagesThroughAFileOfVeryManyMatches) {
  constexpr int LINES = 80000;  // every eighth is not a match: 70,000 matches
  auto hit = [](int i) { return i % 8 != 7; };
  FileFixture f([&](const std::filesystem::path& r) {
    write_file(r / "a.txt", "hit a1\nhit a2\nnothing\n");
    std::string text;
    for (int i = 0; i < LINES; ++i) text += (hit(i) ? "hit " : "miss ") + std::to_string(i) + "\n";
    write_file(r / "b.txt", text);
    write_file(r / "c.txt", "hit c1\r\nhit c2");
  });
  // The expected matches in walk order: path, line number, text.
  std::vector<std::tuple<std::string, int, std::string>> all = {{"a.txt", 1, "hit a1"}, {"a.txt", 2, "hit a2"}};
  for (int i = 0; i < LINES; ++i)
    if (hit(i)) all.emplace_back("b.txt", i + 1, "hit " + std::to_string(i));
  all.emplace_back("c.txt", 1, "hit c1");
  all.emplace_back("c.txt", 2, "hit c2");
  for (bool continued : {false, true}) {
    for (std::uint64_t offset : {0, 1, 2, 65530, 65537, 69990, 70000}) {
      if (!continued) f.engine->search_positions.clear();
      json page = f.ok("files_search", {{"workspace", "w"}, {"pattern", "^hit"}, {"offset", offset}, {"limit", 9},
                                        {"context", 1}});
      const std::size_t expected = std::min<std::size_t>(9, all.size() - offset);
      ASSERT_EQ(page["matches"].size(), expected) << offset;
      for (std::size_t k = 0; k < expected; ++k) {
        const auto& [path, line, text] = all[offset + k];
        const json& m = page["matches"][k];
        EXPECT_EQ(m["path"], path) << offset << " + " << k;
        EXPECT_EQ(m["line"], line) << offset << " + " << k;
        EXPECT_EQ(m["text"], text) << offset << " + " << k;
        EXPECT_EQ(m["context_start"], line - 1 > 0 ? line - 1 : 1) << offset << " + " << k;
      }
      const bool more = offset + 9 < all.size();
      EXPECT_EQ(page["truncated"], more) << offset;
      EXPECT_EQ(page["next_offset"], more ? json(offset + 9) : json(nullptr)) << offset;
    }
  }
}

TEST(FileSearch, PagingContextAndCaps) {
  Config config;
  config.max_output_bytes = 12000;
  FileFixture f([](const std::filesystem::path& r) {
    write_file(r / "a.txt", "m1\nx\nm2\nm3\nx\nx\nm4\n");
    // Byte 8192 falls inside the two-byte character at bytes 8191-8192 of each long line.
    std::string line = std::string(8191, 'L') + "\xc3\xa9" + std::string(1807, 'L') + "Q\n";
    write_file(r / "long.txt", "head\n" + line + line);
    sh(git(r) + "update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,sub");
  }, config);
  auto search = [&](json args) {
    args["workspace"] = "w";
    return f.ok("files_search", args);
  };
  json all = search({{"pattern", "^m"}, {"context", 1}});
  ASSERT_EQ(all["matches"].size(), 4u);
  EXPECT_EQ(all["matches"][0], json::parse(R"({"context":["m1","x"],"context_start":1,"line":1,"path":"a.txt",
                                               "text":"m1","text_truncated":false})"));
  EXPECT_EQ(all["matches"][3]["context"], json::parse(R"(["x","m4"])"));
  json exact = search({{"pattern", "^m"}, {"offset", 1}, {"limit", 3}});
  EXPECT_EQ(exact["matches"].size(), 3u);
  EXPECT_EQ(exact["truncated"], false);
  EXPECT_EQ(exact["next_offset"], nullptr);
  json more = search({{"pattern", "^m"}, {"offset", 1}, {"limit", 2}});
  EXPECT_EQ(more["matches"].size(), 2u);
  EXPECT_EQ(more["matches"][0]["line"], 3);
  EXPECT_EQ(more["truncated"], true);
  EXPECT_EQ(more["next_offset"], 3);
  json zero = search({{"pattern", "m2"}, {"context", 0}});
  EXPECT_EQ(zero["matches"][0]["context"], json::array({"m2"}));
  EXPECT_EQ(zero["matches"][0]["context_start"], 3);
  EXPECT_EQ(search({{"pattern", "m1"}, {"context", 99}})["matches"][0]["context"].size(), 7u);

  // A match of about 16 KB is above the 12000-byte budget: the first one is still returned, the
  // second one ends the walk.
  json wide = search({{"pattern", "Q$"}, {"context", 0}});
  ASSERT_EQ(wide["matches"].size(), 1u);
  EXPECT_EQ(wide["matches"][0]["line"], 2);
  EXPECT_EQ(wide["matches"][0]["text"], std::string(8191, 'L'));
  EXPECT_EQ(wide["matches"][0]["text_truncated"], true);
  EXPECT_EQ(wide["matches"][0]["context"][0], std::string(8191, 'L'));
  EXPECT_EQ(wide["truncated"], true);
  EXPECT_EQ(wide["next_offset"], 1);
  json budget = search({{"pattern", "L|m"}, {"context", 0}});
  EXPECT_EQ(budget["matches"].size(), 4u);  // the four short m lines; the long line overflows
  EXPECT_EQ(budget["truncated"], true);
  EXPECT_EQ(budget["next_offset"], 4);
  json alone = search({{"pattern", "^head"}, {"context", 20}});
  EXPECT_EQ(alone["matches"].size(), 1u);
  EXPECT_EQ(alone["matches"][0]["context"].size(), 3u);
  EXPECT_EQ(alone["truncated"], false);
  EXPECT_EQ(alone["next_offset"], nullptr);

  // The submodule entry is passed over unread.
  EXPECT_EQ(search({{"pattern", "zzz"}})["skipped_binary_or_large"], 1);

  struct Bad {
    json args;
    std::string error;
  };
  const Bad bad[] = {
      {{{"glob", "[x"}}, "missing string argument: pattern"},
      {{{"pattern", "(a"}, {"glob", "[x"}}, "missing ): (a"},
      {{{"pattern", "a"}, {"glob", "[x"}}, "invalid glob '[x': unclosed character class; missing ']'"},
      {{{"pattern", "a{1000}{1000}"}}, "bad repetition operator: {1000}{1000}"},
      {{{"pattern", "\\pL{1000}"}}, "pattern too large - compile failed"},
      {{{"pattern", "\\pL{100}"}}, "ok"},
      {{{"pattern", "(?<=a)b"}}, "invalid perl operator: (?<"},
  };
  for (const Bad& b : bad) {
    json a = b.args;
    a["workspace"] = "w";
    std::string got = error_of(f, "files_search", a);
    EXPECT_EQ(b.error == "ok" ? got.substr(0, 2) : got, b.error) << a.dump();
  }
}

}  // namespace
}  // namespace trelm::file_test
