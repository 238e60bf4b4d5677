// The daemon's files_search reply is written straight as text while the matches are accepted; it
// must be byte for byte the reply of the operation's JSON value, page after page, with the same
// kept positions, the same budget cut and the same errors. Checked in-process through the
// daemon's request handler, and once through a real daemon over HTTP.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../operations/file_fixture.hpp"
#include "daemon_test_support.hpp"
#include "engine/daemon_state.hpp"
#include "engine/engine.hpp"
#include "front/daemon.hpp"
#include "operations/file_read_ops.hpp"

namespace trelm {
namespace {

using nlohmann::json;

// Every kind of text a match can carry: escapes, control characters, DEL, non-ASCII, long lines
// cut inside a character, a path that needs escaping, and files passed over. (A path that is not
// UTF-8 cannot be imported; the test of such paths puts them into the tree itself.)
void reply_files(const std::filesystem::path& r) {
  using file_test::write_file;
  write_file(r / "a.txt",
             "quote \"q\" here\n"
             "back\\slash q\\\n"
             "ctl \x01\x02\x1f\b\f\t q\r\n"
             "DEL \x7f q\n"
             "non-ascii \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 Q\n"
             "plain line\n");
  // Byte 8192 falls inside a two-byte character on one line and inside a four-byte one on another.
  write_file(r / "long.txt", "start\n" + std::string(8191, 'L') + "\xc3\xa9" + std::string(100, 'L') + " q\n" +
                                 std::string(8190, 'M') + "\xf0\x9f\x98\x80" + " q\nend\n");
  write_file(r / "dir/q\"uo'te \xc3\xa9.txt", "q one\nq two\nnone\n");
  write_file(r / "dir/nul.bin", std::string("q\0q\n", 4));
  write_file(r / "dir/latin1.txt", "q caf\xe9\n");
  write_file(r / "large.txt", std::string(40000, 'q') + "\n");  // over max_file_bytes
  std::string many;
  for (int i = 0; i < 30; ++i) many += "hit " + std::to_string(i) + " q\n";
  write_file(r / "many.txt", many);
  write_file(r / "z/crlf.txt", "q crlf\r\nlast q");
}

// The reply of the operation's value, or of its error, as the daemon sends them.
std::string value_reply(Engine& engine, const json& arguments) {
  Result<json> value = engine.call("files_search", arguments);
  if (!value) return json{{"error", value.error().to_string()}}.dump(-1, ' ', false, json::error_handler_t::replace);
  return result_reply(std::move(*value));
}

struct ReplyFixture {
  file_test::FileFixture files;
  DaemonState state;
  explicit ReplyFixture(std::uint64_t max_output_bytes, void (*make)(const std::filesystem::path&) = reply_files)
      : files(make, testing::search_config(max_output_bytes)), state(testing::search_config(max_output_bytes), files.engine) {}

