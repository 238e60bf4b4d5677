// A cut search page served by the daemon sends its answer first and then reads on for the next
// page, keeping what it read with the page's position. Every page must still be byte for byte
// the answer of a walk from the start without kept values: read on in full, stopped early,
// bounded by what a position keeps, asked on two connections at once, and around edits, drops
// and restores made while a page reads on.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../operations/file_fixture.hpp"
#include "daemon_test_support.hpp"
#include "engine/daemon_state.hpp"
#include "engine/engine.hpp"
#include "front/daemon.hpp"
#include "operations/dispatcher.hpp"
#include "test_server.hpp"

namespace trelm {
namespace {

using nlohmann::json;

// Sixty small files over four folders, each with a few matching lines, a binary file and one
// over the size cut: enough files that a cut page has more to read on.
void read_on_files(const std::filesystem::path& r) {
  for (int i = 0; i < 60; ++i) {
    std::string text;
    for (int k = 0; k <= i % 5; ++k) text += "q " + std::to_string(i) + " " + std::to_string(k) + "\nplain\n";
    file_test::write_file(r / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(100 + i) + ".txt"), text);
  }
  file_test::write_file(r / "d1/nul.bin", std::string("q\0q\n", 4));
  file_test::write_file(r / "d2/large.txt", std::string(40000, 'q') + "\n");
}

// The reply of the operation's value as the daemon sends it, with no position kept before it.
std::string value_reply(Engine& engine, const json& arguments) {
  engine.search_positions.clear();
  Result<json> value = engine.call("files_search", arguments);
  if (!value) return json{{"error", value.error().to_string()}}.dump();
  return result_reply(std::move(*value));
}

json next_offset_of(const std::string& reply) {
  const json read = json::parse(reply, nullptr, false);
  return read.is_discarded() || !read.contains("result") ? json(nullptr) : read["result"]["next_offset"];
}

// The pages of `arguments` from offset 0 on, at most `most`, each asked without kept values.
std::vector<std::string> value_pages(Engine& engine, json arguments, std::size_t most = 40) {
  std::vector<std::string> pages;
  for (json offset = 0; offset != nullptr && pages.size() < most; offset = next_offset_of(pages.back())) {
    arguments["offset"] = offset;
    pages.push_back(value_reply(engine, arguments));
  }
  return pages;
}

// Takes answers early in process, as the daemon's server does, so that a test runs the reading
// on deterministically on its own thread: it records what it was sent, and wants reading on for
// `wanted_turns` checks (as a server that stops, or a client whose next request arrives, stops
// wanting it).
class RecordingAnswer final : public EarlyAnswer {
 public:
  RecordingAnswer(bool takes, std::size_t wanted_turns) : takes_(takes), turns_left_(wanted_turns) {}
  bool send(std::string& text) override {
    sent.push_back(text + "}");
    return takes_;
  }
  bool wanted() const override {
    ++asked;
    if (turns_left_ == 0) return false;
    --turns_left_;
    return true;
  }
  std::vector<std::string> sent;
  mutable std::size_t asked = 0;

 private:
  const bool takes_;
  mutable std::size_t turns_left_;
};

constexpr std::size_t ALWAYS = SIZE_MAX;

struct ReadOnCase {
  const char* what;
  json arguments;
};

const std::vector<ReadOnCase>& read_on_cases() {
  static const std::vector<ReadOnCase> cases = {
      {"small pages", {{"pattern", "q"}, {"limit", 7}}},
      {"no context, pages of one", {{"pattern", "^q [0-9]+ 2$"}, {"context", 0}, {"limit", 1}}},
      {"wide context", {{"pattern", "q 1"}, {"context", 9}, {"limit", 4}}},
      {"ignore case and a glob", {{"pattern", "Q 1"}, {"ignore_case", true}, {"glob", "d1/**"}, {"limit", 3}}},
      {"one page ends the walk", {{"pattern", "q 59 "}}},
  };
  return cases;
}

struct ReadOnFixture {
  file_test::FileFixture files;
  DaemonState state;
  explicit ReadOnFixture(std::uint64_t max_output_bytes, void (*make)(const std::filesystem::path&) = read_on_files)
      : files(make, testing::search_config(max_output_bytes)), state(testing::search_config(max_output_bytes), files.engine) {}