  std::string daemon_reply(const json& arguments) {
    std::atomic<bool> shutdown{false};
    return handle_daemon_request(testing::request_body("files_search", arguments), state, shutdown);
  }
};

struct SearchCase {
  const char* what;
  json arguments;
};

const std::vector<SearchCase>& search_cases() {
  static const std::vector<SearchCase> cases = {
      {"default context", {{"pattern", "q"}}},
      {"context 0", {{"pattern", "q"}, {"context", 0}}},
      {"context 2, small pages", {{"pattern", "q"}, {"context", 2}, {"limit", 3}}},
      {"widest context", {{"pattern", "q"}, {"context", 20}, {"limit", 4}}},
      {"ignore case", {{"pattern", "^NON-ASCII .* q$"}, {"ignore_case", true}}},
      {"a glob", {{"pattern", "q"}, {"glob", "dir/**"}}},
      {"a glob over the long lines", {{"pattern", "q"}, {"glob", "long*"}, {"context", 1}}},
      {"no matches", {{"pattern", "zzz_nothing"}}},
      {"no file passes the glob", {{"pattern", "q"}, {"glob", "nowhere/**"}}},
      {"control characters and DEL", {{"pattern", "[\\x01\\x7f]"}, {"context", 1}}},
      {"quotes and backslashes", {{"pattern", "[\"\\\\]"}}},
      {"the path that needs escaping", {{"pattern", "^q (one|two)$"}}},
      {"pages from an offset", {{"pattern", "^hit"}, {"offset", 7}, {"limit", 5}, {"context", 1}}},
      {"an offset past every match", {{"pattern", "^hit"}, {"offset", 500}}},
      {"a page of one", {{"pattern", "q$"}, {"limit", 1}, {"context", 0}}},
  };
  return cases;
}

// Every page of `arguments` from its offset on, each continued from the page before (so later
// pages start at kept positions), as the daemon writes them and as the value's reply.
void expect_every_page_alike(ReplyFixture& f, json arguments, const std::string& what) {
  arguments["workspace"] = "w";
  SearchPositions& kept = f.files.engine->search_positions;
  std::vector<std::string> expected;
  std::vector<json> offsets;
  kept.clear();
  const std::uint64_t hits_before = kept.hits();
  for (json offset = arguments.value("offset", json(0)); offset != nullptr && expected.size() < 40;) {
    arguments["offset"] = offset;
    offsets.push_back(offset);
    expected.push_back(value_reply(*f.files.engine, arguments));
    const json reply = json::parse(expected.back(), nullptr, false);
    offset = reply.is_discarded() || !reply.contains("result") ? json(nullptr) : reply["result"]["next_offset"];
  }
  const std::uint64_t value_hits = kept.hits() - hits_before;
  kept.clear();
  const std::uint64_t start_hits = kept.hits();
  for (std::size_t page = 0; page < expected.size(); ++page) {
    arguments["offset"] = offsets[page];
    EXPECT_EQ(f.daemon_reply(arguments), expected[page]) << what << ", page " << page;
  }
  EXPECT_EQ(kept.hits() - start_hits, value_hits) << what << ": the same pages continue from kept positions";
  // A page continued from a position the other form kept is the same page too.
  kept.clear();
  for (std::size_t page = 0; page < expected.size(); ++page) {
    arguments["offset"] = offsets[page];
    const std::string got = page % 2 == 0 ? f.daemon_reply(arguments) : value_reply(*f.files.engine, arguments);
    EXPECT_EQ(got, expected[page]) << what << ", mixed, page " << page;
  }
}

TEST(SearchReply, WrittenRepliesEqualTheReplyOfTheValue) {
  // A budget no page reaches, and one that cuts pages, the long lines' first match over it alone.
  for (std::uint64_t budget : {std::uint64_t{10} << 20, std::uint64_t{700}}) {
    ReplyFixture f(budget);
    ASSERT_TRUE(f.files.engine);
    for (const SearchCase& c : search_cases()) {
      expect_every_page_alike(f, c.arguments, std::string(c.what) + ", budget " + std::to_string(budget));
    }
  }
}

// A file whose every line matches: with wide context its match objects outgrow the text the
// reading threads write ahead for a file, so the matches past that are written from its lines.
void dense_files(const std::filesystem::path& r) {
  std::string dense;
  for (int i = 0; i < 2500; ++i) dense += "q " + std::to_string(i) + (i % 7 == 0 ? " \"\xc3\xa9\"\n" : "\n");
  file_test::write_file(r / "dense.txt", dense);
  file_test::write_file(r / "e.txt", "q after\n");
}

TEST(SearchReply, MatchesPastWhatTheReadingThreadsWriteAndPagesOfOtherContextAreThoseOfTheValue) {
  ReplyFixture f(std::uint64_t{10} << 20, dense_files);
  ASSERT_TRUE(f.files.engine);
  expect_every_page_alike(f, {{"pattern", "q"}, {"context", 20}, {"limit", 1000}}, "widest context, dense");
  expect_every_page_alike(f, {{"pattern", "q"}, {"context", 0}, {"limit", 700}}, "no context, dense");
  // Each page with other context than the page before, continued from the position that page kept
  // with its read-ahead, written for its own context.
  SearchPositions& kept = f.files.engine->search_positions;
  json arguments = {{"workspace", "w"}, {"pattern", "q"}, {"limit", 300}};
  const std::uint64_t contexts[] = {0, 20, 3, 3, 0};
  std::vector<std::string> expected;
  std::vector<json> offsets;
  for (json offset = 0; offset != nullptr && expected.size() < 12;) {
    arguments["offset"] = offset;
    arguments["context"] = contexts[expected.size() % 5];
    offsets.push_back(offset);
    kept.clear();
    expected.push_back(value_reply(*f.files.engine, arguments));
    offset = json::parse(expected.back())["result"]["next_offset"];
  }
  ASSERT_EQ(expected.size(), 9u);
  kept.clear();
  const std::uint64_t hits = kept.hits();
  for (std::size_t page = 0; page < expected.size(); ++page) {
    arguments["offset"] = offsets[page];
    arguments["context"] = contexts[page % 5];
    EXPECT_EQ(f.daemon_reply(arguments), expected[page]) << "page " << page;
  }
  EXPECT_EQ(kept.hits() - hits, expected.size() - 1);
}

// The cases must reach what they name: the table above is only as strong as its coverage.
TEST(SearchReply, TheCasesReachWhatTheyName) {
  ReplyFixture f(700);
  ASSERT_TRUE(f.files.engine);
  auto result = [&](json arguments) {
    arguments["workspace"] = "w";
    const json reply = json::parse(f.daemon_reply(arguments));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", json::object());
  };
  const json first = result({{"pattern", "q"}, {"glob", "long*"}, {"context", 0}});
  ASSERT_EQ(first["matches"].size(), 1u);  // over the budget alone, and still given
  EXPECT_EQ(first["matches"][0]["text_truncated"], true);
  EXPECT_EQ(first["matches"][0]["text"], std::string(8191, 'L'));
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["next_offset"], 1);
  const json second = result({{"pattern", "q"}, {"glob", "long*"}, {"context", 0}, {"offset", 1}});
  ASSERT_EQ(second["matches"].size(), 1u);
  EXPECT_EQ(second["matches"][0]["text"], std::string(8190, 'M'));  // the four-byte character left out
  const json cut = result({{"pattern", "^hit"}, {"context", 0}});
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_GT(cut["matches"].size(), 1u);
  EXPECT_LT(cut["matches"].size(), 30u);
  const json all = result({{"pattern", "zzz_nothing"}});
  EXPECT_EQ(all["skipped_binary_or_large"], 3);  // the NUL file, the Latin-1 file, the large one
  const std::string escapes = f.daemon_reply({{"workspace", "w"}, {"pattern", "[\\x01\\x7f\"\\\\]|^q one$"}, {"context", 0}});
  for (const char* spelled : {R"(\"q\")", R"(back\\slash)", R"(\u0001\u0002\u001f\b\f\t)", "DEL \x7f", "q\\\"uo'te \xc3\xa9.txt"}) {
    EXPECT_NE(escapes.find(spelled), std::string::npos) << spelled << " in " << escapes;
  }
  // The daemon's path is the written one.
  json arguments = {{"workspace", "w"}, {"pattern", "q"}};
  Result<Answer> written = f.files.engine->call_written("files_search", json(arguments));
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(written->text.has_value());
  EXPECT_EQ(result_reply(std::move(*written)), value_reply(*f.files.engine, arguments));
}

// The budget counts each match by exactly the bytes of its object in the answer's text: a page cut
// moves only when the running total crosses the budget, so the budget is set to exactly the bytes
// of the first N objects (the page holds N), then one byte less (N - 1), in both forms.
TEST(SearchReply, TheBudgetCountsExactlyTheBytesOfEachMatch) {
  ReplyFixture f(std::uint64_t{10} << 20);
  ASSERT_TRUE(f.files.engine);
  Engine& engine = *f.files.engine;
  const json arguments = {{"workspace", "w"}, {"pattern", "q"}, {"context", 1}, {"limit", 200}};
  // Each match object's bytes, read off the text of a page no budget cuts.
  const std::string whole = f.daemon_reply(arguments);
  const json all = json::parse(whole)["result"]["matches"];
  ASSERT_GE(all.size(), 20u);
  std::vector<std::uint64_t> sizes;
  std::string spelled = "{\"result\":{\"matches\":[";
  for (const json& match : all) {
    const std::string text = match.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!sizes.empty()) spelled += ',';
    spelled += text;
    sizes.push_back(text.size());
  }
  spelled += "],";
  ASSERT_TRUE(whole.starts_with(spelled)) << "the objects are not the answer's bytes";
  ASSERT_NE(std::adjacent_find(sizes.begin(), sizes.end(), std::not_equal_to<>()), sizes.end());

  // From the first file's second match to the last match but one: across files, escapes and the
  // long lines.
  for (const std::size_t n : {std::size_t{2}, std::size_t{5}, std::size_t{9}, std::size_t{13}, all.size() - 1}) {
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += sizes[k];
    for (const std::uint64_t budget : {sum, sum - 1}) {
      const std::size_t held = budget == sum ? n : n - 1;
      engine.config.max_output_bytes = budget;
      for (const bool written : {false, true}) {
        SCOPED_TRACE("first " + std::to_string(n) + " matches, budget " + std::to_string(budget) +
                     (written ? ", written" : ", value"));
        engine.search_positions.clear();
        const std::string reply = written ? f.daemon_reply(arguments) : value_reply(engine, arguments);
        const json page = json::parse(reply)["result"];
        ASSERT_EQ(page["matches"].size(), held);
        EXPECT_EQ(page["matches"], json(json::array_t(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(held))));
        EXPECT_EQ(page["truncated"], true);
        EXPECT_EQ(page["next_offset"], held);
      }
    }
  }
}

// Paths that are not UTF-8 (and one with characters an import refuses), put into the tree by hand
// beside the imported ones: the written form spells them as the dump does (each bad byte
// replaced), and measures them so for the budget.
TEST(SearchReply, APathThatIsNotUtf8IsWrittenAsTheDumpWritesIt) {
  for (std::uint64_t budget : {std::uint64_t{10} << 20, std::uint64_t{700}}) {
    ReplyFixture f(budget);
    ASSERT_TRUE(f.files.engine);
    Engine& engine = *f.files.engine;
    const std::optional<file_test::FileFixture::Loaded> loaded = f.files.load_parts();
    ASSERT_TRUE(loaded);
    VirtualTree tree = loaded->tree.tree;
    const Entry entry = tree.lower_bound("a.txt")->second;
    for (const char* path : {"bad\xff\xfe path.txt", "dir/back\\slash\x01\x7f.txt", "dir/cut \xc3", "m\xed\xa0\x80 surrogate", "zz\x01\xc0\x80"}) {
      tree.insert(path, entry);
    }
    const std::vector<json> searches = {
        {{"pattern", "q"}, {"context", 1}, {"limit", 100}},
        {{"pattern", "q"}, {"context", 0}, {"limit", 4}},
        {{"pattern", "\"q\"|DEL"}, {"context", 2}, {"limit", 2}},
    };
    for (const json& arguments : searches) {
      SCOPED_TRACE(arguments.dump() + ", budget " + std::to_string(budget));
      auto page = [&](std::uint64_t offset, bool written) {
        WorkspaceContext context{loaded->workspace, loaded->repository, loaded->tree.head, tree, arguments["limit"], offset};
        if (!written) {
          Result<json> value = files_search(engine, context, arguments);
          EXPECT_TRUE(value);
          return value ? result_reply(std::move(*value)) : std::string();
        }
        std::string text;
        Status written_status = files_search_written(engine, context, arguments, text);
        EXPECT_TRUE(written_status);
        return written_status ? "{\"result\":" + text + "}" : std::string();
      };
      std::vector<std::string> expected;
      std::vector<std::uint64_t> offsets;
      engine.search_positions.clear();
      for (json offset = 0; offset != nullptr && expected.size() < 40;) {
        offsets.push_back(offset);
        expected.push_back(page(offset, false));
        offset = json::parse(expected.back())["result"]["next_offset"];
      }
      std::string all;
      for (const std::string& text : expected) all += text;
      EXPECT_NE(all.find("bad\xef\xbf\xbd\xef\xbf\xbd path.txt"), std::string::npos);
      engine.search_positions.clear();
      for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(page(offsets[k], true), expected[k]) << "page " << k;
    }
  }
}