  // The daemon's reply to a page, with `early` taking its answer early.
  std::string early_reply(const json& arguments, RecordingAnswer& early) {
    EarlyAnswerScope scope(&early);
    std::atomic<bool> shutdown{false};
    return handle_daemon_request(testing::request_body("files_search", arguments), state, shutdown);
  }
};

TEST(SearchReadOn, PagesReadOnAfterTheirAnswerAreThoseOfTheValue) {
  // The answer taken and read on until the walk or a bound ends, stopped at once, after one or a
  // few files, and not taken at all; with a budget no page reaches and one that cuts pages.
  struct Turns {
    bool takes;
    std::size_t turns;
  };
  const Turns turns[] = {{true, ALWAYS}, {true, 0}, {true, 1}, {true, 5}, {false, ALWAYS}};
  for (std::uint64_t budget : {std::uint64_t{10} << 20, std::uint64_t{600}}) {
    ReadOnFixture f(budget);
    ASSERT_TRUE(f.files.engine);
    SearchPositions& kept = f.files.engine->search_positions;
    for (const ReadOnCase& c : read_on_cases()) {
      json arguments = c.arguments;
      arguments["workspace"] = "w";
      const std::vector<std::string> expected = value_pages(*f.files.engine, arguments);
      for (const Turns& t : turns) {
        const std::string what =
            std::string(c.what) + ", budget " + std::to_string(budget) + ", turns " + std::to_string(t.turns);
        kept.clear();
        const std::uint64_t hits = kept.hits();
        std::size_t asked = 0;
        for (std::size_t page = 0; page < expected.size(); ++page) {
          arguments["offset"] = page == 0 ? json(0) : next_offset_of(expected[page - 1]);
          RecordingAnswer early(t.takes, t.turns);
          EXPECT_EQ(f.early_reply(arguments, early), expected[page]) << what << ", page " << page;
          const bool cut = next_offset_of(expected[page]) != nullptr;
          // Only a cut page's answer leaves early, and what left is the reply.
          ASSERT_EQ(early.sent.size(), cut ? 1u : 0u) << what << ", page " << page;
          if (cut) {
            EXPECT_EQ(early.sent[0], expected[page]) << what << ", page " << page;
          }
          if (!t.takes) {
            EXPECT_EQ(early.asked, 0u) << what << ": an answer not taken has nothing read on after it";
          }
          asked += early.asked;
        }
        // The small pages of the first case leave files to read on (others may have read all
        // there is by their stop).
        if (t.takes && &c == &read_on_cases()[0]) {
          EXPECT_GT(asked, 0u) << what << ": the pages read on";
        }
        EXPECT_EQ(kept.hits() - hits, expected.size() - 1) << what << ": every later page starts at a kept position";
      }
    }
  }
}

// Reading on is kept with the position: the first page of a search keeps more read-ahead when it
// reads on than when it does not, and the next page takes it.
TEST(SearchReadOn, ThePositionKeepsWhatThePageReadOn) {
  ReadOnFixture f(std::uint64_t{10} << 20);
  ASSERT_TRUE(f.files.engine);
  SearchPositions& kept = f.files.engine->search_positions;
  const json arguments = {{"workspace", "w"}, {"pattern", "q"}, {"limit", 3}};
  const std::vector<std::string> expected = value_pages(*f.files.engine, arguments, 3);
  ASSERT_EQ(expected.size(), 3u);
  auto first_page_read_ahead = [&](std::size_t turns) {
    kept.clear();
    RecordingAnswer early(true, turns);
    EXPECT_EQ(f.early_reply(arguments, early), expected[0]);
    return kept.read_ahead_bytes();
  };
  const std::size_t without = first_page_read_ahead(0);
  const std::size_t with = first_page_read_ahead(ALWAYS);
  EXPECT_GT(with, without);
  json next = arguments;
  next["offset"] = next_offset_of(expected[0]);
  RecordingAnswer early(true, 0);
  EXPECT_EQ(f.early_reply(next, early), expected[1]);
  // The second page took the first page's files, and kept what was left of them: more than a
  // page that did not read on keeps, so they came from the reading on.
  EXPECT_GT(kept.read_ahead_bytes(), without);
}

// Files large enough that what a position may keep (4 MiB) ends the reading on before the walk's
// end: the next pages start from the files kept and read the rest themselves.
void large_files(const std::filesystem::path& r) {
  std::string text;
  while (text.size() < 24000) text += "q " + std::to_string(text.size()) + " of a long enough line\n";
  for (int i = 0; i < 220; ++i) file_test::write_file(r / ("f" + std::to_string(1000 + i) + ".txt"), text);
}

TEST(SearchReadOn, ReadingOnCutByWhatAPositionKeepsLeavesTheRightNextPages) {
  ReadOnFixture f(std::uint64_t{10} << 20, large_files);
  ASSERT_TRUE(f.files.engine);
  SearchPositions& kept = f.files.engine->search_positions;
  json arguments = {{"workspace", "w"}, {"pattern", "q"}, {"context", 0}, {"limit", 900}};
  const std::vector<std::string> expected = value_pages(*f.files.engine, arguments, 4);
  ASSERT_EQ(expected.size(), 4u);
  kept.clear();
  for (std::size_t page = 0; page < expected.size(); ++page) {
    arguments["offset"] = page == 0 ? json(0) : next_offset_of(expected[page - 1]);
    RecordingAnswer early(true, ALWAYS);
    EXPECT_EQ(f.early_reply(arguments, early), expected[page]) << "page " << page;
    if (page == 0) {
      // Read on until the position's bound, not the walk's end: 220 files of 24 KB are more.
      EXPECT_GT(kept.read_ahead_bytes(), std::size_t{3} << 20);
      EXPECT_LE(kept.read_ahead_bytes(), std::size_t{4} << 20);
    }
  }
}

// ---- through the daemon's server ----

constexpr const char* TOKEN = "read-on-token";

// One kept-alive connection to the server.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(testing::connect_local(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string call(const std::string& operation, const json& arguments) {
    const std::string body = json{{"operation", operation}, {"arguments", arguments}}.dump();
    EXPECT_TRUE(testing::send_all(fd_, testing::post_request(std::string("Authorization: Bearer ") + TOKEN, body)));
    testing::RawResponse r = testing::read_response(fd_);
    EXPECT_EQ(r.status, 200) << operation;
    EXPECT_FALSE(r.closed_by_server) << operation;
    return r.body;
  }
  json result(const std::string& operation, const json& arguments) {
    const json read = json::parse(call(operation, arguments), nullptr, false);
    EXPECT_TRUE(!read.is_discarded() && read.contains("result")) << operation << " " << read.dump();
    return read.is_discarded() ? json() : read.value("result", json());
  }

 private:
  int fd_;
};