TEST(SearchReply, ErrorsAreTheErrorsOfTheValue) {
  ReplyFixture f(700);
  ASSERT_TRUE(f.files.engine);
  const std::vector<json> bad = {
      {{"workspace", "w"}},
      {{"workspace", "w"}, {"pattern", "(a"}},
      {{"workspace", "w"}, {"pattern", "(?<=a)b"}},
      {{"workspace", "w"}, {"pattern", "a"}, {"glob", "[x"}},
      {{"workspace", "w"}, {"pattern", 5}},
      {{"workspace", "nobody"}, {"pattern", "a"}},
      {{"pattern", "a"}},
  };
  for (const json& arguments : bad) {
    const std::string expected = value_reply(*f.files.engine, arguments);
    ASSERT_TRUE(expected.starts_with("{\"error\":")) << expected;
    EXPECT_EQ(f.daemon_reply(arguments), expected) << arguments.dump();
  }
  // Not an object at all, and an unknown operation behind the workspace gate.
  std::atomic<bool> shutdown{false};
  EXPECT_EQ(handle_daemon_request(R"({"operation":"files_search","arguments":[1]})", f.state, shutdown),
            R"({"error":"missing string argument: workspace"})");
  EXPECT_EQ(handle_daemon_request(R"({"operation":"files_searched","arguments":{"workspace":"w"}})", f.state, shutdown),
            R"({"error":"unknown operation: files_searched"})");
}

// Through a real daemon over HTTP: the reply is the written one, and it reads back as the value
// the in-process call gives on the same home.
class SearchReplyDaemonTest : public testing::DaemonHomeTest {};

TEST_F(SearchReplyDaemonTest, TheDaemonsReplyIsTheWrittenForm) {
  const std::filesystem::path repo = root_.path() / "repo";
  std::filesystem::create_directories(repo);
  file_test::sh(file_test::git(repo) + "init -q .");
  reply_files(repo);
  file_test::sh(file_test::git(repo) + "add . && " + file_test::git(repo) + "commit -q -m base");
  write_config("max_file_bytes = 30000\nmax_output_bytes = 700\n");

  std::vector<json> searches = {
      {{"workspace", "w"}, {"pattern", "q"}, {"context", 1}},
      {{"workspace", "w"}, {"pattern", "q"}, {"context", 1}, {"offset", 3}},
      {{"workspace", "w"}, {"pattern", "UTF-8|[\\x01\\x7f\"\\\\]"}, {"context", 0}},
      {{"workspace", "w"}, {"pattern", "(a"}},
  };
  std::vector<std::string> bodies;
  {
    testing::ServeProcess serve(home_);
    ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
    auto post = [&](const json& body) { return testing::raw_exchange(port(), testing::post_request(auth(), body.dump())); };
    testing::RawResponse registered =
        post({{"operation", "repo_register"}, {"arguments", {{"repo", "r"}, {"path", repo.string()}}}});
    ASSERT_EQ(registered.status, 200);
    ASSERT_TRUE(registered.body.starts_with("{\"result\":")) << registered.body;
    ASSERT_TRUE(post({{"operation", "workspace_create"}, {"arguments", {{"repo", "r"}, {"workspace", "w"}}}})
                    .body.starts_with("{\"result\":"));
    for (const json& arguments : searches) {
      testing::RawResponse r = post({{"operation", "files_search"}, {"arguments", arguments}});
      EXPECT_EQ(r.status, 200);
      bodies.push_back(r.body);
    }
    EXPECT_EQ(testing::run_trelm(args({"stop"})).exit_code, 0);
    EXPECT_EQ(serve.wait_exit(), std::optional<int>(0));
  }
  auto engine = Engine::open(home_, testing::search_config(700), make_program_services());
  ASSERT_TRUE(engine) << engine.error().to_string();
  for (std::size_t i = 0; i < searches.size(); ++i) {
    EXPECT_EQ(bodies[i], value_reply(**engine, searches[i])) << searches[i].dump();
    Result<json> value = (*engine)->call("files_search", searches[i]);
    const json read = json::parse(bodies[i]);
    if (value) {
      EXPECT_EQ(read["result"], *value) << searches[i].dump();
    } else {
      EXPECT_EQ(read["error"], value.error().to_string()) << searches[i].dump();
    }
  }
}

}  // namespace
}  // namespace trelm