struct ServedFixture {
  file_test::FileFixture files{read_on_files, testing::search_config(900)};
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>(testing::search_config(900), files.engine);
  std::unique_ptr<DaemonServer> server = testing::start_test_server(TOKEN, [s = state](std::string body) {
    std::atomic<bool> shutdown{false};
    return handle_daemon_request(body, *s, shutdown);
  });

  // Until every request has ended, the pages' reading on included.
  void wait_idle() {
    while (server->in_flight() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

const std::vector<json>& served_searches() {
  static const std::vector<json> searches = {
      {{"workspace", "w"}, {"pattern", "q"}, {"limit", 9}},
      {{"workspace", "w"}, {"pattern", "^q [0-9]+ [13]$"}, {"context", 0}, {"limit", 4}},
      {{"workspace", "w"}, {"pattern", "Q 1"}, {"ignore_case", true}, {"glob", "d[02]/**"}, {"limit", 5}},
  };
  return searches;
}

// The pages of every search, taken in turns over two connections (so a page is often asked on
// the other connection while the page before reads on), each compared with the value's pages at
// the workspace's head as it is now.
void expect_served_pages_alike(ServedFixture& f, Client& a, Client& b, const std::string& what) {
  f.wait_idle();
  std::vector<std::vector<std::string>> expected;
  for (const json& search : served_searches()) expected.push_back(value_pages(*f.files.engine, search));
  f.files.engine->search_positions.clear();
  std::vector<json> offsets(expected.size(), json(0));
  std::size_t turn = 0;
  for (std::size_t page = 0; page < 40; ++page) {
    bool any = false;
    for (std::size_t s = 0; s < expected.size(); ++s) {
      if (page >= expected[s].size()) continue;
      any = true;
      json arguments = served_searches()[s];
      arguments["offset"] = offsets[s];
      Client& client = ++turn % 2 == 0 ? a : b;
      const std::string reply = client.call("files_search", arguments);
      EXPECT_EQ(reply, expected[s][page]) << what << ", search " << s << ", page " << page;
      offsets[s] = next_offset_of(expected[s][page]);
    }
    if (!any) break;
  }
}

TEST(SearchReadOnDaemon, PagesOverTwoConnectionsAroundEditsDropsAndRestoresAreThoseOfTheValue) {
  ServedFixture f;
  ASSERT_TRUE(f.files.engine && f.server);
  Client a(f.server->port());
  Client b(f.server->port());
  expect_served_pages_alike(f, a, b, "at the start");
  const std::string first_head = f.files.head();

  // Each change is asked on one connection right after a cut page's answer on the other, while
  // that page may still read on.
  const json cut_page = {{"workspace", "w"}, {"pattern", "q"}, {"limit", 2}};
  a.call("files_search", cut_page);
  b.result("files_write", {{"workspace", "w"},
                           {"expected_revision", first_head},
                           {"path", "d0/f100.txt"},
                           {"content", "q edited\nQ 1 edited\n"}});
  // The same page of the search the change overtook, now of the new head.
  EXPECT_EQ(a.call("files_search", cut_page), value_reply(*f.files.engine, cut_page)) << "after the edit";
  expect_served_pages_alike(f, a, b, "after an edit");

  a.call("files_search", cut_page);
  b.result("workspace_drop", {{"workspace", "w"}, {"expected_revision", f.files.head()}});
  b.result("workspace_create", {{"repo", "r"}, {"workspace", "w"}});
  expect_served_pages_alike(f, a, b, "after a drop and a create of the same name");

  b.result("files_delete", {{"workspace", "w"}, {"expected_revision", f.files.head()}, {"path", "d1/f101.txt"}});
  const std::string edited = f.files.head();
  expect_served_pages_alike(f, a, b, "after a delete");
  a.call("files_search", cut_page);
  b.result("workspace_restore", {{"workspace", "w"}, {"revision", first_head}, {"expected_revision", edited}});
  expect_served_pages_alike(f, a, b, "after a restore");
}

// The server stopped and the engine let go right after a cut page's answer, while it may read on:
// the stop waits for the page's end, and nothing it used is gone before (as the sanitizer sees).
TEST(SearchReadOnDaemon, TheServerAndEngineEndRightAfterAPage) {
  for (int round = 0; round < 3; ++round) {
    auto f = std::make_unique<ServedFixture>();
    ASSERT_TRUE(f->files.engine && f->server);
    const json page = {{"workspace", "w"}, {"pattern", "q"}, {"limit", 2}};
    const std::string expected = value_reply(*f->files.engine, page);
    {
      Client a(f->server->port());
      EXPECT_EQ(a.call("files_search", page), expected);
      if (round == 1) f->server->stop();
    }
    f.reset();
  }
}

// ---- what other calls see while a page reads on ----

// Two thousand files of 4 KB, a matching line first in each: a page of one match leaves a long
// walk to read on, longer than any other call here takes.
void many_files(const std::filesystem::path& r) {
  std::string text;
  while (text.size() < 4000) text += "a line of plain text that fills the file\n";
  for (int i = 0; i < 2000; ++i) {
    file_test::write_file(r / ("d" + std::to_string(i % 8)) / ("f" + std::to_string(10000 + i) + ".txt"),
                          "q " + std::to_string(i) + "\n" + text);
  }
}

struct ManyServedFixture {
  file_test::FileFixture files{many_files, testing::search_config(std::uint64_t{1} << 20)};
  std::shared_ptr<DaemonState> state =
      std::make_shared<DaemonState>(testing::search_config(std::uint64_t{1} << 20), files.engine);
  std::unique_ptr<DaemonServer> server;
  explicit ManyServedFixture(std::size_t max_in_flight = MAX_IN_FLIGHT_REQUESTS) {
    DaemonServerOptions options;
    options.max_in_flight = max_in_flight;
    server = testing::start_test_server(
        TOKEN,
        [s = state](std::string body) {
          std::atomic<bool> shutdown{false};
          return handle_daemon_request(body, *s, shutdown);
        },
        options);
  }
  void wait_idle() {
    while (server->in_flight() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

const json ONE_MATCH_PAGE = {{"workspace", "w"}, {"pattern", "^q "}, {"limit", 1}};

// How long `run` takes, in milliseconds.
template <class Run>
double milliseconds_of(Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The daemon answered the page early and read on after it: once the call has ended, its position
// keeps more than a page that does not read on can keep, its scanner's window of 16 files (of
// about 4 KB and their lines each; counted here at twice that).
TEST(SearchReadOnDaemon, APageServedByTheDaemonReadsOnAfterItsAnswer) {
  ManyServedFixture f;
  ASSERT_TRUE(f.files.engine && f.server);
  SearchPositions& kept = f.files.engine->search_positions;
  const std::string expected = value_reply(*f.files.engine, ONE_MATCH_PAGE);
  const std::size_t without = kept.read_ahead_bytes();
  kept.clear();
  Client a(f.server->port());
  EXPECT_EQ(a.call("files_search", ONE_MATCH_PAGE), expected);
  f.wait_idle();
  EXPECT_GT(kept.read_ahead_bytes(), std::max<std::size_t>(without, 16 * 8000));
}

// A call on another connection right after a page's answer, while the page reads on: its answer
// is the one it gets with no page reading on, and it does not wait for the reading on (it gives
// way within a few milliseconds; the bound is loose, far from what the calls take, and far below
// what reading on to its bounds takes).
TEST(SearchReadOnDaemon, CallsRightAfterAPageAreAnsweredAsWithoutItAndSoon) {
  constexpr double BOUND_MS = 150;
  ManyServedFixture f;
  ASSERT_TRUE(f.files.engine && f.server);
  Client a(f.server->port());
  Client b(f.server->port());
  struct OtherCall {
    const char* operation;
    json arguments;
    // Checks the result; the fields that change between calls are not compared.
    void (*check)(const json& result, ManyServedFixture& f);
  };
  const OtherCall calls[] = {
      {"database_compact", json::object(),
       [](const json& r, ManyServedFixture&) { EXPECT_NE(r.value("reason", ""), "busy") << r.dump(); }},
      {"gc", json::object(), [](const json& r, ManyServedFixture&) { EXPECT_TRUE(r.is_object()) << r.dump(); }},
      {"workspace_info", {{"workspace", "w"}},
       [](const json& r, ManyServedFixture& f) { EXPECT_EQ(r.value("revision", ""), f.files.head()) << r.dump(); }},
      {"files_search", {{"workspace", "w"}, {"pattern", "^q 3$"}, {"glob", "d3/f10003.txt"}},
       [](const json& r, ManyServedFixture&) { EXPECT_EQ(r["matches"].size(), 1u) << r.dump(); }},
  };
  for (const OtherCall& call : calls) {
    for (int round = 0; round < 3; ++round) {
      f.wait_idle();
      f.files.engine->search_positions.clear();
      a.call("files_search", ONE_MATCH_PAGE);
      json result;
      const double took = milliseconds_of([&] { result = b.result(call.operation, call.arguments); });
      call.check(result, f);
      EXPECT_LT(took, BOUND_MS) << call.operation << ", round " << round;
    }
  }
  // An edit, a drop and create, and a restore, each right after a page: answered, and the next
  // pages those of the new head.
  const std::string first_head = f.files.head();
  // Only the edit and the drop are timed: a create or a restore of two thousand files takes its
  // own time, which a loaded machine stretches.
  const auto edit_and_check = [&](const char* what, const std::function<void()>& change,
                                  const std::function<void()>& after = {}) {
    f.wait_idle();
    a.call("files_search", ONE_MATCH_PAGE);
    double took = milliseconds_of(change);
    EXPECT_LT(took, BOUND_MS) << what;
    if (after) after();
    json next = ONE_MATCH_PAGE;
    for (int page = 0; page < 3; ++page) {
      EXPECT_EQ(a.call("files_search", next), value_reply(*f.files.engine, next)) << what << ", page " << page;
      next["offset"] = page + 1;
    }
  };
  edit_and_check("an edit", [&] {
    b.result("files_write", {{"workspace", "w"},
                             {"expected_revision", first_head},
                             {"path", "d1/f10001.txt"},
                             {"content", "q edited\n"}});
  });
  const std::string edited = f.files.head();
  edit_and_check(
      "a drop and a create", [&] { b.result("workspace_drop", {{"workspace", "w"}, {"expected_revision", edited}}); },
      [&] { b.result("workspace_create", {{"repo", "r"}, {"workspace", "w"}}); });
  b.result("files_delete", {{"workspace", "w"}, {"expected_revision", f.files.head()}, {"path", "d0/f10000.txt"}});
  const std::string deleted = f.files.head();
  edit_and_check("a restore", [] {}, [&] {
    b.result("workspace_restore", {{"workspace", "w"}, {"revision", first_head}, {"expected_revision", deleted}});
  });
}

// gc asked right after a page waits for the lifecycle lock, and a third connection's call behind
// it: the page gives way to gc, so neither waits for its reading on, and the page's position
// keeps less than reading on undisturbed keeps (reading on to its bound takes tens of times what
// the client needs to send gc).
TEST(SearchReadOnDaemon, GcAndAThirdConnectionRightAfterAPageDoNotWaitForIt) {
  constexpr double BOUND_MS = 150;
  ManyServedFixture f;
  ASSERT_TRUE(f.files.engine && f.server);
  Client a(f.server->port());
  Client b(f.server->port());
  Client c(f.server->port());
  SearchPositions& kept = f.files.engine->search_positions;
  a.call("files_search", ONE_MATCH_PAGE);
  f.wait_idle();
  const std::size_t undisturbed = kept.read_ahead_bytes();
  for (int round = 0; round < 3; ++round) {
    f.wait_idle();
    f.files.engine->search_positions.clear();
    a.call("files_search", ONE_MATCH_PAGE);
    double gc_took = 0;
    std::thread gc([&] { gc_took = milliseconds_of([&] { b.result("gc", json::object()); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    json info;
    const double info_took = milliseconds_of([&] { info = c.result("workspace_info", {{"workspace", "w"}}); });
    gc.join();
    EXPECT_EQ(info.value("revision", ""), f.files.head());
    EXPECT_LT(gc_took, BOUND_MS) << "round " << round;
    EXPECT_LT(info_took, BOUND_MS) << "round " << round;
    f.wait_idle();
    EXPECT_LT(kept.read_ahead_bytes(), undisturbed) << "round " << round;
  }
}

// With one request slot, a page reading on holds it: another connection's request waits for it
// to give way and is answered, not refused as busy.
TEST(SearchReadOnDaemon, APageReadingOnDoesNotMakeTheServerRefuseOthers) {
  ManyServedFixture f(1);
  ASSERT_TRUE(f.files.engine && f.server);
  Client a(f.server->port());
  for (int round = 0; round < 3; ++round) {
    f.wait_idle();
    f.files.engine->search_positions.clear();
    a.call("files_search", ONE_MATCH_PAGE);
    Client b(f.server->port());
    EXPECT_EQ(b.result("workspace_info", {{"workspace", "w"}}).value("revision", ""), f.files.head()) << round;
  }
}

// Pages asked back to back on one connection before any answer is read: the second stops the
// first's reading on, and each answer is that of the value.
TEST(SearchReadOnDaemon, PipelinedPagesAreThoseOfTheValue) {
  ManyServedFixture f;
  ASSERT_TRUE(f.files.engine && f.server);
  json arguments = ONE_MATCH_PAGE;
  arguments["limit"] = 3;
  const std::vector<std::string> expected = value_pages(*f.files.engine, arguments, 3);
  ASSERT_EQ(expected.size(), 3u);
  f.files.engine->search_positions.clear();
  const std::string authorization = std::string("Authorization: Bearer ") + TOKEN;
  std::string requests;
  for (std::size_t page = 0; page < expected.size(); ++page) {
    arguments["offset"] = page == 0 ? json(0) : next_offset_of(expected[page - 1]);
    const bool last = page + 1 == expected.size();
    requests += testing::post_request(last ? authorization + "\r\nConnection: close" : authorization, testing::request_body("files_search", arguments));
  }
  const int fd = testing::connect_local(f.server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::send_all(fd, requests));
  const std::vector<testing::RawResponse> replies = testing::read_responses_until_closed(fd, std::chrono::seconds(30));
  ::close(fd);
  ASSERT_EQ(replies.size(), expected.size());
  for (std::size_t page = 0; page < expected.size(); ++page) {
    EXPECT_EQ(replies[page].status, 200) << page;
    EXPECT_EQ(replies[page].body, expected[page]) << page;
  }
}

// ---- the server's early reply ----

// A handler that sends its reply itself: the reply leaves before the handler returns, the request
// stays in flight until it does, the handler sees the client's next request arrive (and stops
// wanting its own work then), and the reply it returns is not sent again.
TEST(EarlyReply, TheReplyLeavesBeforeTheHandlerReturnsAndOnlyOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  bool read_early = false;
  bool saw_next = false;
  auto server = testing::start_test_server(TOKEN, [&](std::string body) {
    EarlyReply* early = early_reply();
    EXPECT_NE(early, nullptr);
    if (early == nullptr || body != "early") return testing::echo_reply(body);
    EXPECT_TRUE(early->wanted());
    EXPECT_TRUE(early->send(R"({"result":"early"})"));
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return read_early; });
    }
    // The client's next request ends the wanting (a test whose client never sends it times out).
    while (early->wanted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(mutex);
      saw_next = true;
    }
    return std::string(R"({"result":"late"})");
  });
  ASSERT_TRUE(server);
  const int fd = testing::connect_local(server->port());
  ASSERT_GE(fd, 0);
  const std::string authorization = std::string("Authorization: Bearer ") + TOKEN;
  ASSERT_TRUE(testing::send_all(fd, testing::post_request(authorization, "early")));
  testing::RawResponse first = testing::read_response(fd);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"result":"early"})");
  EXPECT_EQ(server->in_flight(), 1u);  // the handler has not returned
  {
    std::lock_guard lock(mutex);
    read_early = true;
  }
  changed.notify_all();
  ASSERT_TRUE(testing::send_all(fd, testing::post_request(authorization, "next")));
  testing::RawResponse second = testing::read_response(fd);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, testing::echo_reply("next"));  // not the handler's "late"
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(saw_next);
  }
  ::close(fd);
}

// A reply larger than the socket's buffers hold (48 MiB, more than loopback buffers grow to),
// sent early to a client that does not read yet: the handler is told the rest waits, the server
// sends it once the handler returns, it arrives whole and once, and the connection serves on.
TEST(EarlyReply, AReplyLargerThanTheSocketTakesArrivesWhole) {
  std::string large = R"({"result":")";
  while (large.size() < (std::size_t{48} << 20)) large += "0123456789abcdef";
  large += "\"}";
  std::atomic<int> sent_whole{-1};
  auto server = testing::start_test_server(TOKEN, [&](std::string body) {
    EarlyReply* early = early_reply();
    if (early == nullptr || body != "large") return testing::echo_reply(body);
    sent_whole = early->send(large) ? 1 : 0;
    return std::string(R"({"result":"late"})");
  });
  ASSERT_TRUE(server);
  const int fd = testing::connect_local(server->port());
  ASSERT_GE(fd, 0);
  const std::string authorization = std::string("Authorization: Bearer ") + TOKEN;
  ASSERT_TRUE(testing::send_all(fd, testing::post_request(authorization, "large")));
  // Read only once the handler has given up waiting for the client, so the rest is the server's.
  while (sent_whole.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sent_whole.load(), 0);
  testing::RawResponse first = testing::read_response(fd, std::chrono::seconds(60));
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.body == large) << first.body.size() << " bytes of " << large.size();
  ASSERT_TRUE(testing::send_all(fd, testing::post_request(authorization, "next")));
  EXPECT_EQ(testing::read_response(fd).body, testing::echo_reply("next"));
  ::close(fd);
}

// A handler's wanting of its own work after an early reply ends, within a second, on each of: a
// stop asked for, the client closing its side, and another client's request waiting for the one
// slot. The handler reports whether it saw the end, and the other client is served, not refused.
TEST(EarlyReply, TheWantingEndsWhenAStopIsAskedTheClientClosesOrARequestWaits) {
  enum class Ending { stop_asked, client_closed, request_waits };
  for (Ending ending : {Ending::stop_asked, Ending::client_closed, Ending::request_waits}) {
    const int which = static_cast<int>(ending);
    std::atomic<bool> stop_asked{false};
    std::atomic<int> saw_end{-1};
    DaemonServerOptions options;
    options.max_in_flight = 1;
    options.stop_requested = [&] { return stop_asked.load(); };
    auto server = testing::start_test_server(
        TOKEN,
        [&](std::string body) {
          EarlyReply* early = early_reply();
          if (early == nullptr || body != "early") return testing::echo_reply(body);
          EXPECT_TRUE(early->send(R"({"result":"early"})"));
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          while (early->wanted() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          saw_end = early->wanted() ? 0 : 1;
          return std::string(R"({"result":"late"})");
        },
        options);
    ASSERT_TRUE(server);
    const std::string authorization = std::string("Authorization: Bearer ") + TOKEN;
    const int fd = testing::connect_local(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, testing::post_request(authorization, "early")));
    EXPECT_EQ(testing::read_response(fd).body, R"({"result":"early"})") << which;
    switch (ending) {
      case Ending::stop_asked: stop_asked = true; break;
      case Ending::client_closed: ::shutdown(fd, SHUT_WR); break;
      case Ending::request_waits: {
        const testing::RawResponse other =
            testing::raw_exchange(server->port(), testing::post_request(authorization, "other"));
        EXPECT_EQ(other.status, 200) << which;
        EXPECT_EQ(other.body, testing::echo_reply("other")) << which;
        break;
      }
    }
    while (saw_end.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(saw_end.load(), 1) << which;
    ::close(fd);
    server->stop();
  }
}

}  // namespace
}  // namespace trelm
